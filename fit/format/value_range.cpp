#include "format/value_range.h"

#include <cstring>

#include "format/pixel_types.h"

namespace fit {
namespace {

// Samples to scan along one axis: what is left of the image from the tile's
// start, or the whole tile when the tile lies beyond the image or is not cut.
int64_t scanExtent(int64_t imageSize, int64_t tileIndex, int64_t tileSize) {
  const int64_t left = imageSize - tileIndex * tileSize;
  return left >= 0 && left < tileSize ? left : tileSize;
}

// One pass in type T. The update form decides NaN: a comparison with NaN is
// false, so a NaN sample replaces both results and the next sample replaces it.
template <class T>
void scan(const uint8_t* tile, int64_t rows, int64_t columns, int64_t rowSamples, double* minimum,
          double* maximum) {
  T first;
  std::memcpy(&first, tile, sizeof(T));
  double low = static_cast<double>(first);
  double high = low;
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* row = tile + y * rowSamples * static_cast<int64_t>(sizeof(T));
    for (int64_t x = 0; x < columns; ++x) {
      T sample;
      std::memcpy(&sample, row + x * static_cast<int64_t>(sizeof(T)), sizeof(T));
      const double v = static_cast<double>(sample);
      low = v > low ? low : v;
      high = high > v ? high : v;
    }
  }
  *minimum = low;
  *maximum = high;
}

}  // namespace

void tileValueRange(const FitLayout& layout, int32_t r, int32_t c, const void* tile,
                    double* minimum, double* maximum) {
  const int64_t rows = scanExtent(layout.height, r, layout.tileHeight);
  const int64_t columns = scanExtent(layout.width, c, layout.tileWidth);
  const int64_t rowSamples = layout.tileWidth;
  const auto* bytes = static_cast<const uint8_t*>(tile);
  // An unknown type writes nothing.
  pixelTypeVisit(layout.hostPixelType, [&](auto type) {
    scan<typename decltype(type)::Sample>(bytes, rows, columns, rowSamples, minimum, maximum);
  });
}

}  // namespace fit
