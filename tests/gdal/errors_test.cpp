// Failures reach GDAL as CPLError text that carries the plug-in's reports,
// and fail the GDAL call; nothing crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "gdal_support.h"
#include "kCommon/kCommon_control.h"

namespace {

using fitgdaltest::openFit;
using testing::HasSubstr;

TEST(Errors, AFailedTileReadFailsTheReadWithThePluginsReport) {
  fittest::FitSpec fitSpec;
  fitSpec.width = 64;
  fitSpec.height = 64;
  fittest::TempDir dir;
  const auto dataset =
      openFit(fitgdaltest::writeImage(dir, "short.fit", fittest::makeImage(fitSpec)));
  ASSERT_TRUE(dataset);
  kfio_TestShortReads(0, 1000);
  CPLErrorReset();
  std::vector<uint8_t> pixels(size_t{64} * 64);
  const CPLErr read = GDALRasterIO(GDALGetRasterBand(dataset.get(), 1), GF_Read, 0, 0, 64, 64,
                                   pixels.data(), 64, 64, GDT_Byte, 0, 0);
  kfio_TestReset();
  EXPECT_EQ(read, CE_Failure);
  const std::string message = CPLGetLastErrorMsg();
  EXPECT_THAT(message, HasSubstr("LIBFIT: reading tile"));
  EXPECT_THAT(message, HasSubstr("fitRasterBlockRead")) << "the plug-in's report chain";
}

TEST(Errors, ARefusedHeaderFailsTheOpenWithThePluginsReport) {
  fittest::FitSpec fitSpec;
  std::vector<uint8_t> bytes = fittest::encodeFile(fittest::makeImage(fitSpec));
  bytes[2] = '0';
  bytes[3] = '3';  // a version the plug-in does not know
  fittest::TempDir dir;
  const std::string path = dir.file("version.fit");
  ASSERT_TRUE(fittest::writeBytes(path, bytes));
  CPLErrorReset();
  EXPECT_FALSE(openFit(path));
  const std::string message = CPLGetLastErrorMsg();
  EXPECT_THAT(message, HasSubstr("LIBFIT: cannot open"));
  EXPECT_THAT(message, HasSubstr("Unknown version"));
}

TEST(Errors, OtherFilesAreNotClaimed) {
  fittest::TempDir dir;
  const std::string path = dir.file("text.fit");
  ASSERT_TRUE(fittest::writeBytes(path, {'n', 'o', 't', ' ', 'F', 'I', 'T', '\n'}));
  CPLErrorReset();
  GDALDriverH driver = GDALIdentifyDriver(path.c_str(), nullptr);
  EXPECT_TRUE(driver == nullptr || std::string(GDALGetDriverShortName(driver)) != "LIBFIT");
}

}  // namespace
