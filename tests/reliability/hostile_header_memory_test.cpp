// Headers of a few bytes that pass every check yet describe gigabytes: the
// plug-in may ask for no block larger than a fixed bound or the bytes the
// file holds, and still reads them correctly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "format/colour_models.h"
#include "format/geometry.h"
#include "format/layout.h"
#include "io/fit_file.h"
#include "kCommon/kCommon_control.h"
#include "read/read_ahead.h"
#include "support/fit_writer.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Opens and reads with the read-ahead switch as asked, restoring it and the
// host heap's limit afterwards.
class HostileHeaderMemory : public testing::Test {
 protected:
  void SetUp() override {
    savedSwitch_ = fit::gReadAheadSwitch.load();
    live_ = kmsc_TestLiveBlocks();
  }
  void TearDown() override {
    kmsc_TestSetAllocationLimit(0);
    fit::gReadAheadSwitch.store(savedSwitch_);
    EXPECT_EQ(kmsc_TestLiveBlocks(), live_);
  }
  std::string write(const fittest::FitSpec& s, size_t size, uint8_t firstDataByte) {
    std::vector<uint8_t> bytes = fittest::headerBytes(s);
    bytes.resize(size, 0);
    if (size > 80) bytes[80] = firstDataByte;
    std::string path = dir_.file("hostile.fit");
    EXPECT_TRUE(fittest::writeBytes(path, bytes));
    return path;
  }
  // Reads tile (r, c) of channel k through the exports, the layer opened by
  // its model-0 name; the read's result.
  static int read(FitFile* file, int32_t k, int32_t r, int32_t c, std::vector<uint8_t>& block) {
    FitLayer* layer = nullptr;
    const std::string name = "Channel_" + std::to_string(k + 1);
    EXPECT_EQ(fitLayerOpen(file, name.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &layer),
              0);
    if (!layer) return -2;
    block.assign(block.size(), 0xA5);
    void* destination = block.data();
    const int result = fitLayerRasterRead(layer, r, c, &destination);
    fitLayerClose(layer);
    return result;
  }
  fittest::TempDir dir_;
  int32_t savedSwitch_ = 0;
  int64_t live_ = 0;
};

// 256 x 256 pixels of "u1" in 1 x 1 BSQ tiles, channels as given: the
// presence table of the read-ahead has channels x 65536 entries of 2 bytes.
fittest::FitSpec pixelTiles(int32_t channels) {
  return {.pixelType = fittest::kU1,
          .interleave = fit::kInterleaveBSQ,
          .width = 256,
          .height = 256,
          .channels = channels,
          .tileWidth = 1,
          .tileHeight = 1,
          .colourModel = fit::kModelNone};
}

// An 81-byte file of 30000 such channels would ask for a 3.9 GB table. Above
// 32 MiB the file's read-ahead state has no request list (nothing is
// announced, reads decode at once); at the bound the table is made.
TEST_F(HostileHeaderMemory, PresenceTableIsBounded) {
  struct Case {
    int32_t channels;
    bool listed;
  };
  for (const Case c : {Case{30000, false}, Case{257, false}, Case{256, true}}) {
    SCOPED_TRACE(c.channels);
    const std::string path = write(pixelTiles(c.channels), 81, 0x80);
    fit::gReadAheadSwitch.store(1);
    kmsc_TestSetAllocationLimit(100 * kMiB);
    kmsc_TestResetLargestAllocation();
    FitFile* file = fitFileOpen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->readAhead, nullptr);
    EXPECT_EQ(file->readAhead->list != nullptr, c.listed);
    EXPECT_LE(kmsc_TestLargestAllocation(), 32 * kMiB);

    // The one stored byte holds the first sample of channel 0; all else is missing.
    std::vector<uint8_t> block(1);
    EXPECT_EQ(read(file, 0, 0, 0, block), 0);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(read(file, 0, 0, 1, block), 0);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(read(file, c.channels - 1, 255, 255, block), 0);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(fitFileClose(file), 0);
    EXPECT_LE(kmsc_TestLargestAllocation(), 32 * kMiB);
  }
}

