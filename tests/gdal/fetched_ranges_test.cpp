// The driver's store of byte ranges fetched ahead: pieces cut from tile
// ranges, reads that wait for a range under way, the limit on bytes fetched
// and not yet read, and fetches that fail or stop.
#include "base/fetched_ranges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <vector>

namespace {

using fitgdal::ByteRange;
using fitgdal::FetchedRanges;

bool same(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].offset != b[i].offset || a[i].size != b[i].size) return false;
  return true;
}

TEST(FetchedRanges, PiecesJoinTouchingRangesUpToTheirSize) {
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    int64_t pieceBytes;
    std::vector<ByteRange> pieces;
  };
  const Case cases[] = {
      // Three bands of one BIP tile give the same range thrice.
      {"duplicates", {{80, 10}, {80, 10}, {80, 10}}, 100, {{80, 10}}},
      {"touching, out of order", {{100, 10}, {80, 10}, {90, 10}}, 100, {{80, 30}}},
      {"cut at the size", {{0, 40}, {40, 40}, {80, 40}}, 100, {{0, 80}, {80, 40}}},
      {"a gap", {{0, 10}, {20, 10}}, 100, {{0, 10}, {20, 10}}},
      {"larger than a piece", {{0, 300}, {300, 10}}, 100, {{0, 300}, {300, 10}}},
      {"empty ranges", {{5, 0}, {7, 3}}, 100, {{7, 3}}},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(same(fitgdal::piecesOf(c.ranges, c.pieceBytes), c.pieces)) << c.name;
}

std::vector<uint8_t> bytesOf(const ByteRange& r) {
  std::vector<uint8_t> out(static_cast<size_t>(r.size));
  std::iota(out.begin(), out.end(), static_cast<uint8_t>(r.offset));
  return out;
}

TEST(FetchedRanges, AReadWaitsForItsRangeAndGetsItsBytes) {
  FetchedRanges store(1 << 20);
  uint8_t out[4] = {};
  EXPECT_FALSE(store.copy(0, 4, out)) << "nobody asked for it: the read goes to the file";
  store.ask({{100, 50}});
  auto read = std::async(std::launch::async, [&] {
    uint8_t got[4] = {};
    return store.copy(110, 4, got) && got[0] == static_cast<uint8_t>(110) &&
           got[3] == static_cast<uint8_t>(113);
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const auto piece = store.next();
  ASSERT_TRUE(piece);
  store.finish(*piece, bytesOf(*piece));
  EXPECT_TRUE(read.get());
  EXPECT_EQ(store.held(), 50);
}

TEST(FetchedRanges, FetchesStayWithinTheLimitUnlessAReadWaits) {
  FetchedRanges store(100);
  store.ask({{0, 60}, {60, 60}, {120, 60}});
  const auto first = store.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 0);
  store.finish(*first, bytesOf(*first));
  // 60 bytes here and unread: the next 60 would pass the limit.
  auto second = std::async(std::launch::async, [&] { return store.next(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // A read of the third range makes it the next, limit or not.
  auto read = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got(60);
    return store.copy(120, 60, got.data());
  });
  const auto next = second.get();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->offset, 120);
  store.finish(*next, bytesOf(*next));
  EXPECT_TRUE(read.get());
  // Reading the first range through frees its share of the limit too.
  std::vector<uint8_t> whole(60);
  EXPECT_TRUE(store.copy(0, 60, whole.data()));
  EXPECT_EQ(whole, bytesOf({0, 60}));
  const auto last = store.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->offset, 60);
  store.stop();
}

TEST(FetchedRanges, AFailedOrStoppedFetchSendsTheReadToTheFile) {
  FetchedRanges store(1 << 20);
  store.ask({{0, 10}, {10, 10}});
  auto failed = std::async(std::launch::async, [&] {
    uint8_t got[1] = {};
    return store.copy(5, 1, got);
  });
  const auto piece = store.next();
  ASSERT_TRUE(piece);
  store.finish(*piece, {});
  EXPECT_FALSE(failed.get());
  auto stopped = std::async(std::launch::async, [&] {
    uint8_t got[1] = {};
    return store.copy(15, 1, got);
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  store.stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(store.next());
}

}  // namespace
