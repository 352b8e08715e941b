// The host's three tile read operations.
#include "fitFormat.h"
#include "layer/fit_layer.h"
#include "read/read_ahead.h"

// Without read-ahead state an announcement does nothing: the read decodes at once.
void fitLayerRasterReadInitiate(FitLayer* layer, int32_t tileRow, int32_t tileColumn) {
  if (layer && layer->file && fit::readAheadActive(layer->file)) {
    fit::readAheadInitiate(layer, tileRow, tileColumn);
  }
}

int fitLayerRasterRead(FitLayer* layer, int32_t tileRow, int32_t tileColumn, void** pixelBlock) {
  if (!layer || !layer->file) return -1;
  if (fit::readAheadActive(layer->file)) {
    return fit::readAheadRead(layer, tileRow, tileColumn, pixelBlock);
  }
  return fit::readDirect(layer, tileRow, tileColumn, pixelBlock);
}

void fitLayerRasterReadCancel(FitLayer* layer, int32_t tileRow, int32_t tileColumn) {
  if (layer && layer->file && fit::readAheadActive(layer->file)) {
    fit::readAheadCancel(layer, tileRow, tileColumn);
  }
}
