#include "format/geometry.h"

#include <cstdint>
#include <limits>

#include "format/header.h"
#include "format/pixel_types.h"
#include "kCommon.h"

namespace fit {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();

// Product of two non-negative values, saturating instead of wrapping, so a
// hostile header can only make a result too large, never a small wrong one.
constexpr int64_t product(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a >= kSaturated / b) return kSaturated;
  return a * b;
}

constexpr int64_t sum(int64_t a, int64_t b) { return a >= kSaturated - b ? kSaturated : a + b; }

constexpr bool fits32(int64_t v) { return v >= 0 && v <= kInt32Max; }

constexpr int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Stored line length: all channels of a pixel row for BIP, one channel otherwise.
constexpr int64_t lineBytesOf(const GeometryInput& in, int64_t bits) {
  int64_t samples =
      in.interleave == kInterleaveBIP ? product(in.tileWidth, in.channelCount) : in.tileWidth;
  return sum(product(samples, bits), 7) / 8;
}

// The highest stored tile number plus one; above total tiles only when a BSQ
// file stores more channels per tile position than it has.
int64_t tileNumberBound(const GeometryInput& in, const Geometry& g) {
  if (in.interleave != kInterleaveBSQ || in.channelCount == 0) return g.totalTiles;
  int64_t grid = product(g.tilesAcross, g.tilesDown);
  if (grid == 0) return 0;
  int64_t k = in.channelCount - 1;
  int64_t group = in.tileChannelCount;
  int64_t first = product(product(k / group * group, g.tilesAcross), g.tilesDown);
  return sum(sum(first, product(grid - 1, group)), k % group + 1);
}

}  // namespace

GeometryInput geometryInputOf(const FitLayout& layout) {
  return GeometryInput{layout.pixelTypeIndex, layout.interleave,       layout.channelCount,
                       layout.width,          layout.height,           layout.tileWidth,
                       layout.tileHeight,     layout.tileChannelCount, layout.dataOffset};
}

const char* geometryCheck(const GeometryInput& in, Geometry* out) {
  *out = Geometry{};
  const PixelType* type = pixelTypeAt(in.pixelTypeIndex);
  if (!type) return "pixel type";
  if (in.interleave != kInterleaveBIP && in.interleave != kInterleaveBIL &&
      in.interleave != kInterleaveBSQ)
    return "interleave code";
  if (in.width < 0 || in.width > kInt32Max) return "width";
  if (in.height < 0 || in.height > kInt32Max) return "height";
  if (in.channelCount < 0) return "channel count";
  if (in.channelCount > kChannelLimit) return kChannelsPastLimit;
  if (in.tileWidth < 1 || in.tileWidth > kInt32Max) return "tile width";
  if (in.tileHeight < 1 || in.tileHeight > kInt32Max) return "tile height";
  if (in.interleave == kInterleaveBSQ &&
      (in.tileChannelCount < 1 || in.tileChannelCount > kInt32Max))
    return "tile channel count";
  if (in.dataOffset < 0 || in.dataOffset > kInt32Max) return "data offset";

  Geometry g{};
  g.tilesAcross = ceilDiv(in.width, in.tileWidth);
  g.tilesDown = ceilDiv(in.height, in.tileHeight);
  g.windowRows = ceilDiv(kWindowMinimumRows, in.tileHeight) * in.tileHeight;
  int64_t grid = product(g.tilesAcross, g.tilesDown);
  g.totalTiles = in.interleave == kInterleaveBSQ ? product(in.channelCount, grid) : grid;
  g.lineBytes = lineBytesOf(in, type->bitsPerSample);
  int64_t linesPerTile =
      in.interleave == kInterleaveBIL ? product(in.channelCount, in.tileHeight) : in.tileHeight;
  g.bytesPerTile = product(g.lineBytes, linesPerTile);
  g.fullSize = sum(in.dataOffset, product(g.totalTiles, g.bytesPerTile));
  g.largestBuffer =
      product(product(product(type->bytesPerSample, in.channelCount), in.tileWidth), in.tileHeight);
  *out = g;

  if (!fits32(g.bytesPerTile)) return "bytes per tile";
  if (!fits32(g.totalTiles)) return "total tiles";
  // The full size needs no bound of its own: from a data offset, a tile count
  // and a tile size that are each below 2^31 it stays below 2^62, which every
  // 64-bit file offset holds.
  static_assert(kInt32Max + kInt32Max * kInt32Max < kSaturated);
  if (!fits32(g.largestBuffer)) return "largest tile buffer";
  // Keeps every stored tile number, and so every tile offset, inside 64 bits.
  if (!fits32(tileNumberBound(in, g))) return "tile channel count";
  return nullptr;
}

int64_t bytesPerTileRule(const GeometryInput& in) {
  Geometry g{};
  return geometryCheck(in, &g) ? 0 : g.bytesPerTile;
}

void geometryStore(FitLayout& layout, const Geometry& g) {
  layout.tilesAcross = static_cast<int32_t>(g.tilesAcross);
  layout.tilesDown = static_cast<int32_t>(g.tilesDown);
  layout.totalTiles = static_cast<int32_t>(g.totalTiles);
  layout.bytesPerTile = static_cast<int32_t>(g.bytesPerTile);
  layout.windowRows = static_cast<int32_t>(g.windowRows);
}

int64_t tilePosition(const FitLayout& layout, int32_t r, int32_t c) {
  return static_cast<int64_t>(r) * layout.tilesAcross + c;
}

