// A copy over an existing FIT file: GDAL deletes the file before the driver
// copies, and a copy that fails must still leave the file and its sidecar as
// they were; one that succeeds leaves the new file alone. An explicit delete
// removes the file and its sidecars and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "gdal_support.h"

namespace {

using fitgdaltest::Dataset;

GDALDriverH libfit() { return GDALGetDriverByName("LIBFIT"); }

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

const std::string kSidecar =
    "<PAMDataset><Metadata><MDI key=\"KEPT\">yes</MDI></Metadata></PAMDataset>\n";

// A FIT file with an .aux.xml beside it, at dir/keep.fit.
std::string existingFile(const fittest::TempDir& dir) {
  std::string path = fitgdaltest::writeImage(
      dir, "keep.fit", fittest::makeImage(fittest::withGrid({}, 20, 12, 8, 8)));
  EXPECT_TRUE(fittest::writeBytes(path + ".aux.xml", bytesOf(kSidecar)));
  return path;
}

// A MEM source of type with three bands of width × height.
Dataset source(GDALDataType type, int width, int height) {
  Dataset ds(GDALCreate(GDALGetDriverByName("MEM"), "", width, height, 3, type, nullptr));
  for (int b = 1; b <= 3; ++b) GDALFillRaster(GDALGetRasterBand(ds.get(), b), 7 * b, 0);
  return ds;
}

// Lowers the limit on the size of a file this process writes while it lives,
// so that a write past it fails with EFBIG rather than a signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(Overwrite, AFailedCopyLeavesTheFileAndItsSidecarAsTheyWere) {
  struct Failure {
    const char* name;
    GDALDataType type;
    bool cancel;
    bool limitSize;
    CPLErrorNum error;
  };
  const Failure failures[] = {
      {"a refused type", GDT_CInt16, false, false, CPLE_NotSupported},
      {"a cancelled copy", GDT_Byte, true, false, CPLE_UserInterrupt},
      {"a write that fails", GDT_Byte, false, true, CPLE_FileIO},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    fittest::TempDir dir;
    const std::string path = existingFile(dir);
    const std::vector<uint8_t> before = fittest::readBytes(path);
    const Dataset from = source(f.type, 512, 512);
    // Stops the copy half way through.
    const auto halfway = [](double done, const char*, void*) -> int { return done < 0.5; };
    const char* const options[] = {"BLOCKYSIZE=64", nullptr};
    CPLErrorReset();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    {
      FileSizeLimit limit(f.limitSize ? rlim_t{64} * 1024 : RLIM_INFINITY);
      Dataset copy(GDALCreateCopy(libfit(), path.c_str(), from.get(), FALSE,
                                  const_cast<char**>(options), f.cancel ? +halfway : nullptr,
                                  nullptr));
      EXPECT_EQ(copy, nullptr);
    }
    CPLPopErrorHandler();
    EXPECT_EQ(CPLGetLastErrorNo(), f.error) << CPLGetLastErrorMsg();
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"keep.fit", "keep.fit.aux.xml"}));
    EXPECT_EQ(fittest::readBytes(path), before);
    EXPECT_EQ(fittest::readBytes(path + ".aux.xml"), bytesOf(kSidecar));
  }
}

TEST(Overwrite, ACopyReplacesTheFileAndLeavesNothingAside) {
  fittest::TempDir dir;
  const std::string path = existingFile(dir);
  const Dataset from = source(GDT_Byte, 30, 40);
  ASSERT_NE(
      Dataset(GDALCreateCopy(libfit(), path.c_str(), from.get(), FALSE, nullptr, nullptr, nullptr)),
      nullptr);
  // The old sidecar went with the old file; the copy needed none.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"keep.fit"});
  const Dataset back = fitgdaltest::openFit(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(GDALGetRasterXSize(back.get()), 30);
  EXPECT_EQ(GDALGetMetadataItem(back.get(), "KEPT", nullptr), nullptr);
}

// GDALDeleteDataset takes every name at once. What it set aside for a copy
// that might follow is gone at the latest when the driver goes, and at once
// when the driver is next asked about another file.
TEST(Overwrite, AnExplicitDeleteLeavesNothingBehind) {
  for (const bool untilUnload : {false, true}) {
    SCOPED_TRACE(untilUnload ? "until the driver goes" : "until another file is opened");
    fittest::TempDir dir;
    const std::string path = existingFile(dir);
    ASSERT_TRUE(fittest::writeBytes(dir.file("keep.ftw"), bytesOf("1\n0\n0\n-1\n100\n200\n")));
    ASSERT_TRUE(fittest::writeBytes(dir.file("other.fit"), fittest::readBytes(path)));
    ASSERT_EQ(GDALDeleteDataset(libfit(), path.c_str()), CE_None);
    std::vector<std::string> left = filesIn(dir.path());
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& name) { return name.front() != '.'; }),
              1)
        << "only other.fit keeps its name";
    if (untilUnload) {
      GDALDriverH driver = libfit();
      GDALDeregisterDriver(driver);
      GDALDestroyDriver(driver);
      GDALAllRegister();  // the plugin again, for the tests that follow
      ASSERT_NE(libfit(), nullptr);
    } else {
      EXPECT_TRUE(fitgdaltest::openFit(dir.file("other.fit")));
    }
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"other.fit"});
  }
}

}  // namespace
