#include "format/geometry.h"

#include <cstdint>
#include <limits>

#include "format/pixel_types.h"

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

GeometryInput geometryInputOf(const FitFile* file) {
  return GeometryInput{file->pixelTypeIndex, file->interleave,       file->channelCount,
                       file->width,          file->height,           file->tileWidth,
                       file->tileHeight,     file->tileChannelCount, file->dataOffset};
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
  if (in.channelCount < 0 || in.channelCount > kInt32Max) return "channel count";
  if (in.tileWidth < 1 || in.tileWidth > kInt32Max) return "tile width";
  if (in.tileHeight < 1 || in.tileHeight > kInt32Max) return "tile height";
  if (in.interleave == kInterleaveBSQ &&
      (in.tileChannelCount < 1 || in.tileChannelCount > kInt32Max))
    return "tile channel count";
  if (in.dataOffset < 0 || in.dataOffset > kInt32Max) return "data offset";

  Geometry g;
  g.tilesAcross = ceilDiv(in.width, in.tileWidth);
  g.tilesDown = ceilDiv(in.height, in.tileHeight);
  g.windowRows = ceilDiv(1024, in.tileHeight) * in.tileHeight;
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
  if (!fits32(g.fullSize)) return "full size";
  if (!fits32(g.largestBuffer)) return "largest tile buffer";
  // Keeps every stored tile number, and so every tile offset, inside 64 bits.
  if (!fits32(tileNumberBound(in, g))) return "tile channel count";
  return nullptr;
}

int64_t bytesPerTileRule(const GeometryInput& in) {
  Geometry g;
  return geometryCheck(in, &g) ? 0 : g.bytesPerTile;
}

void geometryStore(FitFile* file, const Geometry& g) {
  file->tilesAcross = static_cast<int32_t>(g.tilesAcross);
  file->tilesDown = static_cast<int32_t>(g.tilesDown);
  file->totalTiles = static_cast<int32_t>(g.totalTiles);
  file->bytesPerTile = static_cast<int32_t>(g.bytesPerTile);
  file->windowRows = static_cast<int32_t>(g.windowRows);
}

int64_t tilePosition(const FitFile* file, int32_t r, int32_t c) {
  return static_cast<int64_t>(r) * file->tilesAcross + c;
}

int64_t tileNumber(const FitFile* file, int32_t k, int32_t r, int32_t c) {
  int64_t p = tilePosition(file, r, c);
  if (file->interleave != kInterleaveBSQ) return p;
  int64_t g = file->tileChannelCount > 0 ? file->tileChannelCount : 1;
  int64_t grid = static_cast<int64_t>(file->tilesAcross) * file->tilesDown;
  return (k / g) * g * grid + p * g + (k % g);
}

int64_t tileOffset(const FitFile* file, int64_t n) {
  return file->dataOffset + n * file->bytesPerTile;
}

int64_t storedLineBytes(const FitFile* file) {
  const PixelType* type = pixelTypeAt(file->pixelTypeIndex);
  if (!type) return 0;
  return lineBytesOf(geometryInputOf(file), type->bitsPerSample);
}

int64_t storedTileBytes(const FitFile* file) {
  const int64_t lines = file->interleave == kInterleaveBIL
                            ? int64_t{file->channelCount} * file->tileHeight
                            : int64_t{file->tileHeight};
  return storedLineBytes(file) * lines;
}

int64_t bilLineOffset(const FitFile* file, int64_t n, int32_t k, int64_t i) {
  return tileOffset(file, n) + (i * file->channelCount + k) * storedLineBytes(file);
}

int64_t fullSizeOf(const FitFile* file) {
  Geometry g;
  return geometryCheck(geometryInputOf(file), &g) ? 0 : g.fullSize;
}

int64_t channelBlockBytes(const FitFile* file) {
  return static_cast<int64_t>(file->bytesPerSample) * file->tileWidth * file->tileHeight;
}

int64_t interleavedTileBytes(const FitFile* file) {
  return channelBlockBytes(file) * file->channelCount;
}

bool tileInGrid(const FitFile* file, int32_t k, int32_t r, int32_t c) {
  return k >= 0 && k < file->channelCount && r >= 0 && r < file->tilesDown && c >= 0 &&
         c < file->tilesAcross;
}

uint32_t windowOfRow(const FitFile* file, int32_t r) {
  if (file->windowRows <= 0) return 0;
  auto rows =
      static_cast<uint64_t>(static_cast<uint32_t>(r)) * static_cast<uint32_t>(file->tileHeight);
  return static_cast<uint32_t>(rows / static_cast<uint32_t>(file->windowRows));
}

namespace {
int64_t windowTileRows(const FitFile* file) {
  return file->tileHeight > 0 ? file->windowRows / file->tileHeight : 0;
}
}  // namespace

int64_t windowOffset(const FitFile* file, uint32_t w) {
  return sum(file->dataOffset, product(w, windowBytes(file)));
}

int64_t windowBytes(const FitFile* file) {
  // Saturates: a file without rows or channels may pair a wide grid with big tiles.
  return product(product(windowTileRows(file), file->tilesAcross), file->bytesPerTile);
}

int32_t tilesPresentOf(int64_t fileSize, int64_t bytesPerTile) {
  if (bytesPerTile <= 0 || fileSize <= 80) return 0;
  int64_t n = (fileSize - 80) / bytesPerTile;
  return static_cast<int32_t>(n > kInt32Max ? kInt32Max : n);
}

}  // namespace fit
