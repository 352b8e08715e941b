// The layers of an open file: their names, opening them by name, choosing
// them from the command line, and the one geometry they must share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/layers.h"
#include "input/handles.h"

namespace fithost {

using fit::host::LayerGeometry;

// Largest pixel block or tile-row buffer fithost allocates; a header asking
// for more is refused rather than allowed to exhaust memory.
inline constexpr int64_t kMaxBufferBytes = int64_t{1} << 30;

// One opened layer of a file.
struct OpenLayer {
  std::string name;
  LayerGeometry geometry;
  LayerHandle handle;
};

// How messages name a layer: its position and its name.
std::string layerLabel(size_t index, const std::string& name);

// The layer names of an open file; a Failure when the plug-in cannot list them.
std::vector<std::string> layerNames(const FitPlugin& plugin, FitFile* file);
// Opens the layer called name; a Failure when the plug-in refuses it.
OpenLayer openLayer(const FitPlugin& plugin, FitFile* file, const std::string& name);

// Positions in available, the layers of a file of colourModel, of the layers
// wanted names, in order: each entry is a layer name, a 0-based index, a name
// the plug-in opens as one of them without its number ("Luminance"), or a name
// that matches one layer without regard to case. All layers when wanted is
// empty, in stored order or, with colourOrder, in colour order (red, green,
// blue, alpha for a file stored BGR or ABGR); a Failure naming the layers
// there are when an entry matches none.
std::vector<size_t> chooseLayers(const std::vector<std::string>& available,
                                 const std::vector<std::string>& wanted, int32_t colourModel,
                                 bool colourOrder, const std::string& path);

// Checks that every layer has the same usable geometry and returns it, naming
// its pixel type from pixelTypes (the plug-in's list); a
// Failure for an empty or impossible image (sizes and tiles must be positive,
// the pixel type known, and one tile row must fit in memory).
LayerGeometry commonGeometry(const std::vector<std::string>& pixelTypes,
                             const std::vector<OpenLayer>& layers, const std::string& path);

}  // namespace fithost
