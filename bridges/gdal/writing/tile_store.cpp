#include "writing/tile_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/descriptor.h"
#include "cpl_vsi.h"
#include "format/geometry.h"
#include "format/header.h"
#include "writing/set_aside.h"

namespace fitgdal {
namespace {

// Reads all of bytes at offset of fd; false with errno set (EIO for a file
// that ends before them).
bool readAllAt(int fd, int64_t offset, std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Equal bit patterns: a NaN in the header equals itself, 0 and -0 differ.
bool sameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

}  // namespace

TileStore::TileStore(FitDataset& dataset, int descriptor, const fit::SampleRange& start,
                     std::unique_ptr<BesideFile> created)
    : dataset_(dataset),
      fd_(descriptor),
      layout_(dataset.fileLayout().layout),
      tiles_(dataset.fileLayout().tiles),
      keeper_(start),
      created_(std::move(created)),
      tile_(static_cast<size_t>(fit::storedTileBytes(layout_))) {}

TileStore::~TileStore() {
  if (!created_ && fd_ >= 0) ::close(fd_);
}

bool TileStore::failed(const char* what) {
  CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: %s %s failed: %s", what, dataset_.GetDescription(),
           strerror(errno));
  return false;
}

CPLErr TileStore::writeBlock(FitRasterBand& band, int x, int y, const void* image) {
  if (fd_ < 0) {
    CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: %s is closed", dataset_.GetDescription());
    return CE_Failure;
  }
  std::vector<Part> parts{{band.channel(), image, nullptr}};
  // A BIP or BIL tile holds every band: the others' dirty blocks go with
  // this one, so that a dataset written band by band within GDAL's cache
  // writes each tile once, without reading it first.
  if (layout_.interleave != fit::kInterleaveBSQ) gatherSharing(band, x, y, &parts);
  const bool written = writeTile(y, x, parts);
  for (const Part& part : parts) {
    if (!part.block) continue;
    if (written) part.block->MarkClean();
    part.block->DropLock();
  }
  if (!written) broken_ = true;
  return written ? CE_None : CE_Failure;
}

void TileStore::gatherSharing(const FitRasterBand& band, int x, int y, std::vector<Part>* parts) {
  for (int i = 1; i <= dataset_.GetRasterCount(); ++i) {
    auto* other = static_cast<FitRasterBand*>(dataset_.GetRasterBand(i));
    if (other == &band) continue;
    GDALRasterBlock* block = other->TryGetLockedBlockRef(x, y);
    if (!block) continue;
    if (!block->GetDirty()) {
      block->DropLock();
      continue;
    }
    parts->push_back({other->channel(), block->GetDataRef(), block});
  }
}

bool TileStore::writeTile(int32_t r, int32_t c, const std::vector<Part>& parts) {
  const fit::FitLayout& l = layout_;
  const int32_t k = parts.front().channel;
  const int64_t n = fit::tileNumber(l, k, r, c);
  const bool held = n < tiles_.present;
  const bool whole =
      l.interleave == fit::kInterleaveBSQ || parts.size() == static_cast<size_t>(l.channelCount);
  // The stored tile is read when it keeps samples of other bands, and while
  // the range is exact, to see whether the write takes away an extreme.
  const bool readOld = held && (!whole || keeper_.exact());
  fit::SampleRange before, after;
  if (readOld) {
    if (!readTileAt(fit::tileOffset(l, n))) return failed("reading a tile of");
    for (const Part& part : parts) before.merge(fit::storedTileRange(l, r, c, part.channel, tile_));
  } else {
    std::fill(tile_.begin(), tile_.end(), uint8_t{0});
  }
  const int64_t bytes = l.bytesPerSample;
  const fit::SampleGrid block{
      nullptr,
      bytes,
      bytes * l.tileWidth,
      0,
      std::min<int64_t>(l.tileWidth, l.width - int64_t{c} * l.tileWidth),
      std::min<int64_t>(l.tileHeight, l.height - int64_t{r} * l.tileHeight)};
  if (whole && l.interleave != fit::kInterleaveBSQ) {
    // Every band's block at hand: side by side as planes, they go through
    // the encoder's whole-tile interleave, which is much faster than
    // placing one channel at a time.
    const size_t plane = static_cast<size_t>(bytes * l.tileWidth * l.tileHeight);
    planes_.resize(plane * parts.size());
    for (const Part& part : parts)
      std::memcpy(planes_.data() + plane * static_cast<size_t>(part.channel), part.samples, plane);
    fit::SampleGrid grid = block;
    grid.origin = planes_.data();
    grid.channelStride = static_cast<int64_t>(plane);
    fit::storedTileEncode(l, grid, 0, tile_, &after);
  } else {
    for (const Part& part : parts) {
      fit::SampleGrid grid = block;
      grid.origin = static_cast<const uint8_t*>(part.samples);
      fit::storedChannelEncode(l, grid, part.channel, tile_, &after);
    }
  }
  if (!held && !cutAtHeldTiles()) return failed("extending");
  if (!writeTileAt(fit::tileOffset(l, n))) return failed("writing a tile of");
  wrote_ = true;
  if (readOld) {
    keeper_.replaced(before, after);
  } else if (held) {
    keeper_.replacedUnknown(after);
  } else {
    keeper_.added(after);
    // The tiles between the file's old end and this one, and the channels of
    // this one that no block gave, hold zeros.
    if (n > tiles_.present || !whole) keeper_.added({0, 0, true});
    tiles_.present = static_cast<int32_t>(n + 1);
  }
  dataset_.tileRewritten(k, r, c, tiles_);
  return true;
}

bool TileStore::cutAtHeldTiles() {
  struct stat status {};
  if (fstat(fd_, &status) != 0) return false;
  const int64_t end = fit::tileOffset(layout_, tiles_.present);
  // What follows the last whole tile is part of one the file lacks.
  return status.st_size <= end || ftruncate(fd_, static_cast<off_t>(end)) == 0;
}

bool TileStore::readTileAt(int64_t offset) { return readAllAt(fd_, offset, tile_); }

bool TileStore::writeTileAt(int64_t offset) {
  const int error = fit::host::writeAllAt(fd_, offset, tile_);
  errno = error;
  return error == 0;
}

bool TileStore::writeRange() {
  if (!keeper_.exact()) {
    // A write took away a sample at an extreme, or its old samples were not
    // read: the range is that of every tile the file holds, read once.
    fit::SampleRange scanned;
    const fit::ByteSource read = [this](int64_t offset, std::span<uint8_t> bytes) {
      return readAllAt(fd_, offset, bytes);
    };
    if (!fit::heldSamplesRange(layout_, tiles_.held(), read, tile_, &scanned))
      return failed("reading the tiles of");
    keeper_.rescanned(scanned);
  }
  const fit::SampleRange& range = keeper_.range();
  const double minimum = range.seen ? range.minimum : 0;
  const double maximum = range.seen ? range.maximum : 0;
  // A range that stays keeps the header's bytes as they are.
  if (sameBits(minimum, layout_.minimum) && sameBits(maximum, layout_.maximum)) return true;
  const int error =
      fit::host::writeAllAt(fd_, fit::header::kMinimum, fit::headerRangeEncode(minimum, maximum));
  errno = error;
  if (error != 0) return failed("writing the header of");
  layout_.minimum = minimum;
  layout_.maximum = maximum;
  return true;
}

bool TileStore::putInPlace() {
  // Whatever was at the path is there still: a delete's files went back at the
  // Create. They are set aside again just before the rename, so that a process
  // killed between the rename and the removal of the old sidecars leaves none
  // of them beside the new file: the next use of the driver puts a sidecar
  // back only beside its own file.
  if (!output_) {
    std::optional<SetAsideClaim> old;
    VSIStatBufL status;
    if (VSIStatL(created_->target().c_str(), &status) == 0 && VSI_ISREG(status.st_mode)) {
      CPLPushErrorHandler(CPLQuietErrorHandler);
      const bool setAside = DeleteSettingAside(created_->target().c_str()) == CE_None;
      CPLPopErrorHandler();
      if (setAside) old.emplace(created_->target());
    }
    if (!created_->commit(old ? old->setAsideMode() : -1)) return false;
    if (old) old->drop();
    return true;
  }
  if (!output_->opened()) return false;
  // The file goes to its file system in pieces of a bounded buffer.
  constexpr int64_t kPiece = int64_t{1} << 20;
  struct stat status {};
  if (fstat(fd_, &status) != 0) return false;
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(kPiece, status.st_size)));
  for (int64_t at = 0; at < status.st_size; at += kPiece) {
    const std::span<uint8_t> bytes(piece.data(),
                                   static_cast<size_t>(std::min(kPiece, status.st_size - at)));
    if (!readAllAt(fd_, at, bytes) || !output_->write(at, bytes)) return false;
  }
  return output_->commit(-1);
}

CPLErr TileStore::close() {
  if (fd_ < 0) return CE_None;
  bool ok = !broken_;
  if (broken_)
    CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: %s: a tile could not be written%s",
             dataset_.GetDescription(), created_ ? "; the file is not made" : "");
  if (ok && (wrote_ || created_)) ok = writeRange();
  if (created_) {
    if (ok && !putInPlace()) ok = failed("putting the written file at");
    if (ok && (output_ ? output_->replaced() : created_->replaced())) {
      dropReplacedSidecars(created_->target());
      for (const std::string& sidecar : sidecars_) VSIUnlink(sidecar.c_str());
    }
    created_.reset();  // removes the temporary unless it was put in place
  } else {
    ::close(fd_);
  }
  fd_ = -1;
  return ok ? CE_None : CE_Failure;
}

}  // namespace fitgdal
