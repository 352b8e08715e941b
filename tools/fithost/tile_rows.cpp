#include "tile_rows.h"

#include <algorithm>
#include <cstring>

namespace fithost {

TileRowReader::TileRowReader(const FitPlugin& plugin, FitLayer* layer, const LayerGeometry& g,
                             int bytesPerSample, bool announce)
    : plugin_(plugin),
      layer_(layer),
      g_(g),
      bytes_(bytesPerSample),
      announce_(announce),
      tile_(static_cast<size_t>(int64_t{g.tileWidth} * g.tileHeight * bytesPerSample)) {}

TileRowReader::~TileRowReader() {
  if (announcedRow_ >= 0)
    plugin_.LayerRasterReadCancel(layer_, static_cast<int32_t>(announcedRow_),
                                  static_cast<int32_t>(announcedColumn_));
}

void TileRowReader::handOver(TileRowReader* next, bool nextRow) {
  next_ = next;
  nextRow_ = nextRow;
}

int64_t TileRowReader::rowsIn(int64_t r) const {
  return std::min<int64_t>(g_.tileHeight, g_.height - r * g_.tileHeight);
}

void TileRowReader::announce(int64_t r, int64_t c) {
  if (!announce_ || r >= g_.tilesDown()) return;
  plugin_.LayerRasterReadInitiate(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c));
  announcedRow_ = r;
  announcedColumn_ = c;
}

// Only one tile is ever announced ahead: a worker that decoded further could
// fail, and print, on tiles the host never reaches.
void TileRowReader::announceAfter(int64_t r, int64_t c) {
  if (c + 1 < g_.tilesAcross())
    announce(r, c + 1);
  else if (next_)
    next_->announce(nextRow_ ? r + 1 : r, 0);
  else
    announce(r + 1, 0);
}

bool TileRowReader::readRow(int64_t r, std::vector<uint8_t>& out, Progress* progress,
                            const std::atomic<bool>* stop) {
  const int64_t rows = rowsIn(r);
  const int64_t line = lineBytes();
  const int64_t tileLine = int64_t{g_.tileWidth} * bytes_;
  out.resize(static_cast<size_t>(rows * line));
  for (int64_t c = 0; c < g_.tilesAcross(); ++c) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      failedRow_ = r;
      failedColumn_ = -1;
      return false;
    }
    if (announcedRow_ == r && announcedColumn_ == c) announcedRow_ = announcedColumn_ = -1;
    void* destination = tile_.data();
    if (plugin_.LayerRasterRead(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c),
                                &destination) != 0) {
      failedRow_ = r;
      failedColumn_ = c;
      return false;
    }
    announceAfter(r, c);
    delivered_ += static_cast<int64_t>(tile_.size());
    const int64_t x0 = c * g_.tileWidth;
    const int64_t copy = std::min<int64_t>(g_.tileWidth, g_.width - x0) * bytes_;
    for (int64_t i = 0; i < rows; ++i)
      std::memcpy(out.data() + i * line + x0 * bytes_, tile_.data() + i * tileLine,
                  static_cast<size_t>(copy));
    if (progress) progress->advance();
  }
  return true;
}

}  // namespace fithost
