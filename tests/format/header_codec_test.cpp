// The header encoder against the fixture writer's header, encode then decode,
// and the tile count a file's size gives.
#include <gtest/gtest.h>

#include <vector>

#include "format/colour_models.h"
#include "format/geometry.h"
#include "format/header.h"
#include "format/layout.h"
#include "format/pixel_types.h"
#include "support/fit_writer.h"

namespace {

using enum fittest::PixelTypeIndex;

// The fixtures of every test name the header's codes by the plug-in's names:
// these must stand for the numbers a file holds, which the writer (for the
// interleaving) and this table write down independently of the plug-in.
static_assert(fit::kInterleaveBIP == fittest::kBip && fit::kInterleaveBIL == fittest::kBil &&
              fit::kInterleaveBSQ == fittest::kBsq);
static_assert(fit::kModelLuminanceInverted == 1 && fit::kModelLuminance == 2 &&
              fit::kModelRgb == 3 && fit::kModelHsv == 6 && fit::kModelCmy == 7 &&
              fit::kModelCmyk == 8 && fit::kModelBgr == 9 && fit::kModelLuminances == 11);
static_assert(fit::kModelLuminance == fittest::kLuminanceModel);

using fittest::FitSpec;

// The stored fields of fitSpec as a layout; the derived ones are left 0.
fit::FitLayout layoutOf(const FitSpec& s) {
  fit::FitLayout layout{};
  layout.width = s.width;
  layout.height = s.height;
  layout.channelCount = s.channels;
  layout.pixelTypeIndex = s.pixelType;
  layout.interleave = s.interleave;
  layout.coordinateSpace = s.coordinateSpace;
  layout.colourModel = s.colourModel;
  layout.tileWidth = s.tileWidth;
  layout.tileHeight = s.tileHeight;
  layout.tileChannelCount = s.tileChannels;
  layout.minimum = s.minimum;
  layout.maximum = s.maximum;
  layout.dataOffset = s.dataOffset;
  return layout;
}

struct Case {
  const char* name;
  FitSpec fitSpec;
};

std::vector<Case> cases() {
  return {
      {"u1 BSQ, one channel",
       {.pixelType = kU1, .interleave = fit::kInterleaveBSQ, .width = 100, .height = 3}},
      {"u16 BIP RGB",
       {.pixelType = kU16,
        .interleave = fit::kInterleaveBIP,
        .channels = 3,
        .colourModel = fit::kModelRgb}},
      {"s32 BIL, negative range",
       {.pixelType = kS32,
        .interleave = fit::kInterleaveBIL,
        .channels = 2,
        .minimum = -7.5,
        .maximum = -0.25}},
      {"f64 BSQ grouped, far data",
       {.pixelType = kF64,
        .interleave = fit::kInterleaveBSQ,
        .width = 1000,
        .height = 700,
        .channels = 4,
        .tileWidth = 128,
        .tileHeight = 100,
        .tileChannels = 2,
        .colourModel = fit::kModelCmyk,
        .coordinateSpace = 7,
        .maximum = 1e300,
        .dataOffset = 4096}},
  };
}

TEST(HeaderCodec, EncodesWhatTheWriterWrites) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const fit::HeaderBytes bytes = fit::headerEncode(layoutOf(c.fitSpec));
    // One channel is marked BIP whatever its layout says: the bytes are alike.
    fittest::FitSpec marked = c.fitSpec;
    if (marked.channels == 1) marked.interleave = fit::kInterleaveBIP;
    const std::vector<uint8_t> expected = fittest::headerBytes(marked);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
    EXPECT_TRUE(fit::headerMagicMatches(bytes));
  }
}

TEST(HeaderCodec, DecodeGivesBackEveryStoredFieldAndItsGeometry) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const fit::FitLayout in = layoutOf(c.fitSpec);
    fit::FitLayout out = fit::layoutDefaults();
    KErrReport* report = nullptr;
    fit::headerDecode(fit::headerEncode(in), &out, &report);
    ASSERT_EQ(report, nullptr);
    EXPECT_EQ(out.width, in.width);
    EXPECT_EQ(out.height, in.height);
    EXPECT_EQ(out.channelCount, in.channelCount);
    EXPECT_EQ(out.pixelTypeIndex, in.pixelTypeIndex);
    EXPECT_EQ(out.interleave, in.interleave);
    EXPECT_EQ(out.coordinateSpace, in.coordinateSpace);
    EXPECT_EQ(out.colourModel, in.colourModel);
    EXPECT_EQ(out.tileWidth, in.tileWidth);
    EXPECT_EQ(out.tileHeight, in.tileHeight);
    // BIP and BIL store all channels in a tile, and the header says so.
    EXPECT_EQ(out.tileChannelCount,
              in.interleave == fit::kInterleaveBSQ ? in.tileChannelCount : in.channelCount);
    EXPECT_EQ(out.minimum, in.minimum);
    EXPECT_EQ(out.maximum, in.maximum);
    EXPECT_EQ(out.dataOffset, in.dataOffset);
    EXPECT_EQ(out.hostPixelType, fittest::hostPixelType(c.fitSpec.pixelType));
    EXPECT_EQ(out.bytesPerSample, fittest::bytesPerSample(c.fitSpec.pixelType));
    EXPECT_EQ(out.bytesPerTile, fittest::storedTileBytes(c.fitSpec));
    // Encoding what was decoded changes nothing.
    EXPECT_EQ(fit::headerEncode(out), fit::headerEncode(in));
  }
}

TEST(HeaderCodec, TileCountComesFromTheSizeAfterTheDataOffset) {
  fit::FitLayout layout = layoutOf({.pixelType = kU8,
                                    .width = 64,
                                    .height = 40,
                                    .tileWidth = 32,
                                    .tileHeight = 10,
                                    .dataOffset = 1000});
  fit::Geometry g{};
  ASSERT_EQ(fit::geometryCheck(fit::geometryInputOf(layout), &g), nullptr);
  fit::geometryStore(layout, g);
  ASSERT_EQ(layout.bytesPerTile, 320);
  struct Count {
    int64_t fileSize;
    int32_t present;
  };
  // Tiles are counted from the data offset.
  for (const Count& c :
       {Count{80, 0}, Count{1000, 0}, Count{1000 + 319, 0}, Count{1000 + 320, 1},
        Count{1000 + 5 * 320 / 2, 2}, Count{1000 + 8 * 320, 8}, Count{1 << 20, 3273}}) {
    SCOPED_TRACE(c.fileSize);
    const fit::TileCount count = fit::tileCountOf(layout, c.fileSize);
    EXPECT_EQ(count.present, c.present);
    EXPECT_EQ(count.total, 8);
  }
}

}  // namespace
