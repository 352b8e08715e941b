// fithost info: what the plug-in says about a file, as text or as JSON.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/orientation.h"
#include "base/text.h"
#include "cli/commands.h"
#include "input/file_layout.h"
#include "input/session.h"
#include "input/stats.h"
#include "input/transform_read.h"

namespace fithost {
namespace {

// Kept for every layer until the file is printed, so held compactly: a
// header may claim a million layers.
struct LayerFacts {
  int32_t layerType = 0;
  double minimum = 0;
  double maximum = 0;
};

struct FileFacts {
  std::string path;
  std::string format;
  int64_t fileSize = 0;
  LayerGeometry geometry;
  std::string pixelType;
  std::vector<std::string> names;
  std::vector<LayerFacts> layers;
  std::optional<LayerTransform> transform;
  FileLayout layout{};  // from the header, as fithost reads it
};

// The facts of the file at path, open as file, whose layers the plug-in
// lists as names.
FileFacts gather(const Session& session, const std::string& path, const FileHandle& file,
                 std::vector<std::string> names) {
  const FitPlugin& p = session.plugin();
  FileFacts facts;
  facts.names = std::move(names);
  facts.layers.reserve(facts.names.size());
  facts.path = path;
  facts.format = session.titles().empty() ? "" : session.titles().front();
  std::error_code ec;
  facts.fileSize = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  for (const std::string& name : facts.names) {
    OpenLayer layer = openLayer(p, file.get(), name);
    if (facts.layers.empty()) {
      facts.geometry = layer.geometry;
      // Every layer shares the file's transform; ask once.
      facts.transform = readLayerTransform(p, layer.handle.get());
    }
    LayerFacts lf;
    p.LayerLayerTypeRead(layer.handle.get(), &lf.layerType);
    p.LayerScalarStatisticsRead(layer.handle.get(), &lf.minimum, &lf.maximum);
    facts.layers.push_back(lf);
  }
  facts.pixelType = session.pixelTypeName(facts.geometry.pixelType);
  facts.layout = fileLayoutOf(path);
  return facts;
}

// text as valid UTF-8: each byte that starts no valid sequence is written as
// the four characters \xNN, so that any file name can be printed as JSON.
std::string validUtf8(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = byte < 0x80           ? 1
                          : (byte >> 5) == 0x6  ? 2
                          : (byte >> 4) == 0xe  ? 3
                          : (byte >> 3) == 0x1e ? 4
                                                : 0;
    bool valid = length > 0 && i + length <= text.size() && (length != 2 || byte >= 0xc2);
    for (size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (valid) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    out += escape;
    ++i;
  }
  return out;
}

std::string layerTypeName(const Session& session, int32_t type) {
  return type >= 0 && static_cast<size_t>(type) < session.layerTypes().size()
             ? session.layerTypes()[type]
             : "#" + std::to_string(type);
}

int64_t ceilDiv(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

// Tiles of the grid the file holds; a file with room for more holds them all.
int32_t tilesHeld(const fit::TileCount& tiles) { return std::min(tiles.present, tiles.total); }

// The file's facts as JSON, but for its layers, which printJson streams.
nlohmann::ordered_json asJson(const FileFacts& f) {
  using json = nlohmann::ordered_json;
  const LayerGeometry& g = f.geometry;
  json out;
  out["file"] = validUtf8(f.path);
  out["format"] = f.format;
  out["file_size"] = f.fileSize;
  out["width"] = g.width;
  out["height"] = g.height;
  out["channels"] = f.layers.size();
  out["pixel_type"] = f.pixelType;
  out["pixel_type_index"] = g.pixelType;
  out["tile_width"] = g.tileWidth;
  out["tile_height"] = g.tileHeight;
  out["tiles_across"] = ceilDiv(g.width, g.tileWidth);
  out["tiles_down"] = ceilDiv(g.height, g.tileHeight);
  const fit::FitLayout& layout = f.layout.layout;
  out["interleave"] = fit::host::interleaveName(layout.interleave);
  out["tile_channels"] = layout.tileChannelCount;
  out["colour_model"] = layout.colourModel;
  const char* model = fit::host::colourModelTitle(layout.colourModel);
  out["colour_model_name"] = model ? json(model) : json(nullptr);
  out["coordinate_space"] = layout.coordinateSpace;
  out["data_offset"] = layout.dataOffset;
  out["tiles_present"] = tilesHeld(f.layout.tiles);
  out["tiles_total"] = f.layout.tiles.total;
  out["layers"] = nullptr;  // streamed by printJson
  out["transform"] = nullptr;
  out["projection"] = nullptr;
  out["units"] = nullptr;
  if (f.transform) {
    if (f.transform->coefficients) out["transform"] = *f.transform->coefficients;
    out["projection"] = f.transform->projection;
    out["units"] = f.transform->units;
  }
  return out;
}

using Json = nlohmann::ordered_json;

// value as dump(2) writes it, each line after the first indented by indent.
void printIndented(const Json& value, const std::string& indent) {
  const std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out += indent;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// Writes out to stdout once it holds this much, and empties it.
constexpr size_t kFlushBytes = size_t{1} << 20;

void flushSome(std::string& out, size_t atLeast) {
  if (out.size() < atLeast) return;
  std::fwrite(out.data(), 1, out.size(), stdout);
  out.clear();
}

// An array of count elements, each appended at its indent by
// append(i, out, indent), so that a million layers are never one JSON
// value; laid out as dump(2) lays it.
template <class Append>
void printArray(size_t count, Append&& append, const std::string& indent) {
  std::string out = "[\n";
  const std::string inner = indent + "  ";
  for (size_t i = 0; i < count; ++i) {
    out += i == 0 ? "" : ",\n";
    out += inner;
    append(i, out, inner);
    flushSome(out, kFlushBytes);
  }
  out += "\n" + indent + "]";
  flushSome(out, 0);
}

// A layer's object, as dump(2) lays it out at indent.
void appendLayerJson(const Session& session, const FileFacts& f, size_t i, std::string& out,
                     const std::string& indent) {
  const LayerFacts& l = f.layers[i];
  out += '{';
  appendJsonKey(out, "name", true, indent);
  appendJsonString(out, validUtf8(f.names[i]));
  appendJsonKey(out, "layer_type", false, indent);
  appendJsonString(out, layerTypeName(session, l.layerType));
  appendJsonKey(out, "minimum", false, indent);
  appendJsonNumber(out, l.minimum);
  appendJsonKey(out, "maximum", false, indent);
  appendJsonNumber(out, l.maximum);
  out += '\n';
  out += indent;
  out += '}';
}

// One file's object, as dump(2) lays it out at indent, with its layers and
// statistics (when given) streamed in their places.
void printJson(const Session& session, const FileFacts& f,
               const std::vector<SampleStatistics>* stats, const std::string& indent) {
  Json object = asJson(f);
  if (stats) object["statistics"] = nullptr;
  std::printf("{\n");
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    std::printf("%s%s  %s: ", first ? "" : ",\n", indent.c_str(), Json(key).dump().c_str());
    first = false;
    const std::string inner = indent + "  ";
    if (key == "layers")
      printArray(
          f.layers.size(),
          [&](size_t i, std::string& out, const std::string& at) {
            appendLayerJson(session, f, i, out, at);
          },
          inner);
    else if (key == "statistics")
      printArray(
          stats->size(),
          [&](size_t i, std::string& out, const std::string& at) {
            appendStatisticsJson(out, f.names[i], (*stats)[i], at);
          },
          inner);
    else
      printIndented(value, inner);
  }
  std::printf("\n%s}", indent.c_str());
}

// a x + b y + c written the way a person would: "x", "-y + 99".
std::string affineTerms(double a, double b, double c) {
  std::string out;
  auto term = [&](double k, const char* name) {
    if (k == 0 && name[0]) return;
    const double size = std::fabs(k);
    char number[32] = "";
    if (size != 1 || !name[0]) std::snprintf(number, sizeof number, "%.15g", size);
    const bool negative = k < 0;
    if (out.empty())
      out += negative ? "-" : "";
    else
      out += negative ? " - " : " + ";
    out += std::string(number) + (name[0] && number[0] ? " " : "") + name;
  };
  term(a, "x");
  term(b, "y");
  if (c != 0 || out.empty()) term(c, "");
  return out;
}

void printLayout(const FileLayout& l) {
  const char* model = fit::host::colourModelTitle(l.layout.colourModel);
  std::printf("Interleave: %s, tile channel count %d\n",
              fit::host::interleaveName(l.layout.interleave).c_str(), l.layout.tileChannelCount);
  std::printf("Colour:     model %d (%s)\n", l.layout.colourModel,
              model ? model : "not one the plug-in reads");
  std::printf("Space:      coordinate space %d\n", l.layout.coordinateSpace);
  std::printf("Data:       from offset %d\n", l.layout.dataOffset);
  std::printf("Tiles present: %d of %d\n", tilesHeld(l.tiles), l.tiles.total);
}

void printText(const Session& session, const FileFacts& f) {
  const LayerGeometry& g = f.geometry;
  std::printf("File:       %s (%lld bytes)\n", f.path.c_str(), static_cast<long long>(f.fileSize));
  std::printf("Format:     %s\n", f.format.c_str());
  std::printf("Size:       %d x %d, %zu channel%s, %s\n", g.width, g.height, f.layers.size(),
              f.layers.size() == 1 ? "" : "s", f.pixelType.c_str());
  std::printf("Tiles:      %d x %d, grid %lld x %lld\n", g.tileWidth, g.tileHeight,
              static_cast<long long>(ceilDiv(g.width, g.tileWidth)),
              static_cast<long long>(ceilDiv(g.height, g.tileHeight)));
  printLayout(f.layout);
  std::printf("Layers:\n");
  std::string out;
  for (size_t i = 0; i < f.layers.size(); ++i) {
    const LayerFacts& l = f.layers[i];
    appendLayerLineStart(out, i, f.names[i]);
    out += layerTypeName(session, l.layerType);
    out += ", minimum ";
    appendNumberText(out, l.minimum);
    out += ", maximum ";
    appendNumberText(out, l.maximum);
    out += '\n';
    flushSome(out, kFlushBytes);
  }
  flushSome(out, 0);
  if (!f.transform) {
    std::printf("Transform:  none\n");
    return;
  }
  if (const auto& c = f.transform->coefficients)
    std::printf("Transform:  column = %s, row = %s  [%s, %s, %s, %s, %s, %s]\n",
                affineTerms((*c)[0], (*c)[1], (*c)[2]).c_str(),
                affineTerms((*c)[3], (*c)[4], (*c)[5]).c_str(), numberText((*c)[0], 15).c_str(),
                numberText((*c)[1], 15).c_str(), numberText((*c)[2], 15).c_str(),
                numberText((*c)[3], 15).c_str(), numberText((*c)[4], 15).c_str(),
                numberText((*c)[5], 15).c_str());
  else
    std::printf("Transform:  (no coefficients in the designs)\n");
  if (const auto& c = f.transform->coefficients)
    if (const auto o = mapOrientation(*c, g.width, g.height))
      std::printf("Meaning:    %s\n", orientationWords(*o).c_str());
  std::printf("Projection: %s\n", f.transform->projection.c_str());
  std::printf("Units:      %s\n", f.transform->units.c_str());
}

struct InfoOptions {
  std::vector<std::string> files;
  bool json = false;
  bool stats = false;
  bool allowMissing = false;
};

// Describes each file in turn; a file that fails is reported and the rest
// still described. Several files in JSON make one array.
int runInfo(const GlobalOptions& global, const InfoOptions& options) {
  Session session({global.pluginPath, false, false});
  const bool array = options.json && options.files.size() > 1;
  bool failed = false;
  size_t printed = 0;
  for (const std::string& path : options.files) {
    try {
      std::vector<std::string> names;
      FileHandle file = session.openImage(checkInput(path), &names);
      const FileFacts facts = gather(session, path, file, std::move(names));
      std::vector<SampleStatistics> stats;
      if (options.stats) {
        // Statistics read every tile, so missing ones are refused as read and convert refuse them.
        checkTilesPresent(path, facts.layout.tiles, options.allowMissing, global.quiet);
        // The layers the facts listed: a header may claim a million of them.
        stats = fileStatistics(session, file, facts.names, facts.geometry, path, global.quiet);
      }
      if (file.close() != 0) throw Failure("closing " + path + " failed");
      if (options.json) {
        std::printf("%s", !array ? "" : printed == 0 ? "[\n  " : ",\n  ");
        printJson(session, facts, options.stats ? &stats : nullptr, array ? "  " : "");
        if (!array) std::printf("\n");
      } else {
        printText(session, facts);
        if (options.stats) printStatistics(facts.names, stats);
      }
      ++printed;
    } catch (const Failure& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "fithost: %s\n", e.what());
      failed = true;
    }
  }
  if (array && printed > 0) std::printf("\n]\n");
  return failed ? 1 : 0;
}

}  // namespace

Command addInfoCommand(CLI::App& app, const GlobalOptions& global) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Describe FIT files");
  sub->add_option("FILE", options->files, "FIT files")->required();
  sub->add_flag("--json", options->json, "Print one JSON object per file (keys below)");
  CLI::Option* stats = sub->add_flag(
      "--stats", options->stats,
      "Read every sample: per layer minimum, maximum, mean, standard deviation, NaNs");
  sub->add_flag("--allow-missing", options->allowMissing,
                "With --stats, read a file that holds fewer tiles than its grid, the missing "
                "ones as zeros")
      ->needs(stats);
  sub->footer(
      "JSON keys: file, format, file_size (bytes on disk), width, height, channels,\n"
      "  pixel_type (name, e.g. \"u16\"), pixel_type_index, tile_width, tile_height,\n"
      "  tiles_across, tiles_down, interleave (\"BIP\", \"BIL\" or \"BSQ\"), tile_channels\n"
      "  (the header's tile channel count, which only BSQ uses), colour_model (number),\n"
      "  colour_model_name (null for a model the plug-in does not read), coordinate_space,\n"
      "  data_offset, tiles_present and tiles_total (tiles the file holds of its grid),\n"
      "  layers (list of {name, layer_type, minimum, maximum}),\n"
      "  transform ([c0..c5], or null when the plug-in gives none), projection, units;\n"
      "  with --stats, statistics (list of {name, minimum, maximum, mean,\n"
      "  standard_deviation, nan_count, count, not_finite}, over the samples that are not\n"
      "  NaN; a value that is not a finite number is null, and not_finite maps its key to\n"
      "  \"inf\", \"-inf\" or \"nan\").\n"
      "Several files give an array of such objects. Bytes of a name that are not UTF-8\n"
      "are written as \\xNN.\n"
      "The transform maps a map point (x, y) to column c0 x + c1 y + c2, row c3 x + c4 y + c5.\n"
      "Examples:\n  fithost info samples/u16_bsq.fit\n  fithost info samples/*.fit --json");
  return {sub, [&global, options] { return runInfo(global, *options); }};
}

}  // namespace fithost
