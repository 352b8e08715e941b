// Identify, open, create and close: the mode table, the zero fill at close,
// the reports of each failure, and the host heap after every close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "io/fit_file.h"
#include "support/fit_writer.h"
#include "support/print_capture.h"

namespace {

using fittest::FitSpec;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    kfio_TestReset();
    baseline_ = kmsc_TestLiveBlocks();
  }
  void TearDown() override {
    kmsc_TestFailAllocation(0);
    kfio_TestReset();
    EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_);
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_.file(name);
    EXPECT_TRUE(fittest::writeBytes(path, bytes));
    return path;
  }
  // A 16 x 16 "u8" file of 8 x 8 tiles, four tiles of 64 bytes, keeping some of them.
  static FitSpec small(int64_t tilesPresent = -1) { return {.tilesPresent = tilesPresent}; }
  fittest::TempDir dir_;
  int64_t baseline_ = 0;
};

TEST_F(FileTest, IdentifiesByMagicAndSize) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int answer;
  };
  const Case cases[] = {
      {"three", {'I', 'T', '0'}, -1},
      {"four", {'I', 'T', '0', '2'}, 0},
      {"any version", {'I', 'T', '9', '9', 0, 0}, 0},
      {"reversed", {'T', 'I', '0', '2', 0, 0}, -1},
      {"empty", {}, -1},
  };
  for (const Case& c : cases) {
    fittest::PrintCapture printed;
    EXPECT_EQ(fitFileTitleIdentify(write(c.name, c.bytes).c_str()), c.answer) << c.name;
    EXPECT_EQ(printed.text(), "") << c.name;
  }
  EXPECT_EQ(fitFileTitleIdentify(write("fit", fittest::fileOf(small())).c_str()), 0);

  // A folder is skipped without a word; a missing file is reported.
  fittest::PrintCapture printed;
  EXPECT_EQ(fitFileTitleIdentify(dir_.path().c_str()), -1);
  EXPECT_EQ(printed.text(), "");
  fittest::PrintCapture missing;
  EXPECT_EQ(fitFileTitleIdentify(dir_.file("missing").c_str()), -1);
  EXPECT_EQ(missing.text().rfind("FileTitleIdentify [2] Error opening file\n  kfio_Open [2] ", 0),
            0u)
      << missing.text();
}

// Every mode against an existing and a missing file.
TEST_F(FileTest, ModeTable) {
  const std::vector<uint8_t> original = fittest::fileOf(small(2));
  const char* modes[] = {"r", "rb", "r+b", "w", "a+", "", nullptr};
  for (const char* mode : modes) {
    bool readOnly = mode && (std::string(mode) == "r" || std::string(mode) == "rb");
    SCOPED_TRACE(mode ? mode : "(null)");
    std::string existing = write("existing.fit", original);
    FitFile* f = fitFileOpen(existing.c_str(), mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->existed, 1);
    EXPECT_EQ(f->writable, readOnly ? 0 : 1);
    EXPECT_EQ(f->fileSize, 80 + 2 * 64);
    EXPECT_EQ(f->channelCount, 1);
    EXPECT_EQ(f->tilesPresent, 2);
    EXPECT_EQ(fitFileClose(f), 0);
    std::vector<uint8_t> after = fittest::readBytes(existing);
    if (readOnly) {
      EXPECT_EQ(after, original);
    } else {
      // Kept, then filled with zeros up to the full size.
      ASSERT_EQ(after.size(), 80u + 4 * 64);
      EXPECT_TRUE(std::equal(original.begin(), original.end(), after.begin()));
      EXPECT_EQ(std::count(after.begin() + original.size(), after.end(), 0),
                static_cast<long>(after.size() - original.size()));
    }

    std::string missing = dir_.file("missing.fit");
    std::remove(missing.c_str());
    fittest::PrintCapture printed;
    errno = 0;
    f = fitFileOpen(missing.c_str(), mode);
    if (readOnly) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(printed.text(), "fitFileOpen [2] " + missing + " does not exist\n");
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->existed, 0);
      EXPECT_EQ(f->writable, 1);
      EXPECT_EQ(f->channelCount, 0);
      EXPECT_EQ(f->bytesPerTile, 2048);
      EXPECT_EQ(fitFileClose(f), 0);
      EXPECT_EQ(printed.text(), "");
      struct stat st {};
      ASSERT_EQ(stat(missing.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);  // no layer, no tiles, nothing written
    }
    EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_);
  }
}

TEST_F(FileTest, DefaultsOfAFileWithoutHeader) {
  FitFile* f = fitFileOpen(dir_.file("new.fit").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->hostPixelType, 3);
  EXPECT_EQ(f->pixelTypeIndex, 0);
  EXPECT_EQ(f->tileWidth, 128);
  EXPECT_EQ(f->tileHeight, 128);
  EXPECT_EQ(f->interleave, 4);
  EXPECT_EQ(f->tileChannelCount, 1);
  EXPECT_EQ(f->dataOffset, 80);
  EXPECT_EQ(f->bytesPerTile, 2048);
  EXPECT_EQ(f->coordinateSpace, 0);
  EXPECT_EQ(f->readAhead, nullptr);
  EXPECT_EQ(fitFileClose(f), 0);
}

