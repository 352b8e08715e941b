// Statistics of the samples of a file's layers over the image area, for
// info --stats and for the default limits of a scaled quick-look, read tile
// by tile and counted by the host library's accumulator.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/sample_types.h"
#include "common/file_layout.h"
#include "common/statistics.h"
#include "input/layers.h"

namespace fithost {

class Session;

using fit::host::SampleStatistics;
using fit::host::StatisticsAccumulator;

// One sample of a pixel block, at `at`, of pixel type `type`, as a double.
double sampleValue(const uint8_t* at, const SampleFormat& type);

// Where a reader may skip tiles: which stored tiles the file holds, and the
// file's channel of the first layer given (the rest follow in order).
struct StoredTiles {
  fit::host::FileLayout file{};
  int32_t firstChannel = 0;
};

// The statistics of each of layers (all of geometry g and pixel type
// `type`), read tile by tile, tile (r, c) of every layer in turn, so that the
// plug-in reads a BIP or BIL file's stored tile once for them all; a tile the
// file lacks (given stored) counts as zeros unread. Progress advances per
// tile. A Failure naming the tile when a read fails.
std::vector<SampleStatistics> statisticsOf(const FitPlugin& plugin, std::vector<OpenLayer>& layers,
                                           const LayerGeometry& g, const SampleFormat& type,
                                           Progress* progress, const StoredTiles* stored = nullptr);

// The statistics of every layer of file, open from path, whose layers the
// plug-in lists as names, of geometry g (the first layer's), with a progress
// bar unless quiet; layers are opened a group at a time, and a group whose
// tiles the file lacks is not opened at all. A Failure when the file cannot
// be read.
std::vector<SampleStatistics> fileStatistics(const Session& session, FileHandle& file,
                                             const std::vector<std::string>& names,
                                             const LayerGeometry& g, const std::string& path,
                                             bool quiet);
// Prints a "Statistics:" block to stdout, a line per layer: names[i] and stats[i].
void printStatistics(const std::vector<std::string>& names,
                     const std::vector<SampleStatistics>& stats);
// A layer's statistics as JSON, {name, minimum, maximum, mean,
// standard_deviation, nan_count, count, not_finite}: a value that is not a
// finite number is null, and not_finite maps its key to "inf", "-inf" or "nan".
nlohmann::ordered_json statisticsJson(const std::string& name, const SampleStatistics& s);
// Appends statisticsJson(name, s) to out as dump(2) lays it out, each line
// after the first indented by indent, without building it as a JSON value.
void appendStatisticsJson(std::string& out, const std::string& name, const SampleStatistics& s,
                          const std::string& indent);

}  // namespace fithost
