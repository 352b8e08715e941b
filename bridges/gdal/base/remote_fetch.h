// Fetching a remote file's tiles ahead of the reads that need them. Over a
// network file system each read is a request that waits out the server's
// latency; the fetcher turns the tiles a window needs into a few large
// ranges, fetches them on threads of its own, several at once, and leaves
// them in the path's FetchedRanges, where the plug-in's reads find them (or
// wait for a range still under way).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fetched_ranges.h"

namespace fitgdal {

class RemoteFetcher {
 public:
  // Fetches for path on up to threads threads, in pieces of about
  // pieceBytes, into a new store that files of path opened from now on read.
  RemoteFetcher(std::string path, int threads, int64_t pieceBytes);
  // Drops the ranges not yet fetched and waits for those under way.
  ~RemoteFetcher();
  RemoteFetcher(const RemoteFetcher&) = delete;
  RemoteFetcher& operator=(const RemoteFetcher&) = delete;

  // Asks for the ranges (in any order, overlapping or not), fetched in
  // pieces of whole ranges in file order; returns at once.
  void fetch(std::vector<ByteRange> ranges);

 private:
  void work();

  const std::string path_;
  const int threads_;
  const int64_t pieceBytes_;
  std::shared_ptr<FetchedRanges> store_;
  std::vector<std::thread> workers_;  // started on first use
};

}  // namespace fitgdal
