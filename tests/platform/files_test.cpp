// Host files: positioned I/O, mapped views, sizes, and the fault controls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kCommon/kCommon_control.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder holding a file of known bytes (byte i is i * 7 mod 251).
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("kfio_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    path_ = (folder_ / "data.bin").string();
    bytes_.resize(3 * 4096 + 123);
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<unsigned char>(i * 7 % 251);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
  }
  void TearDown() override {
    unsetenv("FIT_PLATFORM_READ_DELAY_US");
    kfio_TestReset();
    fs::remove_all(folder_);
  }

  KFile* open(const char* mode) {
    KErrReport* report = nullptr;
    KFile* file = kfio_Open(path_.c_str(), mode, &report);
    EXPECT_EQ(report, nullptr);
    kerr_DeleteErrorReportEx(&report);
    return file;
  }

  fs::path folder_;
  std::string path_;
  std::vector<unsigned char> bytes_;
};

TEST_F(HostFiles, DirectReadsLeaveTheSequentialPositionAlone) {
  KFile* file = open("rb");
  ASSERT_NE(file, nullptr);
  unsigned char head[4];
  EXPECT_EQ(kfio_ReadSeq(file, head, 4, nullptr), 4);
  unsigned char middle[100];
  KErrReport* report = nullptr;
  EXPECT_EQ(kfio_ReadDirect(file, 5000, middle, 100, &report), 100);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(0, memcmp(middle, bytes_.data() + 5000, 100));
  EXPECT_EQ(kfio_Tell(file, nullptr), 4);
  unsigned char next[2];
  EXPECT_EQ(kfio_ReadSeq(file, next, 2, nullptr), 2);
  EXPECT_EQ(next[0], bytes_[4]);
  EXPECT_EQ(kfio_CompatibleFseek(file, 0, 2), 0);
  EXPECT_EQ(kfio_Tell(file, nullptr), int32_t(bytes_.size()));
  EXPECT_EQ(kfio_Seek(file, 0, 0, nullptr), 0);
  EXPECT_EQ(kfio_Tell(file, nullptr), 0);
  kfio_Close(file, nullptr);
}

TEST_F(HostFiles, ReadingPastTheEndIsShortAndReported) {
  KFile* file = open("rb");
  ASSERT_NE(file, nullptr);
  std::vector<unsigned char> buffer(200);
  KErrReport* report = nullptr;
  EXPECT_EQ(kfio_ReadDirect(file, uint32_t(bytes_.size() - 50), buffer.data(), 200, &report), 50);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  kfio_Close(file, nullptr);
}

TEST_F(HostFiles, WritesArePositionedAndAShortWriteIsReported) {
  KFile* file = open("r+b");
  ASSERT_NE(file, nullptr);
  const char text[] = "ABCDEFGH";
  KErrReport* report = nullptr;
  EXPECT_EQ(kfio_WriteDirect(file, 10, text, 8, &report), 8);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(kfio_Tell(file, nullptr), 0);
  kfio_TestShortNextWrite();
  EXPECT_EQ(kfio_WriteDirect(file, 100, text, 8, &report), 4);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  EXPECT_EQ(kfio_WriteDirect(file, 200, text, 8, &report), 8) << "only the next write is short";
  EXPECT_EQ(report, nullptr);
  char back[8];
  EXPECT_EQ(kfio_ReadDirect(file, 10, back, 8, nullptr), 8);
  EXPECT_EQ(0, memcmp(back, text, 8));
  kfio_Close(file, nullptr);
}

TEST_F(HostFiles, ShortReadsComeAfterTheSkippedOnes) {
  KFile* file = open("rb");
  ASSERT_NE(file, nullptr);
  kfio_TestShortReads(1, 2);
  unsigned char buffer[64];
  std::vector<int32_t> got;
  std::vector<bool> reported;
  for (int i = 0; i < 4; ++i) {
    KErrReport* report = nullptr;
    got.push_back(i % 2 == 0 ? kfio_ReadDirect(file, 0, buffer, 64, &report)
                             : kfio_ReadSeq(file, buffer, 64, &report));
    reported.push_back(report != nullptr);
    kerr_DeleteErrorReportEx(&report);
  }
  EXPECT_EQ(got, (std::vector<int32_t>{64, 32, 32, 64}));
  EXPECT_EQ(reported, (std::vector<bool>{false, true, true, false}));
  kfio_Close(file, nullptr);
}

