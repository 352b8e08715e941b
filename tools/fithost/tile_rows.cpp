#include "tile_rows.h"

#include <algorithm>
#include <cstring>

#include "failure.h"

namespace fithost {

TileRowReader::TileRowReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                             int bytesPerSample, bool announce)
    : plugin_(plugin), layer_(layer), g_(g), bytes_(bytesPerSample), announce_(announce) {
  const int64_t rowOfTiles = g_.tilesAcross() * tileBytes();
  if (rowOfTiles > kMaxBufferBytes) throw Failure("the layer's tile rows are too large to buffer");
  tiles_.reset(new uint8_t[static_cast<size_t>(rowOfTiles)]);
}

TileRowReader::~TileRowReader() { withdraw(); }

int64_t TileRowReader::rowsIn(int64_t r) const {
  return std::min<int64_t>(g_.tileHeight, g_.height - r * g_.tileHeight);
}

void TileRowReader::announceUpTo(int64_t end) {
  end = std::min(end, g_.tilesAcross() * g_.tilesDown());
  for (; announcedEnd_ < end; ++announcedEnd_)
    plugin_.LayerRasterReadInitiate(layer_, static_cast<int32_t>(announcedEnd_ / g_.tilesAcross()),
                                    static_cast<int32_t>(announcedEnd_ % g_.tilesAcross()));
}

// Oldest first: the worker decodes in announcement order, so this takes away
// first what it would start on next.
void TileRowReader::withdraw() {
  for (int64_t i = nextRead_; i < announcedEnd_; ++i)
    plugin_.LayerRasterReadCancel(layer_, static_cast<int32_t>(i / g_.tilesAcross()),
                                  static_cast<int32_t>(i % g_.tilesAcross()));
  announcedEnd_ = nextRead_;
}

bool TileRowReader::fail(int64_t r, int64_t c) {
  failedRow_ = r;
  failedColumn_ = c;
  withdraw();
  return false;
}

bool TileRowReader::readNextTile(Progress* progress, const std::atomic<bool>* stop) {
  const int64_t r = nextRead_ / g_.tilesAcross();
  const int64_t c = nextRead_ % g_.tilesAcross();
  if (stop && stop->load(std::memory_order_relaxed)) return fail(r, -1);
  ++nextRead_;
  announcedEnd_ = std::max(announcedEnd_, nextRead_);
  void* destination = tiles_.get() + c * tileBytes();
  if (plugin_.LayerRasterRead(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c),
                              &destination) != 0)
    return fail(r, c);
  // One tile row stays announced beyond the tile just read.
  if (announce_) announceUpTo(nextRead_ + g_.tilesAcross());
  delivered_ += tileBytes();
  if (progress) progress->advance();
  return true;
}

bool TileRowReader::start(Progress* progress, const std::atomic<bool>* stop) {
  return nextRead_ > 0 || readNextTile(progress, stop);
}

bool TileRowReader::readTiles(int64_t r, Progress* progress, const std::atomic<bool>* stop) {
  return readTilesThrough(r, g_.tilesAcross() - 1, progress, stop);
}

bool TileRowReader::readTilesThrough(int64_t r, int64_t c, Progress* progress,
                                     const std::atomic<bool>* stop) {
  lastRow_ = r;
  const int64_t first = r * g_.tilesAcross();
  if (nextRead_ < first || nextRead_ > first + g_.tilesAcross()) {
    // A row out of order (a picture drawn bottom up): start over at it, and
    // withdraw what was announced for the rows that would have come next.
    withdraw();
    nextRead_ = first;
    announcedEnd_ = first;
  }
  while (nextRead_ <= first + c)
    if (!readNextTile(progress, stop)) return false;
  return true;
}

bool TileRowReader::readRow(int64_t r, std::vector<uint8_t>& out, Progress* progress,
                            const std::atomic<bool>* stop) {
  if (!readTiles(r, progress, stop)) return false;
  out.resize(static_cast<size_t>(rowsIn(r) * lineBytes()));
  uint8_t* to = out.data();
  forEachSegment([&to](const uint8_t* data, size_t bytes) {
    std::memcpy(to, data, bytes);
    to += bytes;
  });
  return true;
}

}  // namespace fithost
