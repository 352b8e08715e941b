// Files as the most common other FIT writer makes them: always BIP, the
// colour model chosen by band count (2 bands 13, 4 bands 5, 5 or more 0),
// data at offset 128 after a zero-padded header, strips of one row or tiles
// whose edge tiles hold the image's edge stretched out. Each is read back
// through the exports, layers opened by their listed names, every pixel compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "fitFormat.h"
#include "format/colour_models.h"
#include "format/layout.h"
#include "kCommon/kCommon_control.h"
#include "layer/fit_layer.h"
#include "support/fit_writer.h"

namespace {

using enum fittest::PixelTypeIndex;

constexpr const char* kTypeNames[] = {"U1", "U8", "S8", "U16", "S16", "U32", "S32", "F32", "F64"};

using Names = std::vector<std::string>;

// The model such a writer gives a band count, and the layer names it lists.
struct Bands {
  int32_t channels;
  int32_t model;
  Names names;
};

const Bands kBands[] = {
    {1, fit::kModelLuminance, {"Luminance"}},
    {2, fit::kModelLuminanceAlpha, {"Luminance", "Alpha"}},
    {3, fit::kModelRgb, {"Red", "Green", "Blue"}},
    {4, fit::kModelRgba, {"Red", "Green", "Blue", "Alpha"}},
    {5, fit::kModelNone, {"Channel_1", "Channel_2", "Channel_3", "Channel_4", "Channel_5"}},
    {6,
     fit::kModelNone,
     {"Channel_1", "Channel_2", "Channel_3", "Channel_4", "Channel_5", "Channel_6"}},
};

// Tiles of width x 1 row (the writer's default), or 16 x 8 tiles that leave
// partial tiles at the right and bottom edges of a 37 x 21 image.
enum class Cut { strips, tiles };

fittest::FitSpec otherWriterSpec(int32_t channels, int32_t model, int32_t pixelType, Cut cut) {
  const bool strips = cut == Cut::strips;
  return {.pixelType = pixelType,
          .interleave = fit::kInterleaveBIP,
          .width = 37,
          .height = 21,
          .channels = channels,
          .tileWidth = strips ? 37 : 16,
          .tileHeight = strips ? 1 : 8,
          .colourModel = model,
          .dataOffset = 128};
}

// The writer's edge tiles repeat the last column and row of the image.
fittest::FitImage stretchedImage(const fittest::FitSpec& s) {
  return fittest::makeImage(s, [&](int k, int64_t x, int64_t y) {
    return fittest::defaultPattern(s.pixelType, k, std::min<int64_t>(x, s.width - 1),
                                   std::min<int64_t>(y, s.height - 1));
  });
}

Names listedNames(FitFile* file) {
  int32_t count = -1;
  char** list = nullptr;
  EXPECT_EQ(fitFileLayerNamesGet(file, &count, &list), 0);
  Names names;
  for (int32_t i = 0; i < count; ++i) {
    names.emplace_back(list[i] ? list[i] : "(null)");
    kmsc_HeapFree(list[i]);
  }
  kmsc_HeapFree(list);
  return names;
}

// Opens layer name of file and checks it is channel `channel`; null on failure.
FitLayer* layerOpened(FitFile* file, const std::string& name, int32_t channel) {
  int32_t pixelType = -1, width = 0, height = 0, zero = -1, tileWidth = 0, tileHeight = 0;
  FitLayer* layer = nullptr;
  EXPECT_EQ(fitLayerOpen(file, name.c_str(), &pixelType, &width, &height, &zero, &tileWidth,
                         &tileHeight, &layer),
            0)
      << name;
  if (layer) {
    EXPECT_EQ(layer->channel, channel) << name;
  }
  return layer;
}

// Every tile of every layer of the file at path, opened by expected names,
// equals what the writer stored; no report is printed.
void expectEveryPixel(const std::string& path, const fittest::FitImage& image,
                      const Names& expected) {
  const fittest::FitSpec& s = image.fitSpec;
  FitFile* file = fitFileOpen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(listedNames(file), expected);
  const int32_t across = (s.width + s.tileWidth - 1) / s.tileWidth;
  const int32_t down = (s.height + s.tileHeight - 1) / s.tileHeight;
  kerr_TestCaptureBegin();
  for (int32_t k = 0; k < static_cast<int32_t>(expected.size()); ++k) {
    FitLayer* layer = layerOpened(file, expected[k], k);
    if (!layer) continue;
    for (int32_t r = 0; r < down; ++r)
      for (int32_t c = 0; c < across; ++c) {
        const std::vector<uint8_t> want = fittest::expectedBlock(image, k, r, c);
        std::vector<uint8_t> block(want.size(), 0xA5);
        void* destination = block.data();
        EXPECT_EQ(fitLayerRasterRead(layer, r, c, &destination), 0);
        EXPECT_EQ(block, want) << expected[k] << " tile (" << r << ", " << c << ")";
      }
    fitLayerClose(layer);
  }
  char* printed = kerr_TestCaptureEnd();
  EXPECT_STREQ(printed, "");
  kmsc_HeapFree(printed);
  EXPECT_EQ(fitFileClose(file), 0);
}

using Param = std::tuple<int, int32_t, Cut>;  // row of kBands, pixel type, cut

class OtherWriter : public testing::TestWithParam<Param> {};

TEST_P(OtherWriter, EveryPixelReadsAsStored) {
  const auto [row, pixelType, cut] = GetParam();
  const Bands& bands = kBands[row];
  const fittest::FitImage image =
      stretchedImage(otherWriterSpec(bands.channels, bands.model, pixelType, cut));
  fittest::TempDir dir;
  const std::string path = dir.file("other.fit");
  const std::vector<uint8_t> bytes = fittest::encodeFile(image);
  ASSERT_EQ(bytes.size(), 128 + size_t(fittest::storedTileCount(image.fitSpec)) *
                                    size_t(fittest::storedTileBytes(image.fitSpec)));
  ASSERT_TRUE(std::all_of(bytes.begin() + 80, bytes.begin() + 128, [](uint8_t b) { return !b; }));
  ASSERT_TRUE(fittest::writeBytes(path, bytes));
  const int64_t live = kmsc_TestLiveBlocks();
  expectEveryPixel(path, image, bands.names);
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

std::string paramName(const testing::TestParamInfo<Param>& info) {
  const auto [row, pixelType, cut] = info.param;
  const char* type = kTypeNames[pixelType];
  return "Bands" + std::to_string(kBands[row].channels) + type +
         (cut == Cut::strips ? "Strips" : "Tiles");
}

INSTANTIATE_TEST_SUITE_P(BandsTypesCuts, OtherWriter,
                         testing::Combine(testing::Range(0, 6),
                                          testing::Values(kU8, kU16, kS16, kU32, kS32, kF32, kF64),
                                          testing::Values(Cut::strips, Cut::tiles)),
                         paramName);

// ABGR lists its channels in stored order and opens each by its colour.
TEST(OtherModels, AbgrOpensEachChannelByItsColour) {
  const fittest::FitImage image =
      stretchedImage(otherWriterSpec(4, fit::kModelAbgr, kU16, Cut::tiles));
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("abgr.fit"), image));
  expectEveryPixel(dir.file("abgr.fit"), image, {"Alpha", "Blue", "Green", "Red"});
}

