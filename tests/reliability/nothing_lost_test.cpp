// Nothing lost: reading never changes a file, a writable open only ever
// appends zero bytes up to the file's full size, and a close whose zero fill
// fails still gives back everything it held.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "kCommon/kCommon_control.h"
#include "reliability/driver.h"
#include "support/fit_writer.h"
#include "support/waits.h"

namespace {

using enum fittest::PixelTypeIndex;

using reliability::Session;
using reliability::Way;

struct Layout {
  const char* name;
  fittest::FitSpec fitSpec;  // its image size comes from specOf
  std::vector<std::string> layers;
};

const Layout kLayouts[] = {
    {"BipU16Rgb",
     {.pixelType = kU16,
      .interleave = fit::kInterleaveBIP,
      .channels = 3,
      .colourModel = fit::kModelRgb},
     {"Red", "Green", "Blue"}},
    {"BilS8Bgr",
     {.pixelType = kS8,
      .interleave = fit::kInterleaveBIL,
      .channels = 3,
      .colourModel = fit::kModelBgr},
     {"Blue", "Green", "Red"}},
    {"BsqU1Luminance",
     {.pixelType = kU1, .interleave = fit::kInterleaveBSQ, .colourModel = fit::kModelLuminance},
     {"Luminance"}},
};

// The layout's file, 20 x 12 pixels in tiles of 8 x 8.
fittest::FitSpec specOf(const Layout& l) {
  fittest::FitSpec fitSpec = l.fitSpec;
  fitSpec.width = 20;
  fitSpec.height = 12;
  return fitSpec;
}

// The file's full size as its header defines it: data offset + total tiles x bytes per tile.
int64_t fullSizeOf(const fittest::FitSpec& fitSpec) {
  return fitSpec.dataOffset + fittest::storedTileCount(fitSpec) * fittest::storedTileBytes(fitSpec);
}

// Every way of reading: read-ahead off and on, mapped views off and on.
std::vector<Way> readWays(const char* mode) {
  std::vector<Way> ways;
  for (bool readAhead : {false, true})
    for (bool memmap : {false, true}) {
      Way w;
      w.readAhead = readAhead;
      w.memmap = memmap;
      w.mode = mode;
      ways.push_back(w);
    }
  return ways;
}

std::string wayName(const Way& w) {
  return std::string("mode ") + w.mode + (w.readAhead ? ", read-ahead" : "") +
         (w.memmap ? ", mapped" : "");
}

class NothingLost : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = kmsc_TestLiveBlocks();
    reports_ = kerr_TestLiveReports();
  }
  void expectNothingLeft() {
    EXPECT_TRUE(fittest::workersFinished());
    EXPECT_EQ(kmsc_TestLiveBlocks(), blocks_) << "host blocks leaked";
    EXPECT_EQ(kerr_TestLiveReports(), reports_) << "error reports leaked";
  }
  fittest::TempDir dir_;
  int64_t blocks_ = 0;
  int64_t reports_ = 0;
};

TEST_F(NothingLost, ReadOnlySessionsLeaveTheFileUnchanged) {
  for (const Layout& layout : kLayouts)
    for (int64_t kept : {int64_t{-1}, int64_t{2}}) {  // complete, and missing its last tiles
      fittest::FitSpec fitSpec = specOf(layout);
      fitSpec.tilesPresent = kept;
      fitSpec.extraBytes = kept < 0 ? 0 : 5;
      const std::string path = dir_.file(std::string(layout.name) + ".fit");
      ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(fitSpec)));
      const std::vector<uint8_t> before = fittest::readBytes(path);
      for (const char* mode : {"r", "rb"})
        for (const Way& way : readWays(mode)) {
          SCOPED_TRACE(std::string(layout.name) + (kept < 0 ? " complete, " : " truncated, ") +
                       wayName(way));
          const Session s = reliability::runSession(path, layout.layers, way);
          EXPECT_TRUE(s.clean()) << s.describe() << "\n" << s.printed;
          EXPECT_EQ(s.mapped, way.memmap && kept < 0) << "views only for a complete file";
          EXPECT_EQ(fittest::readBytes(path), before) << "a read-only session changed the file";
          expectNothingLeft();
        }
    }
}

