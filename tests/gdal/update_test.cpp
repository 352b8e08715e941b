// Update mode writes pixels in place: a band of a BIP file keeps the other
// bands, a BSQ window keeps the layout and every byte around it, a write past
// the end of a short file adds its tile with zeros between, models whose
// pixels are computed refuse with the file unchanged, and the header's range
// follows writes that widen it or take its extreme away. Reads through the
// same dataset give the new samples with mapped views and read-ahead on and off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "gdal_support.h"

namespace {

using fittest::FitImage;
using fittest::FitSpec;
using testing::HasSubstr;

// image with the samples of channel k inside the window replaced by value.
FitImage withWindow(FitImage image, int k, int x, int y, int width, int height, double value) {
  for (int j = y; j < y + height; ++j)
    for (int i = x; i < x + width; ++i) image.samples[k][j * image.canvasWidth + i] = value;
  return image;
}

FitImage filled(const FitImage& like, double value) {
  FitImage image = like;
  for (auto& plane : image.samples) std::fill(plane.begin(), plane.end(), value);
  return image;
}

// Every sample of the two images inside the image's bounds, channel by channel.
void expectSamples(const FitImage& got, const FitImage& expected) {
  const FitSpec& s = expected.fitSpec;
  for (int k = 0; k < s.channels; ++k)
    for (int64_t y = 0; y < s.height; ++y)
      for (int64_t x = 0; x < s.width; ++x)
        ASSERT_EQ(got.at(k, x, y), expected.at(k, x, y))
            << "channel " << k << " at " << x << "," << y;
}

// The range of the image's samples inside its bounds.
std::pair<double, double> rangeOf(const FitImage& image) {
  const FitSpec& s = image.fitSpec;
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (int k = 0; k < s.channels; ++k)
    for (int64_t y = 0; y < s.height; ++y)
      for (int64_t x = 0; x < s.width; ++x) {
        low = std::min(low, image.at(k, x, y));
        high = std::max(high, image.at(k, x, y));
      }
  return {low, high};
}

// The bytes of a file but its header's range.
std::vector<uint8_t> withoutRange(std::vector<uint8_t> bytes) {
  std::fill(bytes.begin() + 56, bytes.begin() + 72, uint8_t{0});
  return bytes;
}

FitSpec threeBands(int32_t interleave, int32_t pixelType) {
  FitSpec fitSpec = fittest::withGrid({}, 37, 29, 16, 8);
  fitSpec.channels = 3;
  fitSpec.interleave = interleave;
  fitSpec.pixelType = pixelType;
  fitSpec.colourModel = 3;
  return fitSpec;
}

TEST(Update, OneBandOfABipFileKeepsTheOtherBands) {
  fittest::TempDir dir;
  const FitImage before = fittest::makeWrittenImage(threeBands(fittest::kBip, fittest::kU16));
  const std::string path = fitgdaltest::writeImage(dir, "bip.fit", before);
  const size_t size = fittest::readBytes(path).size();
  const FitImage patch = filled(before, 4242);
  {
    const auto dataset = fitgdaltest::openFitForUpdate(path);
    ASSERT_TRUE(dataset) << CPLGetLastErrorMsg();
    ASSERT_EQ(fitgdaltest::writeWindow(GDALGetRasterBand(dataset.get(), 2), patch, 1, 5, 3, 20, 9),
              CE_None)
        << CPLGetLastErrorMsg();
  }
  const FitImage after = fitgdaltest::decodedFile(path);
  const FitImage expected = withWindow(before, 1, 5, 3, 20, 9, 4242);
  expectSamples(after, expected);
  EXPECT_EQ(fittest::readBytes(path).size(), size);
  EXPECT_EQ(std::pair(after.fitSpec.minimum, after.fitSpec.maximum), rangeOf(expected));
}

// A BSQ window changes the window's samples and the range, nothing else: the
// header's other bytes, the size and every tile outside stay byte for byte.
TEST(Update, ABsqWindowChangesOnlyItsSamplesAndTheRange) {
  fittest::TempDir dir;
  FitSpec fitSpec = threeBands(fittest::kBsq, fittest::kU8);
  fitSpec.coordinateSpace = 4;
  fitSpec.tileChannels = 3;
  const FitImage before = fittest::makeWrittenImage(fitSpec);
  const std::string path = fitgdaltest::writeImage(dir, "bsq.fit", before);
  const std::vector<uint8_t> bytesBefore = fittest::readBytes(path);
  const FitImage expected = withWindow(before, 0, 16, 8, 16, 8, 255);
  {
    const auto dataset = fitgdaltest::openFitForUpdate(path);
    ASSERT_TRUE(dataset);
    // Band 1 is red, stored channel 0; the window is one whole tile.
    ASSERT_EQ(
        fitgdaltest::writeWindow(GDALGetRasterBand(dataset.get(), 1), expected, 0, 16, 8, 16, 8),
        CE_None);
  }
  const std::vector<uint8_t> bytesAfter = fittest::readBytes(path);
  ASSERT_EQ(bytesAfter.size(), bytesBefore.size());
  EXPECT_EQ(withoutRange(bytesAfter), withoutRange(fittest::encodeFile([&] {
              FitImage e = expected;
              e.fitSpec.minimum = before.fitSpec.minimum;
              e.fitSpec.maximum = before.fitSpec.maximum;
              return e;
            }())));
  const FitImage after = fitgdaltest::decodedFile(path);
  EXPECT_EQ(std::pair(after.fitSpec.minimum, after.fitSpec.maximum), rangeOf(expected));
}

// A short file gains the tile written past its end; the tiles between, and
// what was left of a cut-off tile, become zeros; the tiles it held stay.
TEST(Update, AWriteIntoMissingTilesExtendsTheFile) {
  fittest::TempDir dir;
  FitSpec fitSpec = threeBands(fittest::kBil, fittest::kU8);
  fitSpec.tilesPresent = 3;
  fitSpec.extraBytes = 100;
  const FitImage full = fittest::makeWrittenImage(fitSpec);
  const std::string path = fitgdaltest::writeImage(dir, "short.fit", full);
  const FitImage patch = filled(full, 77);
  {
    const auto dataset = fitgdaltest::openFitForUpdate(path);
    ASSERT_TRUE(dataset);
    // Tile (2, 1), number 7 of a 3 x 4 grid, in band 3.
    ASSERT_EQ(
        fitgdaltest::writeWindow(GDALGetRasterBand(dataset.get(), 3), patch, 2, 16, 16, 16, 8),
        CE_None)
        << CPLGetLastErrorMsg();
  }
  const int64_t tileBytes = fittest::storedTileBytes(fitSpec);
  EXPECT_EQ(static_cast<int64_t>(fittest::readBytes(path).size()), 80 + 8 * tileBytes);
  const FitImage after = fitgdaltest::decodedFile(path);
  FitImage expected = filled(full, 0);
  for (int k = 0; k < 3; ++k)
    for (int64_t y = 0; y < 8; ++y)
      for (int64_t x = 0; x < 37; ++x)
        expected.samples[k][y * full.canvasWidth + x] = full.at(k, x, y);
  expected = withWindow(expected, 2, 16, 16, 16, 8, 77);
  expectSamples(after, expected);
  EXPECT_EQ(std::pair(after.fitSpec.minimum, after.fitSpec.maximum), rangeOf(expected));
}

// Models whose pixels the decoder computes refuse every pixel write, naming
// the model, and the file keeps its bytes.
TEST(Update, ComputedModelsRefuseAndKeepTheFile) {
  struct Model {
    int32_t code;
    int32_t channels;
    const char* title;
  };
  for (const Model& m : {Model{1, 1, "inverted luminance"}, Model{6, 3, "HSV"}, Model{7, 3, "CMY"},
                         Model{8, 4, "CMYK"}}) {
    SCOPED_TRACE(m.title);
    fittest::TempDir dir;
    FitSpec fitSpec = fittest::withGrid({}, 16, 16, 8, 8);
    fitSpec.channels = m.channels;
    fitSpec.colourModel = m.code;
    fitSpec.interleave = fittest::kBip;
    const std::string path =
        fitgdaltest::writeImage(dir, "model.fit", fittest::makeWrittenImage(fitSpec));
    const std::vector<uint8_t> bytes = fittest::readBytes(path);
    {
      const auto dataset = fitgdaltest::openFitForUpdate(path);
      ASSERT_TRUE(dataset);
      std::vector<uint8_t> pixels(size_t{16} * 16, 7);
      CPLErrorReset();
      EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(dataset.get(), 1), GF_Write, 0, 0, 16, 16,
                             pixels.data(), 16, 16, GDT_Byte, 0, 0),
                CE_Failure);
      EXPECT_THAT(std::string(CPLGetLastErrorMsg()),
                  HasSubstr("colour model " + std::to_string(m.code)));
      CPLErrorReset();
      EXPECT_EQ(GDALWriteBlock(GDALGetRasterBand(dataset.get(), 1), 0, 0, pixels.data()),
                CE_Failure);
      EXPECT_THAT(std::string(CPLGetLastErrorMsg()), HasSubstr(m.title));
    }
    EXPECT_EQ(fittest::readBytes(path), bytes);
  }
}

