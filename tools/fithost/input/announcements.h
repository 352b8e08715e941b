// The tiles of one layer announced to the plug-in's read-ahead worker and not
// yet read, as a window in reading order (tile row by tile row, left to right).
#pragma once

#include <cstdint>

#include "input/file_layout.h"
#include "input/layers.h"

namespace fithost {

// Which tiles of a layer its file holds. A missing tile reads as zeros and
// costs the plug-in nothing, so there is nothing to read ahead for it.
struct HeldTiles {
  const FileLayout* file = nullptr;  // null: every tile counts as held
  int32_t channel = 0;               // the layer's stored channel
  // True when the file holds what tile (r, c) of the layer decodes from.
  bool operator()(int64_t r, int64_t c) const;
};

class Announcements {
 public:
  // Tracks the announcements of layer, a grid of g's tiles; only the tiles
  // that held says the file holds are announced.
  Announcements(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                HeldTiles held = {});
  // Withdraws the announcements that no read took up.
  ~Announcements() { withdraw(); }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  // The tile in reading order (r * tiles across + c) the next read takes.
  int64_t next() const { return next_; }
  // Counts tile index, in reading order, as read: the next read is the one after it.
  void read(int64_t index);
  // Announces (fitLayerRasterReadInitiate) the held tiles before end, in
  // reading order, not yet announced; none past the grid. Waits until a batch
  // of them is due (half a tile row), so that a worker which has run dry is
  // woken once for the batch, not once for every tile read.
  void announceUpTo(int64_t end);
  // Withdraws (fitLayerRasterReadCancel) every tile announced and not yet
  // read, so that the worker decodes, and reports, nothing further.
  void withdraw();
  // Withdraws, then goes on from tile index as if nothing had been announced.
  void restartAt(int64_t index);

 private:
  bool heldAt(int64_t index) const { return held_(index / tilesAcross_, index % tilesAcross_); }

  const FitPlugin& plugin_;
  FitLayer* layer_;
  HeldTiles held_;
  int64_t tilesAcross_;
  int64_t tiles_;
  int64_t batch_;
  // [next_, end_) are announced, where held, and not yet read.
  int64_t next_ = 0;
  int64_t end_ = 0;
};

}  // namespace fithost
