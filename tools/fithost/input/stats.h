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
// that are not NaN, and the count of NaN samples. An infinite sample makes
// the mean what arithmetic gives (+Inf, -Inf, or NaN for both signs) and the
// deviation NaN; with no numbers at all, every value is NaN.
struct SampleStatistics {
  int64_t count = 0;  // samples that are not NaN, infinities included
  int64_t nanCount = 0;
  double minimum = 0;
  double maximum = 0;
  double mean = 0;
  double standardDeviation = 0;
};

// Accumulates samples of one pixel type at memory speed. Integer samples keep
// exact 128-bit sums of values and squares, so their mean and deviation are
// exact but for the last rounding. Floats are shifted by the first number
// seen, summed per block of a few thousand with two passes in cache, and
// blocks merge by the pairwise update, so a small spread about a large
// offset (1e15 +- 1) keeps its digits; infinities are counted apart.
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

  // Exact sums of a run of integer samples.
  struct IntegerSums {
    int64_t count = 0;
    __extension__ __int128 sum = 0;
    __extension__ unsigned __int128 squares = 0;
    int64_t minimum = 0;
    int64_t maximum = 0;
  };
  // A block of finite float samples, less the accumulator's shift: count,
  // mean, sum of squared deviations from that mean, and extremes (unshifted).
  struct FloatBlock {
    int64_t count = 0;
    double mean = 0;
    double m2 = 0;
    double minimum = 0;
    double maximum = 0;
  };
  // Merges integer sums into what has been counted.
  void add(const IntegerSums& sums);
  // Merges a block of finite floats into what has been counted.
  void add(const FloatBlock& b);
  // The shift float samples are counted from: the first number seen.
  double shift() const { return shift_; }
  // True once the shift is fixed.
  bool shifted() const { return shifted_; }
  // Fixes the shift at value unless a number was counted already.
  void chooseShift(double value);
  // Counts non-numbers seen outside the blocks: NaNs and infinities.
  void addNonNumbers(int64_t nans, int64_t positive, int64_t negative);

 private:
  const SampleFormat* type_;
  IntegerSums integers_;
  FloatBlock floats_;
  bool shifted_ = false;
  double shift_ = 0;
  int64_t nanCount_ = 0;
  int64_t positiveInfinities_ = 0;
  int64_t negativeInfinities_ = 0;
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
// standard_deviation, nan_count, count, not_finite}: a value that is not a
// finite number is null, and not_finite maps its key to "inf", "-inf" or "nan".
nlohmann::ordered_json statisticsJson(const std::string& name, const SampleStatistics& s);

}  // namespace fithost