// The header's range after a write that widens it, then after writes that
// take away the only samples at its extremes.
TEST(Update, TheRangeFollowsWritesThatWidenItOrTakeAnExtremeAway) {
  fittest::TempDir dir;
  FitSpec fitSpec = fittest::withGrid({}, 20, 12, 8, 4);
  FitImage image = fittest::makeImage(
      fitSpec, [](int, int64_t x, int64_t y) { return static_cast<double>(50 + (x + y) % 10); });
  image = withWindow(image, 0, 3, 2, 1, 1, 10);    // the only minimum
  image = withWindow(image, 0, 17, 9, 1, 1, 200);  // the only maximum
  image.fitSpec.minimum = 10;
  image.fitSpec.maximum = 200;
  const std::string path = fitgdaltest::writeImage(dir, "range.fit", image);
  struct Step {
    int x, y;
    double value;
    double minimum, maximum;
  };
  for (const Step& step : {Step{0, 0, 250, 10, 250}, Step{0, 0, 55, 10, 200},
                           Step{3, 2, 55, 50, 200}, Step{17, 9, 52, 50, 59}}) {
    {
      const auto dataset = fitgdaltest::openFitForUpdate(path);
      ASSERT_TRUE(dataset);
      const FitImage value = filled(image, step.value);
      ASSERT_EQ(fitgdaltest::writeWindow(GDALGetRasterBand(dataset.get(), 1), value, 0, step.x,
                                         step.y, 1, 1),
                CE_None);
    }
    const FitImage after = fitgdaltest::decodedFile(path);
    EXPECT_EQ(after.fitSpec.minimum, step.minimum) << "after " << step.x << "," << step.y;
    EXPECT_EQ(after.fitSpec.maximum, step.maximum) << "after " << step.x << "," << step.y;
  }
}

