#include "transform_read.h"

#include <nlohmann/json.hpp>

#include "kCommon.h"

namespace fithost {
namespace {

using nlohmann::json;

std::optional<std::array<double, 6>> sixNumbers(const json& value) {
  if (!value.is_array() || value.size() != 6) return std::nullopt;
  std::array<double, 6> out{};
  for (size_t i = 0; i < 6; ++i) {
    if (!value[i].is_number()) return std::nullopt;
    out[i] = value[i].get<double>();
  }
  return out;
}

// The first array of exactly six numbers, depth first; a design's values
// are the only such array in a transform's dictionary.
std::optional<std::array<double, 6>> findSix(const json& value, int depth) {
  if (depth > 16) return std::nullopt;
  if (auto six = sixNumbers(value)) return six;
  if (value.is_object() || value.is_array())
    for (const json& item : value)
      if (auto six = findSix(item, depth + 1)) return six;
  return std::nullopt;
}

}  // namespace

std::optional<std::array<double, 6>> coefficientsFromEncoded(const std::string& encoded) {
  json parsed = json::parse(encoded, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  // The host encodes {"designs": [{"kind", "name", "values"}]}; an affine
  // design's values are its six coefficients.
  if (parsed.is_object() && parsed.contains("designs") && parsed["designs"].is_array()) {
    std::optional<std::array<double, 6>> any;
    for (const json& design : parsed["designs"]) {
      if (!design.is_object() || !design.contains("values")) continue;
      auto six = sixNumbers(design["values"]);
      if (six && design.value("name", std::string()) == "affine") return six;
      if (six && !any) any = six;
    }
    if (any) return any;
  }
  return findSix(parsed, 0);
}

std::optional<MapToPixel> readMapToPixel(const FitPlugin& plugin, FitLayer* layer) {
  TransformTexts texts;
  if (takeMapToPixelTransform(plugin, layer, &texts) != 0) return std::nullopt;
  MapToPixel out;
  out.projection = std::move(texts.projection);
  out.units = std::move(texts.units);
  out.designNames = std::move(texts.designNames);
  out.encodedDesigns = std::move(texts.encodedDesigns);
  for (const std::string& design : out.encodedDesigns)
    if ((out.coefficients = coefficientsFromEncoded(design))) break;
  return out;
}

}  // namespace fithost
