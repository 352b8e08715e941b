// The read-ahead worker decodes under the file's decode lock like any read,
// so the stored tile that one layer's decode keeps serves the next decode of
// that tile, whichever thread makes it: announced in turn, the layers of a
// tile cost one positioned read, and every tile read is the reference.
#include <string>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "read_ahead_fixture.h"

namespace {

using enum fittest::PixelTypeIndex;

using namespace ratest;
using fittest::OpenFit;

struct Announced {
  const char* name;
  int32_t interleave;
  std::vector<std::vector<int32_t>> tiles;  // {k, r, c} in announcement order
  int64_t reads;                            // positioned reads of the worker's decodes
};

void PrintTo(const Announced& c, std::ostream* out) { *out << c.name; }

class KeptTileWorker : public ReadAheadTest, public testing::WithParamInterface<Announced> {};

TEST_P(KeptTileWorker, DecodesAStoredTileOnceForTheLayersInTurn) {
  const Announced& c = GetParam();
  // Three layers of 3 x 2 tiles of 8 x 8.
  const fittest::FitSpec fitSpec{.pixelType = kU16,
                                 .interleave = c.interleave,
                                 .width = 24,
                                 .height = 16,
                                 .channels = 3,
                                 .colourModel = fit::kModelNone};
  const std::string path = fixture("kept.fit", fitSpec);
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  OpenFit open(path);
  ASSERT_NE(open.readAhead(), nullptr);
  const int64_t before = kfio_TestReadDirectCount();
  for (const auto& t : c.tiles) fitLayerRasterReadInitiate(open.layer(t[0]), t[1], t[2]);
  ASSERT_TRUE(fittest::waitUntil([&] {
    for (const auto& t : c.tiles)
      if (requestState(open.readAhead(), t[0], t[1], t[2]) != 3) return false;
    return true;
  }));
  EXPECT_EQ(kfio_TestReadDirectCount() - before, c.reads);
  for (const auto& t : c.tiles) {
    int result = -1;
    EXPECT_EQ(readTile(open, t[0], t[1], t[2], &result),
              fittest::expectedBlock(image, t[0], t[1], t[2]))
        << t[0] << " " << t[1] << "," << t[2];
    EXPECT_EQ(result, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, KeptTileWorker,
    testing::Values(Announced{"bip_layers_in_turn",
                              fit::kInterleaveBIP,
                              {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 2}, {0, 1, 2}, {1, 1, 2}},
                              2},
                    Announced{"bil_layers_in_turn",
                              fit::kInterleaveBIL,
                              {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 2}, {0, 1, 2}, {1, 1, 2}},
                              2},
                    Announced{"bip_tiles_alternating",
                              fit::kInterleaveBIP,
                              {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}},
                              4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
