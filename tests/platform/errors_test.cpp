// Error-report chains: formatting, printing order, indentation, copies.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kCommon/kCommon_control.h"

namespace {

std::string printed(KErrReport* report) {
  kerr_TestCaptureBegin();
  kerr_PrintErrorReport(report, 0, 0);
  char* text = kerr_TestCaptureEnd();
  std::string copy = text != nullptr ? text : "";
  kmsc_HeapFree(text);
  return copy;
}

TEST(ErrorReports, PrintsNewestFirstWithCausesIndented) {
  const int64_t live = kerr_TestLiveReports();
  KErrReport* report = nullptr;
  report = kerr_CreateErrorReport("kfio_ReadDirect", 88, 2, report, "Short read: %d of %u bytes",
                                  10, 20u, nullptr);
  report = kerr_CreateErrorReport("bipRead", 230, 2, report, "Error reading tile (%d, %d)", 1, 2,
                                  nullptr);
  report = kerr_CreateErrorReport("fitRasterBlockRead", 412, 2, report, "Error reading pixel data",
                                  nullptr);
  EXPECT_EQ(printed(report),
            "fitRasterBlockRead:412 [2] Error reading pixel data\n"
            "  bipRead:230 [2] Error reading tile (1, 2)\n"
            "    kfio_ReadDirect:88 [2] Short read: 10 of 20 bytes\n");
  EXPECT_EQ(kerr_TestLiveReports(), live + 3);
  kerr_DeleteErrorReportEx(&report);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(kerr_TestLiveReports(), live);
}

TEST(ErrorReports, DuplicateIsDeepAndOutlivesTheOriginal) {
  KErrReport* report = kerr_CreateErrorReport("inner", 1, 2, nullptr, "cause %s", "x", nullptr);
  report = kerr_CreateErrorReport("fitLayerMapToPixelTransformRead", 2, 0, report,
                                  "kxfr_XFormFree failed", nullptr);
  const std::string original = printed(report);
  KErrReport* copy = kerr_ErrorReportDuplicate(report);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy, report);
  kerr_DeleteErrorReportEx(&report);
  EXPECT_EQ(printed(copy), original);
  EXPECT_EQ(original,
            "fitLayerMapToPixelTransformRead:2 [0] kxfr_XFormFree failed\n"
            "  inner:1 [2] cause x\n");
  kerr_DeleteErrorReportEx(&copy);
  EXPECT_EQ(kerr_ErrorReportDuplicate(nullptr), nullptr);
}

TEST(ErrorReports, ReportsAreMadeEvenWhileHostAllocationsFail) {
  // A failed allocation must still be reportable.
  kmsc_TestFailAllocation(1);
  KErrReport* report = kerr_CreateErrorReport("sharedAlloc", 5, 2, nullptr, "No memory", nullptr);
  kmsc_TestFailAllocation(0);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(printed(report), "sharedAlloc:5 [2] No memory\n");
  kerr_DeleteErrorReportEx(&report);
}

TEST(ErrorReports, PrintingNothingAndDeletingNullAreHarmless) {
  EXPECT_EQ(printed(nullptr), "");
  KErrReport* none = nullptr;
  kerr_DeleteErrorReportEx(&none);
  kerr_DeleteErrorReportEx(nullptr);
}

// Each host thread's capture holds what that thread printed and nothing of the
// others', and leaves the process-wide capture alone.
TEST(ErrorReports, ThreadCapturesHoldOnlyTheirThreadsReports) {
  constexpr int kThreads = 4;
  std::vector<std::string> seen(kThreads);
  kerr_TestCaptureBegin();
  {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t, &seen] {
        kerr_ThreadCaptureBegin();
        for (int i = 0; i < 50; ++i) {
          KErrReport* report =
              kerr_CreateErrorReport("worker", t, 2, nullptr, "thread %d", t, nullptr);
          kerr_PrintErrorReport(report, 0, 0);
          kerr_DeleteErrorReportEx(&report);
        }
        char* text = kerr_ThreadCaptureEnd();
        seen[t] = text != nullptr ? text : "";
        kmsc_HeapFree(text);
      });
    for (std::thread& thread : threads) thread.join();
  }
  char* shared = kerr_TestCaptureEnd();
  EXPECT_STREQ(shared, "");
  kmsc_HeapFree(shared);
  for (int t = 0; t < kThreads; ++t) {
    std::string expected;
    for (int i = 0; i < 50; ++i)
      expected += "worker:" + std::to_string(t) + " [2] thread " + std::to_string(t) + "\n";
    EXPECT_EQ(seen[t], expected);
  }
}

}  // namespace
