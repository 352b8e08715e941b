// Band-sequential files that store their channels in groups of more than one
// but fewer than all (tile channel count g): tile (r, c) of channel k is
// number (k / g) * g * tiles + p * g + k % g. A grid of several tiles and a
// channel count above g exercise both the group's base and the place within
// it; a count that g does not divide leaves a short last group.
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

struct Grouping {
  const char* name;
  int32_t channels;
  int32_t group;
  int32_t pixelType;
  bool truncated;  // keeps the first half of the stored tiles and part of the next
};

void PrintTo(const Grouping& g, std::ostream* out) { *out << g.name; }

class BsqGroups : public testing::TestWithParam<Grouping> {};

TEST_P(BsqGroups, EveryTileOfEveryChannelReadsAsStored) {
  const Grouping& g = GetParam();
  // 20 x 12 pixels in 8 x 8 tiles: 3 x 2 tiles, the last column and row partial.
  fittest::FitSpec s{.pixelType = g.pixelType,
                     .interleave = fit::kInterleaveBSQ,
                     .width = 20,
                     .height = 12,
                     .channels = g.channels,
                     .tileChannels = g.group,
                     .colourModel = fit::kModelLuminances};
  if (g.truncated) {
    s.tilesPresent = fittest::storedTileCount(s) / 2;
    s.extraBytes = fittest::storedTileBytes(s) / 2;
  }
  const fittest::FitImage image = fittest::makeImage(s);
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("g.fit"), image));
  OpenFit fit(dir.file("g.fit"));
  ASSERT_NE(fit.file(), nullptr);
  std::vector<uint8_t> block;
  for (int k = 0; k < g.channels; ++k)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(fit.read(k, r, c, block), 0);
        EXPECT_EQ(block, fittest::expectedBlock(image, k, r, c))
            << "channel " << k << ", tile (" << r << ", " << c << ")";
      }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, BsqGroups,
    testing::Values(Grouping{"four_channels_in_pairs_u8", 4, 2, kU8, false},
                    Grouping{"four_channels_in_pairs_u16_truncated", 4, 2, kU16, true},
                    Grouping{"five_channels_in_threes_u8", 5, 3, kU8, false},
                    Grouping{"five_channels_in_threes_u1", 5, 3, kU1, false},
                    Grouping{"five_channels_in_threes_f32_truncated", 5, 3, kF32, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
