// The heap's largest-allocation record and the failing Tell, two fault
// controls that the plug-in's tests lean on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "kCommon/kCommon_control.h"

namespace {

TEST(HostHeapLargest, RecordsRefusedAndWrappingRequestsToo) {
  kmsc_TestResetLargestAllocation();
  EXPECT_EQ(kmsc_TestLargestAllocation(), 0u);
  kmsc_HeapFree(kmsc_HeapCalloc(10, 3));
  EXPECT_EQ(kmsc_TestLargestAllocation(), 30u);
  kmsc_HeapFree(kmsc_HeapCalloc(1, 5));
  EXPECT_EQ(kmsc_TestLargestAllocation(), 30u);  // a smaller one leaves the record

  kmsc_TestSetAllocationLimit(100);
  EXPECT_EQ(kmsc_HeapCalloc(1000, 1), nullptr);
  kmsc_TestSetAllocationLimit(0);
  EXPECT_EQ(kmsc_TestLargestAllocation(), 1000u);

  kmsc_TestFailAllocation(1);
  EXPECT_EQ(kmsc_HeapCalloc(2000, 1), nullptr);
  EXPECT_EQ(kmsc_TestLargestAllocation(), 2000u);

  EXPECT_EQ(kmsc_HeapCalloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(kmsc_TestLargestAllocation(), SIZE_MAX);
  kmsc_TestResetLargestAllocation();
  EXPECT_EQ(kmsc_TestLargestAllocation(), 0u);
}

TEST(HostFileTell, FailsOnceWithAReport) {
  namespace fs = std::filesystem;
  const fs::path path = fs::temp_directory_path() / ("kfio_tell_" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << "twelve bytes";
  KErrReport* report = nullptr;
  KFile* file = kfio_Open(path.c_str(), "rb", &report);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(kfio_CompatibleFseek(file, 0, 2), 0);

  kfio_TestFailNextTell();
  EXPECT_EQ(kfio_Tell(file, &report), -1);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  EXPECT_EQ(kfio_Tell(file, &report), 12);  // only the next Tell fails
  EXPECT_EQ(report, nullptr);

  kfio_TestFailNextTell();
  kfio_TestReset();  // disarms it
  EXPECT_EQ(kfio_Tell(file, &report), 12);
  EXPECT_EQ(report, nullptr);
  kfio_Close(file, nullptr);
  fs::remove(path);
}

}  // namespace
