#include "base/fetched_ranges.h"

#include <algorithm>
#include <cstring>

namespace fitgdal {

std::vector<ByteRange> piecesOf(std::vector<ByteRange> ranges, int64_t pieceBytes) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  std::vector<ByteRange> pieces;
  for (const ByteRange& r : ranges) {
    if (r.size <= 0) continue;
    if (!pieces.empty()) {
      ByteRange& last = pieces.back();
      const int64_t end = last.offset + last.size;
      // A range inside the last piece adds nothing; one that touches it
      // extends it while the piece stays within its size.
      if (r.offset + r.size <= end) continue;
      if (r.offset <= end && r.offset + r.size - last.offset <= pieceBytes) {
        last.size = r.offset + r.size - last.offset;
        continue;
      }
      if (r.offset < end) {
        // Overlapping but too long to join: the part past the piece.
        pieces.push_back({end, r.offset + r.size - end});
        continue;
      }
    }
    pieces.push_back(r);
  }
  return pieces;
}

void FetchedRanges::ask(const std::vector<ByteRange>& ranges) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) return;
    for (const ByteRange& r : ranges) {
      if (r.size <= 0) continue;
      const bool known = std::any_of(pieces_.begin(), pieces_.end(),
                                     [&](const Piece& p) { return covers(p, r.offset, r.size); });
      if (!known) pieces_.push_back(Piece{r, State::kAsked, {}, 0, 0});
    }
  }
  changed_.notify_all();
}

bool FetchedRanges::copy(int64_t offset, int64_t count, void* destination) {
  std::unique_lock<std::mutex> hold(lock_);
  auto found = std::find_if(pieces_.begin(), pieces_.end(),
                            [&](const Piece& p) { return covers(p, offset, count); });
  if (found == pieces_.end()) return false;
  if (found->state != State::kHere) {
    // Fetched next, whatever the limit: a read waits for it. A failed fetch
    // removes it, so the search starts again.
    ++found->waiting;
    changed_.notify_all();
    changed_.wait(hold, [&] {
      found = std::find_if(pieces_.begin(), pieces_.end(),
                           [&](const Piece& p) { return covers(p, offset, count); });
      return found == pieces_.end() || found->state == State::kHere ||
             (found->state == State::kAsked && stopped_);
    });
    if (found == pieces_.end() || found->state != State::kHere) return false;
  }
  std::memcpy(destination, found->bytes.data() + (offset - found->range.offset),
              static_cast<size_t>(count));
  found->used += count;
  return true;
}

std::optional<ByteRange> FetchedRanges::next() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (stopped_) return std::nullopt;
    auto pick = std::find_if(pieces_.begin(), pieces_.end(), [](const Piece& p) {
      return p.state == State::kAsked && p.waiting > 0;
    });
    if (pick == pieces_.end()) {
      pick = std::find_if(pieces_.begin(), pieces_.end(),
                          [](const Piece& p) { return p.state == State::kAsked; });
      if (pick != pieces_.end() && unread() + pick->range.size > limit_) pick = pieces_.end();
    }
    if (pick != pieces_.end()) {
      pick->state = State::kFetching;
      return pick->range;
    }
    changed_.wait(hold);
  }
}

void FetchedRanges::finish(const ByteRange& range, std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = std::find_if(pieces_.begin(), pieces_.end(), [&](const Piece& p) {
      return p.state == State::kFetching && p.range.offset == range.offset &&
             p.range.size == range.size;
    });
    if (found != pieces_.end()) {
      if (static_cast<int64_t>(bytes.size()) == range.size) {
        found->bytes = std::move(bytes);
        found->state = State::kHere;
        heldBytes_ += range.size;
        dropRead();
      } else {
        pieces_.erase(found);
      }
    }
  }
  changed_.notify_all();
}

void FetchedRanges::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    pieces_.remove_if([](const Piece& p) { return p.state == State::kAsked; });
  }
  changed_.notify_all();
}

int64_t FetchedRanges::held() const {
  std::lock_guard<std::mutex> hold(lock_);
  return heldBytes_;
}

int64_t FetchedRanges::unread() const {
  int64_t bytes = 0;
  for (const Piece& p : pieces_)
    if (p.state == State::kFetching || (p.state == State::kHere && p.used < p.range.size))
      bytes += p.range.size;
  return bytes;
}

void FetchedRanges::dropRead() {
  for (auto it = pieces_.begin(); heldBytes_ > limit_ && it != pieces_.end();) {
    if (it->state == State::kHere && it->used >= it->range.size) {
      heldBytes_ -= it->range.size;
      it = pieces_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace fitgdal
