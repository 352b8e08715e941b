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
  // Withdraw announcements the reads never took up (after a failure), so the
  // plug-in does not keep decoded tiles nobody will read.
  for (int64_t r = readUpTo_ + 1; r <= announcedUpTo_; ++r) cancelRow(r);
}

int64_t TileRowReader::rowsIn(int64_t r) const {
  return std::min<int64_t>(g_.tileHeight, g_.height - r * g_.tileHeight);
}

void TileRowReader::announceRow(int64_t r) {
  if (r >= g_.tilesDown() || r <= announcedUpTo_) return;
  for (int64_t c = 0; c < g_.tilesAcross(); ++c)
    plugin_.LayerRasterReadInitiate(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c));
  announcedUpTo_ = r;
}

void TileRowReader::cancelRow(int64_t r) {
  for (int64_t c = 0; c < g_.tilesAcross(); ++c)
    plugin_.LayerRasterReadCancel(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c));
}

bool TileRowReader::readRow(int64_t r, std::vector<uint8_t>& out, Progress* progress) {
  if (announce_) {
    announceRow(r);
    announceRow(r + 1);
  }
  const int64_t rows = rowsIn(r);
  const int64_t line = lineBytes();
  const int64_t tileLine = int64_t{g_.tileWidth} * bytes_;
  out.resize(static_cast<size_t>(rows * line));
  for (int64_t c = 0; c < g_.tilesAcross(); ++c) {
    void* destination = tile_.data();
    if (plugin_.LayerRasterRead(layer_, static_cast<int32_t>(r), static_cast<int32_t>(c),
                                &destination) != 0) {
      failedRow_ = r;
      failedColumn_ = c;
      readUpTo_ = r - 1;
      return false;
    }
    delivered_ += static_cast<int64_t>(tile_.size());
    const int64_t x0 = c * g_.tileWidth;
    const int64_t copy = std::min<int64_t>(g_.tileWidth, g_.width - x0) * bytes_;
    for (int64_t i = 0; i < rows; ++i)
      std::memcpy(out.data() + i * line + x0 * bytes_, tile_.data() + i * tileLine,
                  static_cast<size_t>(copy));
    if (progress) progress->advance();
  }
  readUpTo_ = r;
  return true;
}

}  // namespace fithost
