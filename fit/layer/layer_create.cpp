// Making layer handles, and the layers a host adds to a file it creates.
#include <cstdint>

#include "decode/decode.h"
#include "format/geometry.h"
#include "format/pixel_types.h"
#include "kCommon.h"
#include "layer/fit_layer.h"
#include "support/report.h"

namespace fit {
namespace {

constexpr const char* kCreate = "fitLayerCreate";

// The geometry a new layer gives the file: the first one sets the image,
// pixel type and tiles; later ones add a channel of the same image.
struct LayerPlan {
  GeometryInput input;
  Geometry geometry;
  const PixelType* type;
};

// Checks a layer request; false after a report in slot.
bool layerPlan(const FitFile* file, const LayerRequest& request, LayerPlan* plan,
               KErrReport** slot) {
  plan->type = pixelTypeAt(request.pixelType);
  if (!plan->type) {
    FIT_REPORT(slot, kCreate, "Invalid %s for new layer", "pixel type");
    return false;
  }
  plan->input = geometryInputOf(*file);
  plan->input.channelCount = static_cast<int64_t>(file->channelCount) + 1;
  if (file->channelCount == 0) {
    if (!request.tileWidth || !request.tileHeight) {
      FIT_REPORT(slot, kCreate, "Invalid %s for new layer",
                 request.tileWidth ? "tile height" : "tile width");
      return false;
    }
    plan->input.pixelTypeIndex = request.pixelType;
    plan->input.width = request.width;
    plan->input.height = request.height;
    plan->input.tileWidth = *request.tileWidth;
    plan->input.tileHeight = *request.tileHeight;
  } else if (request.width != file->width || request.height != file->height ||
             plan->type->hostType != file->hostPixelType) {
    FIT_REPORT(slot, kCreate, "Width, height, or pixel type does not match previous layer(s)");
    return false;
  }
  if (const char* field = geometryCheck(plan->input, &plan->geometry)) {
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
  geometryStore(*file, plan.geometry);
  // A tile the readers keep was laid out for the channels before this one.
  keptTileDrop(file);
}

}  // namespace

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

bool layerCreate(FitFile* file, const LayerRequest& request, char** name, FitLayer** layer,
                 KErrReport** slot) {
  LayerPlan plan{};
  if (!layerPlan(file, request, &plan, slot)) return false;

  // Everything is allocated before the file changes, so a failure leaves it as it was.
  auto channel = static_cast<int32_t>(plan.input.channelCount - 1);
  char* hostName = channelNameGet(file, channel);
  FitLayer* made = hostName ? layerMake(file, channel, hostName) : nullptr;
  if (!made) {
    kmsc_HeapFree(hostName);
    FIT_REPORT(slot, kCreate, "No memory");
    return false;
  }
  layerPlanApply(file, plan);
  *name = hostName;
  *layer = made;
  return true;
}

}  // namespace fit
