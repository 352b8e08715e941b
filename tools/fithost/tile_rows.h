// Reads a layer one tile row at a time through fitLayerRasterRead and hands
// back the image lines of that row, cropped to the image's width and height.
#pragma once

#include <cstdint>
#include <vector>

#include "progress.h"
#include "session.h"

namespace fithost {

class TileRowReader {
 public:
  // Reads layer with geometry g; with announce, each row's successor is
  // announced (fitLayerRasterReadInitiate) before the row itself is read,
  // as a prefetching block cache does.
  TileRowReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                int bytesPerSample, bool announce);
  ~TileRowReader();
  TileRowReader(const TileRowReader&) = delete;
  TileRowReader& operator=(const TileRowReader&) = delete;

  // Image lines covered by tile row r.
  int64_t rowsIn(int64_t r) const;
  // Bytes of one cropped image line.
  int64_t lineBytes() const { return int64_t{g_.width} * bytes_; }
  // Reads tile row r into out (rowsIn(r) lines of lineBytes()); false when a
  // tile read failed (the plug-in has printed why). Advances progress per tile.
  bool readRow(int64_t r, std::vector<uint8_t>& out, Progress* progress);
  // Bytes the plug-in delivered so far (whole tiles).
  int64_t deliveredBytes() const { return delivered_; }
  // The tile that failed, when readRow returned false.
  int64_t failedRow() const { return failedRow_; }
  int64_t failedColumn() const { return failedColumn_; }

 private:
  void announceRow(int64_t r);
  void cancelRow(int64_t r);

  const FitPlugin& plugin_;
  FitLayer* layer_;
  LayerGeometry g_;
  int bytes_;
  bool announce_;
  int64_t announcedUpTo_ = -1;  // highest tile row announced
  int64_t readUpTo_ = -1;       // highest tile row read
  std::vector<uint8_t> tile_;
  int64_t delivered_ = 0;
  int64_t failedRow_ = -1;
  int64_t failedColumn_ = -1;
};

}  // namespace fithost
