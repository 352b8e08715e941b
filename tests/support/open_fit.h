// A FIT file opened through the exports as a host opens it: the file, then a
// layer for each listed name. Shared by the decode, read and read-ahead tests
// and the benchmarks; it needs the plug-in's internals (fit_internal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "io/fit_file.h"
#include "kCommon/kCommon_control.h"
#include "layer/fit_layer.h"

namespace fittest {

// How the file is opened.
struct Opening {
  const char* mode = "rb";
  // Sets the "use_memmap" preference for the open and clears it at close;
  // -1 leaves the preference as the caller set it.
  int memmap = -1;
};

// An open file and a layer for each of its listed names, in list order, so
// that layer k is channel k where the names select their channels. A name
// that opens no layer leaves a null in its place. Closed at scope end, the
// layers before the file.
class OpenFit {
 public:
  explicit OpenFit(const std::string& path, const Opening& how = {}) : memmap_(how.memmap) {
    if (memmap_ >= 0) kpmg_SetBooleanPreference("fit", "use_memmap", memmap_);
    file_ = fitFileOpen(path.c_str(), how.mode);
    if (!file_) {
      error_ = "fitFileOpen failed";
      return;
    }
    int32_t count = 0;
    char** names = nullptr;
    if (fitFileLayerNamesGet(file_, &count, &names) != 0 || (count > 0 && !names)) {
      error_ = "fitFileLayerNamesGet failed";
      return;
    }
    for (int32_t k = 0; k < count; ++k) {
      int32_t pixelType, width, height, zero, tileWidth, tileHeight;
      FitLayer* layer = nullptr;
      fitLayerOpen(file_, names[k] ? names[k] : "", &pixelType, &width, &height, &zero, &tileWidth,
                   &tileHeight, &layer);
      if (!layer || layer->channel != k) error_ = "layer name selects the wrong channel";
      layers_.push_back(layer);
      kmsc_HeapFree(names[k]);
    }
    kmsc_HeapFree(names);
  }
  ~OpenFit() { close(); }
  OpenFit(const OpenFit&) = delete;
  OpenFit& operator=(const OpenFit&) = delete;

  // Closes the layers and the file now.
  void close() {
    for (FitLayer* layer : layers_) fitLayerClose(layer);
    layers_.clear();
    if (file_) fitFileClose(file_);
    file_ = nullptr;
    if (memmap_ >= 0) kpmg_SetBooleanPreference("fit", "use_memmap", 0);
    memmap_ = -1;
  }

  FitFile* file() const { return file_; }
  const std::vector<FitLayer*>& layers() const { return layers_; }
  FitLayer* layer(int k) const { return layers_[static_cast<size_t>(k)]; }
  // The file's read-ahead state, null when the switch was off at open.
  fit::FitReadAhead* readAhead() const { return file_ ? file_->readAhead : nullptr; }
  // Null when the file and every layer opened, else the first thing that failed.
  const char* error() const { return error_; }

  // Bytes of one channel block of a tile.
  size_t blockBytes() const {
    return static_cast<size_t>(file_->bytesPerSample) * file_->tileWidth * file_->tileHeight;
  }
  // Reads tile (r, c) of layer k through the export into out, first filled
  // with fill; the export's result.
  int read(int k, int r, int c, std::vector<uint8_t>& out, uint8_t fill = 0xA5) const {
    out.assign(blockBytes(), fill);
    void* destination = out.data();
    return fitLayerRasterRead(layer(k), r, c, &destination);
  }

 private:
  FitFile* file_ = nullptr;
  std::vector<FitLayer*> layers_;
  const char* error_ = nullptr;
  int memmap_;
};

}  // namespace fittest
