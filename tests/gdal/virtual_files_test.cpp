// FIT files on GDAL's virtual file systems read exactly through the driver:
// in memory, zip members (deflated, in sub-folders) and gzip streams; mapped
// views fall back to positioned reads there, with a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cpl_error.h"
#include "cpl_string.h"
#include "cpl_vsi.h"
#include "gdal_support.h"
#include "kCommon/kCommon_control.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;
using testing::HasSubstr;

// Writes bytes as the file at path through VSI; false when it cannot.
bool putFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  VSILFILE* file = VSIFOpenL(path.c_str(), "wb");
  if (!file) return false;
  const bool written = VSIFWriteL(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return VSIFCloseL(file) == 0 && written;
}

struct VirtualCase {
  const char* name;
  const char* written;  // where the bytes are written through VSI
  const char* opened;   // the path the driver opens
  const char* option;   // an open option, or ""
};

void PrintTo(const VirtualCase& c, std::ostream* out) { *out << c.name; }

const VirtualCase kCases[] = {
    {"vsimem", "/vsimem/vf/a.fit", "/vsimem/vf/a.fit", ""},
    {"vsimem_memmap", "/vsimem/vf/a.fit", "/vsimem/vf/a.fit", "USE_MEMMAP=YES"},
    {"vsimem_read_ahead", "/vsimem/vf/a.fit", "/vsimem/vf/a.fit", "READ_AHEAD=YES"},
    {"vsizip", "/vsizip//vsimem/vf/a.zip/sub/dir/a.fit", "/vsizip//vsimem/vf/a.zip/sub/dir/a.fit",
     ""},
    {"vsizip_memmap", "/vsizip//vsimem/vf/a.zip/sub/a.fit", "/vsizip//vsimem/vf/a.zip/sub/a.fit",
     "USE_MEMMAP=YES"},
    {"vsizip_read_ahead", "/vsizip//vsimem/vf/a.zip/a.fit", "/vsizip//vsimem/vf/a.zip/a.fit",
     "READ_AHEAD=YES"},
    {"vsigzip", "/vsigzip//vsimem/vf/a.fit.gz", "/vsigzip//vsimem/vf/a.fit.gz", ""},
};

class VirtualFiles : public testing::TestWithParam<VirtualCase> {
 protected:
  void TearDown() override { VSIRmdirRecursive("/vsimem/vf"); }
};

TEST_P(VirtualFiles, EveryBandReadsExactly) {
  const VirtualCase& c = GetParam();
  // Edge tiles in both directions, three bands by pixel, two bytes a sample.
  FitSpec fitSpec = fittest::withGrid(FitSpec{}, 70, 45, 16, 16);
  fitSpec.pixelType = 3;
  fitSpec.colourModel = 3;
  fitSpec.channels = 3;
  fitSpec.interleave = fittest::kBip;
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  ASSERT_TRUE(putFile(c.written, fittest::encodeFile(image)));
  std::vector<std::string> options;
  if (*c.option) options.emplace_back(c.option);
  CPLErrorReset();
  const auto dataset = openFit(c.opened, options);
  ASSERT_TRUE(dataset) << CPLGetLastErrorMsg();
  if (std::string(c.option) == "USE_MEMMAP=YES") {
    EXPECT_THAT(std::string(CPLGetLastErrorMsg()), HasSubstr("positioned reads"));
  }
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(fitgdaltest::readBand(dataset.get(), k), fitgdaltest::expectedBand(image, k - 1))
        << "band " << k;
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualFiles, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<VirtualCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(VirtualFiles, AMissingMemberFailsTheOpen) {
  ASSERT_TRUE(putFile("/vsizip//vsimem/vf/m.zip/a.fit", {'I', 'T', '0', '2'}));
  CPLErrorReset();
  EXPECT_FALSE(openFit("/vsizip//vsimem/vf/m.zip/b.fit"));
  VSIRmdirRecursive("/vsimem/vf");
}

TEST(OpenReasons, AFitHeaderThatThePluginRefusesIsReportedWithItsReason) {
  fittest::TempDir dir;
  const std::string path = fitgdaltest::writeImage(dir, "a.fit", fittest::makeImage(FitSpec{}));
  struct Case {
    const char* name;
    void (*arm)();
    const char* reason;
  };
  const Case cases[] = {
      {"identify's open fails", [] { kfio_TestFailNextOpenWith(EIO); }, "Error opening file"},
      {"a short header read", [] { kfio_TestShortReads(1, 1); }, "Error reading file parameters"},
  };
  for (const Case& c : cases) {
    c.arm();
    CPLErrorReset();
    // Through every driver, as gdalinfo opens: the reason, not "not recognized".
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    kfio_TestReset();
    EXPECT_EQ(dataset, nullptr) << c.name;
    if (dataset) GDALClose(dataset);
    const std::string message = CPLGetLastErrorMsg();
    EXPECT_THAT(message, HasSubstr("LIBFIT: cannot open")) << c.name;
    EXPECT_THAT(message, HasSubstr(c.reason)) << c.name;
    EXPECT_THAT(message, testing::Not(HasSubstr("not recognized"))) << c.name;
  }
}

}  // namespace

namespace {

// A MEM dataset of width x height, bands bytes each pixel, sample values from seed.
fitgdaltest::Dataset memorySource(int width, int height, int bands, int seed) {
  GDALDriverH mem = GDALGetDriverByName("MEM");
  GDALDatasetH dataset = GDALCreate(mem, "", width, height, bands, GDT_UInt16, nullptr);
  std::vector<uint16_t> samples(size_t{1} * width * height);
  for (int b = 1; b <= bands; ++b) {
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<uint16_t>(i * 31 + static_cast<size_t>(b * 1000 + seed));
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, b), GF_Write, 0, 0, width, height,
                           samples.data(), width, height, GDT_UInt16, 0, 0),
              CE_None);
  }
  return fitgdaltest::Dataset(dataset);
}

TEST(VirtualFiles, CopiesWrittenThroughVsiReadBackExactly) {
  struct Target {
    const char* path;
    int copies;  // a zip member cannot be replaced
  };
  const Target targets[] = {{"/vsimem/vf/out.fit", 2},
                            {"/vsizip//vsimem/vf/out.zip/d/out.fit", 1},
                            {"/vsigzip//vsimem/vf/out.fit.gz", 2}};
  const char* const options[] = {"BLOCKXSIZE=32", "BLOCKYSIZE=16", nullptr};
  GDALDriverH driver = GDALGetDriverByName("LIBFIT");
  for (const auto& [target, copies] : targets) {
    // A second copy replaces the first.
    for (int seed = 1; seed <= copies; ++seed) {
      const auto source = memorySource(50, 37, 2, seed);
      CPLErrorReset();
      GDALDatasetH written = GDALCreateCopy(driver, target, source.get(), FALSE,
                                            const_cast<char**>(options), nullptr, nullptr);
      ASSERT_NE(written, nullptr) << target << ": " << CPLGetLastErrorMsg();
      GDALClose(written);
      const auto read = openFit(target);
      ASSERT_TRUE(read) << target;
      for (int b = 1; b <= 2; ++b)
        EXPECT_EQ(fitgdaltest::readBand(read.get(), b), fitgdaltest::readBand(source.get(), b))
            << target << " band " << b << " copy " << seed;
    }
    // Nothing but the target is left beside it.
    if (std::string(target).starts_with("/vsimem/")) {
      const CPLStringList names(VSIReadDir("/vsimem/vf"));
      EXPECT_EQ(names.size(), 1) << names[0];
    }
    VSIRmdirRecursive("/vsimem/vf");
  }
}

}  // namespace
