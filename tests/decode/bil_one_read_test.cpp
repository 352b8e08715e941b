// BIL tiles read with one positioned read for all channels' lines: every
// pixel as the writer stored it, one read per tile for all its layers read in
// turn, the lines before a short one kept, and a scratch buffer no larger than
// the file holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using fittest::OpenFit;
using fittest::Printed;

// Model 0 gives "Channel_n" layers, any count, delivered as stored.
fittest::FitSpec bilSpec(int32_t channels, int32_t pixelType, int32_t width, int32_t height,
                         int32_t tileWidth, int32_t tileHeight) {
  return {.pixelType = pixelType,
          .interleave = fit::kInterleaveBIL,
          .width = width,
          .height = height,
          .channels = channels,
          .tileWidth = tileWidth,
          .tileHeight = tileHeight,
          .colourModel = fit::kModelNone};
}

struct Case {
  int32_t pixelType;
  int32_t channels;
  bool memmap;
  bool truncated;
};

std::string nameOf(const Case& c) {
  static const char* kTypes[] = {"u1", "u8", "s8", "u16", "s16", "u32", "s32", "f32", "f64"};
  return std::string(kTypes[c.pixelType]) + "_" + std::to_string(c.channels) + "ch" +
         (c.memmap ? "_mapped" : "_direct") + (c.truncated ? "_truncated" : "_full");
}

void PrintTo(const Case& c, std::ostream* out) { *out << nameOf(c); }

// Edge tiles both ways: 37 x 11 pixels in tiles of 12 x 5 (a 1-bit line of
// 12 samples ends in 4 spare bits).
fittest::FitSpec bilFixture(int32_t pixelType, int32_t channels) {
  return bilSpec(channels, pixelType, 37, 11, 12, 5);
}

class BilOneRead : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override { kpmg_TestClearPreferences(); }
  void TearDown() override {
    kpmg_TestClearPreferences();
    kfio_TestReset();
  }
  fittest::TempDir dir;
};

