#include "base/remote_fetch.h"

#include <algorithm>
#include <optional>

#include "base/vsi_files.h"
#include "cpl_error.h"
#include "cpl_vsi.h"

namespace fitgdal {

RemoteFetcher::RemoteFetcher(std::string path, int threads, int64_t pieceBytes)
    : path_(std::move(path)),
      threads_(std::max(threads, 1)),
      pieceBytes_(std::max<int64_t>(pieceBytes, 1)),
      store_(newFetchedRanges(path_)) {}

RemoteFetcher::~RemoteFetcher() {
  store_->stop();
  for (std::thread& worker : workers_) worker.join();
}

void RemoteFetcher::fetch(std::vector<ByteRange> ranges) {
  store_->ask(piecesOf(std::move(ranges), pieceBytes_));
  while (static_cast<int>(workers_.size()) < threads_) workers_.emplace_back([this] { work(); });
}

void RemoteFetcher::work() {
  // Each thread has its own handle: a VSI handle takes one read at a time.
  VSILFILE* handle = nullptr;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  while (const std::optional<ByteRange> piece = store_->next()) {
    if (!handle) handle = VSIFOpenExL(path_.c_str(), "rb", FALSE);
    std::vector<uint8_t> bytes(static_cast<size_t>(piece->size));
    const bool read = handle &&
                      VSIFSeekL(handle, static_cast<vsi_l_offset>(piece->offset), SEEK_SET) == 0 &&
                      VSIFReadL(bytes.data(), 1, bytes.size(), handle) == bytes.size();
    // A failed piece is read again by the reads that need it, which report.
    store_->finish(*piece, read ? std::move(bytes) : std::vector<uint8_t>{});
  }
  if (handle) VSIFCloseL(handle);
  CPLPopErrorHandler();
}

}  // namespace fitgdal
