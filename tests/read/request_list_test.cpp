// The request list's own bookkeeping: its links, its index and the worker's
// place in it, checked against a plain model through long random runs, when
// the index cannot grow, and end to end with the worker over many layers.
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "read_ahead_fixture.h"

namespace {

using namespace ratest;

using Key = std::tuple<int32_t, int32_t, int32_t>;  // channel, tile row, tile column

Key keyOf(const fit::FitReadRequest* request) {
  return {request->channel, request->tileRow, request->tileColumn};
}

// A file record with only the geometry that the read-ahead state is sized by,
// its state made with no worker (thread creation fails), and announce and
// cancel as the exports make them.
class RequestList : public ReadAheadTest {
 protected:
  void SetUp() override {
    ReadAheadTest::SetUp();
    kthr_TestFailThreadCreate(1);
    live_ = kmsc_TestLiveBlocks();
  }
  void TearDown() override {
    fit::readAheadFree(&file_);
    EXPECT_EQ(kmsc_TestLiveBlocks(), live_);
    ReadAheadTest::TearDown();
  }
  void make(int32_t channels, int32_t down, int32_t across) {
    file_.channelCount = channels;
    file_.tilesDown = down;
    file_.tilesAcross = across;
    fit::readAheadCreate(&file_);
    ASSERT_NE(file_.readAhead, nullptr);
    ASSERT_NE(file_.readAhead->list, nullptr);
  }
  fit::FitRequestList* list() const { return file_.readAhead->list; }
  void announce(const Key& key) {
    FitLayer layer{&file_, std::get<0>(key), nullptr};
    fit::readAheadInitiate(&layer, std::get<1>(key), std::get<2>(key));
  }
  void cancel(const Key& key) {
    FitLayer layer{&file_, std::get<0>(key), nullptr};
    fit::readAheadCancel(&layer, std::get<1>(key), std::get<2>(key));
  }
  fit::FitReadRequest* find(const Key& key) {
    fit::MutexGuard hold(&file_.readAhead->listLock);
    return fit::requestFind(list(), std::get<0>(key), std::get<1>(key), std::get<2>(key));
  }
  // What the worker does with its next request, without a decode: takes it
  // under the list lock and marks it done.
  fit::FitReadRequest* takeAsTheWorkerDoes() {
    fit::MutexGuard hold(&file_.readAhead->listLock);
    fit::FitReadRequest* request = fit::requestTake(list());
    if (request) {
      fit::MutexGuard requestHold(&request->lock);
      request->state = fit::kDone;
    }
    return request;
  }

  FitFile file_{};
  int64_t live_ = 0;
};

// The model: requests in announcement order, each with whether the worker has taken it.
struct Model {
  std::deque<std::pair<Key, bool>> requests;
  uint32_t counts = 0;  // semaphore counts released

  bool has(const Key& key) const {
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& entry) { return entry.first == key; });
  }
  void remove(const Key& key) {
    std::erase_if(requests, [&](const auto& entry) { return entry.first == key; });
  }
  // The first request not yet taken, marked taken; false when there is none.
  bool take(Key* key) {
    for (auto& entry : requests) {
      if (entry.second) continue;
      entry.second = true;
      *key = entry.first;
      return true;
    }
    return false;
  }
};

