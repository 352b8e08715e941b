// FIT files on GDAL's virtual file systems read exactly through the driver:
// in memory, zip members (deflated, in sub-folders) and gzip streams; mapped
// views fall back to positioned reads there, with a warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// Raw rasters whose first pixels spell "IT" stay their own drivers' files,
// and a text file beginning "IT" is nobody's: only a header with a version
// word is claimed (a refused one is covered above and by the version test).
TEST(OpenReasons, FilesOfOtherFormatsThatBeginWithITAreLeftToTheirDrivers) {
  fittest::TempDir dir;
  for (const char* format : {"ENVI", "EHdr"}) {
    const std::string path = dir.file(std::string(format) + ".raw");
    GDALDatasetH made =
        GDALCreate(GDALGetDriverByName(format), path.c_str(), 8, 8, 1, GDT_Byte, nullptr);
    ASSERT_NE(made, nullptr) << format;
    std::vector<uint8_t> pixels(64, 7);
    pixels[0] = 'I';
    pixels[1] = 'T';
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(made, 1), GF_Write, 0, 0, 8, 8, pixels.data(), 8, 8,
                           GDT_Byte, 0, 0),
              CE_None);
    GDALClose(made);
    CPLErrorReset();
    GDALDatasetH opened = GDALOpen(path.c_str(), GA_ReadOnly);
    ASSERT_NE(opened, nullptr) << format << ": " << CPLGetLastErrorMsg();
    EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(opened)), format);
    GDALClose(opened);
  }
  const std::string text = dir.file("notes.txt");
  ASSERT_TRUE(
      fittest::writeBytes(text, {'I', 'T', ' ', 'i', 's', ' ', 'a', ' ', 'n', 'o', 't', 'e'}));
  CPLErrorReset();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH opened = GDALOpen(text.c_str(), GA_ReadOnly);
  CPLPopErrorHandler();
  EXPECT_EQ(opened, nullptr);
  if (opened) GDALClose(opened);
  EXPECT_THAT(CPLGetLastErrorMsg(), testing::Not(HasSubstr("LIBFIT")));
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

// GDAL deletes a dataset at a copy's target before the copy: in /vsimem/ a
// copy that fails (here cancelled halfway) leaves the old file and its
// sidecar as they were, and one that succeeds leaves nothing of them beside
// the new file. A delete with no copy after it takes the names away.
TEST(VirtualFiles, AFailedCopyOverAMemoryFileKeepsTheOldFile) {
  const std::string target = "/vsimem/vf/old.fit";
  const auto first = memorySource(40, 30, 1, 1);
  GDALDriverH driver = GDALGetDriverByName("LIBFIT");
  GDALClose(GDALCreateCopy(driver, target.c_str(), first.get(), FALSE, nullptr, nullptr, nullptr));
  ASSERT_TRUE(putFile(target + ".aux.xml",
                      {'<', 'P', 'A', 'M', 'D', 'a', 't', 'a', 's', 'e', 't', '/', '>'}));
  const auto second = memorySource(40, 30, 1, 2);
  const GDALProgressFunc halfway = [](double done, const char*, void*) -> int {
    return done < 0.5 ? TRUE : FALSE;
  };
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH failed =
      GDALCreateCopy(driver, target.c_str(), second.get(), FALSE, nullptr, halfway, nullptr);
  CPLPopErrorHandler();
  EXPECT_EQ(failed, nullptr);
  if (failed) GDALClose(failed);
  {
    const auto kept = openFit(target);
    ASSERT_TRUE(kept) << "the old file is gone";
    EXPECT_EQ(fitgdaltest::readBand(kept.get(), 1), fitgdaltest::readBand(first.get(), 1));
  }
  VSIStatBufL status;
  EXPECT_EQ(VSIStatL((target + ".aux.xml").c_str(), &status), 0) << "the old sidecar is gone";
  GDALClose(GDALCreateCopy(driver, target.c_str(), second.get(), FALSE, nullptr, nullptr, nullptr));
  {
    const auto replaced = openFit(target);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(fitgdaltest::readBand(replaced.get(), 1), fitgdaltest::readBand(second.get(), 1));
  }
  CPLStringList names(VSIReadDir("/vsimem/vf"));
  EXPECT_EQ(names.size(), 1) << "the new file only, not " << names[1];
  EXPECT_EQ(GDALDeleteDataset(driver, target.c_str()), CE_None);
  EXPECT_NE(VSIStatL(target.c_str(), &status), 0);
  VSIRmdirRecursive("/vsimem/vf");
}

