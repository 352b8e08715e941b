#include <cstdint>
#include <limits>

#include "format/colour_models.h"
#include "kCommon.h"
#include "layer/fit_layer.h"

namespace fit {
namespace {

constexpr int32_t kNoChannel = -1;

// Channel of a numbered name: the number after its first underscore, minus 1;
// a name without one as the format's bare-name rule says.
int32_t numberedChannel(const ColourModel& model, const char* name) {
  const char* underscore = ktxt_Text_strchr(name, '_');
  if (!underscore) return bareNameChannel(model, name);
  long number = ktxt_Text_atol(underscore + 1);
  if (number < 1 || number > std::numeric_limits<int32_t>::max()) return kNoChannel;
  return static_cast<int32_t>(number - 1);
}

// Channel of a listed model that name selects: the first word the name
// contains decides, and the model's channel of that word answers. The words
// of the later models come last, so the older models choose as they did.
int32_t listedChannel(const ColourModel& model, const char* name) {
  for (const char* word : {"Red", "Green", "Blue", "Black", "Alpha", "Luminance"}) {
    if (!kstr_SubString(name, word)) continue;
    for (int32_t k = 0; k < static_cast<int32_t>(model.names.size()); ++k)
      if (model.names[k] && ktxt_Text_strcmp(model.names[k], word) == 0) return k;
    return kNoChannel;
  }
  return kNoChannel;
}

}  // namespace

char* channelNameGet(const FitFile* file, int32_t channel) {
  const ColourModel* model = colourModelOf(file->colourModel);
  if (!model) return kstr_Sprintf(nullptr, "%s", "");
  switch (model->naming) {
    case Naming::same:
      return kstr_Sprintf(nullptr, "%s", model->names[0]);
    case Naming::numbered:
      // Numbered so that the listed names tell the channels apart and open by
      // the underscore rule of channelIndexGet.
      return kstr_Sprintf(nullptr, "%s_%d", model->names[0], channel + 1);
    case Naming::listed:
      break;
  }
  const bool named =
      channel >= 0 && channel < static_cast<int32_t>(model->names.size()) && model->names[channel];
  return kstr_Sprintf(nullptr, "%s", named ? model->names[channel] : "");
}

int32_t channelIndexGet(const FitFile* file, const char* name) {
  if (!name) return kNoChannel;
  const ColourModel* model = colourModelOf(file->colourModel);
  // Models without listed names (1, 2 and the unsupported ones) have channel 0
  // only to offer: the decoder reads channel 0 of 1 and 2 and refuses the others.
  if (!model || model->naming == Naming::same) return 0;
  if (model->naming == Naming::numbered) return numberedChannel(*model, name);
  return listedChannel(*model, name);
}

}  // namespace fit