TEST_F(RequestList, MatchesAModelThroughRandomAnnouncesCancelsAndTakes) {
  constexpr int32_t kChannels = 1024, kDown = 8, kAcross = 50;
  make(kChannels, kDown, kAcross);
  std::mt19937 random(20261224);
  auto pick = [&](int32_t n) { return static_cast<int32_t>(random() % n); };
  // A small set of hot tiles makes duplicate announcements and repeated
  // cancels common; the rest spread over every layer of the grid.
  constexpr int kHot = 40;
  std::vector<Key> hot;
  hot.reserve(kHot);
  for (int i = 0; i < kHot; ++i) hot.emplace_back(pick(kChannels), pick(kDown), pick(kAcross));
  auto anyKey = [&] {
    return pick(3) == 0 ? hot[pick(40)] : Key{pick(kChannels), pick(kDown), pick(kAcross)};
  };

  Model model;
  auto check = [&] {
    std::vector<Key> forward, backward, expected;
    for (auto* r = list()->head; r; r = r->next) forward.push_back(keyOf(r));
    for (auto* r = list()->tail; r; r = r->previous) backward.push_back(keyOf(r));
    for (const auto& entry : model.requests) expected.push_back(entry.first);
    ASSERT_EQ(forward, expected);
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(backward, expected);
    for (const auto& entry : model.requests) {
      fit::FitReadRequest* found = find(entry.first);
      ASSERT_NE(found, nullptr);
      ASSERT_EQ(keyOf(found), entry.first);
      ASSERT_EQ(found->state, entry.second ? fit::kDone : fit::kPending);
    }
    for (const Key& key : hot) ASSERT_EQ(find(key) != nullptr, model.has(key));
    ASSERT_EQ(file_.readAhead->work, model.counts);
  };

  size_t most = 0;
  for (int op = 0; op < 40000; ++op) {
    const int32_t choice = pick(20);
    if (choice < 9) {
      const Key key = anyKey();
      announce(key);
      if (!model.has(key)) {
        model.requests.emplace_back(key, false);
        ++model.counts;
      }
    } else if (choice < 13) {
      // A listed request anywhere in the list, or a tile that may have none.
      Key key = anyKey();
      if (pick(2) == 0 && !model.requests.empty()) {
        key = model.requests[pick(static_cast<int32_t>(model.requests.size()))].first;
      }
      cancel(key);
      model.remove(key);
    } else if (choice < 19) {
      Key expected;
      const bool any = model.take(&expected);
      fit::FitReadRequest* taken = takeAsTheWorkerDoes();
      ASSERT_EQ(taken != nullptr, any) << "operation " << op;
      if (taken) {
        ASSERT_EQ(keyOf(taken), expected) << "operation " << op;
      }
    } else {
      // Positions outside the grid are neither announced nor found.
      const Key outside[] = {{-1, 0, 0}, {kChannels, 0, 0}, {0, kDown, 0}, {0, 0, -1}};
      const Key& key = outside[pick(4)];
      announce(key);
      cancel(key);
      ASSERT_EQ(find(key), nullptr);
    }
    most = std::max(most, model.requests.size());
    if (op % 1000 == 999) {
      check();
      if (HasFatalFailure()) return;
    }
  }
  // Enough requests at once for the index to have grown several times.
  EXPECT_GT(most, 1000u);
  check();

  // Emptied, the list gives its index back.
  while (!model.requests.empty()) {
    cancel(model.requests.front().first);
    model.requests.pop_front();
  }
  EXPECT_EQ(list()->head, nullptr);
  EXPECT_EQ(list()->tail, nullptr);
  EXPECT_EQ(list()->firstPending, nullptr);
  EXPECT_EQ(list()->index, nullptr);
  EXPECT_EQ(takeAsTheWorkerDoes(), nullptr);
}