TEST(VirtualFiles, ACopyToAFileSystemThatCannotTakeItFailsWithTheReason) {
  const auto source = memorySource(20, 10, 1, 3);
  ASSERT_TRUE(putFile("/vsimem/vf/a.tar", std::vector<uint8_t>(1024, 0)));
  CPLErrorReset();
  // GDAL reads tar archives but cannot write into them.
  GDALDatasetH written =
      GDALCreateCopy(GDALGetDriverByName("LIBFIT"), "/vsitar//vsimem/vf/a.tar/b.fit", source.get(),
                     FALSE, nullptr, nullptr, nullptr);
  EXPECT_EQ(written, nullptr);
  if (written) GDALClose(written);
  EXPECT_THAT(std::string(CPLGetLastErrorMsg()), HasSubstr("cannot put the written file at"));
  const CPLStringList names(VSIReadDir("/vsimem/vf"));
  EXPECT_EQ(names.size(), 1) << "only the archive";
  VSIRmdirRecursive("/vsimem/vf");
}

}  // namespace

namespace {

// The range server of the remote benchmarks, serving folder on a free port
// of localhost, each answer delayed by delayMs; stopped at scope end.
class RangeServer {
 public:
  RangeServer(const std::string& folder, int delayMs) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string delay = std::to_string(delayMs);
      execl(FIT_PYTHON, FIT_PYTHON, FIT_SOURCE_DIR "/bridges/gdal/bench/range_server.py",
            folder.c_str(), "--port", "0", "--delay-ms", delay.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    // The server prints its address once it listens.
    char line[256] = {};
    FILE* printed = fdopen(out[0], "r");
    if (printed && std::fgets(line, sizeof line, printed)) url_ = line;
    if (printed) std::fclose(printed);
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
  }
  ~RangeServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

TEST(RemoteReads, TilesFetchedAheadReadExactly) {
  // Tiles of 64 x 64 x 3 bytes on a 5 x 4 grid, the last tile row missing:
  // the fetches cover whole tiles, several at once, and stop at the last.
  FitSpec fitSpec = fittest::withGrid(FitSpec{}, 300, 250, 64, 64);
  fitSpec.colourModel = 3;
  fitSpec.channels = 3;
  fitSpec.interleave = fittest::kBip;
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  fitSpec.tilesPresent = 15;
  const fittest::FitImage shorter = fittest::makeImage(fitSpec);
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("a.fit"), image));
  ASSERT_TRUE(fittest::writeFit(dir.file("short.fit"), shorter));
  const RangeServer server(dir.path(), 5);
  ASSERT_FALSE(server.url().empty());
  CPLSetThreadLocalConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");
  CPLSetThreadLocalConfigOption("CPL_VSIL_CURL_ALLOWED_EXTENSIONS", ".fit");
  for (const char* option : {"READ_AHEAD=NO", "READ_AHEAD=YES"}) {
    const auto dataset = openFit("/vsicurl/" + server.url() + "/a.fit", {option});
    ASSERT_TRUE(dataset) << option << ": " << CPLGetLastErrorMsg();
    // Announced as a whole, then read band by band, as GDAL's copies do.
    EXPECT_EQ(GDALDatasetAdviseRead(dataset.get(), 0, 0, 300, 250, 300, 250, GDT_Byte, 3, nullptr,
                                    nullptr),
              CE_None);
    for (int k = 1; k <= 3; ++k)
      EXPECT_EQ(fitgdaltest::readBand(dataset.get(), k), fitgdaltest::expectedBand(image, k - 1))
          << option << " band " << k;
  }
  // The missing tiles of a short file: told at the open, zeros when allowed.
  CPLErrorReset();
  const auto truncated =
      openFit("/vsicurl/" + server.url() + "/short.fit", {"ALLOW_MISSING=YES", "READ_AHEAD=YES"});
  ASSERT_TRUE(truncated) << CPLGetLastErrorMsg();
  EXPECT_THAT(std::string(CPLGetLastErrorMsg()), HasSubstr("5 of 20 tiles are missing"));
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(fitgdaltest::readBand(truncated.get(), k), fitgdaltest::expectedBand(shorter, k - 1))
        << "band " << k;
  CPLSetThreadLocalConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", nullptr);
  CPLSetThreadLocalConfigOption("CPL_VSIL_CURL_ALLOWED_EXTENSIONS", nullptr);
}

}  // namespace
