// What the layers of an open file must share, and what a layer's name means.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fit::host {

// The geometry of a layer as fitLayerOpen reports it.
struct LayerGeometry {
  int32_t pixelType = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t tileWidth = 0;
  int32_t tileHeight = 0;
  // Tile columns and tile rows of the grid; tile sizes must be positive.
  int64_t tilesAcross() const { return (int64_t{width} + tileWidth - 1) / tileWidth; }
  int64_t tilesDown() const { return (int64_t{height} + tileHeight - 1) / tileHeight; }
  bool operator==(const LayerGeometry&) const = default;
};

// The first reason layers cannot be read as one image.
enum class GeometryFault {
  kNone,
  kNoLayers,
  kLayersDiffer,  // in size, tile size or pixel type
  kImageSize,     // width or height not positive
  kTileSize,      // tile width or height not positive
};

// Checks that every geometry equals the first and that its sizes are positive.
GeometryFault commonGeometryFault(std::span<const LayerGeometry> layers);

// What a layer holds, as its name tells.
enum class LayerMeaning { kOther, kRed, kGreen, kBlue, kAlpha, kGrey };

// The layer names that carry a meaning, in the order they are looked for.
struct LayerWord {
  std::string_view name;
  LayerMeaning meaning;
};
inline constexpr LayerWord kLayerWords[] = {{"Red", LayerMeaning::kRed},
                                            {"Green", LayerMeaning::kGreen},
                                            {"Blue", LayerMeaning::kBlue},
                                            {"Alpha", LayerMeaning::kAlpha},
                                            {"Luminance", LayerMeaning::kGrey}};

// The meaning of a layer called exactly one of kLayerWords' names; kOther else.
LayerMeaning meaningOf(std::string_view name);
// The meaning of the first of kLayerWords' names that name contains; kOther
// when it contains none.
LayerMeaning meaningWithin(std::string_view name);
// True when the first three names are red, green and blue, in that order.
bool startsRedGreenBlue(const std::vector<std::string>& names);
// The positions of names in the order a picture takes them: red, green,
// blue, then alpha, when each name holds a different one of those words (a
// file stored BGR or ABGR); the stored order otherwise. Viewers map the
// first three bands to red, green and blue whatever their names.
std::vector<size_t> colourOrder(const std::vector<std::string>& names);

}  // namespace fit::host