struct ReadCase {
  bool memmap;
  bool readAhead;
  bool complete;  // a file lacking its last tile is read by a plug-in that may keep a tile
};

void PrintTo(const ReadCase& c, std::ostream* out) {
  *out << (c.memmap ? "memmap" : "reads") << "_" << (c.readAhead ? "ahead" : "direct") << "_"
       << (c.complete ? "complete" : "short");
}

class UpdateReads : public testing::TestWithParam<ReadCase> {};

// A tile read, announced or kept before a write reads back with the new
// samples through the same dataset once GDAL's cache no longer holds it.
TEST_P(UpdateReads, ReadsAfterAWriteGiveTheNewSamples) {
  const ReadCase& c = GetParam();
  fittest::TempDir dir;
  FitSpec fitSpec = threeBands(fittest::kBip, fittest::kU8);
  if (!c.complete) fitSpec.tilesPresent = 11;
  const FitImage before = fittest::makeWrittenImage(fitSpec);
  const std::string path = fitgdaltest::writeImage(dir, "reads.fit", before);
  std::vector<std::string> options{std::string("USE_MEMMAP=") + (c.memmap ? "YES" : "NO"),
                                   std::string("READ_AHEAD=") + (c.readAhead ? "YES" : "NO")};
  if (!c.complete) options.emplace_back("ALLOW_MISSING=YES");
  const auto dataset = fitgdaltest::openFitForUpdate(path, options);
  ASSERT_TRUE(dataset);
  GDALRasterBandH red = GDALGetRasterBand(dataset.get(), 1);
  GDALRasterBandH green = GDALGetRasterBand(dataset.get(), 2);
  std::vector<uint8_t> tile(size_t{16} * 8);
  auto readTile = [&](GDALRasterBandH band, int x, int y) {
    EXPECT_EQ(GDALRasterIO(band, GF_Read, x, y, 16, 8, tile.data(), 16, 8, GDT_Byte, 0, 0),
              CE_None);
    return tile;
  };
  // The plug-in decodes tile (1, 1) ahead, and reads it last for green.
  ASSERT_EQ(GDALRasterAdviseRead(red, 16, 8, 16, 8, 16, 8, GDT_Byte, nullptr), CE_None);
  readTile(green, 16, 8);
  ASSERT_EQ(GDALFlushRasterCache(green), CE_None);
  const FitImage patch = filled(before, 201);
  ASSERT_EQ(fitgdaltest::writeWindow(red, patch, 0, 16, 8, 16, 8), CE_None);
  ASSERT_EQ(fitgdaltest::writeWindow(green, patch, 1, 16, 8, 4, 8), CE_None);
  // Into the file, out of GDAL's cache: the next reads are the plug-in's.
  ASSERT_EQ(GDALFlushRasterCache(red), CE_None);
  ASSERT_EQ(GDALFlushRasterCache(green), CE_None);
  EXPECT_EQ(readTile(red, 16, 8), std::vector<uint8_t>(tile.size(), 201));
  const std::vector<uint8_t> greenTile = readTile(green, 16, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(greenTile[y * 16 + x], x < 4 ? 201 : before.at(1, 16 + x, 8 + y)) << x << "," << y;
  if (!c.complete) {
    // Tile (3, 2), the last, is missing: written, it reads back from GDAL's
    // cache and then from the file.
    ASSERT_EQ(fitgdaltest::writeWindow(red, patch, 0, 32, 24, 5, 5), CE_None);
    std::vector<uint8_t> corner(25);
    for (bool cached : {true, false}) {
      if (!cached) {
        ASSERT_EQ(GDALFlushRasterCache(red), CE_None);
      }
      ASSERT_EQ(GDALRasterIO(red, GF_Read, 32, 24, 5, 5, corner.data(), 5, 5, GDT_Byte, 0, 0),
                CE_None);
      EXPECT_EQ(corner, std::vector<uint8_t>(25, 201)) << (cached ? "cached" : "from the file");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateReads,
                         testing::Values(ReadCase{false, false, true}, ReadCase{true, false, true},
                                         ReadCase{false, true, true}, ReadCase{true, true, true},
                                         ReadCase{false, false, false},
                                         ReadCase{true, true, false}));

}  // namespace
