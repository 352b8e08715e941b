#include "gdal_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpl_string.h"

namespace fitgdaltest {
namespace {

// Registers GDAL's drivers once per test program. GDAL's own FIT driver must
// never run, so a program started without GDAL_SKIP=FIT stops here.
class GdalEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* skip = std::getenv("GDAL_SKIP");
    const CPLStringList skipped(CSLTokenizeString2(skip ? skip : "", " ,", 0));
    if (skipped.FindString("FIT") < 0 || !std::getenv("GDAL_DRIVER_PATH")) {
      std::fprintf(stderr, "run with GDAL_SKIP=FIT and GDAL_DRIVER_PATH=build/lib/gdalplugins\n");
      std::exit(1);
    }
    GDALAllRegister();
    ASSERT_NE(GDALGetDriverByName("LIBFIT"), nullptr) << "the LIBFIT plugin did not load";
    ASSERT_EQ(GDALGetDriverByName("FIT"), nullptr);
  }
  void TearDown() override { GDALDestroyDriverManager(); }
};

const auto* const environment = testing::AddGlobalTestEnvironment(new GdalEnvironment);

}  // namespace

Dataset openFit(const std::string& path, const std::vector<std::string>& options) {
  const char* const drivers[] = {"LIBFIT", nullptr};
  CPLStringList list;
  for (const std::string& option : options) list.AddString(option.c_str());
  return Dataset(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, list.List(), nullptr));
}

Dataset openFitForUpdate(const std::string& path, const std::vector<std::string>& options) {
  const char* const drivers[] = {"LIBFIT", nullptr};
  CPLStringList list;
  for (const std::string& option : options) list.AddString(option.c_str());
  return Dataset(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, drivers, list.List(), nullptr));
}

CPLErr writeWindow(GDALRasterBandH band, const fittest::FitImage& image, int k, int x, int y,
                   int width, int height) {
  std::vector<double> samples(size_t{1} * width * height);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) samples[size_t{1} * j * width + i] = image.at(k, x + i, y + j);
  return GDALRasterIO(band, GF_Write, x, y, width, height, samples.data(), width, height,
                      GDT_Float64, 0, 0);
}

fittest::FitImage decodedFile(const std::string& path) {
  fittest::FitImage image;
  EXPECT_TRUE(fittest::decodeFile(fittest::readBytes(path), &image)) << path;
  return image;
}

std::string writeImage(const fittest::TempDir& dir, const std::string& name,
                       const fittest::FitImage& image) {
  std::string path = dir.file(name);
  EXPECT_TRUE(fittest::writeFit(path, image));
  return path;
}

std::vector<uint8_t> readBand(GDALDatasetH dataset, int band) {
  GDALRasterBandH h = GDALGetRasterBand(dataset, band);
  const GDALDataType type = GDALGetRasterDataType(h);
  const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
  std::vector<uint8_t> out(size_t{1} * width * height * GDALGetDataTypeSizeBytes(type));
  EXPECT_EQ(GDALRasterIO(h, GF_Read, 0, 0, width, height, out.data(), width, height, type, 0, 0),
            CE_None);
  return out;
}

std::vector<uint8_t> expectedBand(const fittest::FitImage& image, int k) {
  const fittest::FitSpec& s = image.fitSpec;
  const int bytes = fittest::bytesPerSample(s.pixelType);
  const size_t line = size_t{1} * s.width * bytes;
  std::vector<uint8_t> out(line * s.height);
  for (int r = 0; r * s.tileHeight < s.height; ++r)
    for (int c = 0; c * s.tileWidth < s.width; ++c) {
      const std::vector<uint8_t> block = fittest::expectedBlock(image, k, r, c);
      const int x0 = c * s.tileWidth, y0 = r * s.tileHeight;
      const int columns = std::min(s.tileWidth, s.width - x0);
      for (int y = 0; y < s.tileHeight && y0 + y < s.height; ++y)
        std::memcpy(&out[(y0 + y) * line + size_t{1} * x0 * bytes],
                    &block[size_t{1} * y * s.tileWidth * bytes], size_t{1} * columns * bytes);
    }
  return out;
}

GDALDataType gdalTypeOf(int32_t pixelType) {
  constexpr GDALDataType kTypes[] = {GDT_Byte,   GDT_Byte,  GDT_Byte,    GDT_UInt16, GDT_Int16,
                                     GDT_UInt32, GDT_Int32, GDT_Float32, GDT_Float64};
  return kTypes[pixelType];
}

Warnings::Warnings() {
  CPLPushErrorHandlerEx(
      [](CPLErr type, CPLErrorNum, const char* message) {
        if (type == CE_Warning)
          static_cast<Warnings*>(CPLGetErrorHandlerUserData())->messages_.push_back(message);
      },
      this);
}

Warnings::~Warnings() { CPLPopErrorHandler(); }

}  // namespace fitgdaltest