// Every tile of every layer equals the writer's. Without views each present
// tile costs one positioned read, taken by its first layer's read, and a
// missing one none; with views (complete files only) none at all.
TEST_P(BilOneRead, DeliversEveryTileWithOneReadEach) {
  const Case& c = GetParam();
  fittest::FitSpec fitSpec = bilFixture(c.pixelType, c.channels);
  if (c.truncated) {
    fitSpec.tilesPresent = fittest::storedTileCount(fitSpec) / 2;
    fitSpec.extraBytes = fittest::storedTileBytes(fitSpec) / 2 + 1;
  }
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  const std::string path = dir.file("bil.fit");
  ASSERT_TRUE(fittest::writeFit(path, image));
  kpmg_SetBooleanPreference("fit", "use_memmap", c.memmap ? 1 : 0);
  const int64_t live = kmsc_TestLiveBlocks();
  {
    OpenFit fit(path);
    ASSERT_NE(fit.file(), nullptr);
    ASSERT_EQ(int(fit.layers().size()), c.channels);
    const bool mapped = c.memmap && !c.truncated;
    const int64_t present = fit.file()->tilesPresent;
    std::vector<uint8_t> block;
    for (int r = 0; r < fit.file()->tilesDown; ++r)
      for (int col = 0; col < fit.file()->tilesAcross; ++col)
        for (int k = 0; k < c.channels; ++k) {
          const int64_t readsBefore = kfio_TestReadDirectCount();
          ASSERT_EQ(fit.read(k, r, col, block), 0) << r << "," << col << " layer " << k;
          const bool held = int64_t{r} * fit.file()->tilesAcross + col < present;
          EXPECT_EQ(kfio_TestReadDirectCount() - readsBefore, mapped || !held || k > 0 ? 0 : 1)
              << r << "," << col << " layer " << k;
          EXPECT_EQ(block, fittest::expectedBlock(image, k, r, col))
              << r << "," << col << " layer " << k;
        }
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (int32_t type : {0, 1, 3, 7, 8})
    for (int32_t channels = 1; channels <= 5; ++channels)
      for (bool memmap : {false, true})
        for (bool truncated : {false, true}) cases.push_back({type, channels, memmap, truncated});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TypesAndChannels, BilOneRead, testing::ValuesIn(allCases()),
                         [](const auto& info) { return nameOf(info.param); });

// A tile whose read comes back short: the lines of the channel that the
// short read held stay in the block, the next line is read on its own and
// fails, and the read returns -1 with "bilRead: Read error" (under the file's
// change, when it shrank).
struct ShortTile {
  const char* name;
  int32_t pixelType;
  int32_t channels;
  int layer;
  bool shrink;  // the file shrinks after open, else the host's reads come back short
};

void PrintTo(const ShortTile& c, std::ostream* out) { *out << c.name; }

class BilShortTile : public testing::TestWithParam<ShortTile> {
 protected:
  void TearDown() override { kfio_TestReset(); }
  fittest::TempDir dir;
};

// Lines of channel k held wholly by the first bytes of a stored tile.
int64_t linesHeld(const fittest::FitSpec& s, int k, int64_t bytes) {
  const int64_t line = fittest::storedTileBytes(s) / (int64_t{s.channels} * s.tileHeight);
  int64_t lines = 0;
  while (lines < s.tileHeight && (lines * s.channels + k + 1) * line <= bytes) ++lines;
  return lines;
}

TEST_P(BilShortTile, KeepsTheLinesBeforeTheShortOne) {
  const ShortTile& c = GetParam();
  // Tiles of 16 x 8 so that the short line falls inside the tile.
  const fittest::FitSpec fitSpec = bilSpec(c.channels, c.pixelType, 32, 16, 16, 8);
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  const std::string path = dir.file("short.fit");
  ASSERT_TRUE(fittest::writeFit(path, image));
  const int64_t stored = fittest::storedTileBytes(fitSpec);
  const int r = 1, col = 1;
  const int64_t tileStart = fitSpec.dataOffset + 3 * stored;  // tile position 3
  // Either way the tile read delivers its first half.
  const int64_t delivered = stored / 2;
  const int64_t kept = linesHeld(fitSpec, c.layer, delivered);
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, fitSpec.tileHeight);

  OpenFit fit(path);
  ASSERT_NE(fit.file(), nullptr);
  std::vector<uint8_t> block;
  int result = 0;
  const int64_t readsBefore = kfio_TestReadDirectCount();
  const auto printed = fittest::printedBy([&] {
    if (c.shrink) {
      std::filesystem::resize_file(path, static_cast<uintmax_t>(tileStart + delivered));
    } else {
      kfio_TestShortReads(0, 1000);
    }
    result = fit.read(c.layer, r, col, block);
    kfio_TestReset();
  });
  EXPECT_EQ(result, -1);
  // A file that shrank says so; short reads of a file that is still whole do not.
  std::vector<Printed> reports{{"fitRasterBlockRead", "Error reading pixel data"}};
  if (c.shrink) reports.push_back({"fitRasterBlockRead", path + " changed while it was read"});
  reports.push_back({"bilRead", "Read error"});
  EXPECT_EQ(printed, reports);
  // The whole tile, then the first line it did not hold.
  EXPECT_EQ(kfio_TestReadDirectCount() - readsBefore, 2);
  const std::vector<uint8_t> expected = fittest::expectedBlock(image, c.layer, r, col);
  const size_t keptBytes =
      static_cast<size_t>(kept) * static_cast<size_t>(fitSpec.tileWidth);  // one byte a sample
  ASSERT_EQ(block.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + keptBytes, block.begin()));
  EXPECT_NE(block, expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, BilShortTile,
                         testing::Values(ShortTile{"u8_3ch_last_layer_short_reads", 1, 3, 2, false},
                                         ShortTile{"u8_5ch_first_layer_shrunk", 1, 5, 0, true},
                                         ShortTile{"u1_3ch_middle_layer_short_reads", 0, 3, 1,
                                                   false},
                                         ShortTile{"u1_4ch_last_layer_shrunk", 0, 4, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without memory for the stored tile a BIL tile is still delivered whole,
// line by line, as a BIL read that needs no buffer always was; 1-bit lines
// then go through a buffer of one line, and only without memory for that
// does the read fail.
struct Tight {
  const char* name;
  int32_t pixelType;
  size_t limit;   // the largest allocation that succeeds
  bool delivers;  // else "bilRead: Memory allocation error"
};

void PrintTo(const Tight& c, std::ostream* out) { *out << c.name; }

class BilScratch : public testing::TestWithParam<Tight> {
 protected:
  void TearDown() override { kmsc_TestSetAllocationLimit(0); }
  fittest::TempDir dir;
};

TEST_P(BilScratch, ReadsLineByLineWithoutMemoryForTheTile) {
  const Tight& c = GetParam();
  // Tiles of 128 x 8 in 3 channels: a stored tile of 24 lines of 16 bytes (u1)
  // or 256 bytes (u16), each buffer with a header of 16 bytes.
  const fittest::FitSpec fitSpec = bilSpec(3, c.pixelType, 256, 16, 128, 8);
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  const std::string path = dir.file("tight.fit");
  ASSERT_TRUE(fittest::writeFit(path, image));
  const int64_t live = kmsc_TestLiveBlocks();
  {
    OpenFit fit(path);
    ASSERT_NE(fit.file(), nullptr);
    std::vector<uint8_t> block;
    int result = 0;
    const int64_t readsBefore = kfio_TestReadDirectCount();
    const auto printed = fittest::printedBy([&] {
      kmsc_TestSetAllocationLimit(c.limit);
      result = fit.read(1, 1, 0, block);
      kmsc_TestSetAllocationLimit(0);
    });
    if (c.delivers) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(printed.empty());
      EXPECT_EQ(kfio_TestReadDirectCount() - readsBefore, fitSpec.tileHeight);
      EXPECT_EQ(block, fittest::expectedBlock(image, 1, 1, 0));
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(printed, (std::vector<Printed>{{"fitRasterBlockRead", "Error reading pixel data"},
                                               {"bilRead", "Memory allocation error"}}));
    }
    // With memory again the tile is read whole, and read right.
    EXPECT_EQ(fit.read(2, 1, 0, block), 0);
    EXPECT_EQ(block, fittest::expectedBlock(image, 2, 1, 0));
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(Limits, BilScratch,
                         testing::Values(Tight{"u16_no_tile_buffer", 3, 512, true},
                                         Tight{"u1_line_buffer", 0, 256, true},
                                         Tight{"u1_not_even_a_line", 0, 24, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A header that claims tiles of 48 MiB over a file that holds a fraction of
// one: the tile is not in the file, so it reads as zeros and nothing near its
// size is allocated.
TEST(BilMissingTile, AllocatesNothingOfItsSize) {
  fittest::TempDir dir;
  const fittest::FitSpec fitSpec = bilSpec(3, 1, 4096, 4096, 4096, 4096);
  std::vector<uint8_t> bytes = fittest::headerBytes(fitSpec);
  bytes.resize(bytes.size() + 4096, 7);
  const std::string path = dir.file("claims.fit");
  ASSERT_TRUE(fittest::writeBytes(path, bytes));
  OpenFit fit(path);
  ASSERT_NE(fit.file(), nullptr);
  void* block = kmsc_HeapCalloc(size_t{4096} * 4096, 1);
  ASSERT_NE(block, nullptr);
  kmsc_TestResetLargestAllocation();
  EXPECT_EQ(fitLayerRasterRead(fit.layer(1), 0, 0, &block), 0);
  EXPECT_LT(kmsc_TestLargestAllocation(), size_t{1} << 20);
  const auto* samples = static_cast<const uint8_t*>(block);
  EXPECT_EQ(samples[0], 0);
  EXPECT_EQ(samples[size_t{4096} * 4096 - 1], 0);
  kmsc_HeapFree(block);
}

}  // namespace
