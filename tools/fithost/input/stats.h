// Statistics of the samples of a file's layers over the image area, for
// info --stats and for the default limits of a scaled quick-look.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/sample_types.h"
#include "common/file_layout.h"
#include "input/layers.h"

namespace fithost {

class Session;

// Minimum, maximum, mean and population standard deviation of the samples
// that are numbers, and the count of NaN samples.
struct SampleStatistics {
  int64_t count = 0;  // samples that are not NaN
  int64_t nanCount = 0;
  double minimum = 0;
  double maximum = 0;
  double mean = 0;
  double standardDeviation = 0;
};

// Accumulates blocks of samples of one pixel type. Each block's count, mean
// and sum of squared deviations are exact or nearly so (integer sums, or two
// passes over a block in cache), and blocks merge by the pairwise update, so
// the variance keeps its precision on large offsets (1e9 +- 1) and over
// billions of samples, at memory speed.
class StatisticsAccumulator {
 public:
  explicit StatisticsAccumulator(const SampleFormat& type) : type_(&type) {}
  // Counts count samples of the accumulator's type, packed from at; NaN
  // samples only add to the NaN count.
  void addSamples(const uint8_t* at, int64_t count);
  // Counts count samples of value 0 (a tile the file lacks), in constant time.
  void addZeros(int64_t count);
  // What has been counted so far.
  SampleStatistics result() const;

  // One block's share: its counts, mean, sum of squared deviations from that
  // mean, extremes, and for integer samples the exact sum.
  struct Block {
    int64_t count = 0;
    int64_t nanCount = 0;
    double mean = 0;
    double m2 = 0;
    double minimum = 0;
    double maximum = 0;
    __extension__ __int128 sum = 0;
  };
  // Merges a block into what has been counted.
  void add(const Block& block);

 private:
  const SampleFormat* type_;
  SampleStatistics s_;
  double m2_ = 0;  // sum of squared differences from the mean
  // The exact sum of integer samples, for an exact mean.
  __extension__ __int128 integerSum_ = 0;
};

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

// The statistics of every layer of the file at path, in the order the
// plug-in lists them, with a progress bar unless quiet; layers are opened a
// group at a time, and a group whose tiles the file lacks is not opened at
// all. A Failure when the file cannot be read.
std::vector<SampleStatistics> fileStatistics(const Session& session, const std::string& path,
                                             bool quiet);
// Prints a "Statistics:" block to stdout, a line per layer: names[i] and stats[i].
void printStatistics(const std::vector<std::string>& names,
                     const std::vector<SampleStatistics>& stats);
// A layer's statistics as JSON, {name, minimum, maximum, mean,
// standard_deviation, nan_count, count}; minimum, maximum and mean are null
// when every sample is NaN.
nlohmann::ordered_json statisticsJson(const std::string& name, const SampleStatistics& s);

}  // namespace fithost
