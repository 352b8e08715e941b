// The map-to-pixel transform of a layer as the plug-in hands it over, with
// the six coefficients read back from its encoded designs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/map_to_pixel.h"
#include "input/handles.h"

namespace fithost {

// What the plug-in says of a layer's map-to-pixel transform.
struct LayerTransform {
  std::string projection;
  std::string units;
  std::vector<std::string> designNames;
  std::vector<std::string> encodedDesigns;
  // Empty when no design holds six numbers.
  std::optional<fit::host::MapToPixel> coefficients;
};

// Asks the plug-in for the layer's transform and frees everything it hands
// over; nullopt when the plug-in refuses (it has printed why).
std::optional<LayerTransform> readLayerTransform(const FitPlugin& plugin, FitLayer* layer);

}  // namespace fithost
