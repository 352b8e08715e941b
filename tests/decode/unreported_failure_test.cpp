// Short reads while the host can make no reports, as when the process is out
// of memory: the read still fails with -1, through every reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/fit_open.h"
#include "support/fit_writer.h"

namespace {

using pixeltest::OpenFit;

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
  ASSERT_NE(fit.file, nullptr);
  std::vector<uint8_t> block;
  kerr_TestFailReports(1);
  // Short until the reset, so that a BIL tile's fallback to line reads fails too.
  kfio_TestShortReads(c.skip, 1000);
  EXPECT_EQ(fit.read(c.layer, 1, 1, block), -1);
  kfio_TestReset();
  kerr_TestFailReports(0);
  EXPECT_EQ(fit.read(c.layer, 1, 1, block), 0);
  const bool inverted = c.fixture.colourModel == 1 || c.fixture.colourModel == 7;
  if (!inverted) {
    EXPECT_EQ(block, fittest::expectedBlock(image, c.layer, 1, 1));
  }
}

fittest::FitSpec fixtureFor(int32_t model, int32_t channels, int32_t pixelType,
                            int32_t interleave) {
  return pixeltest::modelFixture(model, channels, pixelType, interleave, 16, 16, 8, 8);
}

INSTANTIATE_TEST_SUITE_P(Readers, UnreportedShortRead,
                         testing::Values(ShortRead{"bip_u8", fixtureFor(0, 3, 1, 1), 1, 0},
                                         ShortRead{"bip_u1", fixtureFor(0, 3, 0, 1), 2, 0},
                                         ShortRead{"bil_u16", fixtureFor(0, 3, 3, 2), 0, 0},
                                         ShortRead{"bsq_f32", fixtureFor(2, 1, 7, 4), 0, 0},
                                         ShortRead{"bsq_u1", fixtureFor(2, 1, 0, 4), 0, 0},
                                         ShortRead{"inverted_u8", fixtureFor(1, 1, 1, 4), 0, 0},
                                         ShortRead{"cmy_u8", fixtureFor(7, 3, 1, 2), 1, 0},
                                         ShortRead{"cmyk_black_u8", fixtureFor(8, 4, 1, 1), 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
