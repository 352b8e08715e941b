#include "input/layers.h"

#include <algorithm>
#include <cctype>

#include "base/failure.h"
#include "base/sample_types.h"
#include "base/text.h"
#include "format/colour_models.h"

namespace fithost {
namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The position entry names: an exact name first, then an index, then a bare
// name of the file's colour model, then the one name equal to it without
// regard to case; npos when none fits.
size_t findLayer(const std::vector<std::string>& available, const std::string& entry,
                 int32_t colourModel) {
  const auto exact = std::find(available.begin(), available.end(), entry);
  if (exact != available.end()) return static_cast<size_t>(exact - available.begin());
  if (!entry.empty() && entry.size() < 10 &&
      entry.find_first_not_of("0123456789") == std::string::npos) {
    const size_t index = std::stoul(entry);
    if (index < available.size()) return index;
  }
  if (const fit::ColourModel* model = fit::colourModelOf(colourModel)) {
    const int32_t channel = fit::bareNameChannel(*model, entry);
    if (channel >= 0 && static_cast<size_t>(channel) < available.size())
      return static_cast<size_t>(channel);
  }
  size_t found = std::string::npos;
  for (size_t i = 0; i < available.size(); ++i) {
    if (!sameIgnoringCase(available[i], entry)) continue;
    if (found != std::string::npos) return std::string::npos;  // ambiguous
    found = i;
  }
  return found;
}

// The refusal of a layer the file lacks, with the layers it has.
std::string noSuchLayer(const std::string& path, const std::string& entry,
                        const std::vector<std::string>& available) {
  return path + " has no layer \"" + entry + "\"; its layers are: " + joined(available) +
         " (or their indices 0 to " + std::to_string(available.size() - 1) + ")";
}

}  // namespace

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

std::vector<size_t> chooseLayers(const std::vector<std::string>& available,
                                 const std::vector<std::string>& wanted, int32_t colourModel,
                                 bool colourOrder, const std::string& path) {
  std::vector<size_t> chosen;
  if (wanted.empty() && colourOrder) return fit::host::colourOrder(available);
  for (size_t i = 0; wanted.empty() && i < available.size(); ++i) chosen.push_back(i);
  for (const std::string& entry : wanted) {
    const size_t at = findLayer(available, entry, colourModel);
    if (at == std::string::npos) throw Failure(noSuchLayer(path, entry, available));
    chosen.push_back(at);
  }
  return chosen;
}

LayerGeometry commonGeometry(const std::vector<std::string>& pixelTypes,
                             const std::vector<OpenLayer>& layers, const std::string& path) {
  std::vector<LayerGeometry> geometries;
  geometries.reserve(layers.size());
  for (const OpenLayer& layer : layers) geometries.push_back(layer.geometry);
  const fit::host::GeometryFault fault = fit::host::commonGeometryFault(geometries);
  if (fault == fit::host::GeometryFault::kNoLayers) throw Failure(path + " has no layers");
  const LayerGeometry g = geometries.front();
  if (fault == fit::host::GeometryFault::kLayersDiffer)
    throw Failure("layers of " + path + " differ in size or pixel type");
  if (fault == fit::host::GeometryFault::kImageSize)
    throw Failure(path + " has an invalid image size " + std::to_string(g.width) + " x " +
                  std::to_string(g.height));
  if (fault == fit::host::GeometryFault::kTileSize)
    throw Failure(path + " has an invalid tile size " + std::to_string(g.tileWidth) + " x " +
                  std::to_string(g.tileHeight));
  const int bytes = bytesPerSample(pixelTypeName(pixelTypes, g.pixelType));
  if (bytes == 0)
    throw Failure(path + " has an unknown pixel type " + pixelTypeName(pixelTypes, g.pixelType));
  const int64_t tileBytes = int64_t{g.tileWidth} * g.tileHeight * bytes;
  const int64_t rowBytes = int64_t{g.width} * std::min(g.tileHeight, g.height) * bytes;
  if (tileBytes > kMaxBufferBytes || rowBytes > kMaxBufferBytes)
    throw Failure(path + " has tiles or tile rows too large to buffer");
  return g;
}

size_t layersPerGroup(const LayerGeometry& g, int bytesPerSample) {
  const int64_t row = g.tilesAcross() * g.tileWidth * int64_t{g.tileHeight} * bytesPerSample;
  return static_cast<size_t>(
      std::clamp<int64_t>(kGroupBufferBytes / std::max<int64_t>(row, 1), 1, 256));
}

void checkRowsForAll(const std::vector<std::string>& pixelTypes, const LayerGeometry& g,
                     size_t layers, const std::string& path) {
  const int bytes = bytesPerSample(pixelTypeName(pixelTypes, g.pixelType));
  // Each layer's reader holds one row of whole tiles, and every layer has one.
  const int64_t readerBytes = g.tilesAcross() * g.tileWidth * int64_t{g.tileHeight} * bytes;
  if (readerBytes > kMaxBufferBytes / static_cast<int64_t>(std::max<size_t>(layers, 1)))
    throw Failure(path + " has tile rows too large to buffer for all its " +
                  std::to_string(layers) + " layers at once");
}

}  // namespace fithost
