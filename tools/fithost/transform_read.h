// The map-to-pixel transform as the plug-in hands it over, and the six
// coefficients read back from its encoded designs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace fithost {

struct MapToPixel {
  std::string projection;
  std::string units;
  std::vector<std::string> designNames;
  std::vector<std::string> encodedDesigns;
  // column = c0 x + c1 y + c2, row = c3 x + c4 y + c5; empty when no design holds six numbers.
  std::optional<std::array<double, 6>> coefficients;
};

// Asks the plug-in for the layer's transform and frees everything it hands
// over; nullopt when the plug-in refuses (it has printed why).
std::optional<MapToPixel> readMapToPixel(const FitPlugin& plugin, FitLayer* layer);

// The six coefficients held by one encoded design dictionary (JSON text).
std::optional<std::array<double, 6>> coefficientsFromEncoded(const std::string& encoded);

}  // namespace fithost
