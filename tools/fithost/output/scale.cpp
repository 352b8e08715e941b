#include "output/scale.h"

#include <cmath>

#include "common/numbers.h"

namespace fithost {

std::optional<ScaleLimits> limitPair(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::optional<double> low = fit::host::numberOf(text.substr(0, comma));
  const std::optional<double> high = fit::host::numberOf(text.substr(comma + 1));
  if (!low || !high) return std::nullopt;
  return ScaleLimits{*low, *high};
}

uint8_t scaledSample(double value, const ScaleLimits& limits) {
  if (std::isnan(value)) return 0;
  if (limits.high <= limits.low) return value > limits.low ? 255 : 0;
  const double scaled = (value - limits.low) * 255.0 / (limits.high - limits.low);
  if (!(scaled > 0)) return 0;
  if (scaled >= 255) return 255;
  return static_cast<uint8_t>(std::lround(scaled));
}

}  // namespace fithost
