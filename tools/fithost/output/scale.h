// Linear scaling of samples of any pixel type onto the 8 bits of a quick-look.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fithost {

// The samples that map onto 0 and 255.
struct ScaleLimits {
  double low = 0;
  double high = 255;
};

// The two numbers of "LO,HI" (not yet checked for LO below HI); nullopt when
// text is not that.
std::optional<ScaleLimits> limitPair(std::string_view text);

// value mapped linearly from low..high onto 0..255, rounded and clamped; NaN
// gives 0, and so does everything at or below low when high equals low.
uint8_t scaledSample(double value, const ScaleLimits& limits);

}  // namespace fithost
