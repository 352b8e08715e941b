// Tiles of the HSV, CMY and CMYK models that the file does not hold: each
// reads exactly as the same tile stored as zeros, and a header claiming one
// huge missing tile is read without an allocation of the tile's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "kCommon/kCommon_control.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using enum fittest::PixelTypeIndex;

using fittest::OpenFit;

constexpr size_t kMiB = size_t{1} << 20;

struct Model {
  const char* name;
  int32_t code;
  int32_t channels;
};

constexpr Model kModels[] = {
    {"hsv", fit::kModelHsv, 3}, {"cmy", fit::kModelCmy, 3}, {"cmyk", fit::kModelCmyk, 4}};

// How the tiles are stored and how many of them the truncated file keeps.
struct Storage {
  const char* name;
  int32_t interleave;
  int32_t tileChannels;
  int64_t tilesPresent;
};

constexpr Storage kStorages[] = {
    // Every channel of tiles 1 to 3 is missing.
    {"bip", fit::kInterleaveBIP, 1, 1},
    // Channel 0 whole, channel 1 in half the tiles, the rest missing: some
    // tiles lack only some of the channels a conversion reads.
    {"bsq", fit::kInterleaveBSQ, 1, 6},
    // Channels stored in pairs; the second pair kept at the first tile only.
    {"bsq_pairs", fit::kInterleaveBSQ, 2, 9},
};

constexpr int32_t kPixelTypes[] = {kU8, kU16, kF32};

void PrintTo(const Model& m, std::ostream* out) { *out << m.name; }
void PrintTo(const Storage& s, std::ostream* out) { *out << s.name; }

// A maximum below the type's top, so that inversion shows it.
double maximumOf(int32_t pixelType) {
  switch (pixelType) {
    case kU8:
      return 200;
    case kU16:
      return 1000;
    default:
      return 0.75;
  }
}

using Case = std::tuple<Model, Storage, int32_t>;

class MissingColourTile : public testing::TestWithParam<Case> {
 protected:
  fittest::FitSpec fitSpec() const {
    const auto& [model, storage, pixelType] = GetParam();
    return {.pixelType = pixelType,
            .interleave = storage.interleave,
            .width = 12,
            .height = 16,
            .channels = model.channels,
            .tileWidth = 8,
            .tileHeight = 8,
            .tileChannels = storage.tileChannels,
            .colourModel = model.code,
            .maximum = maximumOf(pixelType),
            .tilesPresent = storage.tilesPresent};
  }
  fittest::TempDir dir_;
};

// The truncated file against the same file completed with zero bytes: a
// tile the file does not hold must read as its stored zeros would, through
// the whole conversion.
TEST_P(MissingColourTile, ReadsAsItsStoredZeros) {
  const fittest::FitSpec truncatedSpec = fitSpec();
  fittest::FitSpec wholeSpec = truncatedSpec;
  wholeSpec.tilesPresent = -1;
  const std::vector<uint8_t> truncated = fittest::encodeFile(fittest::makeImage(truncatedSpec));
  std::vector<uint8_t> whole = truncated;
  whole.resize(fittest::encodeFile(fittest::makeImage(wholeSpec)).size(), 0);
  ASSERT_LT(truncated.size(), whole.size());
  ASSERT_TRUE(fittest::writeBytes(dir_.file("truncated.fit"), truncated));
  ASSERT_TRUE(fittest::writeBytes(dir_.file("whole.fit"), whole));

  OpenFit cut(dir_.file("truncated.fit"));
  OpenFit full(dir_.file("whole.fit"));
  ASSERT_EQ(cut.error(), nullptr);
  ASSERT_EQ(full.error(), nullptr);
  ASSERT_EQ(cut.file()->tilesPresent, truncatedSpec.tilesPresent);
  // Three channels in pairs leave the second pair's gaps stored: more tiles than the grid's.
  ASSERT_GE(full.file()->tilesPresent, full.file()->totalTiles);

  std::vector<uint8_t> got;
  std::vector<uint8_t> want;
  for (int k = 0; k < truncatedSpec.channels; ++k) {
    for (int32_t r = 0; r < cut.file()->tilesDown; ++r) {
      for (int32_t c = 0; c < cut.file()->tilesAcross; ++c) {
        SCOPED_TRACE("layer " + std::to_string(k) + ", tile (" + std::to_string(r) + ", " +
                     std::to_string(c) + ")");
        ASSERT_EQ(full.read(k, r, c, want), 0);
        ASSERT_EQ(cut.read(k, r, c, got), 0);
        EXPECT_EQ(got, want);
      }
    }
  }
}

