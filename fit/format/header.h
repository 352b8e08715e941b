// The on-disk FIT header and its reader.
#pragma once

#include <cstdint>

#include "file/fit_file.h"

namespace fit {

// Byte offsets of the big-endian header fields.
namespace header {
inline constexpr int kSize = 80;      // bytes the header occupies
inline constexpr int kReadSize = 76;  // bytes readParameters reads
inline constexpr int kVersion = 2;
inline constexpr int kWidth = 4;
inline constexpr int kHeight = 8;
inline constexpr int kDepth = 12;
inline constexpr int kChannels = 16;
inline constexpr int kPixelType = 20;
inline constexpr int kInterleave = 24;
inline constexpr int kCoordinateSpace = 28;
inline constexpr int kColourModel = 32;
inline constexpr int kTileWidth = 36;
inline constexpr int kTileHeight = 40;
inline constexpr int kTileChannels = 48;
inline constexpr int kMinimum = 56;
inline constexpr int kMaximum = 64;
inline constexpr int kDataOffset = 72;
}  // namespace header

// Reads the header of the open file and fills its geometry; a refused or
// damaged header leaves a report in slot and the FitFile unchanged.
void readParameters(FitFile* file, KErrReport** slot);

}  // namespace fit
