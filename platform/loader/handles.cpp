#include "loader/handles.h"

#include <utility>

namespace fit::loader {

int FileHandle::close() {
  if (!file_) return 0;
  int result = plugin_->FileClose(file_);
  file_ = nullptr;
  return result;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    plugin_ = other.plugin_;
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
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

}  // namespace fit::loader
