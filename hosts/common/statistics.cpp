#include "common/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "format/pixel_types.h"

namespace fit::host {
namespace {

using IntegerSums = StatisticsAccumulator::IntegerSums;
using FloatBlock = StatisticsAccumulator::FloatBlock;
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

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

// Integer samples sum in blocks whose sums of values and of squares (of
// 16-bit halves for 32-bit samples) stay within 64 bits, so the loops
// vectorise; blocks add into 128-bit totals.
constexpr int64_t kIntegerBlock = 65536;
// Floats: blocks small enough to stay in cache for the second pass, which
// sums squared deviations from the block's own mean.
constexpr int64_t kFloatBlock = 2048;

// Samples of at most 16 bits: sums and sums of squares, exact.
template <typename T>
IntegerSums narrowIntegerBlock(const uint8_t* from, int64_t n) {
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
  return {n, sum, squares, lo, hi};
}

// 32-bit samples: each taken unsigned (a signed one offset by 2^31) and cut
// into 16-bit halves h and l, so that u^2 = h^2 2^32 + h l 2^17 + l^2 sums
// in three 64-bit totals; the offset is taken out of the exact sums after.
template <typename T>
IntegerSums wideIntegerBlock(const uint8_t* from, int64_t n) {
  constexpr bool kSigned = std::is_signed_v<T>;
  constexpr uint32_t kOffset = kSigned ? 0x80000000U : 0;
  uint64_t sum = 0, hh = 0, hl = 0, ll = 0;
  T lo = loadAs<T>(from), hi = lo;
  for (int64_t i = 0; i < n; ++i) {
    const T v = loadAs<T>(from + i * static_cast<int64_t>(sizeof(T)));
    const uint32_t u = static_cast<uint32_t>(v) ^ kOffset;
    const uint32_t h = u >> 16, l = u & 0xffffU;
    sum += u;
    // Each product of two 16-bit halves fits 32 bits.
    hh += static_cast<uint64_t>(h * h);
    hl += static_cast<uint64_t>(h * l);
    ll += static_cast<uint64_t>(l * l);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const Uint128 squares = (Uint128{hh} << 32) + (Uint128{hl} << 17) + ll;
  if constexpr (!kSigned) return {n, Int128{sum}, squares, lo, hi};
  // v = u - 2^31: sum(v) = sum(u) - n 2^31, sum(v^2) = sum(u^2) - 2^32 sum(u) + n 2^62.
  const Int128 count = n;
  const Int128 signedSum = Int128{sum} - (count << 31);
  const Uint128 signedSquares =
      squares - (Uint128{sum} << 32) + (static_cast<Uint128>(count) << 62);
  return {n, signedSum, signedSquares, lo, hi};
}

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Two doubles at a time, in the compiler's vector types: the loops below
// mask out the samples that are not finite numbers, selects and extremes
// that the compiler's own vectoriser leaves scalar, as a NaN could reach them.
constexpr int64_t kWidth = 2;
// Vectors each loop keeps apart: floating-point addition is not
// reassociated, so one running sum would wait on each add.
constexpr int64_t kApart = 4;
constexpr int64_t kStep = kWidth * kApart;
__extension__ typedef double Vec __attribute__((vector_size(16)));
__extension__ typedef int64_t Mask __attribute__((vector_size(16)));

Vec splat(double value) { return value - Vec{}; }

Vec loadVec(const double* at) {
  Vec v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// All ones in the lanes of v that hold finite numbers: v times 0 is 0 for
// them, NaN for infinities and NaNs.
Mask finiteLanes(Vec v) { return v * splat(0) == Vec{}; }

double sumOf(Vec v) { return v[0] + v[1]; }

// The first pass over a block of floats (n a multiple of kStep): the sum of
// its finite samples less shift, their extremes (fill, a sample counted
// already, stands for the others), and the counts of the others.
struct FirstPass {
  double total = 0;
  double minimum = 0;
  double maximum = 0;
  int64_t others = 0;    // samples that are not finite numbers
  int64_t positive = 0;  // +Inf
  int64_t negative = 0;  // -Inf
};

FirstPass firstPass(const double* values, int64_t n, double shift, double fill) {
  const Vec s = splat(shift), f = splat(fill), one = splat(1), zero = {}, inf = splat(kInfinity);
  Vec sum[kApart] = {}, bad[kApart] = {}, positive[kApart] = {}, negative[kApart] = {};
  Vec lo[kApart], hi[kApart];
  for (int64_t k = 0; k < kApart; ++k) lo[k] = hi[k] = f;
  for (int64_t i = 0; i < n; i += kStep)
    for (int64_t k = 0; k < kApart; ++k) {
      const Vec v = loadVec(values + i + k * kWidth);
      const Mask ok = finiteLanes(v);
      const Vec w = ok ? v : f;
      sum[k] += ok ? v - s : zero;
      bad[k] += ok ? zero : one;
      positive[k] += v == inf ? one : zero;
      negative[k] += v == -inf ? one : zero;
      lo[k] = w < lo[k] ? w : lo[k];
      hi[k] = hi[k] < w ? w : hi[k];
    }
  FirstPass out{0, fill, fill, 0};
  double counts[3] = {};
  for (int64_t k = 0; k < kApart; ++k) {
    out.total += sumOf(sum[k]);
    counts[0] += sumOf(bad[k]), counts[1] += sumOf(positive[k]), counts[2] += sumOf(negative[k]);
    for (int64_t l = 0; l < kWidth; ++l) {
      out.minimum = std::min(out.minimum, lo[k][l]);
      out.maximum = std::max(out.maximum, hi[k][l]);
    }
  }
  out.others = static_cast<int64_t>(counts[0]);
  out.positive = static_cast<int64_t>(counts[1]);
  out.negative = static_cast<int64_t>(counts[2]);
  return out;
}

// The second pass: the sum of squared deviations of the finite samples from
// the block's mean, corrected by the sum of the deviations (the corrected
// two-pass form), so the block's m2 holds to rounding.
void secondPass(const double* values, int64_t n, double shift, FloatBlock& b) {
  Vec m2[kApart] = {}, off[kApart] = {};
  const Vec s = splat(shift), mean = splat(static_cast<double>(b.mean)), zero = {};
  for (int64_t i = 0; i < n; i += kStep)
    for (int64_t k = 0; k < kApart; ++k) {
      const Vec v = loadVec(values + i + k * kWidth);
      const Vec d = finiteLanes(v) ? (v - s) - mean : zero;
      m2[k] += d * d;
      off[k] += d;
    }
  double squares = 0, offset = 0;
  for (int64_t k = 0; k < kApart; ++k) squares += sumOf(m2[k]), offset += sumOf(off[k]);
  const auto count = static_cast<double>(b.count);
  b.mean += offset / count;
  b.m2 = squares - offset * offset / count;
}

// Deviations from the shift below this keep their squares, summed over a
// block, within a double.
constexpr double kSquarable = 0x1p500;

// Both passes in long double, for a block whose deviations from the shift
// are too large to square in a double.
void wideFloatBlock(const double* values, int64_t n, long double shift, FloatBlock& b) {
  long double total = 0;
  for (int64_t i = 0; i < n; ++i)
    if (std::isfinite(values[i])) total += values[i] - shift;
  b.mean = total / static_cast<long double>(b.count);
  long double squares = 0;
  for (int64_t i = 0; i < n; ++i)
    if (std::isfinite(values[i])) {
      const long double d = (values[i] - shift) - b.mean;
      squares += d * d;
    }
  b.m2 = squares;
}

template <typename T>
void floatBlock(StatisticsAccumulator& acc, const uint8_t* from, int64_t n) {
  // NaNs pad the block to whole vectors; the passes leave them out.
  double values[kFloatBlock + kStep];
  for (int64_t i = 0; i < n; ++i) values[i] = load<T>(from + i * static_cast<int64_t>(sizeof(T)));
  const int64_t padded = (n + kStep - 1) / kStep * kStep, pad = padded - n;
  for (int64_t i = n; i < padded; ++i) values[i] = std::numeric_limits<double>::quiet_NaN();
  if (!acc.shifted()) {
    // The shift is the first number; blocks before it hold none.
    const double* first =
        std::find_if(values, values + n, [](double v) { return std::fabs(v) <= kLargest; });
    if (first != values + n) acc.chooseShift(*first);
  }
  const double shift = acc.shift();
  const FirstPass first = firstPass(values, padded, shift, shift);
  // The pad's NaNs are not the block's.
  const int64_t others = first.others - pad;
  acc.addNonNumbers(others - first.positive - first.negative, first.positive, first.negative);
  if (others == n) return;
  FloatBlock b;
  b.count = n - others;
  b.mean = first.total / static_cast<double>(b.count);
  b.minimum = first.minimum;
  b.maximum = first.maximum;
  if (std::fabs(b.minimum - shift) <= kSquarable && std::fabs(b.maximum - shift) <= kSquarable)
    secondPass(values, padded, shift, b);
  else
    wideFloatBlock(values, n, shift, b);
  acc.add(b);
}

template <typename T>
void addAll(StatisticsAccumulator& acc, const uint8_t* at, int64_t count) {
  constexpr int64_t block = std::is_integral_v<T> ? kIntegerBlock : kFloatBlock;
  for (int64_t done = 0; done < count; done += block) {
    const uint8_t* from = at + done * static_cast<int64_t>(sizeof(T));
    const int64_t n = std::min(block, count - done);
    if constexpr (std::is_floating_point_v<T>)
      floatBlock<T>(acc, from, n);
    else if constexpr (sizeof(T) <= 2)
      acc.add(narrowIntegerBlock<T>(from, n));
    else
      acc.add(wideIntegerBlock<T>(from, n));
  }
}

}  // namespace

std::optional<SampleType> sampleTypeNamed(std::string_view name) {
  for (const fit::PixelType& row : fit::kPixelTypes)
    if (name == row.name) return SampleType{sampleKindOf(row.hostType), row.bytesPerSample};
  return std::nullopt;
}

void StatisticsAccumulator::add(const IntegerSums& sums) {
  const IntegerSums& b = sums;
  if (b.count == 0) return;
  integers_.minimum = integers_.count == 0 ? b.minimum : std::min(integers_.minimum, b.minimum);
  integers_.maximum = integers_.count == 0 ? b.maximum : std::max(integers_.maximum, b.maximum);
  integers_.count += b.count;
  integers_.sum += b.sum;
  integers_.squares += b.squares;
}

void StatisticsAccumulator::add(const FloatBlock& b) {
  if (b.count == 0) return;
  FloatBlock& s = floats_;
  if (s.count == 0) {
    s = b;
    return;
  }
  // The pairwise update: the means' difference weighs by both counts.
  const auto n = static_cast<long double>(s.count), m = static_cast<long double>(b.count);
  const long double delta = b.mean - s.mean;
  s.count += b.count;
  s.mean += delta * (m / (n + m));
  s.m2 += b.m2 + delta * delta * (n * m / (n + m));
  s.minimum = std::min(s.minimum, b.minimum);
  s.maximum = std::max(s.maximum, b.maximum);
}

void StatisticsAccumulator::chooseShift(double value) {
  if (shifted_) return;
  shifted_ = true;
  shift_ = value;
}

void StatisticsAccumulator::addNonNumbers(int64_t nans, int64_t positive, int64_t negative) {
  nanCount_ += nans;
  positiveInfinities_ += positive;
  negativeInfinities_ += negative;
}

void StatisticsAccumulator::addTile(const uint8_t* tile, int64_t tileWidth, int64_t columns,
                                    int64_t lines) {
  if (columns == tileWidth) return addSamples(tile, columns * lines);
  for (int64_t y = 0; y < lines; ++y) addSamples(tile + y * tileWidth * type_.bytes, columns);
}

void StatisticsAccumulator::merge(const StatisticsAccumulator& other) {
  add(other.integers_);
  addNonNumbers(other.nanCount_, other.positiveInfinities_, other.negativeInfinities_);
  if (other.floats_.count == 0) return;
  // The other's floats are counted less its own shift: move its mean onto ours.
  chooseShift(other.shift_);
  FloatBlock b = other.floats_;
  b.mean += static_cast<long double>(other.shift_) - shift_;
  add(b);
}

void StatisticsAccumulator::addZeros(int64_t count) {
  if (count <= 0) return;
  if (type_.kind != SampleKind::kFloat) return add(IntegerSums{count, 0, 0, 0, 0});
  chooseShift(0);
  add(FloatBlock{count, -shift_, 0, 0, 0});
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

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Mean and deviation from exact sums: with sum = q n + r (|r| < n),
// sum^2 / n = q^2 n + 2 q r + r^2 / n, so the sum of squared deviations is
// the exact integer squares - q^2 n - 2 q r, less r^2 / n, below n.
SampleStatistics integerStatistics(const IntegerSums& s) {
  SampleStatistics out;
  out.count = s.count;
  out.minimum = static_cast<double>(s.minimum);
  out.maximum = static_cast<double>(s.maximum);
  const Int128 n = s.count, q = s.sum / n, r = s.sum % n;
  using Wide = long double;
  const Wide count = static_cast<Wide>(s.count);
  out.mean = static_cast<double>(static_cast<Wide>(q) + static_cast<Wide>(r) / count);
  const Int128 whole = static_cast<Int128>(s.squares) - q * q * n - 2 * q * r;
  const Wide rest = static_cast<Wide>(r) * static_cast<Wide>(r) / count;
  const Wide m2 = std::max<Wide>(0, static_cast<Wide>(whole) - rest);
  out.standardDeviation = static_cast<double>(std::sqrt(m2 / count));
  return out;
}

}  // namespace

SampleStatistics StatisticsAccumulator::result() const {
  SampleStatistics out;
  if (type_.kind != SampleKind::kFloat) {
    if (integers_.count > 0) out = integerStatistics(integers_);
  } else {
    const FloatBlock& f = floats_;
    out.count = f.count + positiveInfinities_ + negativeInfinities_;
    // Infinities of one sign alone are both extremes.
    out.minimum = f.count > 0 ? f.minimum : std::numeric_limits<double>::infinity();
    out.maximum = f.count > 0 ? f.maximum : -std::numeric_limits<double>::infinity();
    if (negativeInfinities_ > 0) out.minimum = -kInfinity;
    if (positiveInfinities_ > 0) out.maximum = kInfinity;
    const bool infinite = positiveInfinities_ > 0 || negativeInfinities_ > 0;
    // +Inf and -Inf together sum to NaN, as arithmetic has it.
    out.mean = positiveInfinities_ > 0 && negativeInfinities_ > 0 ? kNaN
               : positiveInfinities_ > 0                          ? kInfinity
               : negativeInfinities_ > 0                          ? -kInfinity
                                         : static_cast<double>(shift_ + f.mean);
    // Rounding may leave m2 a little below zero; a NaN stays NaN.
    const long double m2 = f.m2 < 0 ? 0 : f.m2;
    out.standardDeviation =
        infinite ? kNaN : static_cast<double>(std::sqrt(m2 / static_cast<long double>(f.count)));
  }
  out.nanCount = nanCount_;
  if (out.count == 0) out.minimum = out.maximum = out.mean = out.standardDeviation = kNaN;
  return out;
}

}  // namespace fit::host
