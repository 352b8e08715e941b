#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "kCommon.h"
#include "kCommon/kCommon_control.h"

namespace fithost {
namespace {

// Largest pixel block or tile-row buffer fithost allocates; a header asking
// for more is refused rather than allowed to exhaust memory.
struct TypeSize {
  const char* name;
  int bytes;
};
constexpr TypeSize kTypeSizes[] = {{"u1", 1},  {"u8", 1},  {"s8", 1},  {"u16", 2}, {"s16", 2},
                                   {"u32", 4}, {"s32", 4}, {"f32", 4}, {"f64", 8}};

}  // namespace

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

int bytesPerSample(const std::string& pixelTypeName) {
  for (const TypeSize& t : kTypeSizes)
    if (pixelTypeName == t.name) return t.bytes;
  return 0;
}

Session::Session(const SessionOptions& options) {
  path_ = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;
  if (path_.empty()) throw Failure("cannot find libfit.so; pass --plugin PATH");
  std::string error;
  if (!loadPlugin(path_, &plugin_, &error)) throw Failure("cannot load plug-in: " + error);

  // The switch is read once, at registration, so it must be in the
  // environment before the title query.
  if (options.readAhead) setenv("VORKA_FIT_USE_THREADS", "1", 1);
  if (options.memmap) kpmg_SetBooleanPreference("fit", "use_memmap", 1);

  int32_t count = 0;
  char** list = nullptr;
  if (plugin_.InstanceTitleListGet(&count, &list) != 0)
    throw Failure("plug-in registration failed");
  titles_ = takeList(list, count);
  count = 0;
  list = nullptr;
  if (plugin_.InstancePixelTypesGet(&count, &list) != 0)
    throw Failure("plug-in gave no pixel types");
  pixelTypes_ = takeList(list, count);
  count = 0;
  list = nullptr;
  if (plugin_.InstanceLayerTypesGet(&count, &list) != 0)
    throw Failure("plug-in gave no layer types");
  layerTypes_ = takeList(list, count);
}

Session::~Session() { unloadPlugin(&plugin_); }

std::string Session::pixelTypeName(int32_t index) const {
  if (index >= 0 && static_cast<size_t>(index) < pixelTypes_.size()) return pixelTypes_[index];
  return "#" + std::to_string(index);
}

bool Session::identify(const std::string& path) const {
  return plugin_.FileTitleIdentify(path.c_str()) == 0;
}

FitFile* Session::openExisting(const std::string& path) const {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    identify(path);  // lets the plug-in say what it makes of the name
    throw Failure("cannot open " + path + ": no such file");
  }
  if (!identify(path)) throw Failure(path + " is not a FIT file");
  FitFile* file = plugin_.FileOpen(path.c_str(), "rb");
  if (!file) throw Failure("cannot open " + path);
  return file;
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

std::string layerLabel(size_t index, const std::string& name) {
  return "layer " + std::to_string(index) + (name.empty() ? " (unnamed)" : " \"" + name + "\"");
}

std::vector<std::string> layerNames(const FitPlugin& plugin, FitFile* file) {
  int32_t count = 0;
  char** names = nullptr;
  if (plugin.FileLayerNamesGet(file, &count, &names) != 0) {
    takeList(names, count);
    throw Failure("cannot list the layers");
  }
  return takeList(names, count);
}

OpenLayer openLayer(const FitPlugin& plugin, FitFile* file, const std::string& name) {
  OpenLayer layer;
  layer.name = name;
  int32_t zero = 0;
  FitLayer* handle = nullptr;
  LayerGeometry& g = layer.geometry;
  int result = plugin.LayerOpen(file, name.c_str(), &g.pixelType, &g.width, &g.height, &zero,
                                &g.tileWidth, &g.tileHeight, &handle);
  if (handle) layer.handle = LayerHandle(plugin, handle);
  if (result != 0 || !handle) throw Failure("cannot open layer \"" + name + "\"");
  return layer;
}

LayerGeometry commonGeometry(const Session& session, const std::vector<OpenLayer>& layers,
                             const std::string& path) {
  if (layers.empty()) throw Failure(path + " has no layers");
  const LayerGeometry g = layers.front().geometry;
  for (const OpenLayer& layer : layers) {
    const LayerGeometry& o = layer.geometry;
    if (o.pixelType != g.pixelType || o.width != g.width || o.height != g.height ||
        o.tileWidth != g.tileWidth || o.tileHeight != g.tileHeight)
      throw Failure("layers of " + path + " differ in size or pixel type");
  }
  if (g.width <= 0 || g.height <= 0)
    throw Failure(path + " has an invalid image size " + std::to_string(g.width) + " x " +
                  std::to_string(g.height));
  if (g.tileWidth <= 0 || g.tileHeight <= 0)
    throw Failure(path + " has an invalid tile size " + std::to_string(g.tileWidth) + " x " +
                  std::to_string(g.tileHeight));
  const int bytes = bytesPerSample(session.pixelTypeName(g.pixelType));
  if (bytes == 0)
    throw Failure(path + " has an unknown pixel type " + session.pixelTypeName(g.pixelType));
  const int64_t tileBytes = int64_t{g.tileWidth} * g.tileHeight * bytes;
  const int64_t rowBytes = int64_t{g.width} * std::min(g.tileHeight, g.height) * bytes;
  if (tileBytes > kMaxBufferBytes || rowBytes > kMaxBufferBytes)
    throw Failure(path + " has tiles or tile rows too large to buffer");
  return g;
}

}  // namespace fithost
