// The map-to-pixel transform of each coordinate space, and a clean failure.
#include "georef/transform.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fitFormat.h"
#include "io/fit_file.h"
#include "kPrj.h"
#include "kraster/kraster_control.h"
#include "layer/fit_layer.h"
#include "support/fit_writer.h"
#include "support/print_capture.h"

namespace {

struct Pixel {
  double column, row;
  bool operator==(const Pixel&) const = default;
};

Pixel toPixel(const fit::Coefficients& c, double x, double y) {
  return {c[0] * x + c[1] * y + c[2], c[3] * x + c[4] * y + c[5]};
}

// What the host receives from one call.
struct Received {
  char* projection = reinterpret_cast<char*>(1);
  char* units = reinterpret_cast<char*>(1);
  int32_t count = -1;
  void** first = reinterpret_cast<void**>(1);
  void** second = reinterpret_cast<void**>(1);
  void* block = reinterpret_cast<void*>(1);
  char** encoded = reinterpret_cast<char**>(1);
  char** names = reinterpret_cast<char**>(1);

  int read(FitLayer* layer) {
    return fitLayerMapToPixelTransformRead(layer, &projection, &units, &count, &first, &second,
                                           &block, &encoded, &names);
  }
  bool empty() const {
    return !projection && !units && count == 0 && !first && !second && !block && !encoded && !names;
  }
  // The coefficients as the host's transform conversion recorded them.
  fit::Coefficients coefficients() const {
    fit::Coefficients c;
    const auto* values = static_cast<const double*>(second[0]);
    for (int i = 0; i < 6; ++i) c[i] = values[i];
    return c;
  }
  void release() {
    for (int32_t i = 0; i < count; ++i) {
      kmsc_HeapFree(first[i]);
      kmsc_HeapFree(second[i]);
      kmsc_HeapFree(encoded[i]);
      kmsc_HeapFree(names[i]);
    }
    for (void* p : {static_cast<void*>(projection), static_cast<void*>(units),
                    static_cast<void*>(first), static_cast<void*>(second), block,
                    static_cast<void*>(encoded), static_cast<void*>(names)})
      kmsc_HeapFree(p);
  }
};

class TransformTest : public testing::Test {
 protected:
  void SetUp() override { baseline_ = kmsc_TestLiveBlocks(); }
  void TearDown() override {
    kmsc_TestFailAllocation(0);
    EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_);
  }
  FitLayer layerOf(int32_t space, int32_t width, int32_t height) {
    file_.coordinateSpace = space;
    file_.width = width;
    file_.height = height;
    return FitLayer{&file_, 0, nullptr};
  }
  FitFile file_{};
  int64_t baseline_ = 0;
};

// From the map point of stored pixel (0, 0), a step along a stored row and a
// step to the next row, for an image of W = 100 by H = 50.
TEST_F(TransformTest, EachSpacePlacesTheStoredImage) {
  struct Case {
    int32_t space;
    double originX, originY;  // map point of stored pixel (0, 0)
    double alongX, alongY;    // map step to the next pixel of a stored row
    double downX, downY;      // map step to the next stored row
  };
  const Case cases[] = {
      {1, 0, 0, 1, 0, 0, -1},   {2, 99, 0, -1, 0, 0, -1},  {3, 99, -49, -1, 0, 0, 1},
      {4, 0, -49, 1, 0, 0, 1},  {5, 0, -99, 0, 1, 1, 0},   {6, 0, 0, 0, -1, 1, 0},
      {7, 49, 0, 0, -1, -1, 0}, {8, 49, -99, 0, 1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.space);
    FitLayer layer = layerOf(c.space, 100, 50);
    Received got;
    ASSERT_EQ(got.read(&layer), 0);
    ASSERT_EQ(got.count, 1);
    fit::Coefficients k = got.coefficients();
    EXPECT_EQ(toPixel(k, c.originX, c.originY), (Pixel{0, 0}));
    EXPECT_EQ(toPixel(k, c.originX + c.alongX, c.originY + c.alongY), (Pixel{1, 0}));
    EXPECT_EQ(toPixel(k, c.originX + c.downX, c.originY + c.downY), (Pixel{0, 1}));
    EXPECT_STREQ(got.projection, kprj_ProjectionNameUnknown());
    EXPECT_STREQ(got.units, kprj_UnitsNameOther());
    EXPECT_STREQ(got.names[0], "affine");
    EXPECT_NE(std::string(got.encoded[0]).find("affine"), std::string::npos);
    got.release();
  }
}

