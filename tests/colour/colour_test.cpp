// Inversion against the maximum, and the two conversions' own refusals.
#include "colour/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kraster.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using fittest::printedBy;

struct Inversion {
  const char* name;
  int32_t pixelType;
  double maximum;
  std::vector<double> before;
  std::vector<double> after;
};

void PrintTo(const Inversion& c, std::ostream* out) { *out << c.name; }

template <class T>
std::vector<uint8_t> bytesOf(const std::vector<double>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  for (size_t i = 0; i < values.size(); ++i) {
    const T v = static_cast<T>(values[i]);
    std::memcpy(&out[i * sizeof(T)], &v, sizeof(T));
  }
  return out;
}

std::vector<uint8_t> samples(int32_t type, const std::vector<double>& values) {
  switch (type) {
    case KPX_U1:
    case KPX_U8:
      return bytesOf<uint8_t>(values);
    case KPX_S8:
      return bytesOf<int8_t>(values);
    case KPX_U16:
      return bytesOf<uint16_t>(values);
    case KPX_S16:
      return bytesOf<int16_t>(values);
    case KPX_U32:
      return bytesOf<uint32_t>(values);
    case KPX_S32:
      return bytesOf<int32_t>(values);
    case KPX_F32:
      return bytesOf<float>(values);
    default:
      return bytesOf<double>(values);
  }
}

class InvertTest : public testing::TestWithParam<Inversion> {};

TEST_P(InvertTest, ReplacesEachSample) {
  const Inversion& c = GetParam();
  std::vector<uint8_t> block = samples(c.pixelType, c.before);
  ASSERT_EQ(fit::samplesInvert(c.maximum, block.data(), 1, int32_t(c.before.size()), c.pixelType),
            0);
  EXPECT_EQ(block, samples(c.pixelType, c.after));
}

