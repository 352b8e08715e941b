// Sparse FIT files of any size, for tests of files of 2 GiB and more: the
// header, the file extended to its full size without writing (a hole, which
// reads as zeros), and known tiles at chosen tile numbers. One channel of u8
// or u16, so that a tile's stored bytes follow from the format alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fit_writer.h"

namespace fittest {

// A one-channel u8 or u16 layout of width x height in tiles of tile x tile.
FitSpec sparseSpec(int32_t pixelType, int32_t width, int32_t height, int32_t tile);
// The full size of such a file: data offset + tiles x bytes per tile.
int64_t sparseFullSize(const FitSpec& s);
// Sample (x, y) of stored tile n: differs from tile to tile and from zero.
uint32_t sparseSample(const FitSpec& s, int64_t n, int64_t x, int64_t y);
// The channel block a reader delivers for stored tile n (native byte order).
std::vector<uint8_t> sparseBlock(const FitSpec& s, int64_t n);
// Writes the header, extends the file to its full size and stores the
// pattern in tiles; false when the file system cannot hold such a file.
bool writeSparseFit(const std::string& path, const FitSpec& s, const std::vector<int64_t>& tiles);
// Bytes the file takes on disk (a sparse file takes far fewer than its size).
int64_t diskBytesOf(const std::string& path);

}  // namespace fittest
