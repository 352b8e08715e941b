#include "format/colour_models.h"

#include <climits>

namespace fit {
namespace {

constexpr std::array<const char*, 4> kLuminance{"Luminance", nullptr, nullptr, nullptr};
constexpr std::array<const char*, 4> kRgbNames{"Red", "Green", "Blue", nullptr};

constexpr std::array<const char*, 4> kChannel{"Channel", nullptr, nullptr, nullptr};

// A CMYK file needs channel 3 (black) for every layer, so it needs four
// channels. Model 11 takes any count, none included: the grid check then
// refuses the channel by name. The messages of models 3 and 9 name the other
// order; they are what hosts have always been shown. Models 0, 5, 10 and 13
// are what other writers mark their 5-or-more, 4- and 2-band files with;
// palette (4) and YCC (12) need what the file does not hold and stay refused.
constexpr std::array<ColourModel, 12> kModels{{
    {kModelNone, 1, INT_MAX, "Incorrect number of layers for uninterpreted data",
     DecodePath::direct, Naming::numbered, kChannel, "none given"},
    {kModelLuminanceInverted, 1, 1, "Incorrect number of layers for RGB data", DecodePath::inverted,
     Naming::same, kLuminance, "inverted luminance"},
    {kModelLuminance, 1, 1, "Incorrect number of layers for RGB data", DecodePath::direct,
     Naming::same, kLuminance, "luminance"},
    {kModelRgb, 3, 3, "Incorrect number of layers for BGR data", DecodePath::direct, Naming::listed,
     kRgbNames, "RGB"},
    {kModelRgba,
     4,
     4,
     "Incorrect number of layers for RGBA data",
     DecodePath::direct,
     Naming::listed,
     {"Red", "Green", "Blue", "Alpha"},
     "RGBA"},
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
    {kModelAbgr,
     4,
     4,
     "Incorrect number of layers for ABGR data",
     DecodePath::direct,
     Naming::listed,
     {"Alpha", "Blue", "Green", "Red"},
     "ABGR"},
    {kModelLuminances, 0, INT_MAX, "", DecodePath::direct, Naming::numbered, kLuminance,
     "luminance channels"},
    {kModelLuminanceAlpha,
     2,
     2,
     "Incorrect number of layers for luminance and alpha data",
     DecodePath::direct,
     Naming::listed,
     {"Luminance", "Alpha", nullptr, nullptr},
     "luminance and alpha"},
}};

}  // namespace

bool layersAreStored(const ColourModel& model) { return model.path == DecodePath::direct; }

int32_t bareNameChannel(const ColourModel& model, std::string_view name) {
  return model.naming == Naming::numbered && name == model.names[0] ? 0 : -1;
}

const ColourModel* colourModelOf(int32_t code) {
  for (const ColourModel& model : kModels) {
    if (model.code == code) return &model;
  }
  return nullptr;
}

DecodedChannels decodedChannels(const ColourModel& model, int32_t k) {
  constexpr int32_t kBlack = 3;
  if (model.path == DecodePath::hsv) return {{0, 1, 2}, 3};
  if (model.path == DecodePath::cmyk && k != kBlack) return {{k, kBlack, 0}, 2};
  return {{k, 0, 0}, 1};
}

std::span<const ColourModel> colourModelTable() { return kModels; }

}  // namespace fit
