// A band's statistics equal GDAL's own computation over the same samples:
// exact ones against an in-memory copy, approximate ones against a tiled
// GeoTIFF of the same tiles (GDAL samples whole blocks); they are stored as
// GDAL stores them, and missing tiles fail or count as zeros.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "gdal_support.h"
#include "support/sanitizers.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;

struct Statistics {
  double minimum = 0, maximum = 0, mean = 0, deviation = 0;
};

struct StatisticsCase {
  const char* name;
  int32_t pixelType;
  int32_t interleave;
  int32_t width, height;  // in tiles of 16 x 16
};

// Edge tiles cut on both sides; a square grid of 4 x 4 tiles, where GDAL's
// sample of blocks steps past the first column.
constexpr StatisticsCase kCases[] = {
    {"u8_BIP", fittest::kU8, fittest::kBip, 100, 70},
    {"s8_BSQ", fittest::kS8, fittest::kBsq, 100, 70},
    {"u16_BIL_square", fittest::kU16, fittest::kBil, 64, 64},
    {"s16_BIP", fittest::kS16, fittest::kBip, 100, 70},
    {"u32_BSQ", fittest::kU32, fittest::kBsq, 100, 70},
    {"s32_BIP_square", fittest::kS32, fittest::kBip, 64, 64},
    {"f32_BIL_nan", fittest::kF32, fittest::kBil, 100, 70},
    {"f64_BSQ", fittest::kF64, fittest::kBsq, 100, 70},
    {"u1_BIP", fittest::kU1, fittest::kBip, 100, 70},
};

FitSpec specOf(const StatisticsCase& c) {
  FitSpec s;
  s.pixelType = c.pixelType;
  s.interleave = c.interleave;
  s.channels = 2;
  s.colourModel = 11;
  s.width = c.width;
  s.height = c.height;
  s.tileWidth = 16;
  s.tileHeight = 16;
  return s;
}

fittest::FitImage imageOf(const StatisticsCase& c) {
  const FitSpec s = specOf(c);
  // Some NaNs among the floats, which GDAL leaves out of every figure.
  return fittest::makeImage(s, [&s](int k, int64_t x, int64_t y) {
    if (s.pixelType == fittest::kF32 && (x * 7 + y) % 11 == 0)
      return std::numeric_limits<double>::quiet_NaN();
    return fittest::defaultPattern(s.pixelType, k, x, y);
  });
}

// A dataset of driver holding band k of image, tiled as the FIT file where
// the driver tiles; SIGNEDBYTE for s8.
fitgdaltest::Dataset copyOf(const char* driver, const std::string& name,
                            const fittest::FitImage& image, int k) {
  const FitSpec& s = image.fitSpec;
  const GDALDataType type = fitgdaltest::gdalTypeOf(s.pixelType);
  CPLStringList options;
  if (s.pixelType == fittest::kS8) options.SetNameValue("PIXELTYPE", "SIGNEDBYTE");
  if (std::string(driver) == "GTiff") {
    options.SetNameValue("TILED", "YES");
    options.SetNameValue("BLOCKXSIZE", "16");
    options.SetNameValue("BLOCKYSIZE", "16");
  }
  GDALDatasetH out = GDALCreate(GDALGetDriverByName(driver), name.c_str(), s.width, s.height, 1,
                                type, options.List());
  if (!out) return nullptr;
  // MEM takes the mark only as band metadata, where GDAL's computation looks for it.
  if (s.pixelType == fittest::kS8)
    GDALSetMetadataItem(GDALGetRasterBand(out, 1), "PIXELTYPE", "SIGNEDBYTE", "IMAGE_STRUCTURE");
  std::vector<uint8_t> pixels = fitgdaltest::expectedBand(image, k);
  if (GDALRasterIO(GDALGetRasterBand(out, 1), GF_Write, 0, 0, s.width, s.height, pixels.data(),
                   s.width, s.height, type, 0, 0) != CE_None) {
    GDALClose(out);
    return nullptr;
  }
  return fitgdaltest::Dataset(out);
}

Statistics computed(GDALRasterBandH band, bool approx) {
  Statistics s;
  EXPECT_EQ(GDALComputeRasterStatistics(band, approx, &s.minimum, &s.maximum, &s.mean, &s.deviation,
                                        nullptr, nullptr),
            CE_None)
      << CPLGetLastErrorMsg();
  return s;
}

