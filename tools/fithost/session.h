// The host side of one fithost run: the loaded plug-in, its registration,
// and small owners for what the plug-in hands over (lists, strings, files,
// layers), each released the way the host framework releases it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "loader/fit_loader.h"

namespace fithost {

// A failure the user is told about in one line; main prints it and exits 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Copies a host-heap list of count strings and frees the list and every entry.
std::vector<std::string> takeList(char** list, int32_t count);
// Copies a host-heap string (empty for null) and frees it.
std::string takeString(char* text);

// What the session does before registration.
struct SessionOptions {
  std::string pluginPath;  // empty: the build tree's libfit.so
  bool readAhead = false;  // sets VORKA_FIT_USE_THREADS before registration
  bool memmap = false;     // sets the "fit" preference "use_memmap"
};

// The plug-in, loaded and registered; unloaded at the end of the run.
class Session {
 public:
  explicit Session(const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const FitPlugin& plugin() const { return plugin_; }
  const std::string& pluginPath() const { return path_; }
  const std::vector<std::string>& titles() const { return titles_; }
  // Pixel-type names in the plug-in's order: the position is the pixel-type index.
  const std::vector<std::string>& pixelTypes() const { return pixelTypes_; }
  const std::vector<std::string>& layerTypes() const { return layerTypes_; }
  // Name of a pixel-type index, or "#n" when the plug-in lists none for it.
  std::string pixelTypeName(int32_t index) const;

  // True when the plug-in identifies path as a FIT file.
  bool identify(const std::string& path) const;
  // Identifies, then opens path read-only; a Failure names what went wrong.
  FitFile* openExisting(const std::string& path) const;

 private:
  FitPlugin plugin_;
  std::string path_;
  std::vector<std::string> titles_;
  std::vector<std::string> pixelTypes_;
  std::vector<std::string> layerTypes_;
};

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
  FitLayer* get() const { return layer_; }
  void reset();

 private:
  const FitPlugin* plugin_ = nullptr;
  FitLayer* layer_ = nullptr;
};

// Geometry of a layer as fitLayerOpen reports it.
struct LayerGeometry {
  int32_t pixelType = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t tileWidth = 0;
  int32_t tileHeight = 0;
  int64_t tilesAcross() const { return (int64_t{width} + tileWidth - 1) / tileWidth; }
  int64_t tilesDown() const { return (int64_t{height} + tileHeight - 1) / tileHeight; }
};

// Largest pixel block or tile-row buffer fithost allocates; a header asking
// for more is refused rather than allowed to exhaust memory.
inline constexpr int64_t kMaxBufferBytes = int64_t{1} << 30;

// Bytes of one sample in a pixel block for a pixel-type name; 0 when unknown.
int bytesPerSample(const std::string& pixelTypeName);

// One opened layer of a file.
struct OpenLayer {
  std::string name;
  LayerGeometry geometry;
  LayerHandle handle;
};

// How messages name a layer: its position and its name.
std::string layerLabel(size_t index, const std::string& name);

// The layer names of an open file.
std::vector<std::string> layerNames(const FitPlugin& plugin, FitFile* file);
// Opens the layer called name; a Failure when the plug-in refuses it.
OpenLayer openLayer(const FitPlugin& plugin, FitFile* file, const std::string& name);
// Checks that every layer has the same usable geometry and returns it; a
// Failure for an empty or impossible image (sizes and tiles must be positive,
// the pixel type known, and one tile row must fit in memory).
LayerGeometry commonGeometry(const Session& session, const std::vector<OpenLayer>& layers,
                             const std::string& path);

}  // namespace fithost
