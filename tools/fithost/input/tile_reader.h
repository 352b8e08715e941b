// Reads a layer tile by tile through fitLayerRasterRead, straight into the
// caller's buffer, in reading order (tile row by tile row, left to right).
#pragma once

#include <cstdint>

#include "input/layers.h"
#include "base/progress.h"

namespace fithost {

class TileReader {
 public:
  // Reads layer with geometry g. With announce, the tiles of one tile row
  // beyond the last read are kept announced (fitLayerRasterReadInitiate), so
  // the read-ahead worker decodes them in reading order; the first tile is
  // read before anything is announced, so a file that fails every tile fails,
  // and reports, once.
  TileReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g, bool announce);
  // Withdraws the announcements that no read took up.
  ~TileReader();
  TileReader(const TileReader&) = delete;
  TileReader& operator=(const TileReader&) = delete;

  // Reads tile (r, c), the next in reading order, whole into destination
  // (tile width x tile height samples of the layer's pixel block type).
  // False when the plug-in failed (it has printed why); that withdraws every
  // announcement. Advances progress by one.
  bool read(int64_t r, int64_t c, uint8_t* destination, Progress* progress);
  // Withdraws (fitLayerRasterReadCancel) every tile announced and not yet
  // read, so that the worker decodes, and reports, nothing further.
  void withdraw();

 private:
  // Announces the tiles before end (in reading order) not yet announced.
  void announceUpTo(int64_t end);

  const FitPlugin& plugin_;
  FitLayer* layer_;
  LayerGeometry g_;
  bool announce_;
  // Tiles in reading order (r * tiles across + c): [nextRead_, announcedEnd_)
  // are announced and not yet read.
  int64_t nextRead_ = 0;
  int64_t announcedEnd_ = 0;
};

}  // namespace fithost
