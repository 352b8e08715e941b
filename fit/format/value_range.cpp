#include "format/value_range.h"

#include <cstring>

#include "kCommon.h"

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
  switch (layout.hostPixelType) {
    case KPX_U1:
    case KPX_U8:
      return scan<uint8_t>(bytes, rows, columns, rowSamples, minimum, maximum);
    case KPX_S8:
      return scan<int8_t>(bytes, rows, columns, rowSamples, minimum, maximum);
    case KPX_U16:
      return scan<uint16_t>(bytes, rows, columns, rowSamples, minimum, maximum);
    case KPX_S16:
      return scan<int16_t>(bytes, rows, columns, rowSamples, minimum, maximum);
    case KPX_U32:
      return scan<uint32_t>(bytes, rows, columns, rowSamples, minimum, maximum);
    case KPX_S32:
      return scan<int32_t>(bytes, rows, columns, rowSamples, minimum, maximum);
    case KPX_F32:
      return scan<float>(bytes, rows, columns, rowSamples, minimum, maximum);
    case KPX_F64:
      return scan<double>(bytes, rows, columns, rowSamples, minimum, maximum);
    default:
      return;  // an unknown type writes nothing
  }
}

}  // namespace fit
