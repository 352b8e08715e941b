// Geometry rules of the FIT format: the one place that computes tile grids,
// tile sizes, tile positions and mapping windows. Sizes are computed in 64
// bits; callers narrow only what geometryCheck has bounded.
#pragma once

#include <cstdint>

#include "format/layout.h"

namespace fit {

// The most channels a file may have. Real images stay far below it, and it
// bounds what an open keeps per channel: layer names, layer handles and a
// host's table of bands.
inline constexpr int64_t kChannelLimit = int64_t{1} << 20;
// What geometryCheck names for a channel count above kChannelLimit.
inline constexpr const char* kChannelsPastLimit =
    "channel count (more than the 1048576 channels a FIT file may have)";

// The fields the derived geometry depends on.
struct GeometryInput {
  int64_t pixelTypeIndex;
  int64_t interleave;
  int64_t channelCount;
  int64_t width;
  int64_t height;
  int64_t tileWidth;
  int64_t tileHeight;
  int64_t tileChannelCount;
  int64_t dataOffset;
};

// Derived geometry, exact in 64 bits.
struct Geometry {
  int64_t tilesAcross;
  int64_t tilesDown;
  int64_t totalTiles;
  int64_t lineBytes;  // one stored line: all channels for BIP, one channel otherwise
  int64_t bytesPerTile;
  int64_t fullSize;       // data offset + total tiles * bytes per tile
  int64_t largestBuffer;  // bytes per sample * channels * tile width * tile height
  int64_t windowRows;     // mapping-window rows
};

// The geometry input of a layout's present fields.
GeometryInput geometryInputOf(const FitLayout& layout);

// Computes the derived geometry. Returns null when it is usable, else the name
// of the field that is out of range (a tile size below 1, a negative size, an
// unknown pixel type, or a count or tile size outside the signed 32-bit
// range). The full size is 64-bit and needs no bound of its own.
const char* geometryCheck(const GeometryInput& in, Geometry* out);

// Bytes per tile by the rule for the present fields (0 when unusable).
int64_t bytesPerTileRule(const GeometryInput& in);

// Stores the derived geometry into the layout's fields (tiles across and
// down, total tiles, bytes per tile, mapping-window rows). Call only with
// geometry that geometryCheck accepted.
void geometryStore(FitLayout& layout, const Geometry& g);

// Tile position p = r * tiles across + c.
int64_t tilePosition(const FitLayout& layout, int32_t r, int32_t c);
// Stored tile number of channel k of tile (r, c): p for BIP and BIL, the
// band-sequential number for BSQ.
int64_t tileNumber(const FitLayout& layout, int32_t k, int32_t r, int32_t c);
// The channel, tile row and tile column whose stored tile is number n: any
// channel (0) for BIP and BIL. False for a number past the grid, and for a
// BSQ slot that a last, smaller group of channels leaves unused.
bool storedTileOf(const FitLayout& layout, int64_t n, int32_t* k, int32_t* r, int32_t* c);
// File offset of stored tile number n.
int64_t tileOffset(const FitLayout& layout, int64_t n);
// Length of one stored line: Lp for BIP, L for BIL and BSQ.
int64_t storedLineBytes(const FitLayout& layout);
// Bytes of one stored tile: Lp * H for BIP, L * C * H for BIL, L * H for BSQ.
int64_t storedTileBytes(const FitLayout& layout);
// File offset of stored line i of channel k in BIL tile number n.
int64_t bilLineOffset(const FitLayout& layout, int64_t n, int32_t k, int64_t i);
// Full size of a file: data offset + total tiles * bytes per tile by the rule.
int64_t fullSizeOf(const FitLayout& layout);
// Bytes of one channel block: bytes per sample * tile width * tile height.
int64_t channelBlockBytes(const FitLayout& layout);
// Bytes of the pixel-interleaved tile buffer: B * C * W * H.
int64_t interleavedTileBytes(const FitLayout& layout);
// True when (k, r, c) names a channel and a tile of the layout's grid.
bool tileInGrid(const FitLayout& layout, int32_t k, int32_t r, int32_t c);

// Window index of tile row r (unsigned division).
uint32_t windowOfRow(const FitLayout& layout, int32_t r);
// File offset where window w begins.
int64_t windowOffset(const FitLayout& layout, uint32_t w);
// Bytes of a whole window (before cutting at the end of the file).
int64_t windowBytes(const FitLayout& layout);

// Tiles present in a file of fileSize bytes: the whole tiles stored from the
// data offset on, (fileSize - dataOffset) / bytesPerTile; 0 for a file that
// ends before its data offset or tiles without bytes.
int32_t tilesPresentOf(int64_t fileSize, int64_t dataOffset, int64_t bytesPerTile);

// The tiles a file of a layout holds, and the tiles its grid calls for.
struct TileCount {
  int32_t present;
  int32_t total;
  // The tiles of the grid the file holds (a longer file holds no more), and those it lacks.
  int32_t held() const { return present < total ? present : total; }
  int32_t missing() const { return total - held(); }
};
// The tile count of a file of fileSize bytes with this layout.
TileCount tileCountOf(const FitLayout& layout, int64_t fileSize);
// True when a file holding tilesPresent whole stored tiles holds the stored
// tile of channel k of tile (r, c); the tiles it lacks are the last ones.
bool channelTileStored(const FitLayout& layout, int32_t tilesPresent, int32_t k, int32_t r,
                       int32_t c);

}  // namespace fit
