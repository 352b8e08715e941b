// Generic data: base data and stacks, and the HSV and CMYK stack operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "kraster.h"

namespace {

// Stacks of one layer made for one test and deleted with it.
class StackOperation : public ::testing::Test {
 protected:
  void TearDown() override {
    for (KStack* stack : stacks_) kgda_BaseDataStackDelete(stack, nullptr);
  }

  KStack* scalar(double value) {
    KStack* stack = kgda_BaseDataStackCreate(1, 1, 1, KPX_F64, 0, nullptr);
    kgda_BaseDataSetScalar(stack->layers[0], value, 0, 0, nullptr);
    stacks_.push_back(stack);
    return stack;
  }

  template <typename T>
  KStack* image(int32_t type, const std::vector<T>& samples) {
    KStack* stack =
        kgda_BaseDataStackCreate(1, 1, static_cast<int32_t>(samples.size()), type, 3, nullptr);
    kgda_BaseDataSet(stack->layers[0], samples.data(), 0, 0, nullptr);
    stacks_.push_back(stack);
    return stack;
  }

  // Runs code over the operands; the f64 results of layer 0, or empty on a report.
  std::vector<double> run(int32_t code, std::vector<KStack*> operands, int32_t columns) {
    KStack* output = kgda_BaseDataStackCreate(1, 1, columns, KPX_F64, 3, nullptr);
    KOperandList list{static_cast<int32_t>(operands.size()), operands.data(), 0};
    KErrReport* report = nullptr;
    kgda_BaseDataStackOperation(code, output, &list, &report);
    std::vector<double> result;
    if (report == nullptr) {
      const auto* values = static_cast<const double*>(output->layers[0]->samples);
      result.assign(values, values + columns);
    }
    kerr_DeleteErrorReportEx(&report);
    kgda_BaseDataStackDelete(output, nullptr);
    return result;
  }

  std::vector<KStack*> stacks_;
};

// Hue, saturation and value to red, green, blue by the closed form
// f(n) = v - v s max(0, min(k, 4 - k, 1)), k = (n + 6h) mod 6.
double referenceRgb(double h, double s, double v, int component) {
  const double n = component == 0 ? 5 : component == 1 ? 3 : 1;
  const double k = std::fmod(n + 6 * h, 6.0);
  return v - v * s * std::max(0.0, std::min({k, 4 - k, 1.0}));
}

TEST_F(StackOperation, HsvOfEightBitSamplesMatchesTheColourCircle) {
  // Hue, saturation, value per pixel, as u8 samples.
  const std::vector<uint8_t> hue{0, 85, 170, 128, 255, 43, 200, 10};
  const std::vector<uint8_t> saturation{255, 255, 255, 128, 255, 0, 77, 255};
  const std::vector<uint8_t> value{255, 255, 255, 204, 255, 100, 150, 0};
  const int32_t n = static_cast<int32_t>(hue.size());
  for (int component = 0; component < 3; ++component) {
    std::vector<KStack*> operands{scalar(250),        scalar(251),
                                  scalar(252),        image(KPX_U8, value),
                                  image(KPX_U8, hue), image(KPX_U8, saturation)};
    std::vector<double> rgb = run(110 + component, operands, n);
    ASSERT_EQ(rgb.size(), size_t(n));
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_NEAR(rgb[i],
                  referenceRgb(hue[i] / 255.0, saturation[i] / 255.0, value[i] / 255.0, component),
                  1e-12)
          << "pixel " << i << " component " << component;
    }
  }
  EXPECT_EQ(kgda_TestLastScalarCount(), 3);
  EXPECT_EQ(kgda_TestLastScalar(0), 250);
  EXPECT_EQ(kgda_TestLastScalar(2), 252);
}

