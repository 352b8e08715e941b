// Writing FIT files: the layout of a new file from what a host asks for, and
// a streaming writer that stores it tile row by tile row, holding one tile row
// of stored bytes, and writes the header with the data's range at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "format/layout.h"
#include "format/tile_encode.h"

namespace fit {

// Tile width and height of a written file unless the host asks for others,
// cut to the image by defaultTileSize.
inline constexpr int32_t kWrittenTileSize = 256;
// Marks a choice the host leaves to the writer.
inline constexpr int32_t kWriterDefault = -1;

// What a host asks of a new file. Sizes are 64-bit so that a request past
// what the header holds is refused rather than wrapped.
struct WriteRequest {
  int64_t width = 0;
  int64_t height = 0;
  int64_t channelCount = 0;
  int32_t pixelTypeIndex = 1;
  int32_t interleave = kInterleaveBIP;  // ignored for one channel (see headerEncode)
  int64_t tileWidth = kWriterDefault;   // defaultTileSize unless asked
  int64_t tileHeight = kWriterDefault;
  int64_t tileChannelCount = kWriterDefault;  // BSQ: 1 unless asked
  int32_t colourModel = kWriterDefault;       // defaultColourModel unless asked
  int32_t coordinateSpace = 1;
};

// The colour model of channels bands unless the host asks for another: grey
// for one, RGB for three, luminance channels for any other count. These are
// the models every reader of the format decodes; grey and alpha (13), RGBA
// (5) and ABGR (10) are written only when asked for.
int32_t defaultColourModel(int64_t channels);

// The tile width (horizontal) or height of an image extent pixels across
// unless the host asks for one: kWrittenTileSize cut to the image, so that a
// small image is not padded out to a whole tile; a width of 1-bit samples
// rounded up to a multiple of 8, which keeps every line whole bytes.
int64_t defaultTileSize(int64_t extent, int32_t pixelTypeIndex, bool horizontal);

// Builds the layout of a new file (data offset 80, range 0) into *out, the
// choices the request leaves to the writer made by its defaults.
// Returns an empty string when it can be written, else why not: a value out
// of range, a colour model that does not fit the channels, or a file whose
// header cannot address it (a count past 32 bits, or a tile of 2 GiB or
// more). Its size is 64-bit; there is no limit below what that addresses.
std::string writeLayoutOf(const WriteRequest& asked, FitLayout* out);

// Bytes a TileRowWriter of a layout holds: one tile row of stored tiles
// (for BSQ, every group's run of the row).
int64_t tileRowBytesOf(const FitLayout& layout);

// Why a new file cannot be written when geometryCheck refused its layout's
// field: the message every host gives.
std::string geometryRefusal(const char* field);

// Bytes of the written file of a layout: up to the end of its highest stored
// tile, which is past the full size when BSQ groups leave gaps.
int64_t writtenSizeOf(const FitLayout& layout);

// Where a writer's bytes go: count bytes at a file offset; false on failure.
// Bytes of the file that no call wrote must read as zeros (as a new file's
// do, past its end, on POSIX and GDAL's file systems).
using ByteSink = std::function<bool(int64_t offset, std::span<const uint8_t> bytes)>;

// Writes one file of a layout that writeLayoutOf made, through a sink. Tiles
// come in file order of positions: tile row 0 first, each row's tiles left to
// right; each completed tile row is written at once. A row's run of stored
// tiles that is all zero bytes is not written, so that a mostly empty file of
// any size leaves holes; the file's last run is always written, which gives
// the file its size.
class TileRowWriter {
 public:
  TileRowWriter(const FitLayout& layout, ByteSink sink);
  ~TileRowWriter();
  TileRowWriter(const TileRowWriter&) = delete;
  TileRowWriter& operator=(const TileRowWriter&) = delete;

  // False when the tile row buffer could not be made; nothing else works then.
  bool ready() const;
  // Bytes the writer holds: one tile row of stored tiles.
  int64_t bufferBytes() const;
  // Encodes tile (r, c) of every channel from tile, whose origin is the
  // tile's first pixel; what it holds past the image is not used.
  // False when the tile is out of order or the row's write fails.
  bool putTile(int32_t r, int32_t c, const SampleGrid& tile);
  // Every tile of tile row r from row, whose origin is the row's first pixel
  // at the image's left edge.
  bool putTileRow(int32_t r, const SampleGrid& row);
  // After the last tile row: writes the header with the data's range. False
  // when tiles are missing or the write fails.
  bool finish();
  // The layout, with the range of the samples written so far.
  const FitLayout& layout() const { return layout_; }

 private:
  bool flushRow();
  // Writes one run of stored tiles at offset, unless it is all zeros and not
  // the file's last.
  bool runWrite(int64_t offset, std::span<const uint8_t> run, bool last);

  FitLayout layout_;
  ByteSink sink_;
  SampleRange range_;
  std::unique_ptr<uint8_t[]> row_;
  int64_t rowBytes_ = 0;
  int64_t groups_ = 1;  // BSQ: tile channel groups, each a run of the row
  int32_t nextRow_ = 0;
  int32_t nextColumn_ = 0;
};

}  // namespace fit
