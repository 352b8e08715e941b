// UPRIGHT=YES: every coordinate space shown north-up, each pixel at the map
// point where the file as stored puts it, in blocks that are its tiles turned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "cpl_conv.h"
#include "gdal_support.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;

struct UprightCase {
  const char* name;
  int32_t space;
  int32_t pixelType;
  int32_t interleave;
  bool transposed;              // stored rows become view columns
  const char* world = nullptr;  // a world file placing the file, when given
};

void PrintTo(const UprightCase& c, std::ostream* out) { *out << c.name; }

// Every space, with sample widths of 1, 2, 4 and 8 bytes and each interleave;
// then world files that mirror and turn a space-1 file, which the view follows.
const UprightCase kCases[] = {
    {"space1", 1, fittest::kU8, fittest::kBsq, false},
    {"space2", 2, fittest::kU16, fittest::kBip, false},
    {"space3", 3, fittest::kS32, fittest::kBil, false},
    {"space4", 4, fittest::kF64, fittest::kBsq, false},
    {"space5", 5, fittest::kU8, fittest::kBil, true},
    {"space6", 6, fittest::kS16, fittest::kBsq, true},
    {"space7", 7, fittest::kF32, fittest::kBip, true},
    {"space8", 8, fittest::kU1, fittest::kBsq, true},
    {"south_up_world_file", 1, fittest::kU16, fittest::kBsq, false, "2\n0\n0\n2\n100\n200\n"},
    {"turning_world_file", 1, fittest::kU8, fittest::kBip, true, "0\n-3\n3\n0\n100\n200\n"},
};

class Upright : public testing::TestWithParam<UprightCase> {};

// Opens path with the upright view keeping at most cacheBytes of decoded tiles.
fitgdaltest::Dataset openKeeping(const std::string& path, const char* cacheBytes,
                                 const std::vector<std::string>& options) {
  CPLSetConfigOption("FIT_UPRIGHT_CACHE_BYTES", cacheBytes);
  auto dataset = openFit(path, options);
  CPLSetConfigOption("FIT_UPRIGHT_CACHE_BYTES", nullptr);
  return dataset;
}

// Every stored pixel of band (before, with geotransform g) sits in the
// upright band (after, with geotransform u) at the same map point.
void expectSameMapPoints(const FitSpec& s, const double* g, const std::vector<uint8_t>& before,
                         const double* u, const std::vector<uint8_t>& after, int width, int height,
                         int bytes) {
  for (int j = 0; j < s.height; ++j)
    for (int i = 0; i < s.width; ++i) {
      const double x = g[0] + (i + 0.5) * g[1] + (j + 0.5) * g[2];
      const double y = g[3] + (i + 0.5) * g[4] + (j + 0.5) * g[5];
      const long column = std::lround((x - u[0]) / u[1] - 0.5);
      const long row = std::lround((y - u[3]) / u[5] - 0.5);
      ASSERT_TRUE(column >= 0 && column < width && row >= 0 && row < height)
          << "stored pixel " << i << ", " << j << " falls outside the upright view";
      ASSERT_EQ(std::memcmp(&after[(size_t(row) * width + column) * bytes],
                            &before[(size_t(j) * s.width + i) * bytes], bytes),
                0)
          << "stored pixel " << i << ", " << j;
    }
}

// The file of case c. Neither side is a whole number of tiles, so turned
// blocks straddle stored tiles.
FitSpec uprightSpec(const UprightCase& c) {
  FitSpec s = fittest::withGrid(FitSpec{}, 21, 13, 8, 4);
  s.coordinateSpace = c.space;
  s.pixelType = c.pixelType;
  s.interleave = c.interleave;
  s.channels = 2;
  s.colourModel = 11;
  return s;
}

