// The colour models: for each, the channels it needs, how the tile decoder
// delivers its layers and what the layers are called.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace fit {

// Colour-model codes of the header.
enum ColourModelCode : int32_t {
  kModelNone = 0,               // one or more channels without a colour meaning
  kModelLuminanceInverted = 1,  // luminance stored inverted against the maximum
  kModelLuminance = 2,
  kModelRgb = 3,
  kModelRgba = 5,
  kModelHsv = 6,
  kModelCmy = 7,
  kModelCmyk = 8,
  kModelBgr = 9,          // red, green and blue stored blue first
  kModelAbgr = 10,        // RGBA stored alpha first, then blue, green, red
  kModelLuminances = 11,  // any number of luminance channels
  kModelLuminanceAlpha = 13,
};

// How the tile decoder delivers a layer.
enum class DecodePath {
  direct,          // the channel as stored
  inverted,        // the channel inverted in the host's block
  invertedBuffer,  // the channel inverted in a buffer of its own, then copied
  hsv,             // a component of the HSV to RGB conversion
  cmyk,            // a component of the CMYK to RGB conversion, or black
};

// How a model names its layers.
enum class Naming {
  same,      // every channel is names[0]
  numbered,  // channel k is names[0], an underscore and k + 1; names[0] alone is channel 0
  listed,    // channel k is names[k]; channels without a name get ""
};

struct ColourModel {
  int32_t code;
  int32_t minChannels;
  int32_t maxChannels;
  const char* message;  // when the channel count is outside [min, max]
  DecodePath path;
  Naming naming;
  std::array<const char*, 4> names;
  const char* title;  // a short descriptive name of the model, for hosts to show
};

// The row of a colour-model code, or null for a model the plug-in does not read.
const ColourModel* colourModelOf(int32_t code);

// The channel a name without a number selects in a numbered model: its
// names[0] alone is channel 0, so that a host asking for "Luminance" gets a
// layer. -1 for any other name, and for a model that is not numbered.
int32_t bareNameChannel(const ColourModel& model, std::string_view name);

// The stored channels the decoder reads to deliver one layer.
struct DecodedChannels {
  std::array<int32_t, 3> channels;
  int32_t count;
  const int32_t* begin() const { return channels.data(); }
  const int32_t* end() const { return channels.data() + count; }
};
// The channels read for channel k of a model: all three for HSV, k and black
// for a CMYK colour, k alone otherwise.
DecodedChannels decodedChannels(const ColourModel& model, int32_t k);

// True when every layer of the model is its channel as stored, so that a
// host writing a layer's pixels writes the channel's samples; false for the
// models whose pixels the decoder computes (inverted, HSV, CMY, CMYK).
bool layersAreStored(const ColourModel& model);

// Every model the plug-in reads, one row each.
std::span<const ColourModel> colourModelTable();

}  // namespace fit
