// GDAL's own tools on FIT files as GIS users run them: gdal_translate of a
// file that lacks tiles, gdal_edit.py placing a file, gdalbuildvrt making a
// mosaic of placed files. The FIT files' bytes never change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "cpl_string.h"
#include "gdal_support.h"

namespace {

using fittest::FitSpec;
using testing::HasSubstr;

// Runs a shell command; its standard output and error, and its exit status in *status.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

fitgdaltest::Dataset openGtiff(const std::string& path) {
  const char* const drivers[] = {"GTiff", nullptr};
  return fitgdaltest::Dataset(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr));
}

// A 3-band file of 24 x 16 pixels in 8 x 8 tiles that holds 9 of its 18 tiles.
FitSpec partialFile() {
  FitSpec s = fittest::withGrid(FitSpec{}, 24, 16, 8, 8);
  s.channels = 3;
  s.colourModel = 3;
  s.tilesPresent = 9;
  return s;
}

TEST(MissingTilesInTools, TranslateFailsAndSaysSoUnlessAllowed) {
  fittest::TempDir dir;
  const fittest::FitImage image = fittest::makeImage(partialFile());
  const std::string path = fitgdaltest::writeImage(dir, "part.fit", image);
  int status = 0;
  std::string out = run(std::string(GDALINFO) + " -mdd FIT " + quoted(path), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("9 of 18 tiles are missing from " + path));
  EXPECT_THAT(out, HasSubstr("TILES_PRESENT=9 of 18"));

  out = run(
      std::string(GDAL_TRANSLATE) + " -q " + quoted(path) + " " + quoted(dir.file("refused.tif")),
      &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("is missing from " + path));

  const std::string tif = dir.file("zeros.tif");
  out = run(
      std::string(GDAL_TRANSLATE) + " -q -oo ALLOW_MISSING=YES " + quoted(path) + " " + quoted(tif),
      &status);
  ASSERT_EQ(status, 0) << out;
  const auto copy = openGtiff(tif);
  ASSERT_TRUE(copy);
  // Red is whole, green holds its first row of tiles, blue none of its tiles.
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(fitgdaltest::readBand(copy.get(), k + 1), fitgdaltest::expectedBand(image, k))
        << "band " << k + 1;
  const std::vector<uint8_t> blue = fitgdaltest::readBand(copy.get(), 3);
  EXPECT_EQ(blue, std::vector<uint8_t>(blue.size(), 0));
  // The FIT domain stays with the FIT file.
  EXPECT_EQ(GDALGetMetadataItem(copy.get(), "FIT_COLOR_MODEL", nullptr), nullptr);
  EXPECT_EQ(CSLCount(GDALGetMetadata(copy.get(), nullptr)), 0);
}

TEST(PlacementInTools, GdalEditPlacesAFileInItsAuxXml) {
  fittest::TempDir dir;
  const std::string path = fitgdaltest::writeImage(
      dir, "edit.fit", fittest::makeImage(fittest::withGrid({}, 16, 8, 8, 8)));
  const std::vector<uint8_t> bytes = fittest::readBytes(path);
  int status = 0;
  std::string out = run(std::string(GDAL_EDIT) +
                            " -a_srs EPSG:32633 -a_ullr 500000 4600000 500160 4599920 "
                            "-mo SURVEY=north " +
                            quoted(path),
                        &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(fittest::readBytes(path), bytes);
  EXPECT_TRUE(std::filesystem::exists(path + ".aux.xml"));
  out = run(std::string(GDALINFO) + " -json " + quoted(path), &status);
  ASSERT_EQ(status, 0) << out;
  const nlohmann::json info = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(info.is_discarded()) << out;
  EXPECT_EQ(info["geoTransform"], nlohmann::json::array({500000, 10, 0, 4600000, 0, -10}));
  EXPECT_THAT(info["coordinateSystem"]["wkt"].get<std::string>(), HasSubstr("32633"));
  EXPECT_EQ(info["metadata"][""]["SURVEY"], "north");
}

// Four files of 16 x 16 pixels placed by world files side by side make one
// 32 x 32 mosaic whose every pixel is its file's.
TEST(PlacementInTools, BuildVrtMosaicsPlacedFiles) {
  fittest::TempDir dir;
  std::string inputs;
  std::vector<fittest::FitImage> images;
  std::vector<std::vector<uint8_t>> bytes;
  for (int q = 0; q < 4; ++q) {
    FitSpec s = fittest::withGrid(FitSpec{}, 16, 16, 8, 8);
    s.pixelType = fittest::kU16;
    images.push_back(fittest::makeImage(
        s, [q](int, int64_t x, int64_t y) { return int64_t{1000} * q + 16 * y + x; }));
    const std::string name = "q" + std::to_string(q);
    const std::string path = fitgdaltest::writeImage(dir, name + ".fit", images.back());
    bytes.push_back(fittest::readBytes(path));
    // Quadrant q: column q % 2, row q / 2, 2 map units a pixel; the centre of its first pixel.
    std::ofstream(dir.file(name + ".wld")) << "2\n0\n0\n-2\n"
                                           << 1000 + 32 * (q % 2) + 1 << "\n"
                                           << 2000 - 32 * (q / 2) - 1 << "\n";
    inputs += " " + quoted(path);
  }
  const std::string vrt = dir.file("mosaic.vrt");
  int status = 0;
  const std::string out = run(std::string(GDALBUILDVRT) + " -q " + quoted(vrt) + inputs, &status);
  ASSERT_EQ(status, 0) << out;
  const fitgdaltest::Dataset mosaic(GDALOpen(vrt.c_str(), GA_ReadOnly));
  ASSERT_TRUE(mosaic);
  ASSERT_EQ(GDALGetRasterXSize(mosaic.get()), 32);
  ASSERT_EQ(GDALGetRasterYSize(mosaic.get()), 32);
  double g[6] = {};
  ASSERT_EQ(GDALGetGeoTransform(mosaic.get(), g), CE_None);
  EXPECT_EQ(g[0], 1000);
  EXPECT_EQ(g[3], 2000);
  std::vector<uint16_t> pixels(size_t{32} * 32);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(mosaic.get(), 1), GF_Read, 0, 0, 32, 32, pixels.data(),
                         32, 32, GDT_UInt16, 0, 0),
            CE_None);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const int q = (y / 16) * 2 + x / 16;
      ASSERT_EQ(pixels[y * 32 + x], images[q].at(0, x % 16, y % 16)) << "pixel " << x << ", " << y;
    }
  for (int q = 0; q < 4; ++q)
    EXPECT_EQ(fittest::readBytes(dir.file("q" + std::to_string(q) + ".fit")), bytes[q]);
}

}  // namespace
