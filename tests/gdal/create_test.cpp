// GDALCreate with LIBFIT: blocks written in any order, band by band or all
// bands at once, partly and through a cache too small to hold them, give the
// file a decoder that knows only the format reads back, with zeros where
// nothing was written and the header's range that of the samples. What the
// header cannot hold goes to the .aux.xml; a file at the path stays until
// the close, also when the process is killed before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "gdal_support.h"
#include "ogr_srs_api.h"

namespace {

using fittest::FitImage;
using fittest::FitSpec;

struct CreateCase {
  const char* name;
  int32_t pixelType;
  GDALDataType type;
  int32_t interleave;
  int32_t tileChannels;
  bool bandByBand;
};

void PrintTo(const CreateCase& c, std::ostream* out) { *out << c.name; }

const char* interleaveWord(int32_t code) {
  return code == fittest::kBip ? "BIP" : code == fittest::kBil ? "BIL" : "BSQ";
}

constexpr CreateCase kCases[] = {
    {"u8_bip_bands", fittest::kU8, GDT_Byte, fittest::kBip, 1, true},
    {"u8_bip_all", fittest::kU8, GDT_Byte, fittest::kBip, 1, false},
    {"s16_bil_bands", fittest::kS16, GDT_Int16, fittest::kBil, 1, true},
    {"s16_bil_all", fittest::kS16, GDT_Int16, fittest::kBil, 1, false},
    {"f32_bsq_bands", fittest::kF32, GDT_Float32, fittest::kBsq, 1, true},
    {"u16_bsq_groups_all", fittest::kU16, GDT_UInt16, fittest::kBsq, 2, false},
    {"u1_bip_bands", fittest::kU1, GDT_Byte, fittest::kBip, 1, true},
};

// 61 x 45 in tiles of 16 x 8: edge tiles both ways. Windows of 12 x 5 cut
// across the tiles; the one at (48, 0) is never written and reads as zeros.
constexpr int kWidth = 61, kHeight = 45, kWindowWidth = 12, kWindowHeight = 5;

bool written(int64_t x, int64_t y) { return !(x >= 48 && x < 60 && y < 5); }

class Create : public testing::TestWithParam<CreateCase> {
 protected:
  void SetUp() override {
    // Blocks are flushed and read again long before the close.
    cacheBefore = GDALGetCacheMax64();
    GDALSetCacheMax64(4096);
  }
  void TearDown() override { GDALSetCacheMax64(cacheBefore); }
  GIntBig cacheBefore = 0;
};

TEST_P(Create, AnyWriteOrderGivesTheFileTheFormatReads) {
  const CreateCase& c = GetParam();
  FitSpec fitSpec = fittest::withGrid({}, kWidth, kHeight, 16, 8);
  fitSpec.pixelType = c.pixelType;
  fitSpec.interleave = c.interleave;
  fitSpec.channels = 3;
  fitSpec.tileChannels = c.tileChannels;
  const FitImage source = fittest::makeImage(fitSpec);
  FitImage expected = fittest::makeImage(fitSpec, [&](int k, int64_t x, int64_t y) {
    return x < kWidth && y < kHeight && written(x, y) ? source.at(k, x, y) : 0.0;
  });

  fittest::TempDir dir;
  const std::string path = dir.file("new.fit");
  CPLStringList options;
  options.SetNameValue("INTERLEAVE", interleaveWord(c.interleave));
  options.SetNameValue("BLOCKXSIZE", "16");
  options.SetNameValue("BLOCKYSIZE", "8");
  if (c.pixelType == fittest::kU1) options.SetNameValue("NBITS", "1");
  if (c.interleave == fittest::kBsq)
    options.SetNameValue("TILE_CHANNELS", std::to_string(c.tileChannels).c_str());
  GDALDatasetH dataset = GDALCreate(GDALGetDriverByName("LIBFIT"), path.c_str(), kWidth, kHeight, 3,
                                    c.type, options.List());
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();

  struct Window {
    int x, y;
  };
  std::vector<Window> windows;
  for (int y = 0; y < kHeight; y += kWindowHeight)
    for (int x = 0; x < kWidth; x += kWindowWidth)
      if (written(x, y)) windows.push_back({x, y});
  std::mt19937 random(7);
  auto sizeOf = [](const Window& w) {
    return std::pair{std::min(kWindowWidth, kWidth - w.x), std::min(kWindowHeight, kHeight - w.y)};
  };
  if (c.bandByBand) {
    for (int band : {3, 1, 2}) {
      std::shuffle(windows.begin(), windows.end(), random);
      for (const Window& w : windows) {
        const auto [width, height] = sizeOf(w);
        ASSERT_EQ(fitgdaltest::writeWindow(GDALGetRasterBand(dataset, band), source, band - 1, w.x,
                                           w.y, width, height),
                  CE_None)
            << CPLGetLastErrorMsg();
      }
    }
  } else {
    std::shuffle(windows.begin(), windows.end(), random);
    for (const Window& w : windows) {
      const auto [width, height] = sizeOf(w);
      std::vector<double> samples;
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < height; ++j)
          for (int i = 0; i < width; ++i) samples.push_back(source.at(k, w.x + i, w.y + j));
      ASSERT_EQ(GDALDatasetRasterIO(dataset, GF_Write, w.x, w.y, width, height, samples.data(),
                                    width, height, GDT_Float64, 3, nullptr, 0, 0, 0),
                CE_None)
          << CPLGetLastErrorMsg();
    }
  }
  // Reads through the dataset before its close see what was written.
  const int check = c.pixelType == fittest::kU1 ? 1 : 2;
  double back[kWindowWidth] = {};
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, check), GF_Read, 0, 20, kWindowWidth, 1, back,
                         kWindowWidth, 1, GDT_Float64, 0, 0),
            CE_None);
  for (int i = 0; i < kWindowWidth; ++i) EXPECT_EQ(back[i], expected.at(check - 1, i, 20));
  GDALClose(dataset);

  const FitImage file = fitgdaltest::decodedFile(path);
  const FitSpec& got = file.fitSpec;
  EXPECT_EQ(got.width, kWidth);
  EXPECT_EQ(got.height, kHeight);
  EXPECT_EQ(got.channels, 3);
  EXPECT_EQ(got.pixelType, c.pixelType);
  EXPECT_EQ(got.interleave, c.interleave);
  EXPECT_EQ(got.tileWidth, 16);
  EXPECT_EQ(got.tileHeight, 8);
  if (c.interleave == fittest::kBsq) {
    EXPECT_EQ(got.tileChannels, c.tileChannels);
  }
  EXPECT_EQ(got.tilesPresent, fittest::storedTileCount(fitSpec));
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (int k = 0; k < 3; ++k)
    for (int64_t y = 0; y < file.canvasHeight; ++y)
      for (int64_t x = 0; x < file.canvasWidth; ++x) {
        ASSERT_EQ(file.at(k, x, y), expected.at(k, x, y))
            << "channel " << k << " at " << x << "," << y;
        if (x < kWidth && y < kHeight) {
          low = std::min(low, expected.at(k, x, y));
          high = std::max(high, expected.at(k, x, y));
        }
      }
  EXPECT_EQ(got.minimum, low);
  EXPECT_EQ(got.maximum, high);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Create, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Georeferencing, CRS, nodata, colours and metadata set on a new dataset are
