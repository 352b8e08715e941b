// FitLayer: one channel of an open file, the host's layer handle.
#pragma once

#include <cstdint>

#include "file/fit_file.h"

// Fields in declared order.
struct FitLayer {
  FitFile* file;    // not owned
  int32_t channel;  // 0..channelCount-1
  char* name;       // owned copy of the layer's name
};

namespace fit {

// New host-heap string with the name of channel of file by its colour model
// ("" for a channel the model leaves unnamed), or null when allocation fails.
char* channelNameGet(const FitFile* file, int32_t channel);
// Channel index that name selects in file, or -1 when it selects none.
int32_t channelIndexGet(const FitFile* file, const char* name);

}  // namespace fit
