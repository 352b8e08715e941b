// Inversion of a channel block against the stored maximum.
#include <cmath>
#include <cstring>
#include <limits>

#include "colour/colour.h"
#include "kraster.h"

namespace fit {
namespace {

// Truncates toward zero into [lo, hi]; NaN becomes 0. Differences that fit the
// target range are exact; the others saturate instead of being undefined.
int64_t truncated(double value, double lo, double hi) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t < lo) return static_cast<int64_t>(lo);
  if (t > hi) return static_cast<int64_t>(hi);
  return static_cast<int64_t>(t);
}

constexpr double kInt32Low = std::numeric_limits<int32_t>::min();
constexpr double kInt32High = std::numeric_limits<int32_t>::max();

// One pass in place; F maps the sample, read as T, to its new value.
template <class T, class F>
void eachSample(void* samples, int64_t count, F f) {
  auto* bytes = static_cast<uint8_t*>(samples);
  for (int64_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, bytes + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    v = f(v);
    std::memcpy(bytes + i * static_cast<int64_t>(sizeof(T)), &v, sizeof(T));
  }
}

// 8- and 16-bit types: the difference truncated to a signed 32-bit integer,
// of which only the low bits are kept (no clamping).
template <class T>
void invertNarrow(double maximum, void* samples, int64_t count) {
  eachSample<T>(samples, count, [maximum](T v) {
    const int64_t d = truncated(maximum - static_cast<double>(v), kInt32Low, kInt32High);
    return static_cast<T>(static_cast<uint32_t>(d));
  });
}

}  // namespace

int32_t samplesInvert(double maximum, void* samples, int32_t rows, int32_t columns,
                      int32_t pixelType) {
  const int64_t count = rows > 0 && columns > 0 ? int64_t{rows} * columns : 0;
  switch (pixelType) {
    case KPX_U1:
      eachSample<uint8_t>(samples, count,
                          [](uint8_t v) { return static_cast<uint8_t>(v == 0 ? 1 : 0); });
      return 0;
    case KPX_U8:
      invertNarrow<uint8_t>(maximum, samples, count);
      return 0;
    case KPX_S8:
      invertNarrow<int8_t>(maximum, samples, count);
      return 0;
    case KPX_U16:
      invertNarrow<uint16_t>(maximum, samples, count);
      return 0;
    case KPX_S16:
      invertNarrow<int16_t>(maximum, samples, count);
      return 0;
    case KPX_U32:
      // A difference outside the unsigned 32-bit range saturates.
      eachSample<uint32_t>(samples, count, [maximum](uint32_t v) {
        return static_cast<uint32_t>(truncated(maximum - v, 0, 4294967295.0));
      });
      return 0;
    case KPX_S32:
      eachSample<int32_t>(samples, count, [maximum](int32_t v) {
        return static_cast<int32_t>(truncated(maximum - v, kInt32Low, kInt32High));
      });
      return 0;
    case KPX_F32:
      eachSample<float>(samples, count, [maximum](float v) {
        return static_cast<float>(maximum - static_cast<double>(v));
      });
      return 0;
    case KPX_F64:
      eachSample<double>(samples, count, [maximum](double v) { return maximum - v; });
      return 0;
    default:
      return -1;
  }
}

}  // namespace fit