// read back from its .aux.xml.
TEST(CreateSidecar, WhatTheHeaderCannotHoldGoesToTheAuxXml) {
  fittest::TempDir dir;
  const std::string path = dir.file("placed.fit");
  GDALDatasetH dataset =
      GDALCreate(GDALGetDriverByName("LIBFIT"), path.c_str(), 20, 10, 2, GDT_UInt16, nullptr);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  double transform[6] = {500000, 10, 0, 4600000, 0, -10};
  ASSERT_EQ(GDALSetGeoTransform(dataset, transform), CE_None);
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  ASSERT_EQ(OSRImportFromEPSG(srs, 32633), OGRERR_NONE);
  ASSERT_EQ(GDALSetSpatialRef(dataset, srs), CE_None);
  OSRDestroySpatialReference(srs);
  ASSERT_EQ(GDALSetMetadataItem(dataset, "SURVEY", "north", nullptr), CE_None);
  GDALRasterBandH second = GDALGetRasterBand(dataset, 2);
  ASSERT_EQ(GDALSetRasterNoDataValue(second, 9), CE_None);
  ASSERT_EQ(GDALSetRasterColorInterpretation(second, GCI_AlphaBand), CE_None);
  GDALClose(dataset);
  EXPECT_TRUE(std::filesystem::exists(path + ".aux.xml"));

  const auto back = fitgdaltest::openFit(path);
  ASSERT_TRUE(back);
  double got[6] = {};
  ASSERT_EQ(GDALGetGeoTransform(back.get(), got), CE_None);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], transform[i]);
  OGRSpatialReferenceH read = GDALGetSpatialRef(back.get());
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(OSRGetAuthorityCode(read, nullptr), "32633");
  EXPECT_STREQ(GDALGetMetadataItem(back.get(), "SURVEY", nullptr), "north");
  int has = FALSE;
  EXPECT_EQ(GDALGetRasterNoDataValue(GDALGetRasterBand(back.get(), 2), &has), 9);
  EXPECT_TRUE(has);
  EXPECT_EQ(GDALGetRasterColorInterpretation(GDALGetRasterBand(back.get(), 2)), GCI_AlphaBand);
}

std::vector<std::string> temporariesIn(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".libfit-") != std::string::npos)
      found.push_back(entry.path().string());
  return found;
}

