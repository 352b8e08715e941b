// Failures reach GDAL as CPLError text that carries the plug-in's reports,
// and fail the GDAL call; nothing crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cpl_conv.h"
#include "format/colour_models.h"
#include "format/layout.h"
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

// Headers of a few bytes claiming many channels: past the format's limit the
// plug-in refuses them, and past GDAL_MAX_BAND_COUNT GDAL's own check does,
// before a band is made; raising that bound opens the file.
TEST(Errors, ManyChannelsAreRefusedBeforeAnyBandIsMade) {
  struct Case {
    int32_t channels;
    const char* maxBands;  // GDAL_MAX_BAND_COUNT, or null for GDAL's default
    const char* message;   // in the refusal, or null when the file opens
  };
  const Case cases[] = {
      {1 << 24, "100000000", "more than the 1048576 channels a FIT file may have"},
      {(1 << 20) + 1, "100000000", "more than the 1048576 channels a FIT file may have"},
      {70000, nullptr, "GDAL_MAX_BAND_COUNT"},
      {70000, "70000", nullptr},
  };
  fittest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    const fittest::FitSpec fitSpec{.pixelType = fittest::kU1,
                                   .interleave = fit::kInterleaveBIP,
                                   .width = 1,
                                   .height = 1,
                                   .channels = c.channels,
                                   .tileWidth = 1,
                                   .tileHeight = 1,
                                   .colourModel = fit::kModelNone};
    std::vector<uint8_t> bytes = fittest::headerBytes(fitSpec);
    bytes.resize(2048, 0);
    const std::string path = dir.file("many.fit");
    ASSERT_TRUE(fittest::writeBytes(path, bytes));
    CPLSetConfigOption("GDAL_MAX_BAND_COUNT", c.maxBands);
    CPLErrorReset();
    const auto dataset = openFit(path);
    CPLSetConfigOption("GDAL_MAX_BAND_COUNT", nullptr);
    if (!c.message) {
      ASSERT_TRUE(dataset);
      EXPECT_EQ(GDALGetRasterCount(dataset.get()), c.channels);
      continue;
    }
    EXPECT_FALSE(dataset);
    EXPECT_THAT(std::string(CPLGetLastErrorMsg()), HasSubstr(c.message));
  }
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
