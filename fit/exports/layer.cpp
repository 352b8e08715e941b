// The layer exports: list names, open, create and close layers, and the
// small queries on a layer.
#include <cstdint>
#include <limits>

#include "format/geometry.h"
#include "format/pixel_types.h"
#include "host/fitFormat.h"
#include "host/kCommon.h"
#include "host/report.h"
#include "layer/fit_layer.h"

namespace {

constexpr const char* kNames = "fitFileLayerNamesGet";
constexpr const char* kOpen = "fitLayerOpen";
constexpr const char* kCreate = "fitLayerCreate";

// A new layer of channel of file holding its own copy of name, or null.
FitLayer* layerMake(FitFile* file, int32_t channel, const char* name) {
  auto* layer = static_cast<FitLayer*>(kmsc_HeapCalloc(1, sizeof(FitLayer)));
  if (!layer) return nullptr;
  layer->name = kstr_Duplicate(name);
  if (!layer->name) {
    kmsc_HeapFree(layer);
    return nullptr;
  }
  layer->file = file;
  layer->channel = channel;
  return layer;
}

void layerFree(FitLayer* layer) {
  kmsc_HeapFree(layer->name);
  kmsc_HeapFree(layer);
}

template <class T>
void put(T* out, T value) {
  if (out) *out = value;
}

// The geometry a new layer gives the file: the first one sets the image,
// pixel type and tiles; later ones add a channel of the same image.
struct LayerPlan {
  fit::GeometryInput input;
  fit::Geometry geometry;
  const fit::PixelType* type;
};

// Checks a layer request; false after a report in slot.
bool layerPlan(const FitFile* file, int32_t pixelType, int32_t width, int32_t height,
               const int32_t* tileWidth, const int32_t* tileHeight, LayerPlan* plan,
               KErrReport** slot) {
  plan->type = fit::pixelTypeAt(pixelType);
  if (!plan->type) {
    FIT_REPORT(slot, kCreate, "Invalid %s for new layer", "pixel type");
    return false;
  }
  plan->input = fit::geometryInputOf(file);
  plan->input.channelCount = static_cast<int64_t>(file->channelCount) + 1;
  if (file->channelCount == 0) {
    if (!tileWidth || !tileHeight) {
      FIT_REPORT(slot, kCreate, "Invalid %s for new layer",
                 tileWidth ? "tile height" : "tile width");
      return false;
    }
    plan->input.pixelTypeIndex = pixelType;
    plan->input.width = width;
    plan->input.height = height;
    plan->input.tileWidth = *tileWidth;
    plan->input.tileHeight = *tileHeight;
  } else if (width != file->width || height != file->height ||
             plan->type->hostType != file->hostPixelType) {
    FIT_REPORT(slot, kCreate, "Width, height, or pixel type does not match previous layer(s)");
    return false;
  }
  if (const char* field = fit::geometryCheck(plan->input, &plan->geometry)) {
    FIT_REPORT(slot, kCreate, "Invalid %s for new layer", field);
    return false;
  }
  return true;
}

void layerPlanApply(FitFile* file, const LayerPlan& plan) {
  if (file->channelCount == 0) {
    file->width = static_cast<int32_t>(plan.input.width);
    file->height = static_cast<int32_t>(plan.input.height);
    file->pixelTypeIndex = static_cast<int32_t>(plan.input.pixelTypeIndex);
    file->hostPixelType = plan.type->hostType;
    file->bytesPerSample = plan.type->bytesPerSample;
    file->tileWidth = static_cast<int32_t>(plan.input.tileWidth);
    file->tileHeight = static_cast<int32_t>(plan.input.tileHeight);
  }
  file->channelCount = static_cast<int32_t>(plan.input.channelCount);
  fit::geometryStore(file, plan.geometry);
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
  *layer = layerMake(file, channel, name);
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
  LayerPlan plan;
  if (!layerPlan(file, pixelType, width, height, tileWidth, tileHeight, &plan, report.get()))
    return -1;

  // Everything is allocated before the file changes, so a failure leaves it as it was.
  auto channel = static_cast<int32_t>(plan.input.channelCount - 1);
  char* hostName = fit::channelNameGet(file, channel);
  FitLayer* made = hostName ? layerMake(file, channel, hostName) : nullptr;
  if (!made) {
    kmsc_HeapFree(hostName);
    FIT_REPORT(report.get(), kCreate, "No memory");
    return -1;
  }
  layerPlanApply(file, plan);
  *name = hostName;
  *layer = made;
  return 0;
}

int fitLayerClose(FitLayer* layer) {
  if (layer) layerFree(layer);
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
