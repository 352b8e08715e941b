// Reads a layer one tile row at a time through fitLayerRasterRead and hands
// back the image lines of that row, cropped to the image's width and height.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "layers.h"
#include "progress.h"

namespace fithost {

class TileRowReader {
 public:
  // Reads layer with geometry g. With announce, the tile read next is
  // announced (fitLayerRasterReadInitiate) once the one before it was read
  // without failure, so a read-ahead worker decodes ahead of the reads but
  // never decodes, and reports, a tile past the first one that failed.
  TileRowReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                int bytesPerSample, bool announce);
  // Withdraws an announcement that no read took up.
  ~TileRowReader();
  TileRowReader(const TileRowReader&) = delete;
  TileRowReader& operator=(const TileRowReader&) = delete;

  // After the last tile of each row, announce the first tile of next's row r
  // (same row) or r + 1 (nextRow) instead of this reader's next row: readers
  // that take turns row by row then announce in the order they read.
  void handOver(TileRowReader* next, bool nextRow);
  // Image lines covered by tile row r.
  int64_t rowsIn(int64_t r) const;
  // Bytes of one cropped image line.
  int64_t lineBytes() const { return int64_t{g_.width} * bytes_; }
  // Reads tile row r into out (rowsIn(r) lines of lineBytes()); false when a
  // tile read failed (the plug-in has printed why) or stop was set before a
  // tile. Advances progress per tile.
  bool readRow(int64_t r, std::vector<uint8_t>& out, Progress* progress,
               const std::atomic<bool>* stop = nullptr);
  // Bytes the plug-in delivered so far (whole tiles).
  int64_t deliveredBytes() const { return delivered_; }
  // The tile that failed when readRow returned false; column -1 when it stopped.
  int64_t failedRow() const { return failedRow_; }
  int64_t failedColumn() const { return failedColumn_; }

 private:
  void announce(int64_t r, int64_t c);
  void announceAfter(int64_t r, int64_t c);

  const FitPlugin& plugin_;
  FitLayer* layer_;
  LayerGeometry g_;
  int bytes_;
  bool announce_;
  TileRowReader* next_ = nullptr;
  bool nextRow_ = false;
  int64_t announcedRow_ = -1;  // the tile announced and not yet read; -1: none
  int64_t announcedColumn_ = -1;
  std::vector<uint8_t> tile_;
  int64_t delivered_ = 0;
  int64_t failedRow_ = -1;
  int64_t failedColumn_ = -1;
};

}  // namespace fithost
