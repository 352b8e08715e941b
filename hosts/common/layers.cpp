#include "common/layers.h"

namespace fit::host {

GeometryFault commonGeometryFault(std::span<const LayerGeometry> layers) {
  if (layers.empty()) return GeometryFault::kNoLayers;
  const LayerGeometry& g = layers.front();
  for (const LayerGeometry& other : layers)
    if (other != g) return GeometryFault::kLayersDiffer;
  if (g.width <= 0 || g.height <= 0) return GeometryFault::kImageSize;
  if (g.tileWidth <= 0 || g.tileHeight <= 0) return GeometryFault::kTileSize;
  return GeometryFault::kNone;
}

LayerMeaning meaningOf(std::string_view name) {
  for (const LayerWord& word : kLayerWords)
    if (name == word.name) return word.meaning;
  return LayerMeaning::kOther;
}

LayerMeaning meaningWithin(std::string_view name) {
  for (const LayerWord& word : kLayerWords)
    if (name.find(word.name) != std::string_view::npos) return word.meaning;
  return LayerMeaning::kOther;
}

bool startsRedGreenBlue(const std::vector<std::string>& names) {
  return names.size() >= 3 && meaningOf(names[0]) == LayerMeaning::kRed &&
         meaningOf(names[1]) == LayerMeaning::kGreen && meaningOf(names[2]) == LayerMeaning::kBlue;
}

}  // namespace fit::host
