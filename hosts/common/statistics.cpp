#include "common/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "format/pixel_types.h"

namespace fit::host {
namespace {

using Block = StatisticsAccumulator::Block;

template <typename T>
T loadAs(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
double load(const uint8_t* at) {
  return static_cast<double>(loadAs<T>(at));
}

// Samples of at most 16 bits: exact integer sums over blocks whose sum of
// squares cannot overflow 64 bits, so each block's mean and squared
// deviations come out exact up to one rounding.
constexpr int64_t kNarrowBlock = 65536;
// Wider integers and floats: blocks small enough to stay in cache for the
// second pass, which sums squared deviations from the block's own mean.
constexpr int64_t kWideBlock = 2048;

template <typename T>
Block narrowIntegerBlock(const uint8_t* from, int64_t n) {
  // Byte samples of a block sum, and sum their squares, within 32 bits; the
  // narrower lanes vectorise twice as wide.
  using Sum = std::conditional_t<sizeof(T) == 1, int32_t, int64_t>;
  using Squares = std::conditional_t<sizeof(T) == 1, uint32_t, uint64_t>;
  Sum sum = 0;
  Squares squares = 0;
  T lo = loadAs<T>(from), hi = lo;
  for (int64_t i = 0; i < n; ++i) {
    const T v = loadAs<T>(from + i * static_cast<int64_t>(sizeof(T)));
    sum += v;
    // Unsigned wrap-around keeps a negative sample's square exact.
    squares += static_cast<Squares>(v) * static_cast<Squares>(v);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  Block b;
  b.count = n;
  b.sum = sum;
  b.mean = static_cast<double>(sum) / static_cast<double>(n);
  // n * squares - sum^2 is n^2 times the block's variance, exactly.
  __extension__ const __int128 scaled =
      static_cast<__int128>(n) * squares - static_cast<__int128>(sum) * sum;
  b.m2 = static_cast<double>(scaled) / static_cast<double>(n);
  b.minimum = lo;
  b.maximum = hi;
  return b;
}

// Independent partial sums: floating-point addition is not reassociated, so
// one running sum would wait on each add; lanes let the loops vectorise.
constexpr int64_t kLanes = 8;

// Sum, extremes and squared deviations of n numbers (no NaN), lanes at a time.
Block numbersBlock(const double* values, int64_t n) {
  double sum[kLanes] = {}, lo[kLanes], hi[kLanes], m2[kLanes] = {};
  for (int64_t l = 0; l < kLanes; ++l) lo[l] = hi[l] = values[0];
  const int64_t whole = n - n % kLanes;
  for (int64_t i = 0; i < whole; i += kLanes)
    for (int64_t l = 0; l < kLanes; ++l) {
      sum[l] += values[i + l];
      lo[l] = std::min(lo[l], values[i + l]);
      hi[l] = std::max(hi[l], values[i + l]);
    }
  for (int64_t i = whole; i < n; ++i) {
    sum[0] += values[i];
    lo[0] = std::min(lo[0], values[i]);
    hi[0] = std::max(hi[0], values[i]);
  }
  Block b;
  b.count = n;
  double total = 0;
  for (int64_t l = 0; l < kLanes; ++l) {
    total += sum[l];
    b.minimum = l == 0 ? lo[l] : std::min(b.minimum, lo[l]);
    b.maximum = l == 0 ? hi[l] : std::max(b.maximum, hi[l]);
  }
  b.mean = total / static_cast<double>(n);
  for (int64_t i = 0; i < whole; i += kLanes)
    for (int64_t l = 0; l < kLanes; ++l) {
      const double d = values[i + l] - b.mean;
      m2[l] += d * d;
    }
  for (int64_t i = whole; i < n; ++i) m2[0] += (values[i] - b.mean) * (values[i] - b.mean);
  for (int64_t l = 0; l < kLanes; ++l) b.m2 += m2[l];
  return b;
}

template <typename T>
Block wideBlock(const uint8_t* from, int64_t n) {
  double values[kWideBlock];
  for (int64_t i = 0; i < n; ++i) values[i] = load<T>(from + i * static_cast<int64_t>(sizeof(T)));
  int64_t nans = 0;
  if constexpr (std::is_floating_point_v<T>) {
    for (int64_t i = 0; i < n; ++i) nans += values[i] != values[i];
    if (nans > 0) {
      // Squeeze the NaNs out, so the sums below see numbers only; without
      // a branch, as random bits hold a NaN in every block.
      int64_t kept = 0;
      for (int64_t i = 0; i < n; ++i) {
        values[kept] = values[i];
        kept += values[i] == values[i];
      }
    }
  }
  Block b;
  if (n > nans) b = numbersBlock(values, n - nans);
  b.nanCount = nans;
  if constexpr (std::is_integral_v<T>) {
    int64_t exact = 0;
    for (int64_t i = 0; i < n; ++i) exact += loadAs<T>(from + i * static_cast<int64_t>(sizeof(T)));
    b.sum = exact;
  }
  return b;
}

template <typename T>
void addAll(StatisticsAccumulator& acc, const uint8_t* at, int64_t count) {
  constexpr bool narrow = std::is_integral_v<T> && sizeof(T) <= 2;
  constexpr int64_t block = narrow ? kNarrowBlock : kWideBlock;
  for (int64_t done = 0; done < count; done += block) {
    const uint8_t* from = at + done * static_cast<int64_t>(sizeof(T));
    const int64_t n = std::min(block, count - done);
    if constexpr (narrow)
      acc.add(narrowIntegerBlock<T>(from, n));
    else
      acc.add(wideBlock<T>(from, n));
  }
}

}  // namespace

std::optional<SampleType> sampleTypeNamed(std::string_view name) {
  for (const fit::PixelType& row : fit::kPixelTypes)
    if (name == row.name) return SampleType{sampleKindOf(row.hostType), row.bytesPerSample};
  return std::nullopt;
}

void StatisticsAccumulator::add(const Block& b) {
  s_.nanCount += b.nanCount;
  integerSum_ += b.sum;
  if (b.count == 0) return;
  if (s_.count == 0) {
    s_.count = b.count;
    s_.mean = b.mean;
    s_.minimum = b.minimum;
    s_.maximum = b.maximum;
    m2_ = b.m2;
    return;
  }
  // The pairwise update: the means' difference weighs by both counts.
  const double n = static_cast<double>(s_.count), m = static_cast<double>(b.count);
  const double delta = b.mean - s_.mean;
  s_.count += b.count;
  s_.mean += delta * (m / (n + m));
  m2_ += b.m2 + delta * delta * (n * m / (n + m));
  s_.minimum = std::min(s_.minimum, b.minimum);
  s_.maximum = std::max(s_.maximum, b.maximum);
}

void StatisticsAccumulator::addTile(const uint8_t* tile, int64_t tileWidth, int64_t columns,
                                    int64_t lines) {
  if (columns == tileWidth) return addSamples(tile, columns * lines);
  for (int64_t y = 0; y < lines; ++y) addSamples(tile + y * tileWidth * type_.bytes, columns);
}

void StatisticsAccumulator::merge(const StatisticsAccumulator& other) {
  Block b;
  b.count = other.s_.count;
  b.nanCount = other.s_.nanCount;
  b.mean = other.s_.mean;
  b.m2 = other.m2_;
  b.minimum = other.s_.minimum;
  b.maximum = other.s_.maximum;
  b.sum = other.integerSum_;
  add(b);
}

void StatisticsAccumulator::addZeros(int64_t count) {
  if (count <= 0) return;
  Block zeros;
  zeros.count = count;
  add(zeros);
}

void StatisticsAccumulator::addSamples(const uint8_t* at, int64_t count) {
  const SampleType& t = type_;
  if (t.kind == SampleKind::kFloat)
    return t.bytes == 4 ? addAll<float>(*this, at, count) : addAll<double>(*this, at, count);
  if (t.kind == SampleKind::kSigned)
    return t.bytes == 1   ? addAll<int8_t>(*this, at, count)
           : t.bytes == 2 ? addAll<int16_t>(*this, at, count)
                          : addAll<int32_t>(*this, at, count);
  return t.bytes == 1   ? addAll<uint8_t>(*this, at, count)
         : t.bytes == 2 ? addAll<uint16_t>(*this, at, count)
                        : addAll<uint32_t>(*this, at, count);
}

SampleStatistics StatisticsAccumulator::result() const {
  SampleStatistics out = s_;
  if (s_.count > 0 && type_.kind != SampleKind::kFloat)
    out.mean = static_cast<double>(static_cast<long double>(integerSum_) /
                                   static_cast<long double>(s_.count));
  out.standardDeviation =
      s_.count > 0 ? std::sqrt(std::max(0.0, m2_) / static_cast<double>(s_.count)) : 0;
  return out;
}

}  // namespace fit::host