TEST_F(TransformTest, WorkedPoints) {
  fit::Coefficients c;
  ASSERT_TRUE(fit::transformCoefficients(1, 100, 50, &c));
  EXPECT_EQ(toPixel(c, 10, -5), (Pixel{10, 5}));
  ASSERT_TRUE(fit::transformCoefficients(3, 100, 50, &c));
  EXPECT_EQ(toPixel(c, 0, 0), (Pixel{99, 49}));
  ASSERT_TRUE(fit::transformCoefficients(5, 100, 50, &c));
  EXPECT_EQ(toPixel(c, 0, 0), (Pixel{99, 0}));
  EXPECT_EQ(toPixel(c, 49, -99), (Pixel{0, 49}));
  ASSERT_TRUE(fit::transformCoefficients(8, 1, 1, &c));
  EXPECT_EQ(c, (fit::Coefficients{0, 1, 0, -1, 0, 0}));
}

TEST_F(TransformTest, SpacesOutsideOneToEightAreRefused) {
  for (int32_t space : {0, 9, -1}) {
    FitLayer layer = layerOf(space, 100, 50);
    fittest::PrintCapture printed;
    Received got;
    EXPECT_EQ(got.read(&layer), -1);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(printed.text(), "fitLayerMapToPixelTransformRead [2] Unsupported coordinate space " +
                                  std::to_string(space) + "\n");
  }
}

// The host's failure to free the transform changes nothing of the result; it
// is told once, at severity 0, over a copy of the host's own report.
TEST_F(TransformTest, ATransformThatCannotBeFreedIsToldAtSeverityZero) {
  FitLayer layer = layerOf(4, 100, 50);
  const int64_t reports = kerr_TestLiveReports();
  fittest::PrintCapture printed;
  kxfr_TestFailNextFree();
  Received got;
  ASSERT_EQ(got.read(&layer), 0);
  EXPECT_EQ(got.count, 1);
  EXPECT_NE(got.projection, nullptr);
  EXPECT_NE(got.encoded, nullptr);
  EXPECT_EQ(printed.text(),
            "fitLayerMapToPixelTransformRead [0] kxfr_XFormFree failed\n"
            "  kxfr_XFormFree [2] Cannot release the transform\n");
  EXPECT_EQ(kerr_TestLiveReports(), reports);
  got.release();
}

// Fails each host allocation of the call in turn, the design loop's among them.
TEST_F(TransformTest, EveryAllocationFailureLeavesNothing) {
  FitLayer layer = layerOf(4, 100, 50);
  std::set<std::string> failures;
  bool succeeded = false;
  for (int64_t nth = 1; nth < 64 && !succeeded; ++nth) {
    fittest::PrintCapture printed;
    kmsc_TestFailAllocation(nth);
    Received got;
    int result = got.read(&layer);
    kmsc_TestFailAllocation(0);
    succeeded = result == 0;
    if (succeeded) {
      got.release();
    } else {
      EXPECT_TRUE(got.empty()) << nth;
      std::string first = printed.text().substr(0, printed.text().find('\n'));
      EXPECT_EQ(first.rfind("fitLayerMapToPixelTransformRead [2] ", 0), 0u) << first;
      failures.insert(first.substr(first.find("] ") + 2));
    }
    EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_) << nth;
  }
  EXPECT_TRUE(succeeded);
  for (const char* step :
       {"kxfr_XFormCreateUsingCoeffs failed", "kxfr_XFormConvertToMIF failed", "No memory",
        "kmif_DictionaryCreate failed", "kmif_DictionaryEncodeToString failed"})
    EXPECT_TRUE(failures.count(step)) << step;
}

}  // namespace
