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
// that are numbers, and the count of NaN samples.
struct SampleStatistics {
  int64_t count = 0;  // samples that are not NaN
  int64_t nanCount = 0;
  double minimum = 0;
  double maximum = 0;
  double mean = 0;
  double standardDeviation = 0;
};

// Accumulates blocks of samples of one sample type. Each block's count, mean
// and sum of squared deviations are exact or nearly so (integer sums, or two
// passes over a block in cache), and blocks merge by the pairwise update, so
// the variance keeps its precision on large offsets (1e9 +- 1) and over
// billions of samples, at memory speed.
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
  // Merges what another accumulator of the same type counted, as one block.
  void merge(const StatisticsAccumulator& other);

 private:
  SampleType type_;
  SampleStatistics s_;
  double m2_ = 0;  // sum of squared differences from the mean
  // The exact sum of integer samples, for an exact mean.
  __extension__ __int128 integerSum_ = 0;
};

}  // namespace fit::host
