// Smallest and largest sample of a tile, with signedness, edge cuts and NaN.
#include "format/value_range.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "io/fit_file.h"
#include "kpixel.h"
#include "kraster.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RangeCase {
  const char* name;
  int32_t hostType;
  int32_t width, height, tileWidth, tileHeight;  // image and tile
  int32_t r, c;
  std::vector<uint64_t> raw;  // samples as stored bits, row by row over the tile
  double minimum, maximum;
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

uint64_t f32(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}
uint64_t f64(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

class ValueRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ValueRangeTest, ScansTheCutTile) {
  const RangeCase& c = GetParam();
  FitFile file{};
  file.width = c.width;
  file.height = c.height;
  file.tileWidth = c.tileWidth;
  file.tileHeight = c.tileHeight;
  file.hostPixelType = c.hostType;
  const size_t width = khost::sampleBytes(c.hostType);
  std::vector<uint8_t> tile(
      static_cast<size_t>(c.tileWidth) * static_cast<size_t>(c.tileHeight) * width, 0);
  for (size_t i = 0; i < c.raw.size(); ++i) std::memcpy(&tile[i * width], &c.raw[i], width);
  double minimum = -7, maximum = -7;
  fit::tileValueRange(file, c.r, c.c, tile.data(), &minimum, &maximum);
  EXPECT_TRUE(same(minimum, c.minimum)) << minimum;
  EXPECT_TRUE(same(maximum, c.maximum)) << maximum;
}

// A 100 x 50 image in 128 x 128 tiles: tile (0, 0) scans 100 samples of 50 rows.
std::vector<uint64_t> cutTile() {
  std::vector<uint64_t> raw(size_t{128} * 128, 5);
  raw[49 * 128 + 99] = 9;     // last scanned sample
  raw[49 * 128 + 100] = 200;  // beyond the image's right edge
  raw[size_t{50} * 128] = 1;  // beyond its bottom edge
  return raw;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueRangeTest,
    testing::Values(
        RangeCase{"u8", KPX_U8, 3, 1, 3, 1, 0, 0, {7, 3, 250}, 3, 250},
        RangeCase{"u8_top_byte", KPX_U8, 2, 1, 2, 1, 0, 0, {0xFF, 1}, 1, 255},
        RangeCase{"s8_top_byte_is_minus_1", KPX_S8, 2, 1, 2, 1, 0, 0, {0xFF, 1}, -1, 1},
        RangeCase{"u16", KPX_U16, 2, 1, 2, 1, 0, 0, {0xFFFF, 2}, 2, 65535},
        RangeCase{"s16", KPX_S16, 2, 1, 2, 1, 0, 0, {0x8000, 2}, -32768, 2},
        RangeCase{"u32_all_bits",
                  KPX_U32,
                  2,
                  1,
                  2,
                  1,
                  0,
                  0,
                  {0xFFFFFFFF, 0x80000000},
                  2147483648.0,
                  4294967295.0},
        RangeCase{"s32", KPX_S32, 2, 1, 2, 1, 0, 0, {0xFFFFFFFF, 0x80000000}, -2147483648.0, -1},
        RangeCase{"f64", KPX_F64, 2, 1, 2, 1, 0, 0, {f64(-1.5), f64(1e300)}, -1.5, 1e300},
        RangeCase{"f32_nan_then_sample",
                  KPX_F32,
                  4,
                  1,
                  4,
                  1,
                  0,
                  0,
                  {f32(1), f32(5), f32(NAN), f32(3)},
                  3,
                  3},
        RangeCase{
            "f32_nan_last", KPX_F32, 3, 1, 3, 1, 0, 0, {f32(1), f32(5), f32(NAN)}, kNaN, kNaN},
        RangeCase{"f64_nan_first", KPX_F64, 2, 1, 2, 1, 0, 0, {f64(kNaN), f64(4)}, 4, 4},
        RangeCase{"cut_at_the_image_edges", KPX_U8, 100, 50, 128, 128, 0, 0, cutTile(), 5, 9},
        RangeCase{"tile_beyond_the_image_scans_all", KPX_U8, 100, 50, 128, 128, 3, 3, cutTile(), 1,
                  200},
        // The first sample enters even when nothing is scanned.
        RangeCase{"empty_area_keeps_first_sample", KPX_U8, 8, 8, 4, 4, 2, 0, {42, 1}, 42, 42},
        RangeCase{"u1", KPX_U1, 3, 1, 3, 1, 0, 0, {1, 0, 1}, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValueRange, UnknownTypeWritesNothing) {
  FitFile file{};
  file.width = file.height = file.tileWidth = file.tileHeight = 1;
  file.hostPixelType = 2;
  uint8_t sample = 9;
  double minimum = -7, maximum = -7;
  fit::tileValueRange(file, 0, 0, &sample, &minimum, &maximum);
  EXPECT_EQ(minimum, -7);
  EXPECT_EQ(maximum, -7);
}

}  // namespace
