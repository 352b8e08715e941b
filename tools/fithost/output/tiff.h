// TIFF files fithost writes through libtiff: tiled, georeferenced, with band
// names, from pixel-interleaved lines or whole tiles.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/crs.h"
#include "output/image_sink.h"

namespace fithost {

// libtiff codecs fithost offers.
enum class TiffCompression { kNone, kDeflate, kZstd, kLzw };

// A TIFF of width x height pixels of one sample per name, of the pixel type
// named (u1 is written as 8-bit 0/1), in tiles of tileWidth x tileHeight
// (rounded up to the multiple of 16 TIFF asks for).
struct TiffShape {
  int64_t width = 0;
  int64_t height = 0;
  std::string pixelType;
  std::vector<std::string> names;  // layer names, kept as band descriptions
  int64_t tileWidth = 256;
  int64_t tileHeight = 256;
  TiffCompression compression = TiffCompression::kNone;
  // Each layer a plane of its own (PlanarConfiguration 2), written a layer
  // at a time, rather than every sample of a pixel together.
  bool planes = false;
  // Where the pixels lie on the map, GDAL's form (geotiff.h); none when empty.
  std::optional<std::array<double, 6>> geoTransform;
  // The coordinate system of the map; none when empty.
  std::optional<GeoCrs> crs;
};

// A TIFF being written, either by lines or tile by tile (not both); one in
// planes, plane by plane.
class TiffImageSink : public ImageSink {
 public:
  // The TIFF's tile size: the shape's, rounded up to a multiple of 16.
  virtual int64_t tileWidth() const = 0;
  virtual int64_t tileHeight() const = 0;
  // Writes the tile whose top left pixel is (x, y), both multiples of the
  // tile size: tileWidth x tileHeight pixel-interleaved pixels, native byte
  // order. Zeros the parts of tile past the image first; the codec may change
  // the rest. A Failure when the write fails.
  virtual void writeTile(int64_t x, int64_t y, uint8_t* tile) = 0;
  // Of a TIFF in planes: writes plane's tile at (x, y) as writeTile does,
  // tileWidth x tileHeight samples of the layer.
  virtual void writePlaneTile(int64_t plane, int64_t x, int64_t y, uint8_t* tile) = 0;
  // Of a TIFF in planes: the next rows image lines of plane, as writeLines
  // takes them; planes may come in turn, a band of each at a time.
  virtual void writePlaneLines(int64_t plane, const uint8_t* lines, int64_t rows) = 0;
};

// The codec called name (none, deflate, zstd, lzw, in any case); a UsageError
// naming the choices for another name, a Failure when this libtiff lacks the codec.
TiffCompression tiffCompressionNamed(const std::string& name);

// Refuses more samples per pixel than a TIFF holds: a Failure "image too
// large for TIFF".
void checkTiffSampleCount(size_t samples);

// Opens path for writing shape as a TIFF; a Failure when libtiff refuses.
// Messages call the file name (the output it will become).
std::unique_ptr<TiffImageSink> openTiff(const std::string& path, const std::string& name,
                                        const TiffShape& shape);

}  // namespace fithost
