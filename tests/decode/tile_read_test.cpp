// Every pixel type and interleave, read tile by tile through the export, with
// and without mapped views, against the blocks the fixture writer expects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using fittest::OpenFit;

enum class Layout { bip, bil, bsqSingle, bsqGrouped };

struct Geometry {
  const char* name;
  int32_t width, height, tileWidth, tileHeight;
};

// Partial edge tiles both ways (and a 1-bit line with spare bits); and a tall
// image of three mapping windows, so views are made, reused and displaced.
constexpr Geometry kGeometries[] = {
    {"edge", 37, 11, 12, 5},
    {"tall", 10, 2900, 4, 600},
};

struct Case {
  int32_t pixelType;
  Layout layout;
  int geometry;
  bool truncated;
};

std::string nameOf(const Case& c) {
  static const char* kTypes[] = {"u1", "u8", "s8", "u16", "s16", "u32", "s32", "f32", "f64"};
  static const char* kLayouts[] = {"BIP", "BIL", "BSQ1", "BSQ3"};
  return std::string(kTypes[c.pixelType]) + "_" + kLayouts[static_cast<int>(c.layout)] + "_" +
         kGeometries[c.geometry].name + (c.truncated ? "_truncated" : "_full");
}

std::string caseName(const testing::TestParamInfo<Case>& info) { return nameOf(info.param); }

void PrintTo(const Case& c, std::ostream* out) { *out << nameOf(c); }

fittest::FitSpec fixtureOf(const Case& c) {
  const Geometry& g = kGeometries[c.geometry];
  fittest::FitSpec fixture{.pixelType = c.pixelType,
                           .interleave = c.layout == Layout::bip   ? fit::kInterleaveBIP
                                         : c.layout == Layout::bil ? fit::kInterleaveBIL
                                                                   : fit::kInterleaveBSQ,
                           .width = g.width,
                           .height = g.height,
                           .channels = 3,
                           .tileWidth = g.tileWidth,
                           .tileHeight = g.tileHeight,
                           .tileChannels = c.layout == Layout::bsqGrouped ? 3 : 1,
                           .colourModel = fit::kModelLuminances};
  if (c.truncated) {
    // Half the stored tiles, then part of the next one.
    fixture.tilesPresent = fittest::storedTileCount(fixture) / 2;
    fixture.extraBytes = fittest::storedTileBytes(fixture) / 2 + 1;
  }
  return fixture;
}

class TileReadTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { kpmg_TestClearPreferences(); }
  void TearDown() override { kpmg_TestClearPreferences(); }

  // Reads every tile of every layer with use_memmap as given; checks each
  // against the writer and returns all delivered bytes.
  std::vector<uint8_t> readAll(const std::string& path, const fittest::FitImage& image,
                               bool memmap) {
    kpmg_SetBooleanPreference("fit", "use_memmap", memmap ? 1 : 0);
    const int64_t liveBefore = kmsc_TestLiveBlocks();
    std::vector<uint8_t> all;
    {
      OpenFit fit(path);
      EXPECT_NE(fit.file(), nullptr);
      if (!fit.file()) return all;
      const auto& s = image.fitSpec;
      const int across = (s.width + s.tileWidth - 1) / s.tileWidth;
      const int down = (s.height + s.tileHeight - 1) / s.tileHeight;
      std::vector<uint8_t> block;
      for (int r = 0; r < down; ++r)
        for (int c = 0; c < across; ++c)
          for (int k = 0; k < s.channels; ++k) {
            EXPECT_EQ(fit.read(k, r, c, block), 0) << "tile " << r << "," << c << " layer " << k;
            EXPECT_EQ(block, fittest::expectedBlock(image, k, r, c))
                << "tile " << r << "," << c << " layer " << k << " memmap " << memmap;
            all.insert(all.end(), block.begin(), block.end());
          }
    }
    EXPECT_EQ(kmsc_TestLiveBlocks(), liveBefore) << "memmap " << memmap;
    return all;
  }
};

TEST_P(TileReadTest, DeliversEveryTileAsWritten) {
  const Case& c = GetParam();
  fittest::TempDir dir;
  const std::string path = dir.file("image.fit");
  const fittest::FitImage image = fittest::makeImage(fixtureOf(c));
  ASSERT_TRUE(fittest::writeFit(path, image));

  const int64_t mapsBefore = kfio_TestMmapCount();
  const std::vector<uint8_t> direct = readAll(path, image, false);
  EXPECT_EQ(kfio_TestMmapCount(), mapsBefore) << "use_memmap off maps nothing";

  const std::vector<uint8_t> mapped = readAll(path, image, true);
  EXPECT_EQ(mapped, direct);
  if (c.truncated) {
    EXPECT_EQ(kfio_TestMmapCount(), mapsBefore) << "a file lacking tiles is never mapped";
  } else {
    EXPECT_GT(kfio_TestMmapCount(), mapsBefore) << "use_memmap on maps the windows";
  }
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (int32_t type = 0; type < 9; ++type)
    for (Layout layout : {Layout::bip, Layout::bil, Layout::bsqSingle, Layout::bsqGrouped})
      for (int geometry = 0; geometry < 2; ++geometry)
        for (bool truncated : {false, true}) cases.push_back({type, layout, geometry, truncated});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, TileReadTest, testing::ValuesIn(allCases()), caseName);

}  // namespace
