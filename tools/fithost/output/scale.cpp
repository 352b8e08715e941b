#include "output/scale.h"

#include <cmath>

namespace fithost {

uint8_t scaledSample(double value, const ScaleLimits& limits) {
  if (std::isnan(value)) return 0;
  if (limits.high <= limits.low) return value > limits.low ? 255 : 0;
  const double scaled = (value - limits.low) * 255.0 / (limits.high - limits.low);
  if (!(scaled > 0)) return 0;
  if (scaled >= 255) return 255;
  return static_cast<uint8_t>(std::lround(scaled));
}

}  // namespace fithost
