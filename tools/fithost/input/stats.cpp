#include "input/stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/failure.h"
#include "base/json_text.h"
#include "base/text.h"
#include "input/file_layout.h"
#include "input/session.h"

namespace fithost {
namespace {

template <typename T>
double load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return static_cast<double>(value);
}

// Statistics of layers read tile by tile. The zeros of missing tiles are
// counted and added once a layer, and progress advances once a tile row, so
// that a header claiming millions of missing tiles costs little per tile.
void readTiles(const FitPlugin& plugin, std::vector<OpenLayer>& layers, const LayerGeometry& g,
               const SampleFormat& type, Progress* progress, const StoredTiles* stored,
               std::vector<StatisticsAccumulator>& out) {
  const int64_t tileBytes = int64_t{g.tileWidth} * g.tileHeight * type.bytes;
  std::unique_ptr<uint8_t[]> tile(new uint8_t[static_cast<size_t>(tileBytes)]);
  std::vector<int64_t> zeros(layers.size(), 0);
  for (int64_t r = 0; r < g.tilesDown(); ++r) {
    const int64_t lines = std::min<int64_t>(g.tileHeight, g.height - r * g.tileHeight);
    for (int64_t c = 0; c < g.tilesAcross(); ++c) {
      const int64_t columns = std::min<int64_t>(g.tileWidth, g.width - c * g.tileWidth);
      for (size_t k = 0; k < layers.size(); ++k) {
        if (stored && !fit::channelTileStored(stored->file.layout, stored->file.tiles.held(),
                                              stored->firstChannel + static_cast<int32_t>(k),
                                              static_cast<int32_t>(r), static_cast<int32_t>(c))) {
          zeros[k] += columns * lines;
          continue;
        }
        void* into = tile.get();
        if (plugin.LayerRasterRead(layers[k].handle.get(), static_cast<int32_t>(r),
                                   static_cast<int32_t>(c), &into) != 0)
          throw Failure("reading tile (" + std::to_string(r) + ", " + std::to_string(c) +
                        ") of layer " + layers[k].name + " failed");
        out[k].addTile(tile.get(), g.tileWidth, columns, lines);
      }
    }
    if (progress) progress->advance(static_cast<int64_t>(layers.size()) * g.tilesAcross());
  }
  for (size_t k = 0; k < layers.size(); ++k) out[k].addZeros(zeros[k]);
}

}  // namespace

double sampleValue(const uint8_t* at, const SampleFormat& type) {
  switch (type.kind) {
    case SampleKind::kFloat:
      return type.bytes == 4 ? load<float>(at) : load<double>(at);
    case SampleKind::kSigned:
      return type.bytes == 1   ? load<int8_t>(at)
             : type.bytes == 2 ? load<int16_t>(at)
                               : load<int32_t>(at);
    case SampleKind::kUnsigned:
      break;
  }
  return type.bytes == 1   ? load<uint8_t>(at)
         : type.bytes == 2 ? load<uint16_t>(at)
                           : load<uint32_t>(at);
}

std::vector<SampleStatistics> statisticsOf(const FitPlugin& plugin, std::vector<OpenLayer>& layers,
                                           const LayerGeometry& g, const SampleFormat& type,
                                           Progress* progress, const StoredTiles* stored) {
  std::vector<StatisticsAccumulator> acc(layers.size(), StatisticsAccumulator(type.sampleType()));
  readTiles(plugin, layers, g, type, progress, stored, acc);
  std::vector<SampleStatistics> out;
  out.reserve(acc.size());
  for (const StatisticsAccumulator& a : acc) out.push_back(a.result());
  return out;
}

namespace {

// Layers opened at once: enough that a BIP or BIL stored tile is read once
// for many layers, few enough that handles and buffers stay small whatever
// the header claims.
constexpr size_t kLayerGroup = 256;

// True when the file holds some tile of channel k.
bool anyTileStored(const StoredTiles& stored, const LayerGeometry& g, int32_t k) {
  if (stored.file.tiles.held() == 0) return false;
  for (int64_t r = 0; r < g.tilesDown(); ++r)
    for (int64_t c = 0; c < g.tilesAcross(); ++c)
      if (fit::channelTileStored(stored.file.layout, stored.file.tiles.held(), k,
                                 static_cast<int32_t>(r), static_cast<int32_t>(c)))
        return true;
  return false;
}

}  // namespace

