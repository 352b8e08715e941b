// A FIT file's layout as its header says, read once through the plug-in's
// own header decoder (fit_format): the exports tell a host neither how a file
// interleaves its tiles nor how many it holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/geometry.h"
#include "format/layout.h"

namespace fit::host {

// What the header of a file says, and the tiles the file holds of its grid.
struct FileLayout {
  fit::FitLayout layout;
  fit::TileCount tiles;
};

// Why a header could not be read.
enum class LayoutFault {
  kNone,
  kUnreadable,  // the open, read or stat failed; error holds the errno
  kTooShort,    // fewer bytes than an open of the plug-in reads
  kRefused,     // no magic, or the decoder refused a field
};

// The layout of one file, or the fault that kept it from being read.
struct LayoutRead {
  LayoutFault fault = LayoutFault::kNone;
  int error = 0;
  FileLayout file{};
};

// Reads and decodes the header of path with the plug-in's defaults and
// decoder, so a host sees what the plug-in saw, and counts its tiles by the
// file's size.
LayoutRead readFileLayout(const std::string& path);
// The same from the file's first bytes (at least those an open reads) and its
// size, for a host that reads them through a file system of its own.
LayoutRead layoutOfHeader(std::span<const uint8_t> first, int64_t fileSize);

// True when file holds every stored tile that tile (r, c) of the layer of
// stored channel `channel` decodes from; true for a colour model the plug-in
// does not read, whose read fails on its own.
bool layerTileHeld(const FileLayout& file, int32_t channel, int32_t r, int32_t c);

// Where one stored tile lies in the file: its offset and size in bytes.
struct StoredTileBytes {
  int64_t offset;
  int64_t size;
};
// The stored tiles that tile (r, c) of the layer of stored channel `channel`
// decodes from and that the file holds; none for a colour model the plug-in
// does not read.
std::vector<StoredTileBytes> layerTileBytes(const FileLayout& file, int32_t channel, int32_t r,
                                            int32_t c);

// "BIP", "BIL" or "BSQ" for an interleave code; "#n" for another.
std::string interleaveName(int32_t code);
// GDAL's word for an interleave code (PIXEL, LINE, BAND); null for another.
const char* gdalInterleaveName(int32_t code);
// The colour model's descriptive name; null for a model the plug-in does not read.
const char* colourModelTitle(int32_t code);

}  // namespace fit::host
