// The read protocol with the read-ahead switch on: requests, the worker and
// its interplay with reads and cancels, made deterministic by holding the
// file's decode lock or by making thread creation fail.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decode/decode.h"
#include "format/colour_models.h"
#include "format/layout.h"
#include "read_ahead_fixture.h"

namespace {

using enum fittest::PixelTypeIndex;

using namespace ratest;
using fittest::OpenFit;

// Three layers of 3 x 2 tiles of 8 x 8, stored band-sequential.
fittest::FitSpec rgbSpec() {
  return {.pixelType = kU8,
          .interleave = fit::kInterleaveBSQ,
          .width = 24,
          .height = 16,
          .channels = 3,
          .colourModel = fit::kModelRgb};
}

class ReadAheadEdges : public ReadAheadTest {
 protected:
  void SetUp() override {
    ReadAheadTest::SetUp();
    path_ = fixture("rgb.fit", rgbSpec());
    reference_ = referenceTiles(path_);
    // The reference is the stored image, so equal tiles below are real pixels.
    const fittest::FitImage image = fittest::makeImage(rgbSpec());
    ASSERT_EQ(reference_.size(), 18u);
    ASSERT_EQ(reference_[tileIndex(2, 1, 2)], fittest::expectedBlock(image, 2, 1, 2));
  }
  static size_t tileIndex(int32_t k, int32_t r, int32_t c) { return (k * 2 + r) * 3 + c; }
  const Tile& expected(int32_t k, int32_t r, int32_t c) const {
    return reference_[tileIndex(k, r, c)];
  }
  // Positioned reads that one direct decode of a tile makes.
  int64_t readsPerDecode(const OpenFit& open) {
    const int64_t before = kfio_TestReadDirectCount();
    int result = -1;
    EXPECT_EQ(readTile(open, 0, 0, 0, &result), expected(0, 0, 0));
    EXPECT_EQ(result, 0);
    const int64_t reads = kfio_TestReadDirectCount() - before;
    EXPECT_GT(reads, 0);
    return reads;
  }

  std::string path_;
  std::vector<Tile> reference_;
};

TEST_F(ReadAheadEdges, AnnouncementsMakeOneRequestPerTileAndLayer) {
  kthr_TestFailThreadCreate(1);  // no worker: requests stay pending for inspection
  OpenFit open(path_);
  ASSERT_NE(open.readAhead(), nullptr);
  fitLayerRasterReadInitiate(open.layer(0), 1, 2);
  fitLayerRasterReadInitiate(open.layer(0), 1, 2);
  fitLayerRasterReadInitiate(open.layer(1), 1, 2);
  // Positions outside the tile grid are ignored.
  fitLayerRasterReadInitiate(open.layer(0), -1, 0);
  fitLayerRasterReadInitiate(open.layer(0), 2, 0);
  fitLayerRasterReadInitiate(open.layer(0), 0, 3);
  FitLayer stray{open.file(), 3, nullptr};
  fitLayerRasterReadInitiate(&stray, 0, 0);
  EXPECT_EQ(requestCount(open.readAhead()), 2);
  EXPECT_EQ(open.readAhead()->work, 2u);  // one count per request made (the word holds the count)
  EXPECT_EQ(requestState(open.readAhead(), 0, 1, 2), fit::kPending);
  EXPECT_EQ(requestState(open.readAhead(), 1, 1, 2), fit::kPending);
  EXPECT_EQ(open.readAhead()->list->head->channel, 0);  // announcement order

  // A row or column of -1 cancels nothing.
  fitLayerRasterReadCancel(open.layer(0), -1, 2);
  fitLayerRasterReadCancel(open.layer(0), 1, -1);
  EXPECT_EQ(requestCount(open.readAhead()), 2);

  // Each layer reads its own pixels, and each read takes its request away.
  int result = -1;
  EXPECT_EQ(readTile(open, 1, 1, 2, &result), expected(1, 1, 2));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(requestCount(open.readAhead()), 1);
  EXPECT_EQ(readTile(open, 0, 1, 2, &result), expected(0, 1, 2));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(requestCount(open.readAhead()), 0);
  EXPECT_EQ(open.readAhead()->worker, nullptr);
}

TEST_F(ReadAheadEdges, ReadOfPendingRequestDecodesItOnce) {
  kthr_TestFailThreadCreate(1);
  OpenFit open(path_);
  const int64_t perDecode = readsPerDecode(open);
  fitLayerRasterReadInitiate(open.layer(2), 0, 1);
  fitLayerRasterReadInitiate(open.layer(2), 1, 1);
  kthr_TestFailThreadCreate(0);

  // The read starts the worker, but finds its tile still pending and decodes
  // it itself; the worker then finds nothing for that count or takes the
  // next request early. Each tile is decoded once either way.
  const int64_t threads = kthr_TestThreadsCreated();
  const int64_t before = kfio_TestReadDirectCount();
  int result = -1;
  EXPECT_EQ(readTile(open, 2, 0, 1, &result), expected(2, 0, 1));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kthr_TestThreadsCreated(), threads + 1);
  EXPECT_EQ(readTile(open, 2, 1, 1, &result), expected(2, 1, 1));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kfio_TestReadDirectCount() - before, 2 * perDecode);
  EXPECT_EQ(requestCount(open.readAhead()), 0);
}

