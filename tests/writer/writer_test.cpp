// The streaming writer: every pixel type and interleave, edge tiles and the
// input layouts hosts hand it, against the fixture writer's bytes and read back
// through the plug-in; a file spelled out byte by byte; and the refusals.
#include "format/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "format/header.h"
#include "format/layout.h"
#include "kCommon.h"
#include "loader/fit_loader.h"
#include "loader/handed_over.h"
#include "support/fit_writer.h"

namespace {

using fittest::FitImage;
using fittest::FitSpec;

// A sink into memory, growing as bytes land past its end.
struct MemorySink {
  std::vector<uint8_t> bytes;
  int writes = 0;
  fit::ByteSink sink() {
    return [this](int64_t offset, std::span<const uint8_t> data) {
      ++writes;
      const size_t end = static_cast<size_t>(offset) + data.size();
      if (bytes.size() < end) bytes.resize(end, 0);
      std::memcpy(bytes.data() + offset, data.data(), data.size());
      return true;
    };
  }
};

// Native samples of the image, pixel-interleaved over the whole canvas:
// what a host that reads bands side by side hands the writer a row at a time.
std::vector<uint8_t> pixelInterleaved(const FitImage& image) {
  const FitSpec& s = image.fitSpec;
  const int64_t b = fittest::bytesPerSample(s.pixelType);
  const int64_t across = image.canvasWidth / s.tileWidth;
  const int64_t down = image.canvasHeight / s.tileHeight;
  std::vector<uint8_t> out(
      static_cast<size_t>(image.canvasWidth * image.canvasHeight * s.channels * b));
  for (int64_t r = 0; r < down; ++r)
    for (int64_t c = 0; c < across; ++c)
      for (int k = 0; k < s.channels; ++k) {
        const std::vector<uint8_t> block =
            fittest::expectedBlock(image, k, static_cast<int>(r), static_cast<int>(c));
        for (int64_t y = 0; y < s.tileHeight; ++y)
          for (int64_t x = 0; x < s.tileWidth; ++x) {
            const int64_t X = c * s.tileWidth + x, Y = r * s.tileHeight + y;
            std::memcpy(&out[((Y * image.canvasWidth + X) * s.channels + k) * b],
                        &block[(y * s.tileWidth + x) * b], b);
          }
      }
  return out;
}

struct Case {
  int32_t pixelType;
  int32_t interleave;
  int32_t channels;
  int32_t tileChannels;  // BSQ; kWriterDefault for BIP and BIL
};

std::string nameOf(const Case& c) {
  return "type " + std::to_string(c.pixelType) + " interleave " + std::to_string(c.interleave) +
         " channels " + std::to_string(c.channels) + " group " + std::to_string(c.tileChannels);
}

// Every type x interleave x 1, 3 and 4 channels; BSQ with one channel a tile,
// a group that leaves a smaller last one, and all channels together.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (int32_t type = fittest::kU1; type <= fittest::kF64; ++type)
    for (int32_t channels : {1, 3, 4}) {
      out.push_back({type, fittest::kBip, channels, fit::kWriterDefault});
      out.push_back({type, fittest::kBil, channels, fit::kWriterDefault});
      for (int32_t g : {1, 2, channels})
        if (g <= channels) out.push_back({type, fittest::kBsq, channels, g});
    }
  return out;
}

// The names the default colour model gives 1, 3 and 4 channels.
std::vector<std::string> defaultNames(int32_t channels) {
  switch (channels) {
    case 1:
      return {"Luminance"};
    case 3:
      return {"Red", "Green", "Blue"};
    default: {
      std::vector<std::string> names;
      for (int32_t k = 1; k <= channels; ++k) names.push_back("Luminance_" + std::to_string(k));
      return names;
    }
  }
}

