// Reads a layer one tile row at a time through fitLayerRasterRead and hands
// back the image lines of that row, cropped to the image's width and height.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/progress.h"
#include "input/announcements.h"
#include "input/layers.h"

namespace fithost {

class TileRowReader {
 public:
  // Reads layer with geometry g. With announce, the reader keeps the tiles
  // of one tile row ahead of its reads announced (fitLayerRasterReadInitiate),
  // so the read-ahead worker decodes them in reading order; the first tile is
  // read before anything is announced, so a file that fails every tile fails,
  // and reports, once. A Failure when a tile row of tiles cannot be buffered.
  TileRowReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                int bytesPerSample, bool announce);

  // Image lines covered by tile row r.
  int64_t rowsIn(int64_t r) const;
  // Bytes of one cropped image line.
  int64_t lineBytes() const { return int64_t{g_.width} * bytes_; }
  // Reads the first tile, unannounced, and with announce then announces the
  // row ahead of it, so that the worker starts; readTiles(0) goes on from
  // the second tile. Nothing once a tile has been read. Fails as readTiles.
  bool start(Progress* progress, const std::atomic<bool>* stop = nullptr);
  // Reads the tiles of tile row r not yet read into the reader's own
  // buffers, for forEachSegment; rows come in order from 0, and a row out of
  // that order (bottom-up pictures) starts the reading over at it. False when a
  // tile read failed (the plug-in has printed why) or stop was set before a
  // tile; either withdraws every announcement. Advances progress per tile.
  bool readTiles(int64_t r, Progress* progress, const std::atomic<bool>* stop = nullptr);
  // Reads the tiles of tile row r not yet read up to column c, as readTiles;
  // readTiles(r) is readTilesThrough(r, last column).
  bool readTilesThrough(int64_t r, int64_t c, Progress* progress,
                        const std::atomic<bool>* stop = nullptr);
  // Calls take(data, bytes) over the image lines of the row readTiles last
  // read, in image order: line by line, each line left to right in segments
  // of one tile, cropped. Where a tile row is one tile whose lines are the
  // image's, the whole row is one segment.
  template <class Take>
  void forEachSegment(Take&& take) const;
  // Reads tile row r as readTiles does and assembles its lines into out
  // (rowsIn(r) lines of lineBytes()).
  bool readRow(int64_t r, std::vector<uint8_t>& out, Progress* progress,
               const std::atomic<bool>* stop = nullptr);
  // Withdraws (fitLayerRasterReadCancel) every tile announced and not yet
  // read, so that the worker decodes, and reports, nothing further.
  void withdraw() { announcements_.withdraw(); }
  // Bytes the plug-in delivered so far (whole tiles).
  int64_t deliveredBytes() const { return delivered_; }
  // The tile that failed when a read returned false; column -1 when it stopped.
  int64_t failedRow() const { return failedRow_; }
  int64_t failedColumn() const { return failedColumn_; }

 private:
  // Reads the next tile in reading order into its place in tiles_, then announces ahead.
  bool readNextTile(Progress* progress, const std::atomic<bool>* stop);
  bool fail(int64_t r, int64_t c);
  int64_t tileBytes() const { return int64_t{g_.tileWidth} * g_.tileHeight * bytes_; }

  const FitPlugin& plugin_;
  FitLayer* layer_;
  LayerGeometry g_;
  int bytes_;
  bool announce_;
  // Withdraws, at the end, the announcements that no read took up.
  Announcements announcements_;
  // The tiles of one tile row side by side, never zero-filled: the plug-in
  // writes every byte of a tile it delivers.
  std::unique_ptr<uint8_t[]> tiles_;
  int64_t lastRow_ = -1;
  int64_t delivered_ = 0;
  int64_t failedRow_ = -1;
  int64_t failedColumn_ = -1;
};

template <class Take>
void TileRowReader::forEachSegment(Take&& take) const {
  const int64_t rows = rowsIn(lastRow_);
  const int64_t tileLine = int64_t{g_.tileWidth} * bytes_;
  if (g_.tilesAcross() == 1 && tileLine == lineBytes()) {
    take(tiles_.get(), static_cast<size_t>(rows * tileLine));
    return;
  }
  const int64_t lastWidth = g_.width - (g_.tilesAcross() - 1) * int64_t{g_.tileWidth};
  for (int64_t i = 0; i < rows; ++i) {
    const uint8_t* line = tiles_.get() + i * tileLine;
    for (int64_t c = 0; c + 1 < g_.tilesAcross(); ++c, line += tileBytes())
      take(line, static_cast<size_t>(tileLine));
    take(line, static_cast<size_t>(lastWidth * bytes_));
  }
}

}  // namespace fithost