TEST_F(HostFiles, FailedOpensReportAndSetErrno) {
  const int64_t live = kmsc_TestLiveBlocks();
  KErrReport* report = nullptr;
  errno = 0;
  EXPECT_EQ(kfio_Open((folder_ / "missing.fit").c_str(), "rb", &report), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);

  kfio_TestFailNextOpen();
  EXPECT_EQ(kfio_Open(path_.c_str(), "rb", &report), nullptr);
  EXPECT_NE(report, nullptr);
  EXPECT_NE(errno, EACCES);
  kerr_DeleteErrorReportEx(&report);
  KFile* file = open("rb");
  EXPECT_NE(file, nullptr) << "only the next open fails";
  kfio_Close(file, nullptr);

  kmsc_TestFailAllocation(1);
  EXPECT_EQ(kfio_Open(path_.c_str(), "rb", &report), nullptr);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

TEST_F(HostFiles, CreateTruncatesAndSizesAreChecked) {
  KFile* file = open("w+b");
  ASSERT_NE(file, nullptr);
  kfio_Close(file, nullptr);
  KErrReport* report = nullptr;
  EXPECT_EQ(kfio_FileSizeGet(path_.c_str(), &report), 0);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(kfio_FileSizeGet((folder_ / "missing").c_str(), &report), -1);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);

  // A sparse file of exactly 2 GiB is one byte beyond what a signed 32-bit size holds.
  const std::string huge = (folder_ / "huge.bin").string();
  std::error_code failed;
  { std::ofstream(huge).put('x'); }
  fs::resize_file(huge, uint64_t{1} << 31, failed);
  if (failed) GTEST_SKIP() << "cannot make a 2 GiB sparse file here";
  EXPECT_EQ(kfio_FileSizeGet(huge.c_str(), &report), -1);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  fs::resize_file(huge, (uint64_t{1} << 31) - 1, failed);
  EXPECT_EQ(kfio_FileSizeGet(huge.c_str(), &report), INT32_MAX);
  EXPECT_EQ(report, nullptr);
}

// The 64-bit calls on a sparse file of 5 GiB: bytes written past 4 GiB come
// back by positioned reads and by a mapping at their own offset, the size and
// the positions are told whole, and the 32-bit calls still refuse what they
// cannot hold.
TEST_F(HostFiles, TheSixtyFourBitCallsReachEveryByteOfAFilePastFourGiB) {
  const std::string huge = (folder_ / "huge.bin").string();
  { std::ofstream(huge).put('x'); }
  std::error_code failed;
  constexpr uint64_t kSize = uint64_t{5} << 30;
  fs::resize_file(huge, kSize, failed);
  if (failed) GTEST_SKIP() << "cannot make a 5 GiB sparse file here";
  KErrReport* report = nullptr;
  KFile* file = kfio_Open(huge.c_str(), "r+b", &report);
  ASSERT_NE(file, nullptr);

  constexpr uint64_t kFar = kSize - 4096 - 7;  // past 4 GiB and not on a page boundary
  const char text[] = "far bytes";
  EXPECT_EQ(kfio_WriteDirect64(file, kFar, text, sizeof text, &report), int32_t{sizeof text});
  char back[sizeof text] = {};
  EXPECT_EQ(kfio_ReadDirect64(file, kFar, back, sizeof back, &report), int32_t{sizeof back});
  EXPECT_STREQ(back, text);
  EXPECT_EQ(kfio_ReadDirect64(file, kSize - 2, back, 8, &report), 2) << "short at the end";
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);

  uint64_t offset = kFar, length = sizeof text;
  void* address = kfio_Mmap64(file, &offset, &length, 0, &report);
  ASSERT_NE(address, reinterpret_cast<void*>(-1));
  EXPECT_EQ(offset, kFar / 4096 * 4096);
  EXPECT_EQ(offset + length, kFar + sizeof text);
  EXPECT_STREQ(static_cast<const char*>(address) + (kFar - offset), text);
  kfio_Munmap64(address, length, &report);
  EXPECT_EQ(report, nullptr);

  EXPECT_EQ(kfio_FileSizeGet64(huge.c_str(), &report), int64_t(kSize));
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(kfio_FileSizeGet(huge.c_str(), &report), -1) << "the 32-bit size refuses it";
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);

  EXPECT_EQ(kfio_Seek64(file, 0, 2, &report), 0);
  EXPECT_EQ(kfio_Tell64(file, &report), int64_t(kSize));
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(kfio_Tell(file, &report), -1) << "the 32-bit position does not wrap";
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  EXPECT_EQ(kfio_Seek64(file, -int64_t(kSize) - 1, 1, &report), -1);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  EXPECT_EQ(kfio_Tell64(file, nullptr), int64_t(kSize)) << "a failed seek leaves the position";
  EXPECT_EQ(kfio_Seek(file, 0, 2, &report), -1) << "the 32-bit seek refuses an end past 2 GiB";
  kerr_DeleteErrorReportEx(&report);
  EXPECT_EQ(kfio_ReadDirect64(file, UINT64_MAX - 4, back, 4, &report), 0);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  kfio_Close(file, nullptr);
}

TEST_F(HostFiles, DirectoriesAreSkippedAndExistenceIsAnswered) {
  EXPECT_EQ(kfio_FileNameExistAsFileOrDir(folder_.c_str(), 0), 1);
  EXPECT_EQ(kfio_FileNameExistAsFileOrDir(path_.c_str(), 0), 0);
  EXPECT_NE(kfio_FileExists(path_.c_str(), nullptr), 0);
  EXPECT_EQ(kfio_FileExists((folder_ / "missing").c_str(), nullptr), 0);
}

