// Statistics of the samples of a file's layers over the image area, for
// info --stats and for the default limits of a scaled quick-look.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/sample_types.h"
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

// Accumulates samples one at a time (Welford's update, which keeps the
// variance accurate over billions of samples).
class StatisticsAccumulator {
 public:
  // Counts one sample; NaN only adds to the NaN count.
  void add(double value);
  // What has been counted so far.
  SampleStatistics result() const;

 private:
  SampleStatistics s_;
  double m2_ = 0;  // sum of squared differences from the running mean
};

// One sample of a pixel block, at `at`, of pixel type `type`, as a double.
double sampleValue(const uint8_t* at, const SampleFormat& type);

// The statistics of each of layers (all of geometry g and pixel type
// `type`), read tile row by tile row; progress advances per tile. A Failure
// naming the tile when a read fails.
std::vector<SampleStatistics> statisticsOf(const FitPlugin& plugin, std::vector<OpenLayer>& layers,
                                           const LayerGeometry& g, const SampleFormat& type,
                                           Progress* progress);

// A layer's name and its statistics.
struct LayerStatistics {
  std::string name;
  SampleStatistics statistics;
};

// The statistics of every layer of the file at path, with a progress bar
// unless quiet; a Failure when the file cannot be read.
std::vector<LayerStatistics> fileStatistics(const Session& session, const std::string& path,
                                            bool quiet);
// Prints a "Statistics:" block, a line per layer, to stdout.
void printStatistics(const std::vector<LayerStatistics>& layers);
// A JSON array of {name, minimum, maximum, mean, standard_deviation,
// nan_count, count}; minimum, maximum and mean are null when every sample is NaN.
nlohmann::ordered_json statisticsJson(const std::vector<LayerStatistics>& layers);

}  // namespace fithost
