// The geometry rules against the fixture writer's own arithmetic, and the
// tile numbers, offsets and windows of hand-worked files.
#include "format/geometry.h"

#include <gtest/gtest.h>

#include <string>

#include "format/layout.h"
#include "io/fit_file.h"
#include "support/fit_writer.h"

namespace {

using enum fittest::PixelTypeIndex;

using fittest::FitSpec;

fit::GeometryInput inputOf(const FitSpec& s) {
  int32_t interleave = s.channels == 1 ? fit::kInterleaveBSQ : s.interleave;
  return fit::GeometryInput{s.pixelType, interleave,   s.channels,     s.width,     s.height,
                            s.tileWidth, s.tileHeight, s.tileChannels, s.dataOffset};
}

// A FitFile holding the checked geometry of s.
FitFile fitFileOf(const FitSpec& s) {
  fit::GeometryInput in = inputOf(s);
  fit::Geometry g{};
  EXPECT_EQ(fit::geometryCheck(in, &g), nullptr);
  FitFile f{};
  f.pixelTypeIndex = s.pixelType;
  f.interleave = static_cast<int32_t>(in.interleave);
  f.channelCount = s.channels;
  f.width = s.width;
  f.height = s.height;
  f.tileWidth = s.tileWidth;
  f.tileHeight = s.tileHeight;
  f.tileChannelCount = s.tileChannels;
  f.dataOffset = s.dataOffset;
  f.bytesPerSample = fittest::bytesPerSample(s.pixelType);
  fit::geometryStore(f, g);
  return f;
}

TEST(Geometry, AgreesWithTheWriterOverEveryTypeAndInterleave) {
  for (int32_t type = kU1; type <= kF64; ++type)
    for (int32_t interleave : {fit::kInterleaveBIP, fit::kInterleaveBIL, fit::kInterleaveBSQ})
      for (int32_t channels : {1, 3, 4})
        for (auto [tw, th] : {std::pair{8, 8}, {5, 3}, {13, 1}, {100, 100}}) {
          fittest::FitSpec s{.pixelType = type,
                             .interleave = interleave,
                             .width = 37,
                             .height = 21,
                             .channels = channels,
                             .tileWidth = tw,
                             .tileHeight = th,
                             .tileChannels = channels == 4 ? 2 : 1,
                             .dataOffset = 96};
          fit::Geometry g{};
          ASSERT_EQ(fit::geometryCheck(inputOf(s), &g), nullptr);
          SCOPED_TRACE(testing::Message()
                       << "type " << type << " interleave " << interleave << " channels "
                       << channels << " tile " << tw << "x" << th);
          EXPECT_EQ(g.bytesPerTile, fittest::storedTileBytes(s));
          EXPECT_EQ(g.totalTiles, fittest::storedTileCount(s));
          EXPECT_EQ(g.fullSize, 96 + g.totalTiles * g.bytesPerTile);
          EXPECT_EQ(g.largestBuffer, int64_t{fittest::bytesPerSample(type)} * channels * tw * th);
        }
}

// Width 1000, height 700, 128 x 128 tiles of 3 "u16" channels.
TEST(Geometry, WorkedExampleOfThreeChannelsOfU16) {
  struct Case {
    int32_t interleave;
    int32_t tileChannels;
    int64_t lineBytes, bytesPerTile, totalTiles;
    int64_t numbersOfTile01[3];
  };
  const Case cases[] = {
      {fit::kInterleaveBSQ, 1, 256, 32768, 144, {1, 49, 97}},
      {fit::kInterleaveBSQ, 3, 256, 32768, 144, {3, 4, 5}},
      {fit::kInterleaveBIP, 1, 768, 98304, 48, {1, 1, 1}},
      {fit::kInterleaveBIL, 1, 256, 98304, 48, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    fittest::FitSpec s{.pixelType = kU16,
                       .interleave = c.interleave,
                       .width = 1000,
                       .height = 700,
                       .channels = 3,
                       .tileWidth = 128,
                       .tileHeight = 128,
                       .tileChannels = c.tileChannels,
                       .dataOffset = 80};
    FitFile f = fitFileOf(s);
    SCOPED_TRACE(testing::Message() << "interleave " << c.interleave << " g " << c.tileChannels);
    EXPECT_EQ(f.tilesAcross, 8);
    EXPECT_EQ(f.tilesDown, 6);
    EXPECT_EQ(fit::storedLineBytes(f), c.lineBytes);
    EXPECT_EQ(f.bytesPerTile, c.bytesPerTile);
    EXPECT_EQ(f.totalTiles, c.totalTiles);
    EXPECT_EQ(80 + int64_t{f.totalTiles} * f.bytesPerTile, 4718672);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(fit::tileNumber(f, k, 0, 1), c.numbersOfTile01[k]);
      EXPECT_EQ(fit::tileOffset(f, c.numbersOfTile01[k]),
                80 + c.numbersOfTile01[k] * c.bytesPerTile);
    }
  }
}

TEST(Geometry, MappingWindows) {
  struct Case {
    int32_t tileHeight;
    int64_t windowRows;
    uint32_t windowOfRow17;
  };
  const Case cases[] = {{128, 1024, 2},   {100, 1100, 1},   {3, 1026, 0},
                        {1024, 1024, 17}, {2000, 2000, 17}, {1, 1024, 0}};
  for (const Case& c : cases) {
    fittest::FitSpec s{.width = 300, .height = 40000, .tileWidth = 100, .tileHeight = c.tileHeight};
    FitFile f = fitFileOf(s);
    SCOPED_TRACE(c.tileHeight);
    EXPECT_EQ(f.windowRows, c.windowRows);
    EXPECT_EQ(fit::windowOfRow(f, 17), c.windowOfRow17);
    int64_t bytes = c.windowRows / c.tileHeight * f.tilesAcross * f.bytesPerTile;
    EXPECT_EQ(fit::windowBytes(f), bytes);
    EXPECT_EQ(fit::windowOffset(f, 2), 80 + 2 * bytes);
  }
}

TEST(Geometry, TilesPresentCountWholeTilesFromTheDataOffset) {
  EXPECT_EQ(fit::tilesPresentOf(80 + 2500, 80, 1000), 2);
  EXPECT_EQ(fit::tilesPresentOf(80 + 3000, 80, 1000), 3);
  EXPECT_EQ(fit::tilesPresentOf(80, 80, 1000), 0);
  EXPECT_EQ(fit::tilesPresentOf(40, 80, 1000), 0);
  EXPECT_EQ(fit::tilesPresentOf(5000, 80, 0), 0);
  EXPECT_EQ(fit::tilesPresentOf(128 + 2999, 128, 1000), 2);
  EXPECT_EQ(fit::tilesPresentOf(100, 128, 1000), 0);
}

TEST(Geometry, TileGridBounds) {
  // Three tiles across of 8, one tile down.
  fittest::FitSpec s{.width = 17, .height = 8, .channels = 2};
  FitFile f = fitFileOf(s);
  EXPECT_TRUE(fit::tileInGrid(f, 1, 0, 2));
  EXPECT_FALSE(fit::tileInGrid(f, 2, 0, 0));
  EXPECT_FALSE(fit::tileInGrid(f, -1, 0, 0));
  EXPECT_FALSE(fit::tileInGrid(f, 0, 1, 0));
  EXPECT_FALSE(fit::tileInGrid(f, 0, 0, 3));
  EXPECT_FALSE(fit::tileInGrid(f, 0, -1, 0));
}

// Every refusal names its field, and a sound result is never a wrapped one.
TEST(Geometry, RefusesWhatDoesNotFit) {
  const int64_t big = 2147483647;
  struct Case {
    const char* field;
    fit::GeometryInput in;  // type, interleave, C, W, H, tile W, tile H, g, offset
  };
  const Case cases[] = {
      {"pixel type", {9, 4, 1, 8, 8, 8, 8, 1, 80}},
      {"pixel type", {-1, 4, 1, 8, 8, 8, 8, 1, 80}},
      {"interleave code", {1, 3, 2, 8, 8, 8, 8, 1, 80}},
      {"width", {1, 4, 1, -1, 8, 8, 8, 1, 80}},
      {"height", {1, 4, 1, 8, -1, 8, 8, 1, 80}},
      {"channel count", {1, 1, -2, 8, 8, 8, 8, 1, 80}},
      {"tile width", {1, 4, 1, 8, 8, 0, 8, 1, 80}},
      {"tile height", {1, 4, 1, 8, 8, 8, -3, 1, 80}},
      {"tile channel count", {1, 4, 3, 8, 8, 8, 8, 0, 80}},
      {"data offset", {1, 4, 1, 8, 8, 8, 8, 1, -1}},
      {"bytes per tile", {1, 4, 1, 8, 8, 65536, 65536, 1, 80}},
      {"bytes per tile", {8, 1, 1 << 20, 8, 8, big, big, 1, 80}},
      {"total tiles", {1, 4, 1, big, big, 1, 1, 1, 80}},
      {"total tiles", {1, 4, 1 << 20, big, big, 1, 1, 1, 80}},
      {fit::kChannelsPastLimit, {0, 1, (1 << 20) + 1, 1, 1, 1, 1, 1, 80}},
      {fit::kChannelsPastLimit, {1, 4, big, 1, 1, 1, 1, 1, 80}},
      {"largest tile buffer", {0, 4, 256, 1, 1, 4096, 4096, 1, 80}},
      {"tile channel count", {1, 4, 3, 16, 16, 8, 8, 1 << 30, 80}},
  };
  for (const Case& c : cases) {
    fit::Geometry g{};
    const char* field = fit::geometryCheck(c.in, &g);
    ASSERT_NE(field, nullptr) << c.field;
    EXPECT_STREQ(field, c.field);
  }
  // A tile channel count of 0 means nothing outside BSQ.
  fit::Geometry g{};
  EXPECT_EQ(fit::geometryCheck({1, 1, 3, 8, 8, 8, 8, 0, 80}, &g), nullptr);
  // The channel limit itself is a usable count.
  EXPECT_EQ(fit::geometryCheck({0, 1, fit::kChannelLimit, 1, 1, 1, 1, 1, 80}, &g), nullptr);
  EXPECT_NE(std::string(fit::kChannelsPastLimit).find(std::to_string(fit::kChannelLimit)),
            std::string::npos);
}

// Full sizes of 2 GiB and more are accepted and exact: only the header's
// 32-bit fields and tiles below 2 GiB bound them.
TEST(Geometry, FullSizesPastTwoAndFourGiBAreExact) {
  const int64_t big = 2147483647;
  struct Case {
    fit::GeometryInput in;  // type, interleave, C, W, H, tile W, tile H, g, offset
    int64_t fullSize;
  };
  const Case cases[] = {
      {{1, 4, 1, 1024, 1, 1024, 1, 1, big}, big + 1024},  // the largest data offset
      {{1, 4, 1, 1 << 24, 256, 256, 256, 1, 80}, 80 + (int64_t{1} << 32)},
      // 34000 x 34000 u16 in 256 x 256 tiles: 133 x 133 tiles of 128 KiB.
      {{3, 4, 1, 34000, 34000, 256, 256, 1, 80}, 80 + int64_t{133} * 133 * 131072},
      // The largest grid of the largest tiles: far past 4 GiB, still exact.
      {{1, 4, 1, big, 1, 65535, 32767, 1, big}, big + int64_t{32769} * 65535 * 32767},
  };
  for (const Case& c : cases) {
    fit::Geometry g{};
    EXPECT_EQ(fit::geometryCheck(c.in, &g), nullptr) << c.fullSize;
    EXPECT_EQ(g.fullSize, c.fullSize);
  }
}

}  // namespace