// Grey, RGB, else luminance channels: models every reader of the format decodes.
int32_t defaultModelCode(int32_t channels) { return channels == 1 ? 2 : channels == 3 ? 3 : 11; }

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(fit::loader::loadPlugin(FIT_PLUGIN_PATH, &plugin, &error)) << error;
  }
  void TearDown() override { fit::loader::unloadPlugin(&plugin); }

  // Reads path back through the plug-in and checks every block, the names and
  // the statistics against image and its header's range.
  void expectReadsBack(const std::string& path, const FitImage& image,
                       const std::vector<std::string>& names) {
    const FitSpec& s = image.fitSpec;
    FitFile* file = plugin.FileOpen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    int32_t count = 0;
    char** list = nullptr;
    ASSERT_EQ(plugin.FileLayerNamesGet(file, &count, &list), 0);
    EXPECT_EQ(fit::loader::takeList(list, count), names);
    std::vector<uint8_t> block(fittest::expectedBlock(image, 0, 0, 0).size());
    for (int k = 0; k < s.channels; ++k) {
      int32_t type, width, height, zero, tileWidth, tileHeight;
      FitLayer* layer = nullptr;
      ASSERT_EQ(plugin.LayerOpen(file, names[k].c_str(), &type, &width, &height, &zero, &tileWidth,
                                 &tileHeight, &layer),
                0);
      EXPECT_EQ(type, s.pixelType);
      double low = 0, high = 0;
      plugin.LayerScalarStatisticsRead(layer, &low, &high);
      EXPECT_EQ(low, s.minimum);
      EXPECT_EQ(high, s.maximum);
      for (int r = 0; r * s.tileHeight < s.height; ++r)
        for (int c = 0; c * s.tileWidth < s.width; ++c) {
          void* to = block.data();
          ASSERT_EQ(plugin.LayerRasterRead(layer, r, c, &to), 0);
          ASSERT_EQ(block, fittest::expectedBlock(image, k, r, c))
              << "channel " << k << " tile " << r << "," << c;
        }
      plugin.LayerClose(layer);
    }
    plugin.FileClose(file);
  }

  fit::loader::FitPlugin plugin;
  fittest::TempDir dir;
};

TEST_F(Writer, EveryTypeAndInterleaveMatchesTheFixtureWriterAndReadsBack) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(nameOf(c));
    // 21 x 13 in tiles of 8 x 5: a cut right column and a cut bottom row.
    FitSpec fitSpec = fittest::withGrid({}, 21, 13, 8, 5);
    fitSpec.pixelType = c.pixelType;
    // One channel is marked BIP, whose bytes are those of every interleave.
    fitSpec.interleave = c.channels == 1 ? fittest::kBip : c.interleave;
    fitSpec.channels = c.channels;
    fitSpec.tileChannels = c.tileChannels == fit::kWriterDefault ? 1 : c.tileChannels;
    fitSpec.colourModel = defaultModelCode(c.channels);
    const FitImage image = fittest::makeWrittenImage(fitSpec);
    const std::vector<uint8_t> expected = fittest::encodeFile(image);

    fit::FitLayout layout{};
    fit::WriteRequest request{.width = fitSpec.width,
                              .height = fitSpec.height,
                              .channelCount = fitSpec.channels,
                              .pixelTypeIndex = fitSpec.pixelType,
                              .interleave = fitSpec.interleave,
                              .tileWidth = fitSpec.tileWidth,
                              .tileHeight = fitSpec.tileHeight,
                              .tileChannelCount = c.tileChannels};
    ASSERT_EQ(fit::writeLayoutOf(request, &layout), "");
    EXPECT_EQ(fit::writtenSizeOf(layout), static_cast<int64_t>(expected.size()));

    // Rows of pixel-interleaved samples, as GDAL hands them.
    const std::vector<uint8_t> interleaved = pixelInterleaved(image);
    const int64_t b = fittest::bytesPerSample(fitSpec.pixelType);
    MemorySink byRows;
    {
      fit::TileRowWriter writer(layout, byRows.sink());
      ASSERT_TRUE(writer.ready());
      const fit::SampleGrid whole{
          interleaved.data(), fitSpec.channels * b, image.canvasWidth * fitSpec.channels * b, b,
          fitSpec.width,      fitSpec.height};
      for (int32_t r = 0; r < layout.tilesDown; ++r)
        ASSERT_TRUE(
            writer.putTileRow(r, fit::gridShifted(whole, 0, int64_t{r} * fitSpec.tileHeight)));
      ASSERT_TRUE(writer.finish());
    }
    EXPECT_EQ(byRows.bytes, expected);

    // Tile by tile from channel blocks side by side, as the plug-in delivers
    // them; the padding they carry is not the image's and must not be stored.
    MemorySink byTiles;
    {
      fit::TileRowWriter writer(layout, byTiles.sink());
      const size_t blockBytes = fittest::expectedBlock(image, 0, 0, 0).size();
      std::vector<uint8_t> blocks(blockBytes * fitSpec.channels);
      for (int32_t r = 0; r < layout.tilesDown; ++r)
        for (int32_t col = 0; col < layout.tilesAcross; ++col) {
          for (int k = 0; k < fitSpec.channels; ++k) {
            const std::vector<uint8_t> block = fittest::expectedBlock(image, k, r, col);
            std::copy(block.begin(), block.end(),
                      blocks.begin() + static_cast<ptrdiff_t>(k * blockBytes));
          }
          // A padding sample the file must not keep.
          if ((col + 1) * fitSpec.tileWidth > fitSpec.width ||
              (r + 1) * fitSpec.tileHeight > fitSpec.height)
            std::fill_n(blocks.end() - b, b, uint8_t{1});
          const fit::SampleGrid tile{blocks.data(),         b,
                                     fitSpec.tileWidth * b, static_cast<int64_t>(blockBytes),
                                     fitSpec.tileWidth,     fitSpec.tileHeight};
          ASSERT_TRUE(writer.putTile(r, col, tile));
        }
      ASSERT_TRUE(writer.finish());
    }
    EXPECT_EQ(byTiles.bytes, expected);

    const std::string path = dir.file("written.fit");
    ASSERT_TRUE(fittest::writeBytes(path, byRows.bytes));
    expectReadsBack(path, image, defaultNames(fitSpec.channels));
    if (HasFatalFailure()) return;
  }
}

