// The PNG quick-look: the chosen layers drawn as the map shows them (or as
// stored), 8-bit scaled when asked, u1 as 1-bit grey.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "input/layers.h"
#include "output/scale.h"

namespace fithost {

class Session;

// How the quick-look is drawn.
struct QuickLookOptions {
  bool storedOrder = false;           // keep the stored rows instead of the map's orientation
  bool scale = false;                 // map samples onto 8 bits
  std::optional<ScaleLimits> limits;  // with scale: the same limits for every layer
  bool readAhead = false;
  bool quiet = false;
};

// What the quick-look is drawn from: open layers of one geometry and pixel
// type, their names, and the file's map-to-pixel coefficients (none when the
// plug-in gave none).
struct QuickLookSource {
  std::vector<OpenLayer>* layers;
  std::vector<std::string> names;
  std::vector<size_t> positions;  // of the layers in the file, for messages
  LayerGeometry geometry;
  std::string pixelType;
  std::optional<std::array<double, 6>> mapToPixel;
};

// Refuses, before any output exists, what a quick-look cannot show: a
// Failure with a hint (--scale, --layers, --stored-order or .tif).
void checkQuickLook(const QuickLookSource& source, const QuickLookOptions& options);

// Writes the quick-look into the file at path (messages call it name). A
// quarter turn is assembled in memory (refused past kMaxBufferBytes);
// otherwise one tile row is held at a time, read bottom up when the picture
// is upside down.
void writeQuickLook(const Session& session, const QuickLookSource& source,
                    const QuickLookOptions& options, const std::string& path,
                    const std::string& name);

}  // namespace fithost
