// Byte swapping, 1-bit unpacking and pixel conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "kixlib.h"
#include "kraster.h"

namespace {

TEST(ByteSwap, ReversesEachSampleOfEveryWidth) {
  // Odd offset and odd counts: unaligned buffers and loop tails.
  alignas(8) unsigned char buffer[1 + 8 * 9];
  for (int width : {2, 4, 8}) {
    for (int count : {1, 3, 9}) {
      unsigned char* samples = buffer + 1;
      for (int i = 0; i < width * count; ++i) samples[i] = static_cast<unsigned char>(i);
      kixm_ByteSwap(samples, count, width);
      for (int s = 0; s < count; ++s) {
        for (int b = 0; b < width; ++b) {
          ASSERT_EQ(samples[s * width + b], s * width + (width - 1 - b))
              << "width " << width << " count " << count;
        }
      }
    }
  }
  uint32_t value = 0x11223344;
  kixm_ByteSwap(&value, 1, 4);
  EXPECT_EQ(value, 0x44332211u);
  unsigned char one = 7;
  kixm_ByteSwap(&one, 1, 1);
  EXPECT_EQ(one, 7);
}

TEST(Unpack1to8, MostSignificantBitIsTheFirstSample) {
  const uint8_t packed[] = {0b10110000, 0b00000001, 0b11111111};
  std::vector<uint8_t> out(19, 9);
  kixm_Convert1to8(out.data(), packed, 18);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 9}));
}

template <typename T>
std::vector<T> convertFromF64(int32_t type, const std::vector<double>& values) {
  std::vector<T> out(values.size());
  KErrReport* report = nullptr;
  kpxm_ConvertPixels(out.data(), type, values.data(), KPX_F64, static_cast<int32_t>(values.size()),
                     &report);
  EXPECT_EQ(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
  return out;
}

TEST(ConvertPixels, FromF64RoundsClampsAndZeroesNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(convertFromF64<uint8_t>(KPX_U8, {0.4, 0.5, 127.5, 254.6, 300, -3, nan, inf}),
            (std::vector<uint8_t>{0, 1, 128, 255, 255, 0, 0, 255}));
  EXPECT_EQ(convertFromF64<uint8_t>(KPX_U1, {0.49, 0.5, 7, -1, nan}),
            (std::vector<uint8_t>{0, 1, 1, 0, 0}));
  EXPECT_EQ(convertFromF64<int8_t>(KPX_S8, {-128.6, -2.5, 126.7, 1e9, nan}),
            (std::vector<int8_t>{-128, -3, 127, 127, 0}));
  EXPECT_EQ(convertFromF64<uint16_t>(KPX_U16, {65534.6, 70000, -1}),
            (std::vector<uint16_t>{65535, 65535, 0}));
  EXPECT_EQ(convertFromF64<int16_t>(KPX_S16, {-40000, 32766.5, nan}),
            (std::vector<int16_t>{-32768, 32767, 0}));
  EXPECT_EQ(convertFromF64<uint32_t>(KPX_U32, {4294967294.7, 5e9, -inf, nan}),
            (std::vector<uint32_t>{4294967295u, 4294967295u, 0, 0}));
  EXPECT_EQ(convertFromF64<int32_t>(KPX_S32, {-3e9, 2147483646.6, 1.5, nan}),
            (std::vector<int32_t>{INT32_MIN, INT32_MAX, 2, 0}));
  EXPECT_EQ(convertFromF64<float>(KPX_F32, {0.25, -1e3}), (std::vector<float>{0.25f, -1e3f}));
  const std::vector<double> same = convertFromF64<double>(KPX_F64, {0.1, -7.25});
  EXPECT_EQ(same, (std::vector<double>{0.1, -7.25}));
}

TEST(ConvertPixels, BetweenIntegerTypesAndUnknownTypes) {
  const int16_t source[] = {-5, 300, 12};
  uint8_t out[3];
  kpxm_ConvertPixels(out, KPX_U8, source, KPX_S16, 3, nullptr);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[2], 12);
  KErrReport* report = nullptr;
  kpxm_ConvertPixels(out, 2, source, KPX_S16, 3, &report);
  EXPECT_NE(report, nullptr);
  kerr_DeleteErrorReportEx(&report);
}

}  // namespace
