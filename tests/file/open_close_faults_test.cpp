// Failures at open and close that must reach the host: a refused header
// behind an errno left over from an earlier call, and a close that cannot
// find the end of the file it should fill.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "kCommon/kCommon_control.h"
#include "support/fit_writer.h"
#include "support/print_capture.h"

namespace {

using fittest::FitSpec;

class OpenCloseFaults : public testing::Test {
 protected:
  void SetUp() override { baseline_ = kmsc_TestLiveBlocks(); }
  void TearDown() override {
    kfio_TestReset();
    kerr_TestFailReports(0);
    EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_);
  }
  fittest::TempDir dir_;
  int64_t baseline_ = 0;
};

// An EACCES from some earlier call says nothing about this open: the refusal
// of the header is printed.
TEST_F(OpenCloseFaults, StaleErrnoDoesNotSilenceARefusedHeader) {
  std::vector<uint8_t> bytes = fittest::fileOf(FitSpec{});
  bytes[3] = '3';  // version "03"
  const std::string path = dir_.file("v03.fit");
  ASSERT_TRUE(fittest::writeBytes(path, bytes));
  fittest::PrintCapture printed;
  errno = EACCES;
  EXPECT_EQ(fitFileOpen(path.c_str(), "rb"), nullptr);
  EXPECT_EQ(printed.text(), "fitFileOpen [2] Error reading file parameters for " + path +
                                "\n  readParameters [2] Unknown version\n");
}

// A writable file that lacks tiles, whose end cannot be told at close: the
// file is left as it is (filling from a guessed end could overwrite it), the
// close says so and fails, and everything is still released.
TEST_F(OpenCloseFaults, UnknownEndAtCloseIsReported) {
  const std::vector<uint8_t> bytes = fittest::fileOf({.tilesPresent = 1});
  const std::string path = dir_.file("short.fit");
  ASSERT_TRUE(fittest::writeBytes(path, bytes));
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "with reports" : "without reports");
    FitFile* file = fitFileOpen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fittest::PrintCapture printed;
    kerr_TestFailReports(reports ? 0 : 1);
    kfio_TestFailNextTell();
    EXPECT_EQ(fitFileClose(file), -1);
    kerr_TestFailReports(0);
    EXPECT_EQ(printed.text(), reports ? "fitFileClose [2] Error finding the end of file\n" : "");
    EXPECT_EQ(fittest::readBytes(path), bytes);
  }
}

// A fill that comes back short fails the close even when no report can be made.
TEST_F(OpenCloseFaults, ShortFillFailsTheCloseWithoutAReport) {
  const std::string path = dir_.file("fill.fit");
  ASSERT_TRUE(fittest::writeBytes(path, fittest::fileOf({.tilesPresent = 1})));
  FitFile* file = fitFileOpen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  kerr_TestFailReports(1);
  kfio_TestShortNextWrite();
  EXPECT_EQ(fitFileClose(file), -1);
}

}  // namespace