// Model 0 numbers its channels like model 11; a bare "Channel" is channel 0,
// and a number past the channels opens nothing.
TEST(OtherModels, NumberedChannelsOfModelZero) {
  const fittest::FitImage image =
      stretchedImage(otherWriterSpec(6, fit::kModelNone, kU8, Cut::strips));
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("six.fit"), image));
  FitFile* file = fitFileOpen(dir.file("six.fit").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  FitLayer* layer = layerOpened(file, "Channel", 0);
  fitLayerClose(layer);
  layer = layerOpened(file, "band_4", 3);
  fitLayerClose(layer);
  kerr_TestCaptureBegin();
  layer = reinterpret_cast<FitLayer*>(1);
  EXPECT_EQ(
      fitLayerOpen(file, "Channel_7", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &layer),
      -1);
  EXPECT_EQ(layer, nullptr);
  kmsc_HeapFree(kerr_TestCaptureEnd());
  EXPECT_EQ(fitFileClose(file), 0);
}

}  // namespace

namespace {

// Model 11 lists numbered names and still opens the bare "Luminance" as channel 0.
TEST(OtherModels, BareLuminanceOpensChannelZeroOfModel11) {
  fittest::FitSpec s = otherWriterSpec(3, fit::kModelLuminances, kU8, Cut::tiles);
  const fittest::FitImage image = stretchedImage(s);
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("lum.fit"), image));
  expectEveryPixel(dir.file("lum.fit"), image, {"Luminance_1", "Luminance_2", "Luminance_3"});
  FitFile* file = fitFileOpen(dir.file("lum.fit").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  FitLayer* layer = layerOpened(file, "Luminance", 0);
  ASSERT_NE(layer, nullptr);
  std::vector<uint8_t> block(fittest::expectedBlock(image, 0, 1, 2).size());
  void* destination = block.data();
  EXPECT_EQ(fitLayerRasterRead(layer, 1, 2, &destination), 0);
  EXPECT_EQ(block, fittest::expectedBlock(image, 0, 1, 2));
  fitLayerClose(layer);
  EXPECT_EQ(fitFileClose(file), 0);
}

}  // namespace
