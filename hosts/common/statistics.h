// Statistics of the samples of a layer: what fithost's info --stats prints
// and what the GDAL driver's bands compute, one accumulator for both.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kpixel.h"

namespace fit::host {

enum class SampleKind { kUnsigned, kSigned, kFloat };

// How one sample of a pixel block is held: its kind and its bytes (u1 takes a byte).
struct SampleType {
  SampleKind kind = SampleKind::kUnsigned;
  int bytes = 1;
};

// The kind of samples of a host pixel-type code.
constexpr SampleKind sampleKindOf(int32_t hostType) {
  switch (hostType) {
    case KPX_S8:
    case KPX_S16:
    case KPX_S32:
      return SampleKind::kSigned;
    case KPX_F32:
    case KPX_F64:
      return SampleKind::kFloat;
    default:
      return SampleKind::kUnsigned;
  }
}
// The sample type of a pixel type by the name the plug-in lists; nullopt for another name.
std::optional<SampleType> sampleTypeNamed(std::string_view name);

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

// Accumulates samples of one sample type at memory speed. Integer samples keep
// exact 128-bit sums of values and squares, so their mean and deviation are
// exact but for the last rounding. Floats are shifted by the first number
// seen, summed per block of a few thousand with two passes in cache, and
// blocks merge by the pairwise update, so a small spread about a large
// offset (1e15 +- 1) keeps its digits; infinities are counted apart.
class StatisticsAccumulator {
 public:
  explicit StatisticsAccumulator(SampleType type) : type_(type) {}
  // Counts count samples of the accumulator's type, packed from at; NaN
  // samples only add to the NaN count.
  void addSamples(const uint8_t* at, int64_t count);
  // Counts the samples of a tile of tileWidth samples a line that lie in
  // the image: the first columns of each of its first lines.
  void addTile(const uint8_t* tile, int64_t tileWidth, int64_t columns, int64_t lines);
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
  // The mean and m2 are long double, whose exponent holds the squared
  // deviations of samples near the largest doubles.
  struct FloatBlock {
    int64_t count = 0;
    long double mean = 0;
    long double m2 = 0;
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
  // Fixes the shift at value, a finite sample about to be counted, unless
  // it is fixed already.
  void chooseShift(double value);
  // Counts samples that are not finite numbers: NaNs, +Inf and -Inf.
  void addNonNumbers(int64_t nans, int64_t positive, int64_t negative);
  // Merges what another accumulator of the same type counted.
  void merge(const StatisticsAccumulator& other);

 private:
  SampleType type_;
  IntegerSums integers_;
  FloatBlock floats_;
  bool shifted_ = false;
  double shift_ = 0;
  int64_t nanCount_ = 0;
  int64_t positiveInfinities_ = 0;
  int64_t negativeInfinities_ = 0;
};

}  // namespace fit::host
