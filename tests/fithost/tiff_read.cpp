#include "tiff_read.h"

#include <geotiff/xtiffio.h>

#include <algorithm>
#include <cstring>

namespace fithost_test {
namespace {

// Copies the tile at (x0, y0) into the image, cropped to its edges.
void placeTile(const std::vector<uint8_t>& tile, uint32_t tileWidth, uint32_t tileHeight,
               uint32_t x0, uint32_t y0, uint32_t width, uint32_t height, size_t pixelBytes,
               std::vector<uint8_t>& image) {
  const size_t copy = std::min(tileWidth, width - x0) * pixelBytes;
  for (uint32_t i = 0; i < tileHeight && y0 + i < height; ++i)
    std::memcpy(image.data() + ((size_t{y0} + i) * width + x0) * pixelBytes,
                tile.data() + size_t{i} * tileWidth * pixelBytes, copy);
}

}  // namespace

TiffHandle openTiffForReading(const std::string& path) {
  // libtiff would warn of the GDAL_METADATA tag it knows by number only.
  TIFFSetWarningHandler(nullptr);
  return TiffHandle(XTIFFOpen(path.c_str(), "r"));
}

std::vector<uint8_t> tiffPixels(TIFF* tif) {
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  const size_t lineBytes = static_cast<size_t>(TIFFScanlineSize64(tif));
  std::vector<uint8_t> image(lineBytes * height);
  if (!TIFFIsTiled(tif)) {
    for (uint32_t y = 0; y < height; ++y)
      if (TIFFReadScanline(tif, image.data() + y * lineBytes, y, 0) != 1) return {};
    return image;
  }
  uint32_t tileWidth = 0, tileHeight = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
  const size_t pixelBytes = width ? lineBytes / width : 0;
  std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize64(tif)));
  for (uint32_t y0 = 0; y0 < height; y0 += tileHeight)
    for (uint32_t x0 = 0; x0 < width; x0 += tileWidth) {
      if (TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) return {};
      placeTile(tile, tileWidth, tileHeight, x0, y0, width, height, pixelBytes, image);
    }
  return image;
}

bool tilePaddingIsZero(TIFF* tif) {
  if (!TIFFIsTiled(tif)) return true;
  uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
  const size_t tileBytes = static_cast<size_t>(TIFFTileSize64(tif));
  const size_t pixelBytes = tileBytes / (size_t{tileWidth} * tileHeight);
  std::vector<uint8_t> tile(tileBytes);
  for (uint32_t y0 = 0; y0 < height; y0 += tileHeight)
    for (uint32_t x0 = 0; x0 < width; x0 += tileWidth) {
      if (TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) return false;
      for (uint32_t i = 0; i < tileHeight; ++i)
        for (uint32_t j = 0; j < tileWidth; ++j) {
          if (y0 + i < height && x0 + j < width) continue;
          const uint8_t* pixel = tile.data() + (size_t{i} * tileWidth + j) * pixelBytes;
          if (std::any_of(pixel, pixel + pixelBytes, [](uint8_t b) { return b != 0; }))
            return false;
        }
    }
  return true;
}

}  // namespace fithost_test