void expectClose(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

void expectSame(const Statistics& got, const Statistics& want) {
  expectClose(got.minimum, want.minimum, "minimum");
  expectClose(got.maximum, want.maximum, "maximum");
  expectClose(got.mean, want.mean, "mean");
  expectClose(got.deviation, want.deviation, "standard deviation");
}

// The STATISTICS_ items of band, as PAM keeps them.
std::vector<std::string> statisticsItems(GDALRasterBandH band) {
  std::vector<std::string> out;
  for (char** item = GDALGetMetadata(band, nullptr); item && *item; ++item)
    if (STARTS_WITH(*item, "STATISTICS_")) out.push_back(CPLString(*item).substr(0, 24));
  return out;
}

TEST(Statistics, EqualGdalsOwnComputation) {
  fittest::TempDir dir;
  for (const StatisticsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const fittest::FitImage image = imageOf(c);
    const std::string path = fitgdaltest::writeImage(dir, std::string(c.name) + ".fit", image);
    for (bool approx : {false, true}) {
      SCOPED_TRACE(approx ? "approximate" : "exact");
      const auto fit = openFit(path);
      ASSERT_TRUE(fit);
      for (int k = 0; k < 2; ++k) {
        GDALRasterBandH band = GDALGetRasterBand(fit.get(), k + 1);
        const auto reference =
            copyOf(approx ? "GTiff" : "MEM", "/vsimem/" + std::string(c.name) + ".tif", image, k);
        ASSERT_TRUE(reference);
        GDALRasterBandH theirs = GDALGetRasterBand(reference.get(), 1);
        expectSame(computed(band, approx), computed(theirs, approx));
        // Stored under GDAL's names, the approximate mark included.
        EXPECT_EQ(statisticsItems(band), statisticsItems(theirs));
        double ours[2] = {}, want[2] = {};
        ASSERT_EQ(GDALComputeRasterMinMax(band, approx, ours), CE_None);
        ASSERT_EQ(GDALComputeRasterMinMax(theirs, approx, want), CE_None);
        EXPECT_EQ(ours[0], want[0]);
        EXPECT_EQ(ours[1], want[1]);
      }
    }
    VSIUnlink(("/vsimem/" + std::string(c.name) + ".tif").c_str());
    VSIUnlink((path + ".aux.xml").c_str());
  }
}

// A tile the file lacks fails the statistics as it fails a read, unless it
// may read as zeros; then it counts as zeros.
TEST(Statistics, MissingTilesFailOrCountAsZeros) {
  fittest::TempDir dir;
  FitSpec fitSpec = specOf(kCases[0]);
  fitSpec.tilesPresent = fittest::storedTileCount(fitSpec) - 3;
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  const std::string path = fitgdaltest::writeImage(dir, "missing.fit", image);
  {
    const auto fit = openFit(path);
    ASSERT_TRUE(fit);
    double minimum, maximum, mean, deviation;
    CPLErrorReset();
    EXPECT_EQ(GDALComputeRasterStatistics(GDALGetRasterBand(fit.get(), 1), false, &minimum,
                                          &maximum, &mean, &deviation, nullptr, nullptr),
              CE_Failure);
    EXPECT_NE(std::string(CPLGetLastErrorMsg()).find("is missing from"), std::string::npos)
        << CPLGetLastErrorMsg();
  }
  const auto fit = openFit(path, {"ALLOW_MISSING=YES"});
  ASSERT_TRUE(fit);
  const auto reference = copyOf("MEM", "", image, 0);
  ASSERT_TRUE(reference);
  expectSame(computed(GDALGetRasterBand(fit.get(), 1), false),
             computed(GDALGetRasterBand(reference.get(), 1), false));
}

using fittest::kSanitized;

// Bytes of address space this process has mapped now.
long mappedBytes() {
  long pages = 0;
  std::ifstream statm("/proc/self/statm");
  if (!(statm >> pages)) pages = 0;
  return pages * sysconf(_SC_PAGESIZE);
}

// Caps this process's address space at 1 GiB above what it maps now, then
// computes band 1's statistics: true when they succeed as all zeros.
bool zerosWithinCap(GDALDatasetH ds) {
  const auto cap = static_cast<rlim_t>(mappedBytes() + (1L << 30));
  const rlimit limit{cap, cap};
  setrlimit(RLIMIT_AS, &limit);
  double minimum = -1, maximum = -1, mean = -1, deviation = -1;
  const CPLErr done = GDALComputeRasterStatistics(GDALGetRasterBand(ds, 1), false, &minimum,
                                                  &maximum, &mean, &deviation, nullptr, nullptr);
  return done == CE_None && minimum == 0 && maximum == 0 && mean == 0 && deviation == 0;
}

// A 4 KiB header of one 2 GiB tile that the file lacks: with ALLOW_MISSING
// the tile counts as zeros without a buffer for it, so the statistics take
// far less memory than the tile (a child process, its address space capped).
TEST(Statistics, MissingTilesTakeNoTileBuffers) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the cap";
  fittest::TempDir dir;
  FitSpec fitSpec = fittest::withGrid({}, 46340, 46340, 46340, 46340);
  fitSpec.tilesPresent = 0;
  const std::string path = dir.file("one_tile.fit");
  std::vector<uint8_t> bytes = fittest::headerBytes(fitSpec);
  bytes.resize(4096, 0);
  ASSERT_TRUE(fittest::writeBytes(path, bytes));
  const auto fit = openFit(path, {"ALLOW_MISSING=YES"});
  ASSERT_TRUE(fit);
  EXPECT_EXIT(std::exit(zerosWithinCap(fit.get()) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