TEST_F(StackOperation, HsvKnownColoursAndFloatClamping) {
  // Pure red, green and blue; a hue of 1 is red again; float samples beyond 0..1 clamp.
  const std::vector<float> hue{0.0f, 1.0f / 3, 2.0f / 3, 1.0f, 0.5f};
  const std::vector<float> saturation{1, 1, 1, 1.5f, -1};
  const std::vector<float> value{1, 1, 1, 1, 2};
  const double expected[3][5] = {{1, 0, 0, 1, 1}, {0, 1, 0, 0, 1}, {0, 0, 1, 0, 1}};
  for (int component = 0; component < 3; ++component) {
    std::vector<double> rgb = run(110 + component,
                                  {scalar(1), scalar(1), scalar(1), image(KPX_F32, value),
                                   image(KPX_F32, hue), image(KPX_F32, saturation)},
                                  5);
    ASSERT_EQ(rgb.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(rgb[i], expected[component][i], 1e-6) << i;
  }
}

TEST_F(StackOperation, CmykIsComplementProductInSampleUnits) {
  const std::vector<uint8_t> cyan{0, 55, 255, 100};
  const std::vector<uint8_t> black{0, 0, 10, 51};
  std::vector<double> red =
      run(113, {scalar(255), scalar(51), image(KPX_U8, cyan), image(KPX_U8, black)}, 4);
  EXPECT_EQ(red, (std::vector<double>{255, 200, 0, 155.0 * 204 / 255}));
  EXPECT_EQ(kgda_TestLastScalarCount(), 2);
  EXPECT_EQ(kgda_TestLastScalar(1), 51);

  const std::vector<uint16_t> magenta{65535, 0};
  const std::vector<uint16_t> none{0, 65535};
  EXPECT_EQ(run(114, {scalar(0), scalar(0), image(KPX_U16, magenta), image(KPX_U16, none)}, 2),
            (std::vector<double>{0, 0}));
  const std::vector<double> yellow{0.25, 1};
  const std::vector<double> half{0.5, 0};
  EXPECT_EQ(run(115, {scalar(0), scalar(0), image(KPX_F64, yellow), image(KPX_F64, half)}, 2),
            (std::vector<double>{0.375, 0}));
}

TEST_F(StackOperation, UnknownCodesAndShortOperandListsFail) {
  const std::vector<uint8_t> pixel{1};
  std::vector<KStack*> four{scalar(1), scalar(1), image(KPX_U8, pixel), image(KPX_U8, pixel)};
  EXPECT_TRUE(run(116, four, 1).empty());
  EXPECT_TRUE(run(109, four, 1).empty());
  EXPECT_TRUE(run(110, four, 1).empty()) << "HSV needs six operands";
  EXPECT_FALSE(run(113, four, 1).empty());
}

TEST(GenericData, SetCopiesTheSamplesIntoTheBaseData) {
  KBaseData* data = kgda_BaseDataCreate(2, 3, KPX_S16, 3, 0, nullptr);
  ASSERT_NE(data, nullptr);
  std::vector<int16_t> buffer{1, -2, 3, -4, 5, -6};
  kgda_BaseDataSet(data, buffer.data(), 0, 0, nullptr);
  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_EQ(0, std::memcmp(data->samples, std::vector<int16_t>{1, -2, 3, -4, 5, -6}.data(), 12));
  EXPECT_EQ(data->rows, 2);
  EXPECT_EQ(data->columns, 3);
  kgda_BaseDataDelete(data, nullptr);
}

TEST(GenericData, FailedAllocationsReportAndLeakNothing) {
  const int64_t live = kmsc_TestLiveBlocks();
  for (int64_t nth = 1;; ++nth) {
    ASSERT_LT(nth, 50);
    kmsc_TestFailAllocation(nth);
    KErrReport* report = nullptr;
    KStack* stack = kgda_BaseDataStackCreate(3, 4, 4, KPX_U16, 3, &report);
    kmsc_TestFailAllocation(0);
    if (stack != nullptr) {
      EXPECT_EQ(report, nullptr);
      EXPECT_EQ(stack->layerCount, 3);
      kgda_BaseDataStackDelete(stack, nullptr);
      EXPECT_EQ(nth, 9) << "record, array, and two blocks per layer";
      break;
    }
    EXPECT_NE(report, nullptr) << "allocation " << nth;
    kerr_DeleteErrorReportEx(&report);
    EXPECT_EQ(kmsc_TestLiveBlocks(), live) << "allocation " << nth;
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

// A stack record filled by its user around host base data is deleted, layers
// and all, like one the host made.
TEST(GenericData, StackDeleteReleasesAStackTheCallerFilledIn) {
  const int64_t live = kmsc_TestLiveBlocks();
  auto* stack = static_cast<KStack*>(kmsc_HeapCalloc(1, sizeof(KStack)));
  auto* layers = static_cast<KBaseData**>(kmsc_HeapCalloc(1, sizeof(KBaseData*)));
  layers[0] = kgda_BaseDataCreate(2, 2, KPX_U8, 3, 0, nullptr);
  *stack = KStack{1, 0, layers, 0};
  kgda_BaseDataStackDelete(stack, nullptr);
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

}  // namespace
