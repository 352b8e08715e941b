#include "reading/direct_read.h"

#include <algorithm>

#include "reading/dataset.h"

namespace fitgdal {
namespace {

// One axis of a window: from `from`, `size` pixels, over tiles of `tile` pixels.
struct Span {
  int64_t from, size, tile;
  int64_t firstTile() const { return from / tile; }
  int64_t lastTile() const { return (from + size - 1) / tile; }
  // The pixels of tile t that the window covers, from its first.
  int64_t startIn(int64_t t) const { return std::max(from, t * tile); }
  int64_t endIn(int64_t t) const { return std::min(from + size, (t + 1) * tile); }
};

// Reports the share of the request done; false when the caller asked to stop.
bool progressed(const DirectRequest& request, double done) {
  GDALRasterIOExtraArg* extra = request.extra;
  if (!extra || !extra->pfnProgress || extra->pfnProgress(done, "", extra->pProgressData))
    return true;
  CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated");
  return false;
}

}  // namespace

bool readsDirect(FitRasterBand& band, int x, int y, int width, int height, int bufferWidth,
                 int bufferHeight, GDALDataType type) {
  const FitDataset& dataset = band.dataset();
  if (bufferWidth != width || bufferHeight != height || type != band.GetRasterDataType() ||
      !band.layer() || width <= 0 || height <= 0)
    return false;
  if (const Turn* turn = dataset.turn(); turn && !turn->identity()) return false;
  const fit::host::LayerGeometry& g = band.geometry();
  const Span across{x, width, g.tileWidth}, down{y, height, g.tileHeight};
  // The image pixels of the tiles under the window.
  const int64_t touchedWidth = std::min<int64_t>(g.width, (across.lastTile() + 1) * g.tileWidth) -
                               across.firstTile() * g.tileWidth;
  const int64_t touchedHeight = std::min<int64_t>(g.height, (down.lastTile() + 1) * g.tileHeight) -
                                down.firstTile() * g.tileHeight;
  return 2 * int64_t{width} * height >= touchedWidth * touchedHeight;
}

CPLErr readDirect(std::span<FitRasterBand* const> bands, const DirectRequest& request,
                  std::vector<uint8_t>& scratch) {
  const fit::host::LayerGeometry& g = bands.front()->geometry();
  const Span across{request.x, request.width, g.tileWidth};
  const Span down{request.y, request.height, g.tileHeight};
  const int32_t firstColumn = static_cast<int32_t>(across.firstTile());
  const int32_t lastColumn = static_cast<int32_t>(across.lastTile());
  for (FitRasterBand* band : bands) band->announceRow(down.firstTile(), firstColumn, lastColumn);
  for (int64_t r = down.firstTile(); r <= down.lastTile(); ++r) {
    // The worker decodes the next tile row while this one is copied.
    if (r < down.lastTile())
      for (FitRasterBand* band : bands) band->announceRow(r + 1, firstColumn, lastColumn);
    const int64_t y0 = down.startIn(r), y1 = down.endIn(r);
    for (int64_t c = firstColumn; c <= lastColumn; ++c) {
      const int64_t x0 = across.startIn(c), x1 = across.endIn(c);
      TilePart part;
      part.column = static_cast<int32_t>(x0 - c * g.tileWidth);
      part.line = static_cast<int32_t>(y0 - r * g.tileHeight);
      part.columns = static_cast<int32_t>(x1 - x0);
      part.lines = static_cast<int32_t>(y1 - y0);
      part.pixelSpace = request.pixelSpace;
      part.lineSpace = request.lineSpace;
      uint8_t* at = request.data + (y0 - request.y) * request.lineSpace +
                    (x0 - request.x) * request.pixelSpace;
      for (size_t i = 0; i < bands.size(); ++i) {
        part.out = at + static_cast<GSpacing>(i) * request.bandSpace;
        if (bands[i]->readTilePart(static_cast<int32_t>(r), static_cast<int32_t>(c), part,
                                   scratch) != CE_None)
          return CE_Failure;
      }
    }
    if (!progressed(request, static_cast<double>(r - down.firstTile() + 1) /
                                 static_cast<double>(down.lastTile() - down.firstTile() + 1)))
      return CE_Failure;
  }
  return CE_None;
}

}  // namespace fitgdal
