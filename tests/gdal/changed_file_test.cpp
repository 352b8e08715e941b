// USE_MEMMAP=YES and a file that shrinks between two tile reads: the second
// read fails with a message, and GDAL, the process and other files go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gdal_support.h"

namespace {

using fitgdaltest::openFit;
using testing::HasSubstr;

fittest::FitImage imageOf(int seed) {
  return fittest::makeImage(fittest::withGrid({}, 256, 256, 128, 128),
                            [seed](int, int64_t x, int64_t y) {
                              return static_cast<double>((x * 3 + y * 5 + seed) % 251 + 1);
                            });
}

// Read-ahead is turned on for the whole process by the first open that asks
// for it, so the runs without it come first.
TEST(ChangedFile, AShrunkMappedFileFailsTheReadAndTheProcessGoesOn) {
  for (bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead ? "READ_AHEAD=YES" : "READ_AHEAD=NO");
    fittest::TempDir dir;
    const fittest::FitImage otherImage = imageOf(7);
    const std::string subject = fitgdaltest::writeImage(dir, "subject.fit", imageOf(0));
    const std::string other = fitgdaltest::writeImage(dir, "other.fit", otherImage);
    std::vector<std::string> options = {"USE_MEMMAP=YES"};
    if (readAhead) options.push_back("READ_AHEAD=YES");
    const auto a = openFit(subject, options);
    const auto b = openFit(other, options);
    ASSERT_TRUE(a && b);
    GDALRasterBandH band = GDALGetRasterBand(a.get(), 1);
    std::vector<uint8_t> block(size_t{128} * 128);
    ASSERT_EQ(GDALReadBlock(band, 0, 0, block.data()), CE_None);

    ASSERT_EQ(truncate(subject.c_str(), 4096), 0);
    // With read-ahead the worker decodes the announced tiles and meets the
    // missing pages first.
    if (readAhead) {
      ASSERT_EQ(GDALRasterAdviseRead(band, 0, 0, 256, 256, 256, 256, GDT_Byte, nullptr), CE_None);
    }
    CPLErrorReset();
    EXPECT_EQ(GDALReadBlock(band, 1, 0, block.data()), CE_Failure);
    const std::string message = CPLGetLastErrorMsg();
    EXPECT_THAT(message, HasSubstr("LIBFIT: reading tile (0, 1)"));
    // The host thread's own decode brings the plug-in's reason along; the
    // worker prints its report where it runs.
    if (!readAhead) {
      EXPECT_THAT(message, HasSubstr(subject + " changed while it was read"));
    }

    EXPECT_EQ(fitgdaltest::readBand(b.get(), 1), fitgdaltest::expectedBand(otherImage, 0));
  }
}

}  // namespace
