#include "input/tile_rows.h"

#include <algorithm>
#include <cstring>

#include "base/failure.h"

namespace fithost {

TileRowReader::TileRowReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                             int bytesPerSample, bool announce)
    : plugin_(plugin),
      layer_(layer),
      g_(g),
      bytes_(bytesPerSample),
      announce_(announce),
      announcements_(plugin, layer, g) {
  const int64_t rowOfTiles = g_.tilesAcross() * tileBytes();
  if (rowOfTiles > kMaxBufferBytes) throw Failure("the layer's tile rows are too large to buffer");
  tiles_.reset(new uint8_t[static_cast<size_t>(rowOfTiles)]);
}

int64_t TileRowReader::rowsIn(int64_t r) const {
  return std::min<int64_t>(g_.tileHeight, g_.height - r * g_.tileHeight);
}

bool TileRowReader::fail(int64_t r, int64_t c) {
  failedRow_ = r;
  failedColumn_ = c;
  withdraw();
  return false;
}

bool TileRowReader::readNextTile(Progress* progress, const std::atomic<bool>* stop) {
  const int64_t index = announcements_.next();
  const int64_t r = index / g_.tilesAcross();
  const int64_t c = index % g_.tilesAcross();
  if (stop && stop->load(std::memory_order_relaxed)) return fail(r, -1);
  announcements_.read(index);
  void* destination = tiles_.get() + c * tileBytes();
  if (plugin_.LayerRasterRead(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c),
                              &destination) != 0)
    return fail(r, c);
  // One tile row stays announced beyond the tile just read.
  if (announce_) announcements_.announceUpTo(index + 1 + g_.tilesAcross());
  delivered_ += tileBytes();
  if (progress) progress->advance();
  return true;
}

bool TileRowReader::start(Progress* progress, const std::atomic<bool>* stop) {
  return announcements_.next() > 0 || readNextTile(progress, stop);
}

bool TileRowReader::readTiles(int64_t r, Progress* progress, const std::atomic<bool>* stop) {
  return readTilesThrough(r, g_.tilesAcross() - 1, progress, stop);
}

bool TileRowReader::readTilesThrough(int64_t r, int64_t c, Progress* progress,
                                     const std::atomic<bool>* stop) {
  lastRow_ = r;
  const int64_t first = r * g_.tilesAcross();
  const int64_t next = announcements_.next();
  if (next < first || next > first + g_.tilesAcross())
    // A row out of order (a picture drawn bottom up): start over at it, and
    // withdraw what was announced for the rows that would have come next.
    announcements_.restartAt(first);
  while (announcements_.next() <= first + c)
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
