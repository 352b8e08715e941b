// Inversion of a channel block against the stored maximum.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "colour/colour.h"
#include "format/pixel_types.h"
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
    const int64_t d =
        truncated(maximum - static_cast<double>(v), std::numeric_limits<int32_t>::min(),
                  std::numeric_limits<int32_t>::max());
    return static_cast<T>(static_cast<uint32_t>(d));
  });
}

}  // namespace

int32_t samplesInvert(double maximum, void* samples, int32_t rows, int32_t columns,
                      int32_t pixelType) {
  const int64_t count = rows > 0 && columns > 0 ? int64_t{rows} * columns : 0;
  const bool known = pixelTypeVisit(pixelType, [&](auto type) {
    using T = typename decltype(type)::Sample;
    if constexpr (decltype(type)::row.hostType == KPX_U1) {
      eachSample<T>(samples, count, [](T v) { return static_cast<T>(v == 0 ? 1 : 0); });
    } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
      invertNarrow<T>(maximum, samples, count);
    } else if constexpr (std::is_integral_v<T>) {
      // 32-bit integers: a difference outside the type's range saturates.
      eachSample<T>(samples, count, [maximum](T v) {
        return static_cast<T>(truncated(maximum - static_cast<double>(v),
                                        std::numeric_limits<T>::min(),
                                        std::numeric_limits<T>::max()));
      });
    } else {
      eachSample<T>(samples, count,
                    [maximum](T v) { return static_cast<T>(maximum - static_cast<double>(v)); });
    }
  });
  return known ? 0 : -1;
}

}  // namespace fit
