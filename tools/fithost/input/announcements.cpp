#include "input/announcements.h"

#include <algorithm>

namespace fithost {

Announcements::Announcements(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g)
    : plugin_(plugin),
      layer_(layer),
      tilesAcross_(g.tilesAcross()),
      tiles_(g.tilesAcross() * g.tilesDown()) {}

void Announcements::read(int64_t index) {
  next_ = index + 1;
  end_ = std::max(end_, next_);
}

void Announcements::announceUpTo(int64_t end) {
  end = std::min(end, tiles_);
  for (; end_ < end; ++end_)
    plugin_.LayerRasterReadInitiate(layer_, static_cast<int32_t>(end_ / tilesAcross_),
                                    static_cast<int32_t>(end_ % tilesAcross_));
}

// Oldest first: the worker decodes in announcement order, so this takes away
// first what it would start on next.
void Announcements::withdraw() {
  for (int64_t i = next_; i < end_; ++i)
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
