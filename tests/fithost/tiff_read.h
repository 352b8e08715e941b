// Reading back the TIFFs fithost writes, whether in strips or in tiles.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fithost_test {

struct TiffClose {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// Opens path for reading with the GeoTIFF tags known; null when libtiff cannot.
TiffHandle openTiffForReading(const std::string& path);
// The whole image of a contiguous TIFF as lines of pixel-interleaved samples,
// top to bottom; empty when a strip or tile cannot be read.
std::vector<uint8_t> tiffPixels(TIFF* tif);
// True when every byte of a tiled TIFF's tiles that lies past the image's
// right or bottom edge is zero (always true of a TIFF in strips).
bool tilePaddingIsZero(TIFF* tif);

}  // namespace fithost_test
