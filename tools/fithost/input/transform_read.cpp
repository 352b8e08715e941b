#include "input/transform_read.h"

namespace fithost {

std::optional<LayerTransform> readLayerTransform(const FitPlugin& plugin, FitLayer* layer) {
  TransformTexts texts;
  if (takeMapToPixelTransform(plugin, layer, &texts) != 0) return std::nullopt;
  LayerTransform out;
  out.projection = std::move(texts.projection);
  out.units = std::move(texts.units);
  out.designNames = std::move(texts.designNames);
  out.encodedDesigns = std::move(texts.encodedDesigns);
  out.coefficients = fit::host::coefficientsFromDesigns(out.encodedDesigns);
  return out;
}

}  // namespace fithost
