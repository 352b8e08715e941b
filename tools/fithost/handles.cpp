#include "handles.h"

#include <utility>

#include "kCommon.h"

namespace fithost {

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

int FileHandle::close() {
  if (!file_) return 0;
  int result = plugin_->FileClose(file_);
  file_ = nullptr;
  return result;
}

LayerHandle& LayerHandle::operator=(LayerHandle&& other) noexcept {
  if (this != &other) {
    reset();
    plugin_ = other.plugin_;
    layer_ = std::exchange(other.layer_, nullptr);
  }
  return *this;
}

void LayerHandle::reset() {
  if (layer_) plugin_->LayerClose(layer_);
  layer_ = nullptr;
}

}  // namespace fithost
