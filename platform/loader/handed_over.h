// What a host takes over from the plug-in's exports: lists, strings and the
// parts of a map-to-pixel transform, copied into plain values and freed with
// the host's allocator, as the host framework does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader/fit_loader.h"

namespace fit::loader {

// Copies a host-heap list of count strings and frees the list and every entry.
std::vector<std::string> takeList(char** list, int32_t count);
// Copies a host-heap string (empty for null) and frees it.
std::string takeString(char* text);

// The texts of a map-to-pixel transform; the design records are freed unread.
struct TransformTexts {
  std::string projection;
  std::string units;
  std::vector<std::string> designNames;
  std::vector<std::string> encodedDesigns;  // one dictionary (JSON text) a design
};

// Calls fitLayerMapToPixelTransformRead on layer, takes its texts into *out
// and frees everything it handed over; the export's result (0 or -1).
int takeMapToPixelTransform(const FitPlugin& plugin, FitLayer* layer, TransformTexts* out);

}  // namespace fit::loader
