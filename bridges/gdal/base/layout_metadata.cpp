#include "base/layout_metadata.h"

#include "format/coordinate_spaces.h"

namespace fitgdal {
namespace {

// "code (name)", or the code alone when it has no name.
std::string codeAndName(int32_t code, const char* name) {
  std::string out = std::to_string(code);
  if (name) out += std::string(" (") + name + ")";
  return out;
}

}  // namespace

std::vector<MetadataItem> layoutMetadata(const fit::host::FileLayout& file) {
  const fit::FitLayout& layout = file.layout;
  std::vector<MetadataItem> items;
  if (const char* interleave = fit::host::gdalInterleaveName(layout.interleave))
    items.push_back({"IMAGE_STRUCTURE", "INTERLEAVE", interleave});
  items.push_back(
      {kFitDomain, "COLOR_MODEL",
       codeAndName(layout.colourModel, fit::host::colourModelTitle(layout.colourModel))});
  items.push_back(
      {kFitDomain, "COORDINATE_SPACE",
       codeAndName(layout.coordinateSpace, fit::coordinateSpaceTitle(layout.coordinateSpace))});
  items.push_back({kFitDomain, "TILE_CHANNELS", std::to_string(layout.tileChannelCount)});
  items.push_back({kFitDomain, "TILES_PRESENT",
                   std::to_string(file.tiles.held()) + " of " + std::to_string(file.tiles.total)});
  return items;
}

std::string missingTilesMessage(const fit::host::FileLayout& file, const std::string& path) {
  if (file.tiles.missing() <= 0) return {};
  return std::to_string(file.tiles.missing()) + " of " + std::to_string(file.tiles.total) +
         " tiles are missing from " + path;
}

}  // namespace fitgdal