// A Create over a FIT file leaves it, and its .aux.xml, as they were until
// the close, and a process killed before the close leaves them whole; the
// next Create clears the temporary the killed one left, and its close
// replaces the old file and drops its sidecars, which placed the old pixels.
TEST(CreateOver, AnOldFileStaysUntilTheCloseAndSurvivesAKill) {
  fittest::TempDir dir;
  const std::string path = dir.file("old.fit");
  const FitImage old = fittest::makeWrittenImage(fittest::withGrid({}, 30, 20, 8, 8));
  ASSERT_TRUE(fittest::writeFit(path, old));
  {
    std::ofstream aux(path + ".aux.xml");
    aux << "<PAMDataset><GeoTransform>1, 2, 0, 3, 0, -2</GeoTransform></PAMDataset>\n";
    std::ofstream world(dir.file("old.wld"));
    world << "10\n0\n0\n-10\n500005\n4599995\n";
  }
  const std::vector<uint8_t> oldBytes = fittest::readBytes(path);
  const std::vector<uint8_t> oldAux = fittest::readBytes(path + ".aux.xml");
  GDALDriverH driver = GDALGetDriverByName("LIBFIT");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), 40, 30, 1, GDT_Byte, nullptr);
    if (!dataset) _exit(3);
    // A flush saves PAM's sidecar: not over the old file's, which placed its pixels.
    double transform[6] = {7, 1, 0, 9, 0, -1};
    GDALSetGeoTransform(dataset, transform);
    std::vector<uint8_t> pixels(size_t{40} * 30, 200);
    if (GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, 40, 30, pixels.data(), 40, 30,
                     GDT_Byte, 0, 0) != CE_None)
      _exit(4);
    GDALFlushCache(dataset);
    raise(SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(fittest::readBytes(path), oldBytes);
  EXPECT_EQ(fittest::readBytes(path + ".aux.xml"), oldAux);
  EXPECT_TRUE(std::filesystem::exists(dir.file("old.wld")));
  EXPECT_FALSE(temporariesIn(dir.path()).empty());  // what the killed Create wrote

  GDALDatasetH dataset = GDALCreate(driver, path.c_str(), 40, 30, 1, GDT_Byte, nullptr);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  EXPECT_EQ(fittest::readBytes(path), oldBytes);
  EXPECT_EQ(fittest::readBytes(path + ".aux.xml"), oldAux);
  std::vector<uint8_t> pixels(size_t{40} * 30, 9);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, 40, 30, pixels.data(), 40,
                         30, GDT_Byte, 0, 0),
            CE_None);
  GDALClose(dataset);
  const FitImage file = fitgdaltest::decodedFile(path);
  EXPECT_EQ(file.fitSpec.width, 40);
  EXPECT_EQ(file.fitSpec.minimum, 9);
  EXPECT_EQ(file.fitSpec.maximum, 9);
  EXPECT_FALSE(std::filesystem::exists(path + ".aux.xml"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("old.wld")));
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
}

// A Create whose tiles cannot be written (the file may grow no further)
// reports the failure at its close and leaves the old file and its .aux.xml
// as they were: the georeferencing set on the new dataset is not saved.
TEST(CreateOver, AFailedCloseLeavesTheOldFileAndItsSidecar) {
  fittest::TempDir dir;
  const std::string path = dir.file("old.fit");
  ASSERT_TRUE(
      fittest::writeFit(path, fittest::makeWrittenImage(fittest::withGrid({}, 30, 20, 8, 8))));
  {
    std::ofstream aux(path + ".aux.xml");
    aux << "<PAMDataset><GeoTransform>1, 2, 0, 3, 0, -2</GeoTransform></PAMDataset>\n";
  }
  const std::vector<uint8_t> oldBytes = fittest::readBytes(path);
  const std::vector<uint8_t> oldAux = fittest::readBytes(path + ".aux.xml");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GDALDatasetH dataset =
        GDALCreate(GDALGetDriverByName("LIBFIT"), path.c_str(), 200, 200, 1, GDT_Byte, nullptr);
    if (!dataset) _exit(3);
    double transform[6] = {7, 1, 0, 9, 0, -1};
    GDALSetGeoTransform(dataset, transform);
    // Writes past the first 4 KiB fail, as on a full disk; a small sidecar fits.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    std::vector<uint8_t> pixels(size_t{200} * 200, 200);
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // The blocks stay in GDAL's cache; they reach the file at the close.
    if (GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, 200, 200, pixels.data(), 200,
                     200, GDT_Byte, 0, 0) != CE_None)
      _exit(6);
    CPLErrorReset();
    GDALClose(dataset);
    _exit(CPLGetLastErrorType() == CE_Failure ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: no Create, 4: no limit, 5: the close said nothing, 6: no write";
  EXPECT_EQ(fittest::readBytes(path), oldBytes);
  EXPECT_EQ(fittest::readBytes(path + ".aux.xml"), oldAux);
  EXPECT_TRUE(temporariesIn(dir.path()).empty());
}

}  // namespace
