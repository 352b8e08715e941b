// FitLayer: one channel of an open file, the host's layer handle.
#pragma once

#include <cstdint>

#include "io/fit_file.h"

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

// A new host-heap layer of channel of file holding its own copy of name, or null.
FitLayer* layerMake(FitFile* file, int32_t channel, const char* name);
// Frees a layer of layerMake and its name; the file is not touched.
void layerFree(FitLayer* layer);

// What a host asks of a new layer: pixel-type index, image size and the
// addresses of the tile sizes (read for the first layer only).
struct LayerRequest {
  int32_t pixelType;
  int32_t width;
  int32_t height;
  const int32_t* tileWidth;
  const int32_t* tileHeight;
};
// Adds a channel to file as request asks and makes its layer and host-heap
// name; false after a report of "fitLayerCreate" in slot, the file unchanged.
bool layerCreate(FitFile* file, const LayerRequest& request, char** name, FitLayer** layer,
                 KErrReport** slot);

}  // namespace fit
