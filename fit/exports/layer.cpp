// The layer exports: list names, open, create and close layers, and the
// small queries on a layer.
#include <cstdint>

#include "fitFormat.h"
#include "kCommon.h"
#include "layer/fit_layer.h"
#include "support/report.h"

namespace {

constexpr const char* kNames = "fitFileLayerNamesGet";
constexpr const char* kOpen = "fitLayerOpen";

template <class T>
void put(T* out, T value) {
  if (out) *out = value;
}

}  // namespace

extern "C" {

int fitFileLayerNamesGet(FitFile* file, int32_t* count, char*** names) {
  put(count, 0);
  put<char**>(names, nullptr);
  if (!file || !count || !names) return -1;
  fit::OwnedReport report;
  int32_t n = file->channelCount;
  auto** list = static_cast<char**>(kmsc_HeapCalloc(n, sizeof(char*)));
  bool made = list || n == 0;
  for (int32_t i = 0; made && i < n; ++i) {
    list[i] = fit::channelNameGet(file, i);
    made = list[i] != nullptr;
  }
  if (!made) {
    for (int32_t i = 0; list && i < n; ++i) kmsc_HeapFree(list[i]);
    kmsc_HeapFree(list);
    FIT_REPORT(report.get(), kNames, "No memory");
    return -1;
  }
  *count = n;
  *names = list;
  return 0;
}

int fitLayerOpen(FitFile* file, const char* name, int32_t* pixelType, int32_t* width,
                 int32_t* height, int32_t* zero, int32_t* tileWidth, int32_t* tileHeight,
                 FitLayer** layer) {
  put<FitLayer*>(layer, nullptr);
  if (!file || !layer) return -1;
  put(width, file->width);
  put(height, file->height);
  put(tileWidth, file->tileWidth);
  put(tileHeight, file->tileHeight);
  put(pixelType, file->pixelTypeIndex);
  put(zero, 0);

  fit::OwnedReport report;
  // Every layer handed out holds a channel of the file, so no later read
  // has to guard against one outside it.
  int32_t channel = fit::channelIndexGet(file, name);
  if (channel < 0 || channel >= file->channelCount) {
    FIT_REPORT(report.get(), kOpen, "Layer name \"%s\" selects no channel of the file",
               name ? name : "");
    return -1;
  }
  *layer = fit::layerMake(file, channel, name);
  if (!*layer) {
    FIT_REPORT(report.get(), kOpen, "No memory");
    return -1;
  }
  return 0;
}

int fitLayerCreate(FitFile* file, char** name, int32_t pixelType, int32_t width, int32_t height,
                   int32_t /*ignored*/, const int32_t* tileWidth, const int32_t* tileHeight,
                   FitLayer** layer) {
  put<FitLayer*>(layer, nullptr);
  if (!file || !name || !layer) return -1;
  fit::OwnedReport report;
  const fit::LayerRequest request{pixelType, width, height, tileWidth, tileHeight};
  return fit::layerCreate(file, request, name, layer, report.get()) ? 0 : -1;
}

int fitLayerClose(FitLayer* layer) {
  if (layer) fit::layerFree(layer);
  return 0;
}

int fitLayerDestroy(FitLayer* /*layer*/) { return -1; }

int fitLayerLayerTypeRead(FitLayer* /*layer*/, int32_t* type) {
  put(type, 0);
  return 0;
}

int fitLayerScalarStatisticsRead(FitLayer* layer, double* minimum, double* maximum) {
  if (layer && layer->file) {
    put(minimum, layer->file->minimum);
    put(maximum, layer->file->maximum);
  }
  return 2;
}

int fitLayerScalarStatisticsModTimeGet(FitLayer* /*layer*/, int64_t* time) {
  put<int64_t>(time, 0);
  return 0;
}

}  // extern "C"