// "hsv_bip_u8" and so on.
std::string caseName(const testing::TestParamInfo<Case>& info) {
  static constexpr const char* kTypeNames[] = {"u1",  "u8",  "s8",  "u16", "s16",
                                               "u32", "s32", "f32", "f64"};
  const auto& [model, storage, pixelType] = info.param;
  return std::string(model.name) + "_" + storage.name + "_" + kTypeNames[pixelType];
}

INSTANTIATE_TEST_SUITE_P(Models, MissingColourTile,
                         testing::Combine(testing::ValuesIn(kModels), testing::ValuesIn(kStorages),
                                          testing::ValuesIn(kPixelTypes)),
                         caseName);

// A hostile header: 4 KB claiming one 4096 x 4096 tile of "u16" samples, 32 MiB
// a channel, none of it stored.
struct Hostile {
  const char* name;
  int32_t model;
  int32_t channels;
  std::vector<uint16_t> constants;  // what every sample of layer k reads as
};

void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }

class HostileHeader : public testing::TestWithParam<Hostile> {
 protected:
  void SetUp() override { live_ = kmsc_TestLiveBlocks(); }
  void TearDown() override {
    kmsc_TestSetAllocationLimit(0);
    EXPECT_EQ(kmsc_TestLiveBlocks(), live_);
  }
  fittest::TempDir dir_;
  int64_t live_ = 0;
};

bool everySampleIs(const std::vector<uint8_t>& block, uint16_t value) {
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    uint16_t sample;
    std::memcpy(&sample, &block[i], sizeof sample);
    if (sample != value) return false;
  }
  return true;
}

// Each conversion of all-zero inputs gives one value for the whole tile. The
// heap refuses anything near a channel block, and nothing of that size is
// even asked for.
TEST_P(HostileHeader, MissingTileReadsWithoutTileSizedAllocations) {
  const Hostile& h = GetParam();
  const fittest::FitSpec s{.pixelType = kU16,
                           .interleave = fit::kInterleaveBIP,
                           .width = 4096,
                           .height = 4096,
                           .channels = h.channels,
                           .tileWidth = 4096,
                           .tileHeight = 4096,
                           .colourModel = h.model,
                           .maximum = 1000};
  std::vector<uint8_t> bytes = fittest::headerBytes(s);
  bytes.resize(4096, 0);
  ASSERT_TRUE(fittest::writeBytes(dir_.file("hostile.fit"), bytes));

  kmsc_TestSetAllocationLimit(kMiB);
  kmsc_TestResetLargestAllocation();
  {
    OpenFit fit(dir_.file("hostile.fit"));
    ASSERT_EQ(fit.error(), nullptr);
    ASSERT_EQ(fit.file()->tilesPresent, 0);
    ASSERT_EQ(fit.blockBytes(), size_t{4096} * 4096 * 2);
    fittest::PrintCapture capture;
    std::vector<uint8_t> block;
    for (int k = 0; k < h.channels; ++k) {
      ASSERT_EQ(fit.read(k, 0, 0, block), 0) << "layer " << k;
      EXPECT_TRUE(everySampleIs(block, h.constants[size_t(k)])) << "layer " << k;
    }
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_LE(kmsc_TestLargestAllocation(), kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Models, HostileHeader,
    testing::Values(
        // Hue, saturation and value 0: black.
        Hostile{"hsv", fit::kModelHsv, 3, {0, 0, 0}},
        // No ink inverts to the header maximum.
        Hostile{"cmy", fit::kModelCmy, 3, {1000, 1000, 1000}},
        // No ink and no black: white at the type's top; the black layer as stored.
        Hostile{"cmyk", fit::kModelCmyk, 4, {65535, 65535, 65535, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
