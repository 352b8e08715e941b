// What convert hands the writer of an output format: the layers it opened,
// the options of the command line a format may read, and how the writer gets
// the file to write.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/map_to_pixel.h"
#include "format/layout.h"
#include "input/layers.h"
#include "input/session.h"
#include "output/tiff.h"

namespace fithost {

// Open layers of one geometry and pixel type, and how messages name them.
struct ConvertSource {
  const Session* session = nullptr;
  std::vector<OpenLayer>* layers = nullptr;
  std::vector<std::string> names;
  std::vector<size_t> positions;  // of the layers in the file, for messages
  LayerGeometry geometry;
  std::string pixelType;
  int bytesPerSample = 1;
  // Where the pixels lie on the map; none when nothing places them.
  std::optional<fit::host::GeoTransform> geoTransform;
  // The file's layout as its header says (colour model, coordinate space, interleave).
  fit::FitLayout fileLayout{};
};

// The options of convert that the formats read; each format adds its own to
// the command line (formats.h).
struct ConvertSettings {
  bool readAhead = false;
  bool quiet = false;
  // TIFF: the codec's name, and the codec once the format has checked it.
  std::string compress = "none";
  TiffCompression compression = TiffCompression::kNone;
  // TIFF: the coordinate system as given, and as GeoTIFF keys name it once checked.
  std::string srs;
  std::optional<GeoCrs> crs;
  // PNG: keep the stored rows; given --scale, scale to 8 bits, by scaleLimits
  // ("LO,HI") when not empty.
  bool storedOrder = false;
  CLI::Option* scale = nullptr;
  std::string scaleLimits;
  // FIT: the layout asked for as given, and as the format has checked it
  // (0 keeps the source's interleave or tile size, -1 one channel a BSQ tile).
  std::string interleave;
  std::string tile;
  int64_t tileChannels = -1;
  int32_t interleaveCode = 0;
  int32_t tileWidth = 0;
  int32_t tileHeight = 0;
};

// Makes the output file and gives the path to write; a writer calls it once,
// after everything it refuses has been refused, so a refusal leaves no file.
using OpenOutput = std::function<std::string()>;

}  // namespace fithost