// A 4 KB file claiming one 5792 x 5792 BIP tile of 64 "u8" channels: 2.1 GB
// of stored tile, none of it in the file. Every channel reads as zeros
// without a tile buffer, under a heap limit far below the tile's size.
TEST_F(HostileHeaderMemory, MissingBipTileNeedsNoTileBuffer) {
  const fittest::FitSpec s{.pixelType = fittest::kU8,
                           .interleave = fit::kInterleaveBIP,
                           .width = 5792,
                           .height = 5792,
                           .channels = 64,
                           .tileWidth = 5792,
                           .tileHeight = 5792,
                           .colourModel = fit::kModelNone};
  const std::string path = write(s, 4096, 0x77);
  const size_t limit = 1 * kMiB;
  kmsc_TestSetAllocationLimit(limit);
  kmsc_TestResetLargestAllocation();
  FitFile* file = fitFileOpen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->tilesPresent, 0);
  ASSERT_EQ(file->bytesPerTile, int64_t{5792} * 5792 * 64);
  std::vector<uint8_t> block(size_t{5792} * 5792);
  const std::vector<uint8_t> zeros(block.size(), 0);
  for (int32_t k = 0; k < 64; ++k) {
    ASSERT_EQ(read(file, k, 0, 0, block), 0) << "channel " << k;
    ASSERT_EQ(block, zeros) << "channel " << k;
  }
  EXPECT_EQ(fitFileClose(file), 0);
  EXPECT_LE(kmsc_TestLargestAllocation(), limit);
}

// A 2 KB header claiming channels by the million: at the format's limit the
// file opens and lists its layers with memory in proportion to the channels
// (one name and one pointer each); above it the open is refused at once,
// before anything per channel is made.
TEST_F(HostileHeaderMemory, ChannelCountIsBounded) {
  struct Case {
    int64_t channels;
    bool opens;
  };
  for (const Case c : {Case{int64_t{1} << 24, false}, Case{fit::kChannelLimit + 1, false},
                       Case{fit::kChannelLimit, true}}) {
    SCOPED_TRACE(c.channels);
    fittest::FitSpec s = pixelTiles(static_cast<int32_t>(c.channels));
    s.interleave = fit::kInterleaveBIP;
    s.width = 1;
    s.height = 1;
    const std::string path = write(s, 2048, 0x80);
    const int64_t allocations = kmsc_TestAllocationCount();
    kmsc_TestResetLargestAllocation();
    FitFile* file = fitFileOpen(path.c_str(), "rb");
    if (!c.opens) {
      EXPECT_EQ(file, nullptr);
      EXPECT_LE(kmsc_TestAllocationCount() - allocations, 16);
      EXPECT_LE(kmsc_TestLargestAllocation(), 4096u);
      continue;
    }
    ASSERT_NE(file, nullptr);
    int32_t count = 0;
    char** names = nullptr;
    ASSERT_EQ(fitFileLayerNamesGet(file, &count, &names), 0);
    ASSERT_EQ(count, c.channels);
    EXPECT_STREQ(names[count - 1], "Channel_1048576");
    // One array of pointers and one string a layer: nothing grows faster.
    EXPECT_LE(kmsc_TestLargestAllocation(), sizeof(char*) * size_t{1} << 20);
    EXPECT_LE(kmsc_TestAllocationCount() - allocations, c.channels + 16);
    for (int32_t i = 0; i < count; ++i) kmsc_HeapFree(names[i]);
    kmsc_HeapFree(static_cast<void*>(names));
    // The one tile is not held: every layer reads as zeros.
    std::vector<uint8_t> block(1);
    for (const int32_t k : {0, count - 1}) {
      EXPECT_EQ(read(file, k, 0, 0, block), 0);
      EXPECT_EQ(block[0], 0);
    }
    EXPECT_EQ(fitFileClose(file), 0);
  }
}

}  // namespace
