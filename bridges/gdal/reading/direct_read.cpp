#include "reading/direct_read.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "format/tile_encode.h"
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

// Bands whose tiles are held at once, so that each line of the caller's
// buffer is written whole while it is in the processor's cache.
constexpr size_t kBandGroup = 16;

// The tiles of a group of bands at one tile position: where each one's
// samples are (null: zeros; its own destination: already in place), and the
// blocks of GDAL's cache that they hold locked.
class TileGroup {
 public:
  TileGroup() = default;
  TileGroup(const TileGroup&) = delete;
  TileGroup& operator=(const TileGroup&) = delete;
  ~TileGroup() { release(kBandGroup); }

  // Takes tile (r, c) of band as entry i, decoded into `into` unless GDAL
  // holds its block; `own` is where its first sample goes.
  CPLErr take(size_t i, FitRasterBand& band, int32_t r, int32_t c, uint8_t* into, uint8_t* own) {
    const CPLErr taken = band.tileSamples(r, c, into, &samples_[i], &locked_[i]);
    placed_[i] = samples_[i] == own;
    return taken;
  }
  const uint8_t* samples(size_t i) const { return samples_[i]; }
  bool placed(size_t i) const { return placed_[i]; }
  // Drops the locks of the first count entries.
  void release(size_t count) {
    for (size_t i = 0; i < count; ++i)
      if (locked_[i]) std::exchange(locked_[i], nullptr)->DropLock();
  }

 private:
  std::array<const uint8_t*, kBandGroup> samples_{};
  std::array<GDALRasterBlock*, kBandGroup> locked_{};
  std::array<bool, kBandGroup> placed_{};
};

// Where one tile position's part goes: from byte `from` of each tile, tileLine
// bytes a tile line, columns by lines samples of `bytes` each, to out with
// the caller's spacings (the group's first band at out).
struct Placement {
  int64_t from = 0, tileLine = 0, columns = 0, lines = 0;
  int bytes = 1;
  uint8_t* out = nullptr;
  GSpacing pixelSpace = 0, lineSpace = 0, bandSpace = 0;
};

// Copies count samples of Sample from source to destination, space bytes apart there.
template <typename Sample>
void spreadAs(uint8_t* destination, GSpacing space, const uint8_t* source, int64_t count) {
  for (int64_t n = 0; n < count; ++n, destination += space, source += sizeof(Sample))
    std::memcpy(destination, source, sizeof(Sample));
}

// Copies one line of samples to destination, pixelSpace bytes apart there.
void placeLine(uint8_t* destination, GSpacing pixelSpace, const uint8_t* line, int64_t samples,
               int bytes) {
  if (pixelSpace == bytes) return (void)std::memcpy(destination, line, samples * bytes);
  switch (bytes) {
    case 1:
      return spreadAs<uint8_t>(destination, pixelSpace, line, samples);
    case 2:
      return spreadAs<uint16_t>(destination, pixelSpace, line, samples);
    case 4:
      return spreadAs<uint32_t>(destination, pixelSpace, line, samples);
    default:
      return spreadAs<uint64_t>(destination, pixelSpace, line, samples);
  }
}

// Places the group's count tiles line by line, every band of a line before
// the next line, so that a line of an interleaved buffer is written once.
void placeTiles(const TileGroup& tiles, size_t count, const Placement& p) {
  // Zeros for tiles that read as them; a line of them serves every line.
  std::vector<uint8_t> zeros;
  std::array<const uint8_t*, kBandGroup> lines{};
  bool everyBand = true;
  for (size_t i = 0; i < count; ++i) everyBand = everyBand && !tiles.placed(i);
  const bool interleaved =
      everyBand && p.bandSpace == p.bytes && p.pixelSpace == static_cast<GSpacing>(count) * p.bytes;
  for (int64_t j = 0; j < p.lines; ++j) {
    for (size_t i = 0; i < count; ++i) {
      if (tiles.samples(i)) {
        lines[i] = tiles.samples(i) + p.from + j * p.tileLine;
        continue;
      }
      if (zeros.empty()) zeros.assign(static_cast<size_t>(p.tileLine), 0);
      lines[i] = zeros.data();
    }
    uint8_t* line = p.out + j * p.lineSpace;
    if (interleaved &&
        fit::planesInterleave(lines.data(), static_cast<int64_t>(count), p.bytes, p.columns, line))
      continue;
    for (size_t i = 0; i < count; ++i)
      if (!tiles.placed(i))
        placeLine(line + static_cast<GSpacing>(i) * p.bandSpace, p.pixelSpace, lines[i], p.columns,
                  p.bytes);
  }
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
  const int bytes = GDALGetDataTypeSizeBytes(bands.front()->GetRasterDataType());
  const Span across{request.x, request.width, g.tileWidth};
  const Span down{request.y, request.height, g.tileHeight};
  const int32_t firstColumn = static_cast<int32_t>(across.firstTile());
  const int32_t lastColumn = static_cast<int32_t>(across.lastTile());
  const int64_t tileBytes = int64_t{g.tileWidth} * g.tileHeight * bytes;
  const size_t group = std::min(bands.size(), kBandGroup);
  scratch.resize(static_cast<size_t>(tileBytes) * group);
  TileGroup tiles;
  for (FitRasterBand* band : bands) band->announceRow(down.firstTile(), firstColumn, lastColumn);
  for (int64_t r = down.firstTile(); r <= down.lastTile(); ++r) {
    // The worker decodes the next tile row while this one is copied.
    if (r < down.lastTile())
      for (FitRasterBand* band : bands) band->announceRow(r + 1, firstColumn, lastColumn);
    const int64_t y0 = down.startIn(r), y1 = down.endIn(r);
    for (int64_t c = firstColumn; c <= lastColumn; ++c) {
      const int64_t x0 = across.startIn(c), x1 = across.endIn(c);
      Placement place;
      place.from = ((y0 - r * g.tileHeight) * g.tileWidth + x0 - c * g.tileWidth) * bytes;
      place.tileLine = int64_t{g.tileWidth} * bytes;
      place.columns = x1 - x0;
      place.lines = y1 - y0;
      place.bytes = bytes;
      place.pixelSpace = request.pixelSpace;
      place.lineSpace = request.lineSpace;
      place.bandSpace = request.bandSpace;
      uint8_t* at = request.data + (y0 - request.y) * request.lineSpace +
                    (x0 - request.x) * request.pixelSpace;
      // The plug-in writes a whole tile line after line, so it writes
      // straight into the caller's buffer where that is where the lines go.
      const bool straight = place.columns == g.tileWidth && place.lines == g.tileHeight &&
                            request.pixelSpace == bytes && request.lineSpace == place.tileLine;
      for (size_t first = 0; first < bands.size(); first += group) {
        const size_t count = std::min(group, bands.size() - first);
        for (size_t i = 0; i < count; ++i) {
          uint8_t* own = at + static_cast<GSpacing>(first + i) * request.bandSpace;
          uint8_t* into = straight ? own : scratch.data() + i * tileBytes;
          if (tiles.take(i, *bands[first + i], static_cast<int32_t>(r), static_cast<int32_t>(c),
                         into, own) != CE_None)
            return CE_Failure;
        }
        place.out = at + static_cast<GSpacing>(first) * request.bandSpace;
        placeTiles(tiles, count, place);
        tiles.release(count);
      }
    }
    if (!progressed(request, static_cast<double>(r - down.firstTile() + 1) /
                                 static_cast<double>(down.lastTile() - down.firstTile() + 1)))
      return CE_Failure;
  }
  return CE_None;
}

}  // namespace fitgdal
