#include "input/tile_reader.h"

#include <algorithm>

namespace fithost {

TileReader::TileReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                       bool announce)
    : plugin_(plugin), layer_(layer), g_(g), announce_(announce) {}

TileReader::~TileReader() { withdraw(); }

void TileReader::announceUpTo(int64_t end) {
  end = std::min(end, g_.tilesAcross() * g_.tilesDown());
  for (; announcedEnd_ < end; ++announcedEnd_)
    plugin_.LayerRasterReadInitiate(layer_, static_cast<int32_t>(announcedEnd_ / g_.tilesAcross()),
                                    static_cast<int32_t>(announcedEnd_ % g_.tilesAcross()));
}

// Oldest first: the worker decodes in announcement order, so this takes away
// first what it would start on next.
void TileReader::withdraw() {
  for (int64_t i = nextRead_; i < announcedEnd_; ++i)
    plugin_.LayerRasterReadCancel(layer_, static_cast<int32_t>(i / g_.tilesAcross()),
                                  static_cast<int32_t>(i % g_.tilesAcross()));
  announcedEnd_ = nextRead_;
}

bool TileReader::read(int64_t r, int64_t c, uint8_t* destination, Progress* progress) {
  nextRead_ = r * g_.tilesAcross() + c + 1;
  announcedEnd_ = std::max(announcedEnd_, nextRead_);
  void* block = destination;
  if (plugin_.LayerRasterRead(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c), &block) !=
      0) {
    withdraw();
    return false;
  }
  if (announce_) announceUpTo(nextRead_ + g_.tilesAcross());
  if (progress) progress->advance();
  return true;
}

}  // namespace fithost
