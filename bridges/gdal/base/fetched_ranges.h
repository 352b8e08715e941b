// Byte ranges of a file fetched ahead of the reads that need them: a remote
// file's tiles come in a few large requests, and the plug-in's reads of them
// are then served from memory. The store keeps the ranges asked for in the
// order asked, hands them to fetching threads while the bytes fetched and not
// yet read stay within its limit, and lets a read wait for a range that is
// asked for but not yet here (which it then fetches next, limit or not).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace fitgdal {

// One range of a file.
struct ByteRange {
  int64_t offset = 0;
  int64_t size = 0;
};

// The ranges merged where they touch or overlap, each merged run cut into
// pieces of whole ranges of about pieceBytes (a range larger than that is a
// piece of its own).
std::vector<ByteRange> piecesOf(std::vector<ByteRange> ranges, int64_t pieceBytes);

class FetchedRanges {
 public:
  // Keeps at most about limit bytes that no read has used yet.
  explicit FetchedRanges(int64_t limit) : limit_(limit) {}
  // Adds the ranges that no range held or asked for covers, after the others.
  void ask(const std::vector<ByteRange>& ranges);
  // Copies [offset, offset + count) into destination when one range holds
  // it all, waiting for it when it is asked for; false when no range covers
  // it, or the range could not be fetched.
  bool copy(int64_t offset, int64_t count, void* destination);
  // The next range to fetch, now being fetched, waiting until there is one
  // within the limit; nullopt once stop was called.
  std::optional<ByteRange> next();
  // Ends the fetch of a range from next: its bytes, or empty when it failed.
  void finish(const ByteRange& range, std::vector<uint8_t> bytes);
  // Drops every range not yet being fetched and ends every next.
  void stop();
  // Bytes fetched and held.
  int64_t held() const;

 private:
  enum class State { kAsked, kFetching, kHere };
  struct Piece {
    ByteRange range;
    State state = State::kAsked;
    std::vector<uint8_t> bytes;
    int64_t used = 0;  // bytes copied out of it
    int waiting = 0;   // reads waiting for it
  };
  static bool covers(const Piece& p, int64_t offset, int64_t count) {
    return p.range.offset <= offset && offset + count <= p.range.offset + p.range.size;
  }
  // Bytes being fetched or here and not yet read through.
  int64_t unread() const;
  // Drops ranges read through, oldest first, while more than the limit is held.
  void dropRead();

  const int64_t limit_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::list<Piece> pieces_;  // in the order asked
  int64_t heldBytes_ = 0;
  bool stopped_ = false;
};

}  // namespace fitgdal