TEST_F(HostFiles, MappingsAlignTheOffsetDownAndGrowTheLength) {
  KFile* file = open("rb");
  ASSERT_NE(file, nullptr);
  const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    uint32_t offset, length;
  };
  for (Case asked : {Case{0, 10}, Case{1, 100}, Case{page - 1, 2}, Case{page + 123, 3000},
                     Case{2 * page, page + 123}}) {
    uint32_t offset = asked.offset, length = asked.length;
    KErrReport* report = nullptr;
    void* address = kfio_Mmap(file, &offset, &length, 0, &report);
    ASSERT_NE(address, reinterpret_cast<void*>(-1)) << asked.offset;
    EXPECT_EQ(report, nullptr);
    EXPECT_EQ(offset % page, 0u);
    EXPECT_EQ(offset, asked.offset / page * page);
    EXPECT_EQ(offset + length, asked.offset + asked.length);
    const auto* view = static_cast<const unsigned char*>(address);
    EXPECT_EQ(0, memcmp(view + (asked.offset - offset), bytes_.data() + asked.offset, asked.length))
        << "asked offset " << asked.offset;
    kfio_Munmap(address, length, &report);
    EXPECT_EQ(report, nullptr);
  }
  kfio_Close(file, nullptr);
}

TEST_F(HostFiles, WritableMappingsReachTheFileAndFailuresReport) {
  KFile* file = open("r+b");
  ASSERT_NE(file, nullptr);
  uint32_t offset = 4096 + 10, length = 4;
  void* address = kfio_Mmap(file, &offset, &length, 1, nullptr);
  ASSERT_NE(address, reinterpret_cast<void*>(-1));
  static_cast<unsigned char*>(address)[10] = 0xAB;
  kfio_Munmap(address, length, nullptr);
  unsigned char back = 0;
  EXPECT_EQ(kfio_ReadDirect(file, 4096 + 10, &back, 1, nullptr), 1);
  EXPECT_EQ(back, 0xAB);

  KErrReport* report = nullptr;
  offset = 0, length = 0;
  EXPECT_EQ(kfio_Mmap(file, &offset, &length, 0, &report), reinterpret_cast<void*>(-1));
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  kfio_TestFailNextMmap();
  offset = 0, length = 10;
  EXPECT_EQ(kfio_Mmap(file, &offset, &length, 0, &report), reinterpret_cast<void*>(-1));
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  kfio_Close(file, nullptr);
}

// The read delay: every read and every mapping sleeps at least the delay, and
// 0 takes it away again. Only lower bounds are timed.
TEST_F(HostFiles, TheReadDelaySlowsReadsAndMappingsUntilItIsSetToZero) {
  using Clock = std::chrono::steady_clock;
  KFile* file = open("rb");
  ASSERT_NE(file, nullptr);
  constexpr int64_t kDelayUs = 20'000;
  unsigned char buffer[64];
  const auto readEachWay = [&] {
    EXPECT_EQ(kfio_ReadDirect(file, 5000, buffer, 64, nullptr), 64);
    EXPECT_EQ(0, memcmp(buffer, bytes_.data() + 5000, 64));
    EXPECT_EQ(kfio_Seek(file, 100, 0, nullptr), 0);
    EXPECT_EQ(kfio_ReadSeq(file, buffer, 64, nullptr), 64);
    EXPECT_EQ(0, memcmp(buffer, bytes_.data() + 100, 64));
    uint32_t offset = 4096, length = 100;
    void* address = kfio_Mmap(file, &offset, &length, 0, nullptr);
    ASSERT_NE(address, reinterpret_cast<void*>(-1));
    EXPECT_EQ(0, memcmp(address, bytes_.data() + 4096, 100));
    kfio_Munmap(address, length, nullptr);
  };
  kfio_TestSetReadDelayMicros(kDelayUs);
  const auto start = Clock::now();
  readEachWay();
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(3 * kDelayUs))
      << "a direct read, a sequential read and a mapping each wait";

  EXPECT_EQ(kfio_TestSetReadDelayMicros(0), kDelayUs);
  readEachWay();
  EXPECT_EQ(kfio_TestSetReadDelayMicros(0), 0) << "0 stays in effect: reads at full speed";
  kfio_Close(file, nullptr);
}

// The environment sets the delay when no control does; what is not a positive
// number of microseconds is no delay.
TEST_F(HostFiles, TheReadDelayComesFromTheEnvironment) {
  struct Case {
    const char* text;
    int64_t micros;
  };
  for (Case c : {Case{"250", 250}, Case{"0", 0}, Case{"-5", 0}, Case{"12x", 0}, Case{"", 0}}) {
    setenv("FIT_PLATFORM_READ_DELAY_US", c.text, 1);
    kfio_TestReset();
    EXPECT_EQ(kfio_TestSetReadDelayMicros(-1), c.micros) << '"' << c.text << '"';
  }
  setenv("FIT_PLATFORM_READ_DELAY_US", "20000", 1);
  kfio_TestReset();
  KFile* file = open("rb");
  ASSERT_NE(file, nullptr);
  unsigned char byte = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kfio_ReadDirect(file, 7, &byte, 1, nullptr), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20'000));
  EXPECT_EQ(byte, bytes_[7]);
  kfio_Close(file, nullptr);
}

}  // namespace
