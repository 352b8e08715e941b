// Inversion of "f32" samples is computed in double and rounded once: with a
// maximum of 0.3 and a sample of 0.1f, float arithmetic gives 0.3f - 0.1f
// (0.20000002), one step away from the double result rounded (0.2f).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "format/colour_models.h"
#include "format/layout.h"
#include "kraster.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"

namespace {

const float kDoubleResult = static_cast<float>(0.3 - static_cast<double>(0.1f));

TEST(FloatInversion, RoundsTheDoubleDifferenceOnce) {
  ASSERT_NE(kDoubleResult, 0.3f - 0.1f);  // the case tells the two arithmetics apart
  float sample = 0.1f;
  ASSERT_EQ(fit::samplesInvert(0.3, &sample, 1, 1, KPX_F32), 0);
  EXPECT_EQ(sample, kDoubleResult);
}

// The same through the exports: a model 1 file of "f32" samples.
TEST(FloatInversion, InvertedLuminanceFileDeliversTheDoubleResult) {
  const fittest::FitSpec s{.pixelType = fittest::kF32,
                           .interleave = fit::kInterleaveBSQ,
                           .width = 8,
                           .height = 8,
                           .colourModel = fit::kModelLuminanceInverted,
                           .maximum = 0.3};
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("f.fit"),
                                fittest::makeImage(s, [](int, int64_t, int64_t) { return 0.1f; })));
  fittest::OpenFit fit(dir.file("f.fit"));
  ASSERT_NE(fit.file(), nullptr);
  std::vector<uint8_t> block;
  ASSERT_EQ(fit.read(0, 0, 0, block), 0);
  std::vector<float> values(block.size() / sizeof(float));
  std::memcpy(values.data(), block.data(), block.size());
  EXPECT_EQ(values, std::vector<float>(values.size(), kDoubleResult));
}

}  // namespace
