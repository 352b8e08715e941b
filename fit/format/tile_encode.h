// The tile encoder, the mirror of the tile decoder: samples in memory become
// the stored bytes of one tile, big-endian, 1-bit lines packed most
// significant bit first, and zeros past the image's edge.
#pragma once

#include <cstdint>
#include <span>

#include "format/layout.h"

namespace fit {

// Samples in memory in the machine's byte order, bytes per sample each (a
// 1-bit sample takes one byte, any value other than 0 meaning 1), placed by
// byte strides so that any pixel, line or band interleaving can be read.
struct SampleGrid {
  const uint8_t* origin;  // channel 0 of the pixel at (0, 0)
  int64_t pixelStride;    // from one pixel to the next along a line
  int64_t lineStride;     // from one line to the next
  int64_t channelStride;  // from one channel of a pixel to the next
  int64_t width;          // pixels held along a line
  int64_t height;         // lines held
};

// The grid moved by (x, y) pixels, with width and height reduced to match.
SampleGrid gridShifted(const SampleGrid& grid, int64_t x, int64_t y);

// Smallest and largest sample seen, and whether any was seen. NaN samples are
// not counted: the header holds the range of the numbers.
struct SampleRange {
  double minimum = 0;
  double maximum = 0;
  bool seen = false;
  // Takes in the range of another part of the data.
  void merge(const SampleRange& other);
  bool operator==(const SampleRange&) const = default;
};

// Lays pixels samples of each of 2 to 4 planes (sample x of plane k at
// planes[k] + x * bytes) side by side in destination, pixel after pixel;
// false, writing nothing, for another count of planes or a width other than
// 1, 2, 4 or 8 bytes.
bool planesInterleave(const uint8_t* const* planes, int64_t channels, int64_t bytes, int64_t pixels,
                      uint8_t* destination);

// Encodes one stored tile of the layout into out, which holds exactly
// storedTileBytes(layout) bytes: all channels of the tile for BIP and BIL,
// channel k alone for BSQ. tile's origin is the tile's first pixel and its
// width and height are those of the image inside the tile; the rest of the
// tile is zeros. Adds the range of the encoded samples to *range.
void storedTileEncode(const FitLayout& layout, const SampleGrid& tile, int32_t k,
                      std::span<uint8_t> out, SampleRange* range);

// Encodes channel k of one stored tile into stored, which holds the tile's
// storedTileBytes(layout) bytes as the file has them: in BIP and BIL tiles
// the other channels' samples stay as they are, a BSQ tile is channel k's
// own. tile holds channel k's samples (its channel stride is not used), its
// width and height those of the image inside the tile; channel k's samples
// past the image become zeros. Adds the range of the encoded samples to *range.
void storedChannelEncode(const FitLayout& layout, const SampleGrid& tile, int32_t k,
                         std::span<uint8_t> stored, SampleRange* range);

// Marks every channel of a stored tile for storedTileRange.
inline constexpr int32_t kAllChannels = -1;

// The range of the image's samples that the stored bytes of tile (r, c) hold
// for channel k, or for every channel the tile holds when k is kAllChannels
// (a BSQ tile holds only its own); samples past the image are not counted.
SampleRange storedTileRange(const FitLayout& layout, int32_t r, int32_t c, int32_t k,
                            std::span<const uint8_t> stored);

}  // namespace fit