TEST_F(FileTest, ACreatedFileIsZeroFilledToItsFullSize) {
  std::string path = dir_.file("created.fit");
  FitFile* f = fitFileOpen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const int32_t tile = 128;
  char* name = nullptr;
  FitLayer* layer = nullptr;
  ASSERT_EQ(fitLayerCreate(f, &name, 1, 1000, 700, 0, &tile, &tile, &layer), 0);
  EXPECT_EQ(f->totalTiles, 48);
  EXPECT_EQ(f->bytesPerTile, 16384);
  EXPECT_EQ(fitLayerClose(layer), 0);
  kmsc_HeapFree(name);
  EXPECT_EQ(fitFileClose(f), 0);
  std::vector<uint8_t> bytes = fittest::readBytes(path);
  EXPECT_EQ(bytes.size(), 786512u);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 786512);
}

TEST_F(FileTest, AnEightyByteFileKeepsItsBytesAndIsFilledAfterThem) {
  std::vector<uint8_t> eighty(80, 0xAB);
  std::string path = write("eighty.fit", eighty);
  FitFile* f = fitFileOpen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->channelCount, 0);
  const int32_t tile = 8;
  char* name = nullptr;
  FitLayer* layer = nullptr;
  ASSERT_EQ(fitLayerCreate(f, &name, 1, 16, 8, 0, &tile, &tile, &layer), 0);
  fitLayerClose(layer);
  kmsc_HeapFree(name);
  EXPECT_EQ(fitFileClose(f), 0);
  std::vector<uint8_t> bytes = fittest::readBytes(path);
  ASSERT_EQ(bytes.size(), 80u + 2 * 64);
  EXPECT_TRUE(std::equal(eighty.begin(), eighty.end(), bytes.begin()));
  EXPECT_EQ(std::count(bytes.begin() + 80, bytes.end(), 0), 128);
}

TEST_F(FileTest, AFailedFillStillClosesAndReleases) {
  std::string path = write("short.fit", fittest::fileOf(small(1)));
  FitFile* f = fitFileOpen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fittest::PrintCapture printed;
  kfio_TestShortNextWrite();
  EXPECT_EQ(fitFileClose(f), -1);
  EXPECT_EQ(printed.text(),
            "fitFileClose [2] Error writing empty bytes\n  emptyByteWrite [2] File write error\n");
}

TEST_F(FileTest, ACompleteFileIsNotWritten) {
  std::vector<uint8_t> original = fittest::fileOf(small());
  std::string path = write("whole.fit", original);
  FitFile* f = fitFileOpen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->tilesPresent, f->totalTiles);
  kfio_TestShortNextWrite();  // any write would now fail the close
  EXPECT_EQ(fitFileClose(f), 0);
  EXPECT_EQ(fittest::readBytes(path), original);
}

TEST_F(FileTest, FailedOpensReportAndLeaveNothing) {
  std::string path = write("fit.fit", fittest::fileOf(small()));
  {
    fittest::PrintCapture printed;
    errno = 0;
    kfio_TestFailNextOpen();
    EXPECT_EQ(fitFileOpen(path.c_str(), "rb"), nullptr);
    EXPECT_EQ(
        printed.text().rfind("fitFileOpen [2] Error opening file " + path + "\n  kfio_Open", 0), 0u)
        << printed.text();
  }
  {
    fittest::PrintCapture printed;
    errno = 0;
    kfio_TestFailNextOpen();
    EXPECT_EQ(fitFileOpen(dir_.file("new.fit").c_str(), "w+b"), nullptr);
    EXPECT_EQ(printed.text().rfind("fitFileOpen [2] Error creating file\n  kfio_Open", 0), 0u)
        << printed.text();
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_);
}

// A refusal that the host's permissions explain is the host's to tell: the
// open fails without printing, in every mode; any other failure is printed.
TEST_F(FileTest, PermissionRefusalsArePrintedByNobody) {
  const std::string path = write("fit.fit", fittest::fileOf(small()));
  struct Refusal {
    int error;
    bool printed;
  };
  for (const Refusal refusal : {Refusal{EACCES, false}, Refusal{EROFS, false}, Refusal{EIO, true}})
    for (const char* mode : {"rb", "r+b"}) {
      fittest::PrintCapture printed;
      kfio_TestFailNextOpenWith(refusal.error);
      EXPECT_EQ(fitFileOpen(path.c_str(), mode), nullptr);
      EXPECT_EQ(!printed.text().empty(), refusal.printed)
          << "errno " << refusal.error << ", mode " << mode << ": " << printed.text();
    }
  {
    fittest::PrintCapture printed;
    kfio_TestFailNextOpenWith(EACCES);
    EXPECT_EQ(fitFileOpen(dir_.file("new.fit").c_str(), "w+b"), nullptr);
    EXPECT_EQ(printed.text(), "");
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_);
}

// Fails each allocation of an open in turn: the open either succeeds or
// fails cleanly, and the heap is back to its baseline after every close.
TEST_F(FileTest, EveryAllocationFailureOfAnOpenIsClean) {
  std::string path = write("fit.fit", fittest::fileOf(small(2)));
  bool succeeded = false;
  for (int64_t nth = 1; nth < 64 && !succeeded; ++nth) {
    fittest::PrintCapture printed;
    errno = 0;
    kmsc_TestFailAllocation(nth);
    FitFile* f = fitFileOpen(path.c_str(), "r+b");
    kmsc_TestFailAllocation(0);
    succeeded = f != nullptr;
    if (f) {
      EXPECT_EQ(fitFileClose(f), 0);
    }
    EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_) << "allocation " << nth;
  }
  EXPECT_TRUE(succeeded);
}

TEST_F(FileTest, ClosingNullDoesNothing) { EXPECT_EQ(fitFileClose(nullptr), 0); }

}  // namespace
