#include "base/fetched_ranges.h"

#include <algorithm>
#include <cstring>

namespace fitgdal {

bool FetchedRanges::copy(int64_t offset, int64_t count, void* destination) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    bool waiting = false;
    for (const Held& h : ranges_) {
      if (!covers(h, offset, count)) continue;
      if (h.pending) {
        waiting = true;
        continue;
      }
      std::memcpy(destination, h.bytes.data() + (offset - h.range.offset),
                  static_cast<size_t>(count));
      return true;
    }
    if (!waiting) return false;
    arrived_.wait(hold);
  }
}

std::vector<ByteRange> FetchedRanges::claim(const std::vector<ByteRange>& wanted) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<ByteRange> claimed;
  for (const ByteRange& w : wanted) {
    if (w.size <= 0 || w.size > limit_) continue;
    const bool known = std::any_of(ranges_.begin(), ranges_.end(),
                                   [&](const Held& h) { return covers(h, w.offset, w.size); });
    if (known) continue;
    ranges_.push_front(Held{w, {}, true});
    claimed.push_back(w);
  }
  return claimed;
}

void FetchedRanges::finish(const ByteRange& range, std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = std::find_if(ranges_.begin(), ranges_.end(), [&](const Held& h) {
      return h.pending && h.range.offset == range.offset && h.range.size == range.size;
    });
    if (found != ranges_.end()) {
      if (static_cast<int64_t>(bytes.size()) == range.size) {
        found->bytes = std::move(bytes);
        found->pending = false;
        bytes_ += range.size;
        dropOldest();
      } else {
        ranges_.erase(found);
      }
    }
  }
  arrived_.notify_all();
}

int64_t FetchedRanges::held() const {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_;
}

void FetchedRanges::dropOldest() {
  // Ranges still being fetched stay: a read may be waiting for them.
  for (auto it = ranges_.end(); bytes_ > limit_ && it != ranges_.begin();) {
    --it;
    if (it->pending) continue;
    bytes_ -= it->range.size;
    it = ranges_.erase(it);
  }
}

}  // namespace fitgdal
