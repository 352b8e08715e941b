#include "input/stats.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/failure.h"
#include "input/session.h"
#include "input/tile_rows.h"

namespace fithost {
namespace {

template <typename T>
double load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return static_cast<double>(value);
}

void addLine(StatisticsAccumulator& acc, const uint8_t* line, int64_t samples,
             const SampleFormat& type) {
  for (int64_t i = 0; i < samples; ++i) acc.add(sampleValue(line + i * type.bytes, type));
}

SampleStatistics statisticsOfLayer(const FitPlugin& plugin, OpenLayer& layer,
                                   const LayerGeometry& g, const SampleFormat& type,
                                   Progress* progress) {
  TileRowReader reader(plugin, layer.handle.get(), g, type.bytes, false);
  StatisticsAccumulator acc;
  std::vector<uint8_t> rows;
  for (int64_t r = 0; r < g.tilesDown(); ++r) {
    if (!reader.readRow(r, rows, progress))
      throw Failure("reading tile (" + std::to_string(r) + ", " +
                    std::to_string(reader.failedColumn()) + ") of layer " + layer.name + " failed");
    addLine(acc, rows.data(), reader.rowsIn(r) * g.width, type);
  }
  return acc.result();
}

nlohmann::ordered_json numberOrNull(bool known, double value) {
  return known ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void StatisticsAccumulator::add(double value) {
  if (std::isnan(value)) {
    ++s_.nanCount;
    return;
  }
  if (s_.count == 0 || value < s_.minimum) s_.minimum = value;
  if (s_.count == 0 || value > s_.maximum) s_.maximum = value;
  ++s_.count;
  const double delta = value - s_.mean;
  s_.mean += delta / static_cast<double>(s_.count);
  m2_ += delta * (value - s_.mean);
}

SampleStatistics StatisticsAccumulator::result() const {
  SampleStatistics out = s_;
  out.standardDeviation = s_.count > 0 ? std::sqrt(m2_ / static_cast<double>(s_.count)) : 0;
  return out;
}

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
                                           Progress* progress) {
  std::vector<SampleStatistics> out;
  out.reserve(layers.size());
  for (OpenLayer& layer : layers)
    out.push_back(statisticsOfLayer(plugin, layer, g, type, progress));
  return out;
}

std::vector<LayerStatistics> fileStatistics(const Session& session, const std::string& path,
                                            bool quiet) {
  const FitPlugin& p = session.plugin();
  std::vector<std::string> names;
  FileHandle file = session.openImage(checkInput(path), &names);
  std::vector<OpenLayer> layers;
  layers.reserve(names.size());
  for (const std::string& name : names) layers.push_back(openLayer(p, file.get(), name));
  const LayerGeometry g = commonGeometry(session.pixelTypes(), layers, path);
  const SampleFormat* type = findSampleFormat(session.pixelTypeName(g.pixelType));
  if (!type) throw Failure("no statistics for pixel type " + session.pixelTypeName(g.pixelType));
  Progress progress("statistics",
                    static_cast<int64_t>(layers.size()) * g.tilesAcross() * g.tilesDown(), quiet);
  const std::vector<SampleStatistics> stats = statisticsOf(p, layers, g, *type, &progress);
  progress.finish();
  std::vector<LayerStatistics> out;
  for (size_t k = 0; k < layers.size(); ++k) out.push_back({names[k], stats[k]});
  layers.clear();
  if (file.close() != 0) throw Failure("closing " + path + " failed");
  return out;
}

void printStatistics(const std::vector<LayerStatistics>& layers) {
  std::printf("Statistics:\n");
  for (size_t i = 0; i < layers.size(); ++i) {
    const SampleStatistics& s = layers[i].statistics;
    const char* name = layers[i].name.empty() ? "(unnamed)" : layers[i].name.c_str();
    if (s.count == 0) {
      std::printf("  %zu %-10s no numbers, %lld NaN\n", i, name,
                  static_cast<long long>(s.nanCount));
      continue;
    }
    std::printf("  %zu %-10s minimum %.17g, maximum %.17g, mean %.17g, std dev %.17g, %lld NaN\n",
                i, name, s.minimum, s.maximum, s.mean, s.standardDeviation,
                static_cast<long long>(s.nanCount));
  }
}

nlohmann::ordered_json statisticsJson(const std::vector<LayerStatistics>& layers) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const LayerStatistics& l : layers) {
    const SampleStatistics& s = l.statistics;
    const bool known = s.count > 0;
    out.push_back({{"name", l.name},
                   {"minimum", numberOrNull(known, s.minimum)},
                   {"maximum", numberOrNull(known, s.maximum)},
                   {"mean", numberOrNull(known, s.mean)},
                   {"standard_deviation", numberOrNull(known, s.standardDeviation)},
                   {"nan_count", s.nanCount},
                   {"count", s.count}});
  }
  return out;
}

}  // namespace fithost
