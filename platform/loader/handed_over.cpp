#include "loader/handed_over.h"

#include "kCommon.h"

namespace fit::loader {

std::vector<std::string> takeList(char** list, int32_t count) {
  std::vector<std::string> out;
  if (!list) return out;
  for (int32_t i = 0; i < count; ++i) {
    out.emplace_back(list[i] ? list[i] : "");
    kmsc_HeapFree(list[i]);
  }
  kmsc_HeapFree(list);
  return out;
}

std::string takeString(char* text) {
  std::string out = text ? text : "";
  kmsc_HeapFree(text);
  return out;
}

int takeMapToPixelTransform(const FitPlugin& plugin, FitLayer* layer, TransformTexts* out) {
  char* projection = nullptr;
  char* units = nullptr;
  int32_t count = 0;
  void** first = nullptr;
  void** second = nullptr;
  void* block = nullptr;
  char** encoded = nullptr;
  char** names = nullptr;
  const int result = plugin.LayerMapToPixelTransformRead(layer, &projection, &units, &count, &first,
                                                         &second, &block, &encoded, &names);
  out->projection = takeString(projection);
  out->units = takeString(units);
  // The two lists of design records hold count host-heap records each.
  for (void** list : {first, second}) {
    if (!list) continue;
    for (int32_t i = 0; i < count; ++i) kmsc_HeapFree(list[i]);
    kmsc_HeapFree(list);
  }
  kmsc_HeapFree(block);
  out->encodedDesigns = takeList(encoded, count);
  out->designNames = takeList(names, count);
  return result;
}

}  // namespace fit::loader