// Two tiny files with every stored byte spelled out, so that a mistake the
// writer shares with the fixture writer or the reader cannot hide.
TEST_F(Writer, StoresTheseExactBytes) {
  struct Fixture {
    const char* name;
    fit::WriteRequest request;
    std::vector<uint8_t> samples;  // native, pixel-interleaved, image size
    std::vector<uint8_t> file;
  };
  const std::vector<Fixture> fixtures = {
      {"u16 BIL, two channels, 3 x 2 in tiles of 2 x 2",
       {.width = 3,
        .height = 2,
        .channelCount = 2,
        .pixelTypeIndex = fittest::kU16,
        .interleave = fittest::kBil,
        .tileWidth = 2,
        .tileHeight = 2},
       // Channel 0 is 0x01yx, channel 1 0x02yx, little-endian.
       {0x00, 0x01, 0x00, 0x02, 0x01, 0x01, 0x01, 0x02, 0x02, 0x01, 0x02, 0x02,
        0x10, 0x01, 0x10, 0x02, 0x11, 0x01, 0x11, 0x02, 0x12, 0x01, 0x12, 0x02},
       {
           'I', 'T', '0', '2',               //
           0, 0, 0, 3, 0, 0, 0, 2,           // width, height
           0, 0, 0, 1, 0, 0, 0, 2,           // depth, channels
           0, 0, 0, 8, 0, 0, 0, 2,           // u16, BIL
           0, 0, 0, 1, 0, 0, 0, 11,          // coordinate space, luminance channels
           0, 0, 0, 2, 0, 0, 0, 2,           // tile width, height
           0, 0, 0, 1, 0, 0, 0, 2,           // tile depth, tile channels
           0, 0, 0, 0,                       //
           0x40, 0x70, 0, 0, 0, 0, 0, 0,     // minimum 256
           0x40, 0x80, 0x90, 0, 0, 0, 0, 0,  // maximum 530
           0, 0, 0, 80, 0, 0, 0, 0,          // data offset
           // Tile 0: line 0 of channel 0, of channel 1, then line 1.
           0x01, 0x00, 0x01, 0x01, 0x02, 0x00, 0x02, 0x01,  //
           0x01, 0x10, 0x01, 0x11, 0x02, 0x10, 0x02, 0x11,  //
           // Tile 1: one column of the image, one of zeros.
           0x01, 0x02, 0, 0, 0x02, 0x02, 0, 0,  //
           0x01, 0x12, 0, 0, 0x02, 0x12, 0, 0,  //
       }},
      {"u1 BIP, three channels, 3 x 1 in a tile of 4 x 1",
       {.width = 3,
        .height = 1,
        .channelCount = 3,
        .pixelTypeIndex = fittest::kU1,
        .interleave = fittest::kBip,
        .tileWidth = 4,
        .tileHeight = 1},
       {1, 1, 0, 0, 1, 0, 1, 0, 1},
       {
           'I',
           'T',
           '0',
           '2',  //
           0,
           0,
           0,
           3,
           0,
           0,
           0,
           1,  // width, height
           0,
           0,
           0,
           1,
           0,
           0,
           0,
           3,  // depth, channels
           0,
           0,
           0,
           1,
           0,
           0,
           0,
           1,  // u1, BIP
           0,
           0,
           0,
           1,
           0,
           0,
           0,
           3,  // coordinate space, RGB
           0,
           0,
           0,
           4,
           0,
           0,
           0,
           1,  // tile width, height
           0,
           0,
           0,
           1,
           0,
           0,
           0,
           3,  // tile depth, tile channels
           0,
           0,
           0,
           0,  //
           0,
           0,
           0,
           0,
           0,
           0,
           0,
           0,  // minimum 0
           0x3F,
           0xF0,
           0,
           0,
           0,
           0,
           0,
           0,  // maximum 1
           0,
           0,
           0,
           80,
           0,
           0,
           0,
           0,  // data offset
           // Pixels 110 010 101, then the padding pixel 000.
           0xCA,
           0x80,
       }},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    fit::FitLayout layout{};
    ASSERT_EQ(fit::writeLayoutOf(f.request, &layout), "");
    const int64_t b = layout.bytesPerSample, c = layout.channelCount;
    MemorySink out;
    fit::TileRowWriter writer(layout, out.sink());
    const fit::SampleGrid grid{f.samples.data(), c * b,           f.request.width * c * b, b,
                               f.request.width,  f.request.height};
    for (int32_t r = 0; r < layout.tilesDown; ++r)
      ASSERT_TRUE(writer.putTileRow(r, fit::gridShifted(grid, 0, int64_t{r} * layout.tileHeight)));
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(out.bytes, f.file);
  }
}

