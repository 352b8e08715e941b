#include "format/colour_models.h"

#include <climits>

namespace fit {
namespace {

constexpr std::array<const char*, 4> kLuminance{"Luminance", nullptr, nullptr, nullptr};
constexpr std::array<const char*, 4> kRgbNames{"Red", "Green", "Blue", nullptr};

// A CMYK file needs channel 3 (black) for every layer, so it needs four
// channels. Model 11 takes any count, none included: the grid check then
// refuses the channel by name. The messages of models 3 and 9 name the other
// order; they are what hosts have always been shown.
constexpr std::array<ColourModel, 8> kModels{{
    {kModelLuminanceInverted, 1, 1, "Incorrect number of layers for RGB data", DecodePath::inverted,
     Naming::same, kLuminance, "inverted luminance"},
    {kModelLuminance, 1, 1, "Incorrect number of layers for RGB data", DecodePath::direct,
     Naming::same, kLuminance, "luminance"},
    {kModelRgb, 3, 3, "Incorrect number of layers for BGR data", DecodePath::direct, Naming::listed,
     kRgbNames, "RGB"},
    {kModelHsv, 3, 3, "Incorrect number of layers for HSV data", DecodePath::hsv, Naming::listed,
     kRgbNames, "HSV"},
    {kModelCmy, 3, 3, "Incorrect number of layers for CYM data", DecodePath::invertedBuffer,
     Naming::listed, kRgbNames, "CMY"},
    {kModelCmyk,
     4,
     INT_MAX,
     "Incorrect number of layers for CMYK data",
     DecodePath::cmyk,
     Naming::listed,
     {"Red", "Green", "Blue", "Black"},
     "CMYK"},
    {kModelBgr,
     3,
     3,
     "Incorrect number of layers for RGB data",
     DecodePath::direct,
     Naming::listed,
     {"Blue", "Green", "Red", nullptr},
     "BGR"},
    {kModelLuminances, 0, INT_MAX, "", DecodePath::direct, Naming::numbered, kLuminance,
     "luminance channels"},
}};

}  // namespace

const ColourModel* colourModelOf(int32_t code) {
  for (const ColourModel& model : kModels) {
    if (model.code == code) return &model;
  }
  return nullptr;
}

}  // namespace fit