std::vector<SampleStatistics> fileStatistics(const Session& session, FileHandle& file,
                                             const std::vector<std::string>& names,
                                             const LayerGeometry& g, const std::string& path,
                                             bool quiet) {
  const FitPlugin& p = session.plugin();
  const SampleFormat* type = findSampleFormat(session.pixelTypeName(g.pixelType));
  if (!type) throw Failure("no statistics for pixel type " + session.pixelTypeName(g.pixelType));
  StoredTiles stored{fileLayoutOf(path), 0};
  Progress progress("statistics",
                    static_cast<int64_t>(names.size()) * g.tilesAcross() * g.tilesDown(), quiet);
  std::vector<SampleStatistics> out;
  out.reserve(names.size());
  const int64_t pixels = int64_t{g.width} * g.height;
  for (size_t from = 0; from < names.size(); from += kLayerGroup) {
    const size_t to = std::min(names.size(), from + kLayerGroup);
    stored.firstChannel = static_cast<int32_t>(from);
    bool anyStored = false;
    for (size_t k = from; k < to && !anyStored; ++k)
      anyStored = anyTileStored(stored, g, static_cast<int32_t>(k));
    if (!anyStored) {
      // Every tile of the group is missing: all zeros, and nothing to read.
      StatisticsAccumulator zeros(type->sampleType());
      zeros.addZeros(pixels);
      out.insert(out.end(), to - from, zeros.result());
      progress.advance(static_cast<int64_t>(to - from) * g.tilesAcross() * g.tilesDown());
      continue;
    }
    std::vector<OpenLayer> layers;
    for (size_t k = from; k < to; ++k) layers.push_back(openLayer(p, file.get(), names[k]));
    if (commonGeometry(session.pixelTypes(), layers, path) != g)
      throw Failure("layers of " + path + " differ in size or pixel type");
    const std::vector<SampleStatistics> stats =
        statisticsOf(p, layers, g, *type, &progress, &stored);
    out.insert(out.end(), stats.begin(), stats.end());
  }
  progress.finish();
  return out;
}

void printStatistics(const std::vector<std::string>& names,
                     const std::vector<SampleStatistics>& stats) {
  std::printf("Statistics:\n");
  std::string out;
  for (size_t i = 0; i < stats.size(); ++i) {
    const SampleStatistics& s = stats[i];
    appendLayerLineStart(out, i, names[i]);
    if (s.count > 0) {
      out += "minimum ";
      appendNumberText(out, s.minimum);
      out += ", maximum ";
      appendNumberText(out, s.maximum);
      out += ", mean ";
      appendNumberText(out, s.mean);
      out += ", std dev ";
      appendNumberText(out, s.standardDeviation);
      out += ", ";
    } else {
      out += "no numbers, ";
    }
    appendNumberText(out, static_cast<double>(s.nanCount));
    out += " NaN\n";
    // Written in pieces: a header may claim a million layers.
    if (out.size() >= (size_t{1} << 20) || i + 1 == stats.size()) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
}

namespace {

constexpr const char* kStatisticsKeys[] = {"minimum", "maximum", "mean", "standard_deviation"};

std::array<double, 4> statisticsValues(const SampleStatistics& s) {
  return {s.minimum, s.maximum, s.mean, s.standardDeviation};
}

}  // namespace

nlohmann::ordered_json statisticsJson(const std::string& name, const SampleStatistics& s) {
  using Json = nlohmann::ordered_json;
  Json out = {{"name", name}};
  Json notFinite = Json::object();
  const std::array<double, 4> values = statisticsValues(s);
  for (size_t i = 0; i < values.size(); ++i) {
    const bool finite = std::isfinite(values[i]);
    out[kStatisticsKeys[i]] = finite ? Json(values[i]) : Json(nullptr);
    if (!finite) notFinite[kStatisticsKeys[i]] = nonNumberWord(values[i]);
  }
  out["nan_count"] = s.nanCount;
  out["count"] = s.count;
  out["not_finite"] = std::move(notFinite);
  return out;
}

void appendStatisticsJson(std::string& out, const std::string& name, const SampleStatistics& s,
                          const std::string& indent) {
  out += '{';
  appendJsonKey(out, "name", true, indent);
  appendJsonString(out, name);
  const std::array<double, 4> values = statisticsValues(s);
  for (size_t i = 0; i < values.size(); ++i) {
    appendJsonKey(out, kStatisticsKeys[i], false, indent);
    appendJsonNumber(out, values[i]);
  }
  appendJsonKey(out, "nan_count", false, indent);
  appendJsonInteger(out, s.nanCount);
  appendJsonKey(out, "count", false, indent);
  appendJsonInteger(out, s.count);
  appendJsonKey(out, "not_finite", false, indent);
  const std::string inner = indent + "  ";
  bool first = true;
  out += '{';
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    appendJsonKey(out, kStatisticsKeys[i], first, inner);
    appendJsonString(out, nonNumberWord(values[i]));
    first = false;
  }
  if (!first) out += "\n" + inner;
  out += "}\n" + indent + "}";
}

}  // namespace fithost
