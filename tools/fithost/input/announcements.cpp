#include "input/announcements.h"

#include <algorithm>

namespace fithost {

bool HeldTiles::operator()(int64_t r, int64_t c) const {
  return !file ||
         fit::host::layerTileHeld(*file, channel, static_cast<int32_t>(r), static_cast<int32_t>(c));
}

Announcements::Announcements(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                             HeldTiles held)
    : plugin_(plugin),
      layer_(layer),
      held_(held),
      tilesAcross_(g.tilesAcross()),
      tiles_(g.tilesAcross() * g.tilesDown()),
      batch_(std::max<int64_t>(1, g.tilesAcross() / 2)) {}

void Announcements::read(int64_t index) {
  next_ = index + 1;
  end_ = std::max(end_, next_);
}

void Announcements::announceUpTo(int64_t end) {
  end = std::min(end, tiles_);
  // The grid's last tiles go out as they come: no batch would ever fill.
  if (end - end_ < batch_ && end < tiles_) return;
  for (; end_ < end; ++end_)
    if (heldAt(end_))
      plugin_.LayerRasterReadInitiate(layer_, static_cast<int32_t>(end_ / tilesAcross_),
                                      static_cast<int32_t>(end_ % tilesAcross_));
}

// Oldest first: the worker decodes in announcement order, so this takes away
// first what it would start on next.
void Announcements::withdraw() {
  for (int64_t i = next_; i < end_; ++i)
    if (heldAt(i))
      plugin_.LayerRasterReadCancel(layer_, static_cast<int32_t>(i / tilesAcross_),
                                    static_cast<int32_t>(i % tilesAcross_));
  end_ = next_;
}

void Announcements::restartAt(int64_t index) {
  withdraw();
  next_ = index;
  end_ = index;
}

}  // namespace fithost
