#include "common/layers.h"

#include <algorithm>
#include <numeric>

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

std::vector<size_t> colourOrder(const std::vector<std::string>& names) {
  constexpr LayerMeaning kOrder[] = {LayerMeaning::kRed, LayerMeaning::kGreen, LayerMeaning::kBlue,
                                     LayerMeaning::kAlpha};
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<int> rank(names.size(), -1);
  for (size_t i = 0; i < names.size(); ++i)
    for (int k = 0; k < 4; ++k)
      if (meaningWithin(names[i]) == kOrder[k]) rank[i] = k;
  std::vector<int> sorted = rank;
  std::ranges::sort(sorted);
  if (sorted.empty() || sorted.front() < 0 || std::ranges::adjacent_find(sorted) != sorted.end())
    return order;
  std::ranges::sort(order, {}, [&rank](size_t i) { return rank[i]; });
  return order;
}

bool startsRedGreenBlue(const std::vector<std::string>& names) {
  return names.size() >= 3 && meaningOf(names[0]) == LayerMeaning::kRed &&
         meaningOf(names[1]) == LayerMeaning::kGreen && meaningOf(names[2]) == LayerMeaning::kBlue;
}

}  // namespace fit::host
