#include "common/map_to_pixel.h"

#include <nlohmann/json.hpp>

namespace fit::host {
namespace {

using nlohmann::json;

std::optional<MapToPixel> sixNumbers(const json& value) {
  if (!value.is_array() || value.size() != 6) return std::nullopt;
  MapToPixel out{};
  for (size_t i = 0; i < 6; ++i) {
    if (!value[i].is_number()) return std::nullopt;
    out[i] = value[i].get<double>();
  }
  return out;
}

}  // namespace

std::optional<MapToPixel> coefficientsFromDesign(const std::string& encoded) {
  const json parsed = json::parse(encoded, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("designs") ||
      !parsed["designs"].is_array())
    return std::nullopt;
  // The affine design's values are the six coefficients; another design of
  // six numbers stands in when there is none.
  std::optional<MapToPixel> any;
  for (const json& design : parsed["designs"]) {
    if (!design.is_object() || !design.contains("values")) continue;
    auto six = sixNumbers(design["values"]);
    if (six && design.value("name", std::string()) == "affine") return six;
    if (six && !any) any = six;
  }
  return any;
}

std::optional<MapToPixel> coefficientsFromDesigns(const std::vector<std::string>& encoded) {
  for (const std::string& design : encoded)
    if (auto six = coefficientsFromDesign(design)) return six;
  return std::nullopt;
}

std::optional<PixelToMap> invertMapToPixel(const MapToPixel& m, double firstPixel) {
  const double det = m[0] * m[4] - m[1] * m[3];
  if (det == 0) return std::nullopt;
  // (x, y) = A^-1 ((column, row) - (c2, c5)), at column = row = firstPixel.
  const double a = m[4] / det, b = -m[1] / det, d = -m[3] / det, e = m[0] / det;
  const double column = m[2] - firstPixel, row = m[5] - firstPixel;
  return PixelToMap{a, b, -(a * column + b * row), d, e, -(d * column + e * row)};
}

std::optional<GeoTransform> geoTransformOf(const MapToPixel& m) {
  const auto a = invertMapToPixel(m, -0.5);
  if (!a) return std::nullopt;
  return GeoTransform{(*a)[2], (*a)[0], (*a)[1], (*a)[5], (*a)[3], (*a)[4]};
}

std::optional<MapToPixel> mapToPixelOf(const GeoTransform& g) {
  // The same placement from pixel centres: the corner of pixel (0, 0) moves
  // half a pixel along both of its axes.
  const PixelToMap centres{g[1], g[2], g[0] + 0.5 * (g[1] + g[2]),
                           g[4], g[5], g[3] + 0.5 * (g[4] + g[5])};
  // An affine map's inverse is found by the same rule whichever way it runs.
  return invertMapToPixel(centres);
}

}  // namespace fit::host