TEST_P(Upright, NorthUpWithEveryPixelAtItsMapPoint) {
  const UprightCase& c = GetParam();
  const FitSpec s = uprightSpec(c);
  fittest::TempDir dir;
  const std::string path = fitgdaltest::writeImage(dir, "space.fit", fittest::makeImage(s));
  if (c.world) std::ofstream(dir.file("space.wld")) << c.world;
  const auto stored = openFit(path);
  const auto upright = openFit(path, {"UPRIGHT=YES"});
  // Announced ahead, the turned window's stored tiles decode on the plug-in's worker.
  const auto ahead = openFit(path, {"UPRIGHT=YES", "READ_AHEAD=YES"});
  // Keeping a few decoded tiles, or only the one being turned, turns the same pixels.
  const auto keepingFew = openKeeping(path, "100", {"UPRIGHT=YES"});
  const auto keepingOne = openKeeping(path, "1", {"UPRIGHT=YES", "READ_AHEAD=YES"});
  ASSERT_TRUE(stored);
  ASSERT_TRUE(upright) << CPLGetLastErrorMsg();
  ASSERT_TRUE(ahead);
  ASSERT_TRUE(keepingFew);
  ASSERT_TRUE(keepingOne);

  double g[6] = {}, u[6] = {};
  ASSERT_EQ(GDALGetGeoTransform(stored.get(), g), CE_None);
  ASSERT_EQ(GDALGetGeoTransform(upright.get(), u), CE_None);
  EXPECT_GT(u[1], 0);
  EXPECT_LT(u[5], 0);
  EXPECT_EQ(u[2], 0);
  EXPECT_EQ(u[4], 0);
  const bool transposed = c.transposed;
  const int width = GDALGetRasterXSize(upright.get()), height = GDALGetRasterYSize(upright.get());
  EXPECT_EQ(width, transposed ? s.height : s.width);
  EXPECT_EQ(height, transposed ? s.width : s.height);

  const int bytes = GDALGetDataTypeSizeBytes(fitgdaltest::gdalTypeOf(s.pixelType));
  for (int band = 1; band <= s.channels; ++band) {
    SCOPED_TRACE("band " + std::to_string(band));
    int blockWidth = 0, blockHeight = 0;
    GDALGetBlockSize(GDALGetRasterBand(upright.get(), band), &blockWidth, &blockHeight);
    EXPECT_EQ(blockWidth, transposed ? s.tileHeight : s.tileWidth);
    EXPECT_EQ(blockHeight, transposed ? s.tileWidth : s.tileHeight);
    const std::vector<uint8_t> before = fitgdaltest::readBand(stored.get(), band);
    const std::vector<uint8_t> after = fitgdaltest::readBand(upright.get(), band);
    ASSERT_EQ(GDALDatasetAdviseRead(ahead.get(), 0, 0, width, height, width, height,
                                    GDALGetRasterDataType(GDALGetRasterBand(ahead.get(), band)), 1,
                                    &band, nullptr),
              CE_None);
    EXPECT_EQ(fitgdaltest::readBand(ahead.get(), band), after);
    EXPECT_EQ(fitgdaltest::readBand(keepingFew.get(), band), after);
    EXPECT_EQ(fitgdaltest::readBand(keepingOne.get(), band), after);
    expectSameMapPoints(s, g, before, u, after, width, height, bytes);
  }
}

// A file cut short, allowed to read its missing tiles as zeros: the upright
// view keeping one tile puts the stored zeros and pixels at their map points.
TEST_P(Upright, MissingTilesTurnAsZeros) {
  const UprightCase& c = GetParam();
  FitSpec s = uprightSpec(c);
  s.tilesPresent = fittest::storedTileCount(s) / 3;
  fittest::TempDir dir;
  const std::string path = fitgdaltest::writeImage(dir, "cut.fit", fittest::makeImage(s));
  if (c.world) std::ofstream(dir.file("cut.wld")) << c.world;
  CPLPushErrorHandler(CPLQuietErrorHandler);  // the open warns of the missing tiles
  const auto stored = openFit(path, {"ALLOW_MISSING=YES"});
  const auto upright = openKeeping(path, "1", {"UPRIGHT=YES", "ALLOW_MISSING=YES"});
  CPLPopErrorHandler();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(upright);
  double g[6] = {}, u[6] = {};
  ASSERT_EQ(GDALGetGeoTransform(stored.get(), g), CE_None);
  ASSERT_EQ(GDALGetGeoTransform(upright.get(), u), CE_None);
  const int width = GDALGetRasterXSize(upright.get()), height = GDALGetRasterYSize(upright.get());
  const int bytes = GDALGetDataTypeSizeBytes(fitgdaltest::gdalTypeOf(s.pixelType));
  for (int band = 1; band <= s.channels; ++band) {
    SCOPED_TRACE("band " + std::to_string(band));
    const std::vector<uint8_t> before = fitgdaltest::readBand(stored.get(), band);
    EXPECT_EQ(before, fitgdaltest::expectedBand(fittest::makeImage(s), band - 1));
    expectSameMapPoints(s, g, before, u, fitgdaltest::readBand(upright.get(), band), width, height,
                        bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Spaces, Upright, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A world file that rotates the image leaves no north-up turn: the open says so.
TEST(UprightRefusal, ARotatedPlacementHasNoUprightView) {
  fittest::TempDir dir;
  const std::string path =
      fitgdaltest::writeImage(dir, "rotated.fit", fittest::makeImage(FitSpec{}));
  std::ofstream(dir.file("rotated.wld")) << "1\n0.5\n0.5\n-1\n100\n200\n";
  CPLErrorReset();
  EXPECT_FALSE(openFit(path, {"UPRIGHT=YES"}));
  EXPECT_THAT(std::string(CPLGetLastErrorMsg()), testing::HasSubstr("rotated"));
  EXPECT_TRUE(openFit(path));
}

}  // namespace
