// Short reads while the host can make no reports, as when the process is out
// of memory: the read still fails with -1, through every reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"

namespace {

using fittest::OpenFit;

using enum fittest::PixelTypeIndex;

struct ShortRead {
  const char* name;
  fittest::FitSpec fixture;
  int layer;
  int64_t skip;  // reads that succeed before the short ones
};

void PrintTo(const ShortRead& c, std::ostream* out) { *out << c.name; }

class UnreportedShortRead : public testing::TestWithParam<ShortRead> {
 protected:
  void TearDown() override {
    kfio_TestReset();
    kerr_TestFailReports(0);
  }
};

TEST_P(UnreportedShortRead, FailsTheRead) {
  const ShortRead& c = GetParam();
  fittest::TempDir dir;
  const fittest::FitImage image = fittest::makeImage(c.fixture);
  ASSERT_TRUE(fittest::writeFit(dir.file("s.fit"), image));
  OpenFit fit(dir.file("s.fit"));
  ASSERT_NE(fit.file(), nullptr);
  std::vector<uint8_t> block;
  kerr_TestFailReports(1);
  // Short until the reset, so that a BIL tile's fallback to line reads fails too.
  kfio_TestShortReads(c.skip, 1000);
  EXPECT_EQ(fit.read(c.layer, 1, 1, block), -1);
  kfio_TestReset();
  kerr_TestFailReports(0);
  EXPECT_EQ(fit.read(c.layer, 1, 1, block), 0);
  const bool inverted = c.fixture.colourModel == fit::kModelLuminanceInverted ||
                        c.fixture.colourModel == fit::kModelCmy;
  if (!inverted) {
    EXPECT_EQ(block, fittest::expectedBlock(image, c.layer, 1, 1));
  }
}

// fitSpec in a 16 x 16 image of 8 x 8 tiles.
fittest::FitSpec fixtureFor(const fittest::FitSpec& fitSpec) {
  return fittest::withGrid(fitSpec, 16, 16, 8, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, UnreportedShortRead,
    testing::Values(ShortRead{"bip_u8",
                              fixtureFor({.pixelType = kU8,
                                          .interleave = fit::kInterleaveBIP,
                                          .channels = 3,
                                          .colourModel = fit::kModelNone}),
                              1, 0},
                    ShortRead{"bip_u1",
                              fixtureFor({.pixelType = kU1,
                                          .interleave = fit::kInterleaveBIP,
                                          .channels = 3,
                                          .colourModel = fit::kModelNone}),
                              2, 0},
                    ShortRead{"bil_u16",
                              fixtureFor({.pixelType = kU16,
                                          .interleave = fit::kInterleaveBIL,
                                          .channels = 3,
                                          .colourModel = fit::kModelNone}),
                              0, 0},
                    ShortRead{"bsq_f32",
                              fixtureFor({.pixelType = kF32,
                                          .interleave = fit::kInterleaveBSQ,
                                          .colourModel = fit::kModelLuminance}),
                              0, 0},
                    ShortRead{"bsq_u1",
                              fixtureFor({.pixelType = kU1,
                                          .interleave = fit::kInterleaveBSQ,
                                          .colourModel = fit::kModelLuminance}),
                              0, 0},
                    ShortRead{"inverted_u8",
                              fixtureFor({.pixelType = kU8,
                                          .interleave = fit::kInterleaveBSQ,
                                          .colourModel = fit::kModelLuminanceInverted}),
                              0, 0},
                    ShortRead{"cmy_u8",
                              fixtureFor({.pixelType = kU8,
                                          .interleave = fit::kInterleaveBIL,
                                          .channels = 3,
                                          .colourModel = fit::kModelCmy}),
                              1, 0},
                    ShortRead{"cmyk_black_u8",
                              fixtureFor({.pixelType = kU8,
                                          .interleave = fit::kInterleaveBIP,
                                          .channels = 4,
                                          .colourModel = fit::kModelCmyk}),
                              3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
