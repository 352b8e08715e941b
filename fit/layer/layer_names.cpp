#include <array>
#include <cstdint>
#include <limits>

#include "host/kCommon.h"
#include "layer/fit_layer.h"

namespace fit {
namespace {

constexpr int32_t kNoChannel = -1;

// Names of the first channels of a colour model; later channels are unnamed.
struct ModelNames {
  int32_t model;
  std::array<const char*, 4> names;
};

constexpr std::array<ModelNames, 5> kNamedModels{{
    {3, {"Red", "Green", "Blue", nullptr}},
    {6, {"Red", "Green", "Blue", nullptr}},
    {7, {"Red", "Green", "Blue", nullptr}},
    {8, {"Red", "Green", "Blue", "Black"}},
    {9, {"Blue", "Green", "Red", nullptr}},
}};

const ModelNames* modelNames(int32_t model) {
  for (const ModelNames& m : kNamedModels)
    if (m.model == model) return &m;
  return nullptr;
}

// Channel of a model-11 name: the number after its first underscore, minus 1.
int32_t numberedChannel(const char* name) {
  const char* underscore = ktxt_Text_strchr(name, '_');
  if (!underscore) return kNoChannel;
  long number = ktxt_Text_atol(underscore + 1);
  if (number < 1 || number > std::numeric_limits<int32_t>::max()) return kNoChannel;
  return static_cast<int32_t>(number - 1);
}

}  // namespace

char* channelNameGet(const FitFile* file, int32_t channel) {
  int32_t model = file->colourModel;
  if (model == 1 || model == 2) return kstr_Sprintf(nullptr, "%s", "Luminance");
  // Numbered so that the listed names tell the channels apart and open by
  // the underscore rule of channelIndexGet.
  if (model == 11) return kstr_Sprintf(nullptr, "Luminance_%d", channel + 1);
  const char* name = "";
  if (const ModelNames* m = modelNames(model);
      m && channel >= 0 && channel < 4 && m->names[channel])
    name = m->names[channel];
  return kstr_Sprintf(nullptr, "%s", name);
}

int32_t channelIndexGet(const FitFile* file, const char* name) {
  if (!name) return kNoChannel;
  int32_t model = file->colourModel;
  if (model == 11) return numberedChannel(name);
  const ModelNames* m = modelNames(model);
  // Models without names (1, 2 and the unsupported ones) have channel 0 only
  // to offer: the decoder reads channel 0 of 1 and 2 and refuses the others.
  if (!m) return 0;
  for (const char* word : {"Red", "Green", "Blue", "Black"}) {
    if (!kstr_SubString(name, word)) continue;
    for (int32_t k = 0; k < 4; ++k)
      if (m->names[k] && ktxt_Text_strcmp(m->names[k], word) == 0) return k;
    return kNoChannel;
  }
  return kNoChannel;
}

}  // namespace fit
