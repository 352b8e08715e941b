// Truncated files: tiles present are the whole tiles stored from the data
// offset on. A tile the file holds reads as stored; any other, a partly
// stored one included, reads as zeros without a report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fitFormat.h"
#include "format/colour_models.h"
#include "format/layout.h"
#include "io/fit_file.h"
#include "support/fit_writer.h"
#include "support/print_capture.h"

namespace {

struct Truncation {
  const char* name;
  int32_t interleave;  // BSQ: one luminance channel; BIP: luminance and alpha
  int32_t dataOffset;
  int64_t dataBytes;  // bytes kept from the data offset on (negative: the file ends before it)
  int32_t present;
};

// 16 x 16 "u8" in 8 x 8 tiles: four tiles of 64 bytes (128 in BIP).
fittest::FitSpec specOf(const Truncation& t) {
  const bool bip = t.interleave == fit::kInterleaveBIP;
  return {.interleave = t.interleave,
          .channels = bip ? 2 : 1,
          .colourModel = bip ? fit::kModelLuminanceAlpha : fit::kModelLuminance,
          .dataOffset = t.dataOffset};
}

class TilesPresent : public testing::TestWithParam<Truncation> {};

TEST_P(TilesPresent, WholeTilesFromTheDataOffsetReadTheRestAreZeros) {
  const Truncation& t = GetParam();
  const fittest::FitImage image = fittest::makeImage(specOf(t));
  const int64_t tileBytes = fittest::storedTileBytes(image.fitSpec);
  std::vector<uint8_t> bytes = fittest::encodeFile(image);
  ASSERT_EQ(bytes.size(), size_t(t.dataOffset + 4 * tileBytes));
  bytes.resize(static_cast<size_t>(t.dataOffset + t.dataBytes));
  fittest::TempDir dir;
  const std::string path = dir.file("cut.fit");
  ASSERT_TRUE(fittest::writeBytes(path, bytes));

  FitFile* file = fitFileOpen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->tilesPresent, t.present);
  fittest::PrintCapture printed;
  for (int32_t k = 0; k < image.fitSpec.channels; ++k) {
    FitLayer* layer = nullptr;
    const char* name = k == 0 ? "Luminance" : "Alpha";
    ASSERT_EQ(
        fitLayerOpen(file, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &layer), 0);
    for (int32_t n = 0; n < 4; ++n) {
      const int32_t r = n / 2, c = n % 2;
      std::vector<uint8_t> want = fittest::expectedBlock(image, k, r, c);
      if (n >= t.present) want.assign(want.size(), 0);
      std::vector<uint8_t> block(want.size(), 0xA5);
      void* destination = block.data();
      EXPECT_EQ(fitLayerRasterRead(layer, r, c, &destination), 0) << "tile " << n;
      EXPECT_EQ(block, want) << "channel " << k << ", tile " << n;
    }
    fitLayerClose(layer);
  }
  EXPECT_EQ(printed.text(), "");
  EXPECT_EQ(fitFileClose(file), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Truncations, TilesPresent,
    testing::Values(
        Truncation{"offset80_one_byte_short", fit::kInterleaveBSQ, 80, 4 * 64 - 1, 3},
        Truncation{"offset128_one_byte_short", fit::kInterleaveBSQ, 128, 4 * 64 - 1, 3},
        Truncation{"offset128_bip_one_byte_short", fit::kInterleaveBIP, 128, 4 * 128 - 1, 3},
        Truncation{"offset128_tile_2_partly_stored", fit::kInterleaveBSQ, 128, 2 * 64 + 40, 2},
        Truncation{"offset128_tile_0_partly_stored", fit::kInterleaveBSQ, 128, 40, 0},
        Truncation{"offset128_all_tiles", fit::kInterleaveBSQ, 128, int64_t{4} * 64, 4},
        Truncation{"ends_before_the_data_offset", fit::kInterleaveBSQ, 128, -28, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