INSTANTIATE_TEST_SUITE_P(
    Types, InvertTest,
    testing::Values(
        Inversion{"u8", KPX_U8, 255, {10, 0, 255}, {245, 255, 0}},
        // The difference keeps only its low 8 bits: -100 is stored as 156.
        Inversion{"u8_wraps", KPX_U8, 100, {200, 100}, {156, 0}},
        // -9.3 is truncated toward zero.
        Inversion{"s8_truncates_toward_zero", KPX_S8, 10.7, {20, -128, 0}, {-9, -118, 10}},
        Inversion{"s8_wraps", KPX_S8, 127, {-128}, {-1}},
        Inversion{"u16_wraps", KPX_U16, 1000, {300, 1001, 65535}, {700, 65535, 1001}},
        Inversion{"s16", KPX_S16, 1000, {-24, 1000}, {1024, 0}},
        Inversion{"u1_ignores_maximum", KPX_U1, 7, {0, 1, 5}, {1, 0, 0}},
        Inversion{
            "u32", KPX_U32, 4294967295.0, {0, 4294967295.0, 1}, {4294967295.0, 0, 4294967294.0}},
        Inversion{"u32_negative_saturates", KPX_U32, 10, {20}, {0}},
        Inversion{"s32", KPX_S32, 5.5, {-2147483647.0, 6}, {2147483647.0, 0}},
        Inversion{"f32", KPX_F32, 1.5, {0.25, 2}, {1.25, -0.5}},
        Inversion{"f64", KPX_F64, 1.5, {0.25, -1e300}, {1.25, 1e300}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Invert, UnknownTypeLeavesSamples) {
  std::vector<uint8_t> block{1, 2, 3, 4};
  EXPECT_EQ(fit::samplesInvert(255, block.data(), 2, 2, 2), -1);
  EXPECT_EQ(block, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Operands of one conversion: stacks of 1 x n u8 images and f64 scalars.
class Operands {
 public:
  Operands(int count, int images, int32_t columns) {
    for (int i = 0; i < count; ++i) {
      const bool image = i >= count - images;
      stacks_.push_back(kgda_BaseDataStackCreate(1, 1, image ? columns : 1,
                                                 image ? KPX_U8 : KPX_F64, image ? 3 : 0, nullptr));
    }
    list_ = KOperandList{count, stacks_.data(), 0};
  }
  Operands(const Operands&) = delete;
  Operands& operator=(const Operands&) = delete;
  ~Operands() {
    for (KStack* s : stacks_) kgda_BaseDataStackDelete(s, nullptr);
  }
  const KOperandList* list() const { return &list_; }
  KBaseData* layer(int i) { return stacks_[static_cast<size_t>(i)]->layers[0]; }

 private:
  std::vector<KStack*> stacks_;
  KOperandList list_{};
};

using Conversion = int32_t (*)(void**, const KOperandList*, int32_t, KErrReport**);

struct Refusal {
  const char* name;
  Conversion convert;
  int operands;
  int32_t k;
  int64_t failAllocation;
  std::vector<std::string> messages;  // printed, routine first
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class ConversionRefusal : public testing::TestWithParam<Refusal> {};

// A refusal prints the conversion's own report, returns -1, and leaves the
// caller's slot empty and the destination untouched.
TEST_P(ConversionRefusal, PrintsAndLeavesTheCaller) {
  const Refusal& c = GetParam();
  const int64_t live = kmsc_TestLiveBlocks();
  {
    Operands operands(c.operands, c.operands / 2, 4);
    std::vector<uint8_t> block(4, 0x5A);
    void* destination = block.data();
    KErrReport* slot = nullptr;
    int32_t result = 0;
    const auto printed = printedBy([&] {
      kmsc_TestFailAllocation(c.failAllocation);
      result = c.convert(&destination, operands.list(), c.k, &slot);
      kmsc_TestFailAllocation(0);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(block, std::vector<uint8_t>(4, 0x5A));
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front().routine, c.messages[0]);
    EXPECT_EQ(printed.front().message, c.messages[1]);
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ConversionRefusal,
    testing::Values(Refusal{"hsv_layer_3",
                            fit::HSVtoRGB,
                            6,
                            3,
                            0,
                            {"HSVtoRGB", "Undefined layer request for HSV to RGB conversion"}},
                    Refusal{"cmyk_layer_4",
                            fit::CYMKtoRGB,
                            4,
                            4,
                            0,
                            {"CYMKtoRGB", "Undefined layer request for CYMK to RGB conversion"}},
                    Refusal{"cmyk_layer_minus_1",
                            fit::CYMKtoRGB,
                            4,
                            -1,
                            0,
                            {"CYMKtoRGB", "Undefined layer request for CYMK to RGB conversion"}},
                    Refusal{"hsv_output_stack",
                            fit::HSVtoRGB,
                            6,
                            0,
                            1,
                            {"HSVtoRGB", "Memory allocation error. Cannot convert HSV image"}},
                    Refusal{"cmyk_output_stack",
                            fit::CYMKtoRGB,
                            4,
                            0,
                            2,
                            {"CYMKtoRGB", "Memory allocation error. Cannot convert CMYK image"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The host operation's failure stays in the caller's slot; the conversion still returns 0.
TEST(Conversion, HostFailureIsLeftInTheCallersSlot) {
  Operands operands(4, 2, 4);
  operands.layer(2)->columns = 3;  // images of two sizes: the host operation refuses them
  std::vector<uint8_t> block(4);
  void* destination = block.data();
  KErrReport* slot = nullptr;
  const auto printed =
      printedBy([&] { EXPECT_EQ(fit::CYMKtoRGB(&destination, operands.list(), 1, &slot), 0); });
  EXPECT_TRUE(printed.empty());
  EXPECT_NE(slot, nullptr);
  kerr_DeleteErrorReportEx(&slot);
}

// HSV results are scaled by 255 into the pixel type: full value, no saturation is white.
TEST(Conversion, HsvScalesTheHostResult) {
  Operands operands(6, 3, 4);
  for (int i = 3; i < 6; ++i) std::memset(operands.layer(i)->samples, i == 3 ? 255 : 0, 4);
  std::vector<uint8_t> block(4);
  void* destination = block.data();
  KErrReport* slot = nullptr;
  const int64_t operations = kgda_TestOperationCount();
  EXPECT_EQ(fit::HSVtoRGB(&destination, operands.list(), 1, &slot), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(kgda_TestOperationCount() - operations, 1);
  EXPECT_EQ(block, std::vector<uint8_t>(4, 255));
}

}  // namespace
