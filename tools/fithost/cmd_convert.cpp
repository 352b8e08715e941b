// fithost convert: decodes the chosen layers tile row by tile row and writes
// them, cropped to the image, as one TIFF or PNG with a sample per layer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "image_out.h"
#include "tile_rows.h"

namespace fithost {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::vector<std::string> chosenLayers(const std::vector<std::string>& available,
                                      const std::vector<std::string>& wanted,
                                      const std::string& path) {
  if (wanted.empty()) return available;
  for (const std::string& name : wanted)
    if (std::find(available.begin(), available.end(), name) == available.end())
      throw Failure(path + " has no layer \"" + name + "\"; its layers are: " + joined(available));
  return wanted;
}

// Interleaves the rows of each layer into pixel order.
void interleave(const std::vector<std::vector<uint8_t>>& planes, int64_t samplesPerPlane, int bytes,
                std::vector<uint8_t>& out) {
  const size_t layers = planes.size();
  out.resize(static_cast<size_t>(samplesPerPlane) * layers * bytes);
  uint8_t* o = out.data();
  for (int64_t i = 0; i < samplesPerPlane; ++i)
    for (size_t k = 0; k < layers; ++k, o += bytes)
      std::memcpy(o, planes[k].data() + i * bytes, static_cast<size_t>(bytes));
}

// Removes a half-written output unless the conversion completed.
struct PartialOutput {
  std::string path;
  bool done = false;
  ~PartialOutput() {
    std::error_code ec;
    if (!done) std::filesystem::remove(path, ec);
  }
};

}  // namespace

int runConvert(const GlobalOptions& global, const ConvertOptions& options) {
  const bool tiff = isTiffName(options.out);
  if (!tiff && !isPngName(options.out))
    throw Failure("cannot tell the format of " + options.out + "; name it .tif or .png");

  Session session({global.pluginPath, options.readAhead, options.memmap});
  const FitPlugin& p = session.plugin();
  FileHandle file(p, session.openExisting(options.file));
  const std::vector<std::string> available = layerNames(p, file.get());
  const std::vector<std::string> names = chosenLayers(available, options.layers, options.file);
  auto positionOf = [&](const std::string& name) {
    return static_cast<size_t>(std::find(available.begin(), available.end(), name) -
                               available.begin());
  };

  std::vector<OpenLayer> layers;
  for (const std::string& name : names) layers.push_back(openLayer(p, file.get(), name));
  const LayerGeometry g = commonGeometry(session, layers, options.file);
  const std::string typeName = session.pixelTypeName(g.pixelType);
  const int bytes = bytesPerSample(typeName);
  if (static_cast<int64_t>(layers.size()) * g.width * std::min(g.tileHeight, g.height) * bytes >
      kMaxBufferBytes)
    throw Failure("too many layers to convert at once; choose some with --layers");

  ImageShape shape;
  shape.width = g.width;
  shape.height = g.height;
  shape.samples = static_cast<int>(layers.size());
  shape.pixelType = typeName;
  shape.rgb = names.size() >= 3 && names[0] == "Red" && names[1] == "Green" && names[2] == "Blue";

  PartialOutput partial{options.out};
  std::unique_ptr<ImageSink> sink =
      tiff ? openTiff(options.out, shape) : openPng(options.out, shape);

  std::vector<std::unique_ptr<TileRowReader>> readers;
  for (OpenLayer& layer : layers)
    readers.push_back(
        std::make_unique<TileRowReader>(p, layer.handle.get(), g, bytes, options.readAhead));
  std::vector<std::vector<uint8_t>> planes(layers.size());
  std::vector<uint8_t> lines;
  Progress progress("converting",
                    static_cast<int64_t>(layers.size()) * g.tilesAcross() * g.tilesDown(),
                    global.quiet);
  for (int64_t r = 0; r < g.tilesDown(); ++r) {
    for (size_t k = 0; k < readers.size(); ++k)
      if (!readers[k]->readRow(r, planes[k], &progress))
        throw Failure("reading tile (" + std::to_string(r) + ", " +
                      std::to_string(readers[k]->failedColumn()) + ") of " +
                      layerLabel(positionOf(names[k]), names[k]) + " failed");
    const int64_t rows = readers.front()->rowsIn(r);
    interleave(planes, rows * g.width, bytes, lines);
    sink->writeLines(lines.data(), rows);
  }
  sink->finish();
  progress.finish();
  readers.clear();
  layers.clear();
  if (file.close() != 0) throw Failure("closing " + options.file + " failed");
  partial.done = true;
  std::printf("wrote %s: %d x %d, %zu layer%s (%s) of %s\n", options.out.c_str(), g.width, g.height,
              names.size(), names.size() == 1 ? "" : "s", joined(names).c_str(), typeName.c_str());
  return 0;
}

}  // namespace fithost
