// Reads a layer tile by tile through fitLayerRasterRead, straight into the
// caller's buffer, in reading order (tile row by tile row, left to right).
#pragma once

#include <cstdint>

#include "base/progress.h"
#include "input/announcements.h"
#include "input/layers.h"

namespace fithost {

class TileReader {
 public:
  // Reads layer with geometry g. With announce, the tiles of one tile row
  // beyond the last read are kept announced (fitLayerRasterReadInitiate), so
  // the read-ahead worker decodes them in reading order; the first tile is
  // read before anything is announced, so a file that fails every tile fails,
  // and reports, once.
  TileReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g, bool announce);

  // Reads tile (r, c), the next in reading order, whole into destination
  // (tile width x tile height samples of the layer's pixel block type).
  // False when the plug-in failed (it has printed why); that withdraws every
  // announcement. Advances progress by one.
  bool read(int64_t r, int64_t c, uint8_t* destination, Progress* progress);
  // Withdraws (fitLayerRasterReadCancel) every tile announced and not yet
  // read, so that the worker decodes, and reports, nothing further.
  void withdraw() { announcements_.withdraw(); }

 private:
  const FitPlugin& plugin_;
  FitLayer* layer_;
  LayerGeometry g_;
  bool announce_;
  // Withdraws, at the end, the announcements that no read took up.
  Announcements announcements_;
};

}  // namespace fithost
