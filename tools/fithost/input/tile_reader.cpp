#include "input/tile_reader.h"

namespace fithost {

TileReader::TileReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                       bool announce)
    : plugin_(plugin),
      layer_(layer),
      g_(g),
      announce_(announce),
      announcements_(plugin, layer, g) {}

bool TileReader::read(int64_t r, int64_t c, uint8_t* destination, Progress* progress) {
  announcements_.read(r * g_.tilesAcross() + c);
  void* block = destination;
  if (plugin_.LayerRasterRead(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c), &block) !=
      0) {
    withdraw();
    return false;
  }
  if (announce_) announcements_.announceUpTo(announcements_.next() + g_.tilesAcross());
  if (progress) progress->advance();
  return true;
}

}  // namespace fithost
