// Byte ranges of a file fetched ahead of the reads that need them: a remote
// file's tiles come in a few large requests, and the plug-in's reads of them
// are then served from memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace fitgdal {

// One range of a file.
struct ByteRange {
  int64_t offset = 0;
  int64_t size = 0;
};

class FetchedRanges {
 public:
  // Keeps at most limit bytes, dropping the oldest ranges first.
  explicit FetchedRanges(int64_t limit) : limit_(limit) {}
  // Copies [offset, offset + count) into destination when one fetched range
  // holds it all, waiting for a fetch of it under way; false otherwise.
  bool copy(int64_t offset, int64_t count, void* destination);
  // The ranges of wanted that are neither held nor being fetched, now marked
  // as being fetched: the caller fetches them and calls finish.
  std::vector<ByteRange> claim(const std::vector<ByteRange>& wanted);
  // Ends the fetch of a claimed range: its bytes when it was read, empty
  // when it failed (reads then go to the file).
  void finish(const ByteRange& range, std::vector<uint8_t> bytes);
  // Bytes held.
  int64_t held() const;

 private:
  struct Held {
    ByteRange range;
    std::vector<uint8_t> bytes;
    bool pending;
  };
  bool covers(const Held& h, int64_t offset, int64_t count) const {
    return h.range.offset <= offset && offset + count <= h.range.offset + h.range.size;
  }
  void dropOldest();

  const int64_t limit_;
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::list<Held> ranges_;  // newest first
  int64_t bytes_ = 0;
};

}  // namespace fitgdal