// The index is allocated with the first request and doubled as requests come.
// A first table that cannot be made drops the announcement like a failed
// request record; a table that cannot be doubled stays, and every request
// is still found.
TEST_F(RequestList, KeepsWorkingWhenItsIndexCannotBeMadeOrGrown) {
  make(4, 16, 64);
  const int64_t made = kmsc_TestLiveBlocks();
  const Key first{1, 2, 3};
  // The request record is the first allocation of an announcement, the index the second.
  kmsc_TestFailAllocation(2);
  announce(first);
  kmsc_TestFailAllocation(0);
  EXPECT_EQ(list()->head, nullptr);
  EXPECT_EQ(list()->index, nullptr);
  EXPECT_EQ(file_.readAhead->work, 0u);
  EXPECT_EQ(kmsc_TestLiveBlocks(), made);  // the record of the dropped request is freed

  std::vector<Key> keys;
  for (int32_t k = 0; k < 4; ++k)
    for (int32_t r = 0; r < 16; ++r)
      for (int32_t c = 0; c < 64; ++c) keys.emplace_back(k, r, c);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  size_t announced = 0;
  announce(keys[announced++]);
  ASSERT_NE(list()->index, nullptr);
  int32_t failedGrowths = 0;
  while (announced < keys.size()) {
    const int32_t bits = list()->indexBits;
    const bool full = list()->requests == (int64_t{1} << bits);
    if (full && failedGrowths < 3) {
      kmsc_TestFailAllocation(2);
      announce(keys[announced++]);
      kmsc_TestFailAllocation(0);
      EXPECT_EQ(list()->indexBits, bits);  // not grown, but the request is listed
      ++failedGrowths;
    } else {
      announce(keys[announced++]);
    }
  }
  EXPECT_EQ(failedGrowths, 3);
  EXPECT_EQ(list()->requests, static_cast<int64_t>(keys.size()));
  EXPECT_EQ(file_.readAhead->work, keys.size());
  for (const Key& key : keys) {
    fit::FitReadRequest* found = find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(keyOf(found), key);
  }
  // The worker's order is the order of announcement, whatever the buckets.
  for (const Key& key : keys) {
    fit::FitReadRequest* taken = takeAsTheWorkerDoes();
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(keyOf(taken), key);
  }
  EXPECT_EQ(takeAsTheWorkerDoes(), nullptr);
}

// Every tile of 96 layers announced, then read in the reverse order while the
// worker decodes: each read gets its layer's pixels, and each tile is decoded
// exactly once, by the worker or by the read that found it not yet started.
TEST_F(ReadAheadTest, ManyLayersAnnouncedAtOnceAreEachDecodedOnce) {
  const fittest::FitSpec fitSpec{.pixelType = fittest::kU8,
                                 .interleave = fit::kInterleaveBSQ,
                                 .width = 96,
                                 .height = 32,
                                 .channels = 96,
                                 .tileWidth = 8,
                                 .tileHeight = 8,
                                 .colourModel = fit::kModelNone};
  const std::string path = fixture("layers.fit", fitSpec);
  const std::vector<Tile> reference = referenceTiles(path);
  constexpr int32_t kChannels = 96, kDown = 4, kAcross = 12;
  ASSERT_EQ(reference.size(), size_t{kChannels} * kDown * kAcross);
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  ASSERT_EQ(reference[(95 * kDown + 3) * kAcross + 11], fittest::expectedBlock(image, 95, 3, 11));

  const int64_t live = kmsc_TestLiveBlocks();
  {
    fittest::OpenFit open(path);
    ASSERT_NE(open.readAhead(), nullptr);
    // One BSQ tile of one layer is one positioned read.
    int result = -1;
    const int64_t first = kfio_TestReadDirectCount();
    ASSERT_EQ(readTile(open, 0, 0, 0, &result), reference[0]);
    ASSERT_EQ(kfio_TestReadDirectCount() - first, 1);

    const int64_t before = kfio_TestReadDirectCount();
    for (int32_t k = 0; k < kChannels; ++k)
      for (int32_t r = 0; r < kDown; ++r)
        for (int32_t c = 0; c < kAcross; ++c) fitLayerRasterReadInitiate(open.layer(k), r, c);
    int wrong = 0;
    for (int32_t k = kChannels - 1; k >= 0; --k)
      for (int32_t r = kDown - 1; r >= 0; --r)
        for (int32_t c = kAcross - 1; c >= 0; --c) {
          const Tile tile = readTile(open, k, r, c, &result);
          if (result != 0 || tile != reference[(k * kDown + r) * kAcross + c]) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(kfio_TestReadDirectCount() - before, kChannels * kDown * kAcross);
    EXPECT_EQ(requestCount(open.readAhead()), 0);
    EXPECT_EQ(open.readAhead()->list->index, nullptr);
  }
  EXPECT_TRUE(fittest::workersFinished());
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

}  // namespace
