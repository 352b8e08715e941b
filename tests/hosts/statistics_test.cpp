// The statistics' accumulator: exact enough on large offsets, across block
// boundaries, with NaNs and with tiles counted as zeros.
#include "common/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using fit::host::SampleKind;
using fit::host::SampleType;

struct Exact {
  long double mean = 0, deviation = 0;
};

Exact exactOf(const std::vector<long double>& values) {
  long double sum = 0;
  for (long double v : values) sum += v;
  Exact e;
  e.mean = sum / values.size();
  long double squares = 0;
  for (long double v : values) squares += (v - e.mean) * (v - e.mean);
  e.deviation = std::sqrt(squares / values.size());
  return e;
}

template <typename T>
std::vector<uint8_t> packed(const std::vector<long double>& values, int nans) {
  std::vector<uint8_t> out((values.size() + nans) * sizeof(T));
  for (size_t i = 0; i < values.size() + nans; ++i) {
    // The NaNs come last, after the numbers.
    const T v = i < values.size() ? static_cast<T>(values[i]) : static_cast<T>(NAN);
    std::memcpy(out.data() + i * sizeof(T), &v, sizeof v);
  }
  return out;
}

// Values a small spread about a large offset: a one-pass sum of squares
// would lose every digit of the variance.
TEST(StatisticsAccumulator, KeepsPrecisionOnLargeOffsets) {
  const struct {
    const char* label;
    long double offset;
  } cases[] = {{"f64", 1e9L}, {"s32", 1e9L}, {"u32", 4e9L}, {"u16", 65000.0L}, {"s8", -120.0L}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SampleType type = *fit::host::sampleTypeNamed(c.label);
    // Three blocks and a part of the widest blocks, values offset - 1 .. offset + 1.
    std::vector<long double> values;
    values.reserve(3 * 65536 + 1001);
    for (int i = 0; i < 3 * 65536 + 1001; ++i) values.push_back(c.offset + (i * 7 % 3) - 1);
    const int nans = type.kind == SampleKind::kFloat ? 5 : 0;
    std::vector<uint8_t> bytes;
    if (type.kind == SampleKind::kFloat) bytes = packed<double>(values, nans);
    if (type.kind == SampleKind::kSigned)
      bytes = type.bytes == 4 ? packed<int32_t>(values, 0) : packed<int8_t>(values, 0);
    if (type.kind == SampleKind::kUnsigned)
      bytes = type.bytes == 4 ? packed<uint32_t>(values, 0) : packed<uint16_t>(values, 0);
    fit::host::StatisticsAccumulator acc(type);
    // In uneven pieces, as the lines of cropped tiles come.
    const int64_t total = static_cast<int64_t>(values.size()) + nans;
    for (int64_t at = 0, piece = 1; at < total; at += piece, piece = piece * 3 + 1)
      acc.addSamples(bytes.data() + at * type.bytes, std::min(piece, total - at));
    const fit::host::SampleStatistics s = acc.result();
    const Exact e = exactOf(values);
    EXPECT_EQ(s.count, static_cast<int64_t>(values.size()));
    EXPECT_EQ(s.nanCount, nans);
    EXPECT_EQ(s.minimum, static_cast<double>(c.offset - 1));
    EXPECT_EQ(s.maximum, static_cast<double>(c.offset + 1));
    EXPECT_NEAR(s.mean, static_cast<double>(e.mean), 1e-9 * std::fabs(static_cast<double>(e.mean)));
    EXPECT_NEAR(s.standardDeviation, static_cast<double>(e.deviation),
                1e-9 * static_cast<double>(e.deviation));
  }
}

// Zeros counted without samples weigh as the same zeros read would.
TEST(StatisticsAccumulator, ZerosCountAsSamples) {
  const SampleType f32 = *fit::host::sampleTypeNamed("f32");
  const std::vector<float> read = {3, 0, 0, 0, NAN, 5, 0, 0, 0, 0};
  fit::host::StatisticsAccumulator all(f32), skipped(f32);
  all.addSamples(reinterpret_cast<const uint8_t*>(read.data()), static_cast<int64_t>(read.size()));
  skipped.addSamples(reinterpret_cast<const uint8_t*>(read.data()), 1);
  skipped.addZeros(3);
  skipped.addSamples(reinterpret_cast<const uint8_t*>(read.data() + 4), 2);
  skipped.addZeros(4);
  const fit::host::SampleStatistics a = all.result(), b = skipped.result();
  EXPECT_EQ(b.count, a.count);
  EXPECT_EQ(b.nanCount, 1);
  EXPECT_EQ(b.minimum, 0);
  EXPECT_EQ(b.maximum, 5);
  EXPECT_DOUBLE_EQ(b.mean, a.mean);
  EXPECT_DOUBLE_EQ(b.standardDeviation, a.standardDeviation);
}

}  // namespace