TEST_F(ReadAheadEdges, DecodedTileIsCopiedAndASecondReadDecodesAgain) {
  OpenFit open(path_);
  const int64_t perDecode = readsPerDecode(open);
  fitLayerRasterReadInitiate(open.layer(1), 1, 0);
  ASSERT_TRUE(
      fittest::waitUntil([&] { return requestState(open.readAhead(), 1, 1, 0) == fit::kDone; }));

  const int64_t before = kfio_TestReadDirectCount();
  int result = -1;
  EXPECT_EQ(readTile(open, 1, 1, 0, &result), expected(1, 1, 0));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kfio_TestReadDirectCount(), before);  // copied from the request
  EXPECT_EQ(requestCount(open.readAhead()), 0);
  EXPECT_EQ(readTile(open, 1, 1, 0, &result), expected(1, 1, 0));
  EXPECT_EQ(kfio_TestReadDirectCount() - before, perDecode);
}

// While the test holds the decode lock, the worker takes the announced tile,
// marks it decoding and waits; a read or cancel of that tile must wait for it.
class UnderDecode : public ReadAheadEdges {
 protected:
  void holdWorkerInDecode(const OpenFit& open, int32_t k, int32_t r, int32_t c) {
    kthr_MutexLock(&open.file()->decodeLock);
    held_ = &open.file()->decodeLock;
    fitLayerRasterReadInitiate(open.layer(k), r, c);
    ASSERT_TRUE(fittest::waitUntil(
        [&] { return requestStateListed(open.readAhead(), k, r, c) == fit::kDecoding; }));
  }
  void releaseDecode() {
    if (held_) kthr_MutexUnlock(held_);
    held_ = nullptr;
  }
  void TearDown() override {
    releaseDecode();
    ReadAheadEdges::TearDown();
  }
  KMutex* held_ = nullptr;
};

