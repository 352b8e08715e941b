// FitLayout: what a file's header says and the geometry that follows from it.
// The format rules take it by value or reference; FitFile extends it with the
// state of an open file.
#pragma once

#include <cstdint>

namespace fit {

inline constexpr int32_t kInterleaveBIP = 1;
inline constexpr int32_t kInterleaveBIL = 2;
inline constexpr int32_t kInterleaveBSQ = 4;

// Tile width and height of a file whose header has not been read.
inline constexpr int32_t kDefaultTileSize = 128;
// A mapping window spans at least this many image rows, in whole tile rows.
inline constexpr int32_t kWindowMinimumRows = 1024;

struct FitLayout {
  int32_t width;  // image size in pixels
  int32_t height;
  int32_t channelCount;    // channels, also the number of layers
  int32_t hostPixelType;   // host code of the pixel type
  int32_t bytesPerSample;  // bytes of one sample in a pixel block
  int32_t tileWidth;
  int32_t tileHeight;
  int32_t tilesAcross;
  int32_t tilesDown;
  int32_t totalTiles;
  int32_t bytesPerTile;
  int32_t interleave;  // kInterleaveBIP, kInterleaveBIL or kInterleaveBSQ
  int32_t colourModel;
  int32_t tileChannelCount;  // BSQ: channels stored together per tile position
  double minimum;
  double maximum;
  int32_t dataOffset;      // file offset of the first tile
  int32_t pixelTypeIndex;  // 0..8, row of the pixel-type table
  int32_t windowRows;      // mapping-window rows
  int32_t coordinateSpace;
};

// The layout of a file whose header has not been read: no channels, "u1" with
// host type u8, 128 x 128 BSQ tiles of one channel each, data at the end of
// the header, and bytes per tile by the rule for these fields.
FitLayout layoutDefaults();

}  // namespace fit
