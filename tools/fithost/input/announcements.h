// The tiles of one layer announced to the plug-in's read-ahead worker and not
// yet read, as a window in reading order (tile row by tile row, left to right).
#pragma once

#include <cstdint>

#include "input/layers.h"

namespace fithost {

class Announcements {
 public:
  // Tracks the announcements of layer, a grid of g's tiles.
  Announcements(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g);
  // Withdraws the announcements that no read took up.
  ~Announcements() { withdraw(); }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  // The tile in reading order (r * tiles across + c) the next read takes.
  int64_t next() const { return next_; }
  // Counts tile index, in reading order, as read: the next read is the one after it.
  void read(int64_t index);
  // Announces (fitLayerRasterReadInitiate) the tiles before end, in reading
  // order, not yet announced; none past the grid.
  void announceUpTo(int64_t end);
  // Withdraws (fitLayerRasterReadCancel) every tile announced and not yet
  // read, so that the worker decodes, and reports, nothing further.
  void withdraw();
  // Withdraws, then goes on from tile index as if nothing had been announced.
  void restartAt(int64_t index);

 private:
  const FitPlugin& plugin_;
  FitLayer* layer_;
  int64_t tilesAcross_;
  int64_t tiles_;
  // [next_, end_) are announced and not yet read.
  int64_t next_ = 0;
  int64_t end_ = 0;
};

}  // namespace fithost
