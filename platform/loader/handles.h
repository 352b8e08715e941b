// Owners of the files and layers a host opens through the plug-in, each
// closed through the plug-in that opened it.
#pragma once

#include "loader/fit_loader.h"

namespace fit::loader {

// Owns a FitFile until fitFileClose.
class FileHandle {
 public:
  FileHandle(const FitPlugin& plugin, FitFile* file) : plugin_(&plugin), file_(file) {}
  ~FileHandle() { close(); }
  FileHandle(FileHandle&& other) noexcept : plugin_(other.plugin_), file_(other.file_) {
    other.file_ = nullptr;
  }
  // Closes the file held, then takes other's.
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // The file, or null once closed.
  FitFile* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // Closes the file; the plug-in's result (0 or -1).
  int close();

 private:
  const FitPlugin* plugin_;
  FitFile* file_;
};

// Owns a FitLayer until fitLayerClose.
class LayerHandle {
 public:
  LayerHandle() = default;
  LayerHandle(const FitPlugin& plugin, FitLayer* layer) : plugin_(&plugin), layer_(layer) {}
  ~LayerHandle() { reset(); }
  LayerHandle(LayerHandle&& other) noexcept : plugin_(other.plugin_), layer_(other.layer_) {
    other.layer_ = nullptr;
  }
  LayerHandle& operator=(LayerHandle&& other) noexcept;
  LayerHandle(const LayerHandle&) = delete;
  LayerHandle& operator=(const LayerHandle&) = delete;
  // The layer, or null when none is held.
  FitLayer* get() const { return layer_; }
  explicit operator bool() const { return layer_ != nullptr; }
  // Closes the layer now, when one is held.
  void reset();

 private:
  const FitPlugin* plugin_ = nullptr;
  FitLayer* layer_ = nullptr;
};

}  // namespace fit::loader