TEST_F(UnderDecode, ReadWaitsForTheWorkersDecode) {
  OpenFit open(path_);
  const int64_t perDecode = readsPerDecode(open);
  const int64_t before = kfio_TestReadDirectCount();
  holdWorkerInDecode(open, 0, 1, 1);

  std::atomic<bool> returned{false};
  int result = -1;
  Tile tile;
  std::thread reader([&] {
    tile = readTile(open, 0, 1, 1, &result);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  releaseDecode();
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(tile, expected(0, 1, 1));
  EXPECT_EQ(kfio_TestReadDirectCount() - before, perDecode);  // decoded once, by the worker
  EXPECT_EQ(requestCount(open.readAhead()), 0);
}

TEST_F(UnderDecode, CancelWaitsForTheDecodeAndFreesItsTile) {
  OpenFit open(path_);
  fit::readAheadStart(open.readAhead(), open.file());
  const int64_t live = kmsc_TestLiveBlocks();
  holdWorkerInDecode(open, 2, 0, 2);

  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    fitLayerRasterReadCancel(open.layer(2), 0, 2);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  releaseDecode();
  canceller.join();
  EXPECT_EQ(requestCount(open.readAhead()), 0);
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);  // request, lock and tile buffer are gone

  int result = -1;
  EXPECT_EQ(readTile(open, 2, 0, 2, &result), expected(2, 0, 2));
  EXPECT_EQ(result, 0);
}

TEST_F(UnderDecode, FailedWorkerDecodeMakesTheReadFail) {
  OpenFit open(path_);
  holdWorkerInDecode(open, 1, 0, 0);
  kfio_TestShortReads(0, 1 << 20);
  kerr_TestCaptureBegin();
  releaseDecode();
  ASSERT_TRUE(
      fittest::waitUntil([&] { return requestState(open.readAhead(), 1, 0, 0) == fit::kDone; }));
  kfio_TestReset();
  char* printed = kerr_TestCaptureEnd();
  ASSERT_NE(printed, nullptr);
  EXPECT_NE(std::strlen(printed), 0u);  // the worker's decode reported its failure
  kmsc_HeapFree(printed);

  int result = 0;
  readTile(open, 1, 0, 0, &result);
  EXPECT_EQ(result, -1);
  // The failed request is gone; the next read decodes afresh.
  EXPECT_EQ(readTile(open, 1, 0, 0, &result), expected(1, 0, 0));
  EXPECT_EQ(result, 0);
}

TEST_F(ReadAheadEdges, FailingThreadCreationStillGivesEveryPixel) {
  kthr_TestFailThreadCreate(1);
  const int64_t threads = kthr_TestThreadsCreated();
  const int64_t live = kmsc_TestLiveBlocks();
  {
    OpenFit open(path_);
    for (int32_t k = 0; k < 3; ++k) {
      for (int32_t r = 0; r < 2; ++r) {
        for (int32_t c = 0; c < 3; ++c) fitLayerRasterReadInitiate(open.layer(k), r, c);
      }
    }
    fitLayerRasterReadCancel(open.layer(1), 0, 1);
    EXPECT_EQ(requestCount(open.readAhead()), 17);
    for (int32_t k = 2; k >= 0; --k) {
      for (int32_t r = 1; r >= 0; --r) {
        for (int32_t c = 2; c >= 0; --c) {
          int result = -1;
          EXPECT_EQ(readTile(open, k, r, c, &result), expected(k, r, c));
          EXPECT_EQ(result, 0);
        }
      }
    }
    EXPECT_EQ(open.readAhead()->worker, nullptr);
    EXPECT_EQ(requestCount(open.readAhead()), 0);
  }
  EXPECT_EQ(kthr_TestThreadsCreated(), threads);
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

TEST_F(ReadAheadEdges, FileOpenedBeforeTheSwitchReadsDirectly) {
  fit::gReadAheadSwitch.store(0);
  OpenFit open(path_);
  ASSERT_NE(open.file(), nullptr);
  EXPECT_EQ(open.readAhead(), nullptr);
  fit::gReadAheadSwitch.store(1);
  const int64_t threads = kthr_TestThreadsCreated();
  fitLayerRasterReadInitiate(open.layer(0), 0, 0);
  fitLayerRasterReadCancel(open.layer(0), 0, 0);
  fitLayerRasterReadInitiate(open.layer(0), 1, 2);
  int result = -1;
  EXPECT_EQ(readTile(open, 0, 1, 2, &result), expected(0, 1, 2));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(open.readAhead(), nullptr);
  EXPECT_EQ(kthr_TestThreadsCreated(), threads);
}

// With no read-ahead state, announcing and cancelling do nothing, and a read
// is exactly the block read.
TEST(RasterReadSwitchOff, AnnounceAndCancelDoNothing) {
  kpmg_TestClearPreferences();
  fittest::FitSpec fixture{.pixelType = kU16,
                           .interleave = fit::kInterleaveBIP,
                           .channels = 3,
                           .colourModel = fit::kModelRgb};
  const fittest::FitImage image = fittest::makeImage(fixture);
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("rgb.fit"), image));
  OpenFit fit(dir.file("rgb.fit"));
  ASSERT_EQ(fit.file()->readAhead, nullptr);
  const int64_t allocations = kmsc_TestAllocationCount();
  const int64_t reads = kfio_TestReadDirectCount();
  fitLayerRasterReadInitiate(fit.layer(1), 1, 0);
  fitLayerRasterReadCancel(fit.layer(1), 1, 0);
  fitLayerRasterReadCancel(fit.layer(1), -1, -1);
  EXPECT_EQ(kmsc_TestAllocationCount(), allocations);
  EXPECT_EQ(kfio_TestReadDirectCount(), reads);

  std::vector<uint8_t> viaExport, viaBlockRead(fit.blockBytes());
  ASSERT_EQ(fit.read(1, 1, 0, viaExport), 0);
  void* destination = viaBlockRead.data();
  ASSERT_EQ(fit::fitRasterBlockRead(fit.file(), 1, 1, 0, &destination), 0);
  EXPECT_EQ(viaExport, viaBlockRead);
  EXPECT_EQ(viaExport, fittest::expectedBlock(image, 1, 1, 0));
  EXPECT_EQ(fitLayerRasterRead(nullptr, 0, 0, &destination), -1);
}