int64_t tileNumber(const FitLayout& layout, int32_t k, int32_t r, int32_t c) {
  int64_t p = tilePosition(layout, r, c);
  if (layout.interleave != kInterleaveBSQ) return p;
  int64_t g = layout.tileChannelCount > 0 ? layout.tileChannelCount : 1;
  int64_t grid = static_cast<int64_t>(layout.tilesAcross) * layout.tilesDown;
  return (k / g) * g * grid + p * g + (k % g);
}

bool storedTileOf(const FitLayout& layout, int64_t n, int32_t* k, int32_t* r, int32_t* c) {
  const int64_t grid = static_cast<int64_t>(layout.tilesAcross) * layout.tilesDown;
  if (n < 0 || grid <= 0 || layout.tilesAcross <= 0) return false;
  int64_t p = n, channel = 0;
  if (layout.interleave == kInterleaveBSQ) {
    const int64_t g = layout.tileChannelCount > 0 ? layout.tileChannelCount : 1;
    p = n % (g * grid) / g;
    channel = n / (g * grid) * g + n % g;
    if (channel >= layout.channelCount) return false;
  } else if (n >= grid) {
    return false;
  }
  *k = static_cast<int32_t>(channel);
  *r = static_cast<int32_t>(p / layout.tilesAcross);
  *c = static_cast<int32_t>(p % layout.tilesAcross);
  return true;
}

int64_t tileOffset(const FitLayout& layout, int64_t n) {
  return layout.dataOffset + n * layout.bytesPerTile;
}

int64_t storedLineBytes(const FitLayout& layout) {
  const PixelType* type = pixelTypeAt(layout.pixelTypeIndex);
  if (!type) return 0;
  return lineBytesOf(geometryInputOf(layout), type->bitsPerSample);
}

int64_t storedTileBytes(const FitLayout& layout) {
  const int64_t lines = layout.interleave == kInterleaveBIL
                            ? int64_t{layout.channelCount} * layout.tileHeight
                            : int64_t{layout.tileHeight};
  return storedLineBytes(layout) * lines;
}

int64_t bilLineOffset(const FitLayout& layout, int64_t n, int32_t k, int64_t i) {
  return tileOffset(layout, n) + (i * layout.channelCount + k) * storedLineBytes(layout);
}

int64_t fullSizeOf(const FitLayout& layout) {
  Geometry g{};
  return geometryCheck(geometryInputOf(layout), &g) ? 0 : g.fullSize;
}

int64_t channelBlockBytes(const FitLayout& layout) {
  return static_cast<int64_t>(layout.bytesPerSample) * layout.tileWidth * layout.tileHeight;
}

int64_t interleavedTileBytes(const FitLayout& layout) {
  return channelBlockBytes(layout) * layout.channelCount;
}

bool tileInGrid(const FitLayout& layout, int32_t k, int32_t r, int32_t c) {
  return k >= 0 && k < layout.channelCount && r >= 0 && r < layout.tilesDown && c >= 0 &&
         c < layout.tilesAcross;
}

uint32_t windowOfRow(const FitLayout& layout, int32_t r) {
  if (layout.windowRows <= 0) return 0;
  auto rows =
      static_cast<uint64_t>(static_cast<uint32_t>(r)) * static_cast<uint32_t>(layout.tileHeight);
  return static_cast<uint32_t>(rows / static_cast<uint32_t>(layout.windowRows));
}

namespace {
int64_t windowTileRows(const FitLayout& layout) {
  return layout.tileHeight > 0 ? layout.windowRows / layout.tileHeight : 0;
}
}  // namespace

int64_t windowOffset(const FitLayout& layout, uint32_t w) {
  return sum(layout.dataOffset, product(w, windowBytes(layout)));
}

int64_t windowBytes(const FitLayout& layout) {
  // Saturates: a file without rows or channels may pair a wide grid with big tiles.
  return product(product(windowTileRows(layout), layout.tilesAcross), layout.bytesPerTile);
}

int32_t tilesPresentOf(int64_t fileSize, int64_t dataOffset, int64_t bytesPerTile) {
  // Counted from where the tiles begin, so that a partly stored tile of a file
  // whose data starts after byte 80 is missing (zeros), not a short read.
  if (bytesPerTile <= 0 || dataOffset < 0 || fileSize < dataOffset) return 0;
  int64_t n = (fileSize - dataOffset) / bytesPerTile;
  return static_cast<int32_t>(n > kInt32Max ? kInt32Max : n);
}

TileCount tileCountOf(const FitLayout& layout, int64_t fileSize) {
  return TileCount{tilesPresentOf(fileSize, layout.dataOffset, layout.bytesPerTile),
                   layout.totalTiles};
}

bool channelTileStored(const FitLayout& layout, int32_t tilesPresent, int32_t k, int32_t r,
                       int32_t c) {
  return tileNumber(layout, k, r, c) < tilesPresent;
}

FitLayout layoutDefaults() {
  FitLayout layout{};
  layout.hostPixelType = KPX_U8;
  layout.tileWidth = kDefaultTileSize;
  layout.tileHeight = kDefaultTileSize;
  layout.interleave = kInterleaveBSQ;
  layout.tileChannelCount = 1;
  layout.dataOffset = header::kSize;
  layout.bytesPerTile = static_cast<int32_t>(bytesPerTileRule(geometryInputOf(layout)));
  return layout;
}

}  // namespace fit