TEST_F(NothingLost, WritableOpenOfACompleteFileKeepsEveryByte) {
  for (const Layout& layout : kLayouts) {
    const fittest::FitSpec fitSpec = specOf(layout);
    const std::string path = dir_.file(std::string(layout.name) + ".fit");
    ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(fitSpec)));
    const std::vector<uint8_t> before = fittest::readBytes(path);
    // Modes that would truncate or append if handed to the system as they are.
    for (const char* mode : {"r+b", "w", "wb", "w+", "a"})
      for (const Way& way : readWays(mode)) {
        SCOPED_TRACE(std::string(layout.name) + ", " + wayName(way));
        const Session s = reliability::runSession(path, layout.layers, way);
        EXPECT_TRUE(s.clean()) << s.describe() << "\n" << s.printed;
        EXPECT_EQ(fittest::readBytes(path), before) << "a writable session changed a complete file";
        expectNothingLeft();
      }
  }
}

TEST_F(NothingLost, WritableOpenOfATruncatedFileOnlyGainsZeroBytesUpToItsFullSize) {
  struct Cut {
    int64_t tiles;
    int64_t extra;
  };
  // Cut inside the first tile, after whole tiles, and inside a later tile.
  const Cut cuts[] = {{0, 3}, {2, 0}, {3, 11}};
  for (const Layout& layout : kLayouts)
    for (const Cut& cut : cuts)
      for (const Way& way : readWays("r+b")) {
        fittest::FitSpec fitSpec = specOf(layout);
        fitSpec.tilesPresent = cut.tiles;
        fitSpec.extraBytes = cut.extra;
        SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(cut.tiles) + " tiles + " +
                     std::to_string(cut.extra) + " bytes, " + wayName(way));
        const std::string path = dir_.file("cut.fit");
        ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(fitSpec)));
        const std::vector<uint8_t> before = fittest::readBytes(path);

        const Session s = reliability::runSession(path, layout.layers, way);
        EXPECT_TRUE(s.clean()) << s.describe() << "\n" << s.printed;
        const std::vector<uint8_t> after = fittest::readBytes(path);
        ASSERT_EQ(static_cast<int64_t>(after.size()), fullSizeOf(fitSpec));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()))
            << "existing bytes changed";
        EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                after.end(), [](uint8_t b) { return b == 0; }))
            << "the fill wrote something other than zeros";
        expectNothingLeft();
      }
}

TEST_F(NothingLost, ACloseThatFailsToFillStillReleasesEverything) {
  for (const Layout& layout : kLayouts)
    for (Way way : readWays("r+b")) {
      SCOPED_TRACE(std::string(layout.name) + ", " + wayName(way));
      fittest::FitSpec fitSpec = specOf(layout);
      fitSpec.tilesPresent = 1;
      const std::string path = dir_.file("short.fit");
      ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(fitSpec)));
      const std::vector<uint8_t> before = fittest::readBytes(path);

      way.beforeClose = [] { kfio_TestShortNextWrite(); };
      const Session s = reliability::runSession(path, layout.layers, way);
      EXPECT_EQ(s.closeResult, -1);
      EXPECT_NE(s.printed.find("Error writing empty bytes"), std::string::npos) << s.printed;
      EXPECT_NE(s.printed.find("File write error"), std::string::npos) << s.printed;
      const std::vector<uint8_t> after = fittest::readBytes(path);
      EXPECT_TRUE(after.size() >= before.size() &&
                  std::equal(before.begin(), before.end(), after.begin()))
          << "existing bytes changed";
      EXPECT_LT(static_cast<int64_t>(after.size()), fullSizeOf(fitSpec)) << "the fill did not stop";
      expectNothingLeft();
    }
}

}  // namespace