TEST(WriterLayout, RefusesWhatTheFormatCannotHold) {
  const fit::WriteRequest fine{.width = 100, .height = 50, .channelCount = 3};
  struct Refusal {
    const char* name{};
    fit::WriteRequest request;
    const char* says{};
  };
  auto with = [&](auto change) {
    fit::WriteRequest r = fine;
    change(r);
    return r;
  };
  const Refusal refusals[] = {
      {"no pixels", with([](auto& r) { r.width = 0; }), "width 0"},
      {"width past the header's field", with([](auto& r) { r.width = int64_t{1} << 31; }),
       "width 2147483648"},
      {"no channels", with([](auto& r) { r.channelCount = 0; }), "channel count"},
      {"unknown pixel type", with([](auto& r) { r.pixelTypeIndex = 9; }), "pixel type"},
      {"unknown interleave", with([](auto& r) { r.interleave = 3; }), "interleave"},
      {"no tile height", with([](auto& r) { r.tileHeight = 0; }), "tile height"},
      {"a group of no channels", with([](auto& r) {
         r.interleave = fit::kInterleaveBSQ;
         r.tileChannelCount = 0;
       }),
       "tile channel count"},
      {"a group larger than the channels", with([](auto& r) {
         r.interleave = fit::kInterleaveBSQ;
         r.tileChannelCount = 4;
       }),
       "tile channel count"},
      {"RGBA of three channels", with([](auto& r) { r.colourModel = 5; }), "colour model 5"},
      {"a model the reader does not know", with([](auto& r) { r.colourModel = 4; }),
       "unknown colour model"},
      {"coordinate space 9", with([](auto& r) { r.coordinateSpace = 9; }), "coordinate space"},
      // One tile of 65536 x 32768 bytes is 2 GiB exactly, past a 32-bit count.
      {"a tile of 2 GiB", with([](auto& r) {
         r.width = 65536;
         r.height = 32768;
         r.channelCount = 1;
         r.tileWidth = 65536;
         r.tileHeight = 32768;
       }),
       "bytes per tile would be past what the FIT header holds"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    fit::FitLayout layout{};
    const std::string why = fit::writeLayoutOf(r.request, &layout);
    EXPECT_NE(why.find(r.says), std::string::npos) << why;
    EXPECT_EQ(layout.width, 0) << "a refused request leaves the layout";
  }
  // A file of 5 GiB is fine, and its size is exact.
  fit::FitLayout layout{};
  EXPECT_EQ(fit::writeLayoutOf({.width = 65536, .height = 81920, .channelCount = 1}, &layout), "");
  EXPECT_EQ(fit::writtenSizeOf(layout), 80 + (int64_t{5} << 30));
}

// The model follows the channels, among those every reader decodes; the tile
// is 256 x 256 cut to the image, 1-bit widths in whole bytes; one channel is
// marked BIP in the header.
TEST(WriterLayout, DefaultsFollowTheChannelsAndTheImage) {
  struct Default {
    int64_t channels;
    int32_t model;
    int64_t width, height;
    int32_t pixelType;
    int32_t tileWidth, tileHeight;
  };
  const Default defaults[] = {
      {1, 2, 10, 10, fittest::kU8, 10, 10},     {2, 11, 10, 10, fittest::kU8, 10, 10},
      {3, 3, 300, 201, fittest::kU8, 256, 201}, {4, 11, 1000, 1000, fittest::kU16, 256, 256},
      {5, 11, 1, 1, fittest::kF64, 1, 1},       {12, 11, 256, 257, fittest::kU8, 256, 256},
      {1, 2, 5, 3, fittest::kU1, 8, 3},         {3, 3, 250, 2, fittest::kU1, 256, 2},
      {4000, 11, 1, 1, fittest::kF64, 1, 1},
  };
  for (const Default& d : defaults) {
    SCOPED_TRACE(testing::Message() << d.channels << " channels of " << d.width << " x " << d.height
                                    << ", type " << d.pixelType);
    fit::FitLayout layout{};
    ASSERT_EQ(fit::writeLayoutOf({.width = d.width,
                                  .height = d.height,
                                  .channelCount = d.channels,
                                  .pixelTypeIndex = d.pixelType},
                                 &layout),
              "");
    EXPECT_EQ(layout.colourModel, d.model);
    EXPECT_EQ(layout.coordinateSpace, 1);
    EXPECT_EQ(layout.dataOffset, 80);
    EXPECT_EQ(layout.tileWidth, d.tileWidth);
    EXPECT_EQ(layout.tileHeight, d.tileHeight);
    // One channel is laid out as the reader takes it, and marked 1 (BIP).
    EXPECT_EQ(layout.interleave, d.channels == 1 ? fit::kInterleaveBSQ : fit::kInterleaveBIP);
    const fit::HeaderBytes header = fit::headerEncode(layout);
    EXPECT_EQ(header[fit::header::kInterleave + 3], fit::kInterleaveBIP);
    // The writer holds one tile row, which for an image this small is the file.
    EXPECT_LE(fit::tileRowBytesOf(layout), fit::writtenSizeOf(layout));
  }
  // A 1 x 1 image of 4,000 f64 channels is a file of 32 KB.
  fit::FitLayout layout{};
  ASSERT_EQ(fit::writeLayoutOf({.width = 1,
                                .height = 1,
                                .channelCount = 4000,
                                .pixelTypeIndex = fittest::kF64,
                                .interleave = fit::kInterleaveBSQ},
                               &layout),
            "");
  EXPECT_EQ(fit::writtenSizeOf(layout), 80 + 4000 * 8);
  EXPECT_EQ(fit::tileRowBytesOf(layout), 4000 * 8);
  // Asked sizes are kept, even past the image.
  ASSERT_EQ(fit::writeLayoutOf(
                {.width = 10, .height = 10, .channelCount = 1, .tileWidth = 64, .tileHeight = 32},
                &layout),
            "");
  EXPECT_EQ(layout.tileWidth, 64);
  EXPECT_EQ(layout.tileHeight, 32);
}

TEST(TileRowWriter, StopsAtAFailedWriteAndTilesOutOfOrder) {
  fit::FitLayout layout{};
  ASSERT_EQ(
      fit::writeLayoutOf(
          {.width = 4, .height = 4, .channelCount = 3, .tileWidth = 2, .tileHeight = 2}, &layout),
      "");
  std::vector<uint8_t> samples(size_t{4} * 4 * 3, 7);
  const fit::SampleGrid grid{samples.data(), 3, 12, 1, 4, 4};
  {
    int calls = 0;
    fit::TileRowWriter writer(layout, [&](int64_t, std::span<const uint8_t>) {
      return ++calls < 2;  // the second row's write fails
    });
    EXPECT_TRUE(writer.putTileRow(0, grid));
    EXPECT_FALSE(writer.putTileRow(1, fit::gridShifted(grid, 0, 2)));
  }
  MemorySink out;
  fit::TileRowWriter writer(layout, out.sink());
  EXPECT_FALSE(writer.putTile(0, 1, grid)) << "tile 1 before tile 0";
  EXPECT_FALSE(writer.putTileRow(1, grid)) << "row 1 before row 0";
  EXPECT_TRUE(writer.putTileRow(0, grid));
  EXPECT_FALSE(writer.finish()) << "a tile row is missing";
  EXPECT_EQ(out.writes, 1) << "no header for an incomplete file";
}

// Runs of all-zero tiles are left to the sink's holes, the last run of the
// file is written all the same, and the file's bytes are those of a writer
// that writes everything. BSQ, one channel a group: four tile rows of two
// runs each, where only row 0 of channel 0 holds samples.
TEST(TileRowWriter, LeavesAllZeroRunsUnwrittenButTheFileTheSame) {
  FitSpec s = fittest::withGrid({}, 8, 32, 8, 8);
  s.interleave = fittest::kBsq;
  s.channels = 2;
  s.colourModel = 11;
  s.maximum = 12;
  const FitImage image = fittest::makeImage(s, [](int k, int64_t x, int64_t y) {
    return k == 0 && y < 8 ? 5.0 + static_cast<double>(x) : 0.0;
  });
  fit::FitLayout layout{};
  ASSERT_EQ(fit::writeLayoutOf({.width = 8,
                                .height = 32,
                                .channelCount = 2,
                                .interleave = fittest::kBsq,
                                .tileWidth = 8,
                                .tileHeight = 8,
                                .colourModel = 11},
                               &layout),
            "");
  MemorySink out;
  std::vector<std::pair<int64_t, size_t>> writes;
  fit::TileRowWriter writer(layout, [&](int64_t offset, std::span<const uint8_t> bytes) {
    writes.emplace_back(offset, bytes.size());
    return out.sink()(offset, bytes);
  });
  const std::vector<uint8_t> samples = pixelInterleaved(image);
  const fit::SampleGrid whole{samples.data(), 2, 16, 1, 8, 32};
  for (int32_t r = 0; r < 4; ++r)
    ASSERT_TRUE(writer.putTileRow(r, fit::gridShifted(whole, 0, int64_t{r} * 8)));
  ASSERT_TRUE(writer.finish());
  // Row 0 of channel 0 (tile 0), the last tile of channel 1 (tile 7), the header.
  EXPECT_EQ(writes,
            (std::vector<std::pair<int64_t, size_t>>{{80, 64}, {80 + 7 * 64, 64}, {0, 80}}));
  EXPECT_EQ(out.bytes, fittest::encodeFile(image));
}

// The header's range of one line of samples of type T (f32 or f64).
template <class T>
fit::FitLayout rangeOfLine(const std::vector<T>& samples, int32_t type) {
  fit::FitLayout layout{};
  const auto width = static_cast<int64_t>(samples.size());
  EXPECT_EQ(fit::writeLayoutOf(
                {.width = width, .height = 1, .channelCount = 1, .pixelTypeIndex = type}, &layout),
            "");
  MemorySink out;
  fit::TileRowWriter writer(layout, out.sink());
  const auto b = static_cast<int64_t>(sizeof(T));
  EXPECT_TRUE(writer.putTileRow(
      0, {reinterpret_cast<const uint8_t*>(samples.data()), b, width * b, b, width, 1}));
  EXPECT_TRUE(writer.finish());
  return writer.layout();
}

// The range of floats is that of their numbers in sample order: NaN of any
// pattern is left out, infinities count, and where the bound is a zero and
// both zeros are there, it is the first zero met. Lines of 37 samples (1.5
// unless placed), so that samples fall in a vectorised body and in its tail.
TEST(TileRowWriter, FloatRangeIsThatOfTheNumbersInSampleOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> placed;
    double fill;
    double minimum;
    double maximum;
  } cases[] = {
      {"NaN and infinity", {{0, nan}, {1, -2.5}, {2, inf}, {36, 3}}, 1.5, -2.5, inf},
      {"+0 first", {{2, 0.0}, {30, -0.0}}, 1.5, 0.0, 1.5},
      {"-0 first", {{2, -0.0}, {30, 0.0}}, 1.5, -0.0, 1.5},
      {"-0 first, +0 in the tail", {{9, -0.0}, {33, 0.0}}, 1.5, -0.0, 1.5},
      {"+0 first, -0 in the tail", {{9, 0.0}, {33, -0.0}}, 1.5, 0.0, 1.5},
      {"the largest: -0 first", {{4, -0.0}, {17, 0.0}}, -1.5, -1.5, -0.0},
      {"only one zero", {{5, -0.0}, {6, -7}}, 1.5, -7, 1.5},
      {"a zero not at a bound", {{5, -0.0}, {6, 0.0}, {7, -7}, {8, 9}}, 1.5, -7, 9},
      {"negative infinity, a tiny negative", {{0, -1e-300}, {36, -inf}, {20, nan}}, 1.5, -inf, 1.5},
      {"all NaN", {}, nan, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> line(37, c.fill);
    for (const auto& [index, value] : c.placed) line[static_cast<size_t>(index)] = value;
    const std::vector<float> single(line.begin(), line.end());
    for (const auto& [type, layout] : {std::pair{"f32", rangeOfLine(single, fittest::kF32)},
                                       std::pair{"f64", rangeOfLine(line, fittest::kF64)}}) {
      SCOPED_TRACE(type);
      EXPECT_EQ(layout.minimum, c.minimum);
      EXPECT_EQ(std::signbit(layout.minimum), std::signbit(c.minimum));
      EXPECT_EQ(layout.maximum, c.maximum);
      EXPECT_EQ(std::signbit(layout.maximum), std::signbit(c.maximum));
    }
  }
}

// NaN of every pattern, both signs and all payload bits set among them, is no number.
TEST(TileRowWriter, NoPatternOfNaNCounts) {
  const std::vector<uint32_t> single = {0x7fc00000u, 0xffc00000u, 0x7fffffffu, 0xffffffffu,
                                        0x7f800001u, 0xff800001u, 0x7fc00000u, 0xffffffffu,
                                        0x7fffffffu, 0x7f800001u};
  const std::vector<uint64_t> twice = {
      0x7ff8000000000000u, 0xfff8000000000000u, 0x7fffffffffffffffu, 0xffffffffffffffffu,
      0x7ff0000000000001u, 0xfff0000000000001u, 0x7ff8000000000000u, 0xffffffffffffffffu,
      0x7fffffffffffffffu, 0x7ff0000000000001u};
  std::vector<float> f(single.size());
  std::memcpy(f.data(), single.data(), single.size() * 4);
  std::vector<double> d(twice.size());
  std::memcpy(d.data(), twice.data(), twice.size() * 8);
  for (const fit::FitLayout& layout :
       {rangeOfLine(f, fittest::kF32), rangeOfLine(d, fittest::kF64)}) {
    EXPECT_EQ(layout.minimum, 0);
    EXPECT_EQ(layout.maximum, 0);
  }
}

}  // namespace
