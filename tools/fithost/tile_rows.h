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
  // Reads layer with geometry g. With announce, the reader keeps the tiles
  // of one tile row ahead of its reads announced (fitLayerRasterReadInitiate),
  // so the read-ahead worker decodes them in reading order; the first tile is
  // read before anything is announced, so a file that fails every tile fails,
  // and reports, once.
  TileRowReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                int bytesPerSample, bool announce);
  // Withdraws the announcements that no read took up.
  ~TileRowReader();
  TileRowReader(const TileRowReader&) = delete;
  TileRowReader& operator=(const TileRowReader&) = delete;

  // Image lines covered by tile row r.
  int64_t rowsIn(int64_t r) const;
  // Bytes of one cropped image line.
  int64_t lineBytes() const { return int64_t{g_.width} * bytes_; }
  // Reads tile row r into out (rowsIn(r) lines of lineBytes()); rows are read
  // in order from 0. False when a tile read failed (the plug-in has printed
  // why) or stop was set before a tile; either withdraws every announcement.
  // Advances progress per tile.
  bool readRow(int64_t r, std::vector<uint8_t>& out, Progress* progress,
               const std::atomic<bool>* stop = nullptr);
  // Withdraws (fitLayerRasterReadCancel) every tile announced and not yet
  // read, so that the worker decodes, and reports, nothing further.
  void withdraw();
  // Bytes the plug-in delivered so far (whole tiles).
  int64_t deliveredBytes() const { return delivered_; }
  // The tile that failed when readRow returned false; column -1 when it stopped.
  int64_t failedRow() const { return failedRow_; }
  int64_t failedColumn() const { return failedColumn_; }

 private:
  // Announces the tiles before end (in reading order) not yet announced.
  void announceUpTo(int64_t end);
  bool fail(int64_t r, int64_t c);

  const FitPlugin& plugin_;
  FitLayer* layer_;
  LayerGeometry g_;
  int bytes_;
  bool announce_;
  // Tiles in reading order (r * tiles across + c): [nextRead_, announcedEnd_)
  // are announced and not yet read.
  int64_t nextRead_ = 0;
  int64_t announcedEnd_ = 0;
  std::vector<uint8_t> tile_;
  int64_t delivered_ = 0;
  int64_t failedRow_ = -1;
  int64_t failedColumn_ = -1;
};

}  // namespace fithost
