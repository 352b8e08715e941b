// Small owners for what the plug-in hands over (lists, strings, files,
// layers), each released the way the host framework releases it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader/fit_loader.h"
#include "loader/handed_over.h"

namespace fithost {

// The loader's plug-in and what it hands over, by fithost's own names.
using fit::loader::FitPlugin;
using fit::loader::takeList;
using fit::loader::takeMapToPixelTransform;
using fit::loader::takeString;
using fit::loader::TransformTexts;

// Owns a FitFile until fitFileClose.
class FileHandle {
 public:
  FileHandle(const FitPlugin& plugin, FitFile* file) : plugin_(&plugin), file_(file) {}
  ~FileHandle() { close(); }
  FileHandle(FileHandle&& other) noexcept : plugin_(other.plugin_), file_(other.file_) {
    other.file_ = nullptr;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // The file, or null once closed.
  FitFile* get() const { return file_; }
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
  // Closes the layer now, when one is held.
  void reset();

 private:
  const FitPlugin* plugin_ = nullptr;
  FitLayer* layer_ = nullptr;
};

}  // namespace fithost
