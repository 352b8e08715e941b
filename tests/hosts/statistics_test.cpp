// The statistics' accumulator: exact enough on large offsets, across block
// boundaries, with NaNs and infinities, and with tiles counted as zeros;
// against exact statistics that Python's fractions compute.
#include "common/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fit_writer.h"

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

// The exact statistics of the packed samples, as tests/hosts/exact_statistics.py
// computes them with fractions; false when Python cannot be run.
bool exactStatistics(const std::string& type, const std::vector<uint8_t>& bytes,
                     fit::host::SampleStatistics& out) {
  fittest::TempDir dir;
  const std::string path = dir.file("samples.bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const std::string command = std::string(FIT_TEST_PYTHON) + " " + FIT_SOURCE_DIR +
                              "/tests/hosts/exact_statistics.py " + type + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  if (pclose(pipe) != 0 || !read) return false;
  std::istringstream words(line);
  std::string w[6];
  for (std::string& word : w) words >> word;
  out.count = std::stoll(w[0]);
  out.nanCount = std::stoll(w[1]);
  double* values[] = {&out.minimum, &out.maximum, &out.mean, &out.standardDeviation};
  for (int i = 0; i < 4; ++i) *values[i] = std::strtod(w[i + 2].c_str(), nullptr);
  return true;
}

template <typename T>
std::vector<uint8_t> packedOf(int64_t n, const std::function<double(int64_t)>& value) {
  std::vector<uint8_t> out(static_cast<size_t>(n) * sizeof(T));
  for (int64_t i = 0; i < n; ++i) {
    const T v = static_cast<T>(value(i));
    std::memcpy(out.data() + i * sizeof(T), &v, sizeof v);
  }
  return out;
}

// Equal, or both NaN, or within tolerance of scale.
void expectClose(const char* what, double got, double want, double tolerance, double scale) {
  if (std::isnan(want) || std::isinf(want)) {
    EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << what << " " << got;
    return;
  }
  EXPECT_NEAR(got, want, tolerance * scale) << what;
}

// Each case's samples, counted in uneven pieces as cropped tile lines come,
// and in parts merged, against the exact statistics: integers to the last rounding, floats to
// 1e-12 relative, large offsets included; infinities make the mean what
// arithmetic gives and the deviation NaN.
TEST(StatisticsAccumulator, AgreeWithExactFractions) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 random(12345);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  struct Case {
    const char* label;
    const char* type;
    int64_t count;
    std::function<double(int64_t)> value;
    double tolerance;
  };
  std::vector<double> noise(200000);
  for (double& v : noise) v = uniform(0, 1);
  auto at = [&](int64_t i) { return noise[static_cast<size_t>(i) % noise.size()]; };
  const Case cases[] = {
      {"u8, all values", "u8", 150001, [&](int64_t i) { return std::floor(at(i) * 256); }, 1e-15},
      {"s8", "s8", 70000, [&](int64_t i) { return std::floor(at(i) * 256) - 128; }, 1e-15},
      {"u16 near the top", "u16", 140000, [&](int64_t i) { return 65535 - (i % 3); }, 1e-15},
      {"s16", "s16", 70001, [&](int64_t i) { return std::floor(at(i) * 65536) - 32768; }, 1e-15},
      {"u32, 1e9 +- 1", "u32", 140000, [](int64_t i) { return 1e9 + (i * 7 % 3) - 1; }, 1e-15},
      {"u32, all values", "u32", 140000,
       [&](int64_t i) { return std::floor(at(i) * 4294967296.0); }, 1e-15},
      {"s32, 1e9 +- 1", "s32", 140000, [](int64_t i) { return -1e9 + (i * 7 % 3) - 1; }, 1e-15},
      {"s32, the extremes", "s32", 65537,
       [](int64_t i) { return i % 2 ? 2147483647.0 : -2147483648.0; }, 1e-15},
      {"f32 with NaNs", "f32", 9001,
       [&](int64_t i) { return i % 97 == 0 ? kNan : uniform(-1e6, 1e6); }, 1e-12},
      {"f64, 1e15 +- 1", "f64", 20000, [](int64_t i) { return 1e15 + (i * 7 % 3) - 1; }, 1e-12},
      {"f64, 1e9 +- 1e-3", "f64", 20000, [&](int64_t) { return 1e9 + uniform(-1e-3, 1e-3); },
       1e-12},
      {"f64, -1e12 + noise, NaNs", "f64", 12000,
       [&](int64_t i) { return i % 1000 == 7 ? kNan : -1e12 + uniform(0, 10); }, 1e-12},
      // Spreads whose squared deviations pass the largest double.
      {"f64, +-1e200", "f64", 5001, [](int64_t i) { return i % 2 ? 1e200 : -1e200; }, 1e-12},
      {"f64, +-the largest", "f64", 4099,
       [](int64_t i) { return (i % 3 ? 1 : -1) * std::numeric_limits<double>::max(); }, 1e-12},
      {"f64 with +Inf", "f64", 5000, [&](int64_t i) { return i == 4321 ? kInf : uniform(0, 1); },
       1e-12},
      {"f32 with -Inf", "f32", 5000, [&](int64_t i) { return i == 3 ? -kInf : uniform(0, 1); },
       1e-12},
      {"f64 with both infinities and NaN", "f64", 5000,
       [&](int64_t i) {
         return i == 17 ? kInf : i == 2049 ? -kInf : i == 9 ? kNan : uniform(0, 1);
       },
       1e-12},
      {"f32, NaN only", "f32", 3000, [&](int64_t) { return kNan; }, 1e-12},
      {"f64, +Inf and NaN only", "f64", 3000,
       [&](int64_t i) {
         return std::array<double, 2>{kNan, kInf}[i % 2];
       },
       1e-12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SampleType type = *fit::host::sampleTypeNamed(c.type);
    const std::string name = c.type;
    const std::vector<uint8_t> bytes = name == "u8"    ? packedOf<uint8_t>(c.count, c.value)
                                       : name == "s8"  ? packedOf<int8_t>(c.count, c.value)
                                       : name == "u16" ? packedOf<uint16_t>(c.count, c.value)
                                       : name == "s16" ? packedOf<int16_t>(c.count, c.value)
                                       : name == "u32" ? packedOf<uint32_t>(c.count, c.value)
                                       : name == "s32" ? packedOf<int32_t>(c.count, c.value)
                                       : name == "f32" ? packedOf<float>(c.count, c.value)
                                                       : packedOf<double>(c.count, c.value);
    fit::host::SampleStatistics want;
    if (!exactStatistics(c.type, bytes, want)) GTEST_SKIP() << "cannot run " FIT_TEST_PYTHON;
    // Counted in uneven pieces by one accumulator, and split in three, one
    // part starting with a shift of its own, then merged as threads do.
    fit::host::StatisticsAccumulator whole(type), merged(type);
    for (int64_t done = 0, piece = 1; done < c.count; done += piece, piece = piece * 3 + 1)
      whole.addSamples(bytes.data() + done * type.bytes, std::min(piece, c.count - done));
    const int64_t cuts[] = {0, c.count / 5, c.count * 3 / 5, c.count};
    for (int part = 0; part < 3; ++part) {
      fit::host::StatisticsAccumulator each(type);
      each.addSamples(bytes.data() + cuts[part] * type.bytes, cuts[part + 1] - cuts[part]);
      merged.merge(each);
    }
    for (const auto& [how, acc] : {std::pair{"whole", &whole}, std::pair{"merged", &merged}}) {
      SCOPED_TRACE(how);
      const fit::host::SampleStatistics got = acc->result();
      EXPECT_EQ(got.count, want.count);
      EXPECT_EQ(got.nanCount, want.nanCount);
      const double spread = std::isfinite(want.standardDeviation) ? want.standardDeviation : 0;
      expectClose("minimum", got.minimum, want.minimum, 0, 0);
      expectClose("maximum", got.maximum, want.maximum, 0, 0);
      expectClose("mean", got.mean, want.mean, c.tolerance, std::fabs(want.mean) + spread);
      expectClose("deviation", got.standardDeviation, want.standardDeviation, c.tolerance,
                  want.standardDeviation);
    }
  }
}

}  // namespace