TEST_F(ReadAheadEdges, OpenAndCloseWithoutReadsStartsNoThread) {
  const int64_t threads = kthr_TestThreadsCreated();
  OpenFit open(path_);
  ASSERT_NE(open.readAhead(), nullptr);
  fitLayerRasterReadCancel(open.layer(0), 0, 0);  // cancels never start the worker
  open.close();
  EXPECT_EQ(kthr_TestThreadsCreated(), threads);
}

TEST_F(ReadAheadEdges, CloseRightAfterAnnouncingEndsTheWorker) {
  const int64_t live = kmsc_TestLiveBlocks();
  const int64_t threads = kthr_TestThreadsCreated();
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    OpenFit open(path_);
    // Leave tiles pending, decoding and done at close, and counts on the semaphore.
    for (int32_t c = 0; c < 3; ++c) fitLayerRasterReadInitiate(open.layer(round % 3), 0, c);
    if (round % 2) fitLayerRasterReadCancel(open.layer(round % 3), 0, 2);
    if (round % 4 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(kthr_TestThreadsCreated(), threads + kRounds);
  EXPECT_TRUE(fittest::workersFinished());
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

// readAheadCreate on hand-made geometry: a table that does not fit, or an
// allocation of the list that fails, leaves the file with read-ahead state
// but no list (nothing is announced, and reads still take the decode lock);
// only a failed state record leaves it none.
TEST_F(ReadAheadTest, CreateKeepsTheStateWhenTheTableCannotBeMade) {
  struct Case {
    const char* what;
    int32_t channels, down, across;
    int64_t failAllocation;  // nth allocation to fail, 0 none
    size_t allocationLimit;  // largest allocation, 0 no limit
    bool state;              // read-ahead state made
    bool listed;             // with a request list
  };
  const Case cases[] = {
      {"small table", 3, 4, 5, 0, 0, true, true},
      {"no channels (a created file)", 0, 4, 5, 0, 0, true, true},
      {"product beyond 32 bits", 65536, 65536, 2, 0, 0, true, false},
      {"product of the largest factors", INT32_MAX, INT32_MAX, INT32_MAX, 0, 0, true, false},
      {"negative count", -1, 4, 5, 0, 0, true, false},
      {"table too large to allocate", 1 << 15, 1 << 15, 1, 0, 1 << 20, true, false},
      {"state record fails", 3, 4, 5, 1, 0, false, false},
      {"list record fails", 3, 4, 5, 2, 0, true, false},
      {"table fails", 3, 4, 5, 3, 0, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    FitFile file{};
    file.channelCount = test.channels;
    file.tilesDown = test.down;
    file.tilesAcross = test.across;
    const int64_t live = kmsc_TestLiveBlocks();
    kmsc_TestSetAllocationLimit(test.allocationLimit);
    kmsc_TestFailAllocation(test.failAllocation);
    fit::readAheadCreate(&file);
    kmsc_TestFailAllocation(0);
    kmsc_TestSetAllocationLimit(0);
    EXPECT_EQ(file.readAhead != nullptr, test.state);
    if (file.readAhead) {
      EXPECT_EQ(file.readAhead->list != nullptr, test.listed);
      // Announcements outside the table, all of them for an empty or missing one, are ignored.
      FitLayer layer{&file, 0, nullptr};
      kthr_TestFailThreadCreate(1);
      fit::readAheadInitiate(&layer, 3, 4);
      fit::readAheadInitiate(&layer, 4, 0);
      EXPECT_EQ(requestCount(file.readAhead), test.listed && test.channels > 0 ? 1 : 0);
      fit::readAheadFree(&file);
      kthr_TestFailThreadCreate(0);
    }
    EXPECT_EQ(file.readAhead, nullptr);
    EXPECT_EQ(kmsc_TestLiveBlocks(), live);
  }
}

// A file whose request table would pass its bound reads on several host
// threads at once: the reads decode one at a time under the file's decode
// lock, so no thread's pixels come from another's scratch buffer.
TEST_F(ReadAheadTest, AFileWithoutAListStillDecodesOneReadAtATime) {
  // 256 channels x 257 x 256 tiles of 8 x 8: just over 16 Mi table entries.
  // The file holds its first four BIP tiles, sample (t, p, k) = 31 t + 7 p + k.
  const fittest::FitSpec fitSpec{.pixelType = fittest::kU8,
                                 .interleave = fit::kInterleaveBIP,
                                 .width = 2048,
                                 .height = 2056,
                                 .channels = 256,
                                 .tileWidth = 8,
                                 .tileHeight = 8,
                                 .colourModel = fit::kModelNone};
  constexpr int32_t kChannels = 256, kPixels = 64, kTiles = 4;
  auto sample = [](int32_t t, int32_t p, int32_t k) {
    return static_cast<uint8_t>(31 * t + 7 * p + k);
  };
  std::vector<uint8_t> bytes = fittest::headerBytes(fitSpec);
  for (int32_t t = 0; t < kTiles; ++t)
    for (int32_t p = 0; p < kPixels; ++p)
      for (int32_t k = 0; k < kChannels; ++k) bytes.push_back(sample(t, p, k));
  const std::string path = dir_.file("wide.fit");
  ASSERT_TRUE(fittest::writeBytes(path, bytes));
  fittest::OpenFit open(path);
  ASSERT_NE(open.file(), nullptr);
  ASSERT_NE(open.readAhead(), nullptr);
  EXPECT_EQ(open.readAhead()->list, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kTiles);
  for (int32_t c = 0; c < kTiles; ++c)
    threads.emplace_back([&, c] {
      std::vector<uint8_t> block, expected(kPixels);
      for (int32_t i = 0; i < 300; ++i) {
        const int32_t k = (i * 7 + c) % kChannels;
        for (int32_t p = 0; p < kPixels; ++p) expected[p] = sample(c, p, k);
        if (open.read(k, 0, c, block) != 0 || block != expected) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
