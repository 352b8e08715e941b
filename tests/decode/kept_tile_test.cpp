// One stored tile for all layers: a BIP or BIL file whose layers read tile
// (r, c) in turn reads the stored tile once (split into its channels' planes
// where a BIP shape has no vectorised extract). The pixels are the writer's in
// every order of reads, a read of another tile in between reads again, a
// failed read leaves nothing that a later read takes for the tile, and a file
// opened for writing reads every time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using fittest::OpenFit;
using fittest::Printed;

struct Kept {
  const char* name;
  int32_t interleave;
  int32_t pixelType;
  int32_t channels;
  bool large = false;  // tiles of 67 x 62, whose channel blocks a BIP tile is split into
};

void PrintTo(const Kept& c, std::ostream* out) { *out << c.name; }

// Three tiles or more each way, edge tiles both ways, layers "Channel_n"
// delivered as stored.
fittest::FitSpec keptSpec(const Kept& c) {
  return {.pixelType = c.pixelType,
          .interleave = c.interleave,
          .width = c.large ? 191 : 37,
          .height = c.large ? 166 : 11,
          .channels = c.channels,
          .tileWidth = c.large ? 67 : 12,
          .tileHeight = c.large ? 62 : 5,
          .colourModel = fit::kModelNone};
}

// One read of a layer's tile, and the positioned reads it should cost.
struct Step {
  int k, r, c;
  int64_t reads;
};

class KeptTile : public testing::TestWithParam<Kept> {
 protected:
  void SetUp() override {
    image = fittest::makeImage(keptSpec(GetParam()));
    path = dir.file("kept.fit");
    ASSERT_TRUE(fittest::writeFit(path, image));
  }
  void TearDown() override { kfio_TestReset(); }

  // Runs steps on the file opened in mode: each delivers the writer's block
  // and costs the reads it says.
  void run(const std::vector<Step>& steps, const char* mode = "rb") {
    OpenFit fit(path, {.mode = mode});
    ASSERT_NE(fit.file(), nullptr);
    std::vector<uint8_t> block;
    for (const Step& s : steps) {
      const int64_t before = kfio_TestReadDirectCount();
      ASSERT_EQ(fit.read(s.k, s.r, s.c, block), 0) << s.k << " " << s.r << "," << s.c;
      EXPECT_EQ(kfio_TestReadDirectCount() - before, s.reads) << s.k << " " << s.r << "," << s.c;
      EXPECT_EQ(block, fittest::expectedBlock(image, s.k, s.r, s.c))
          << s.k << " " << s.r << "," << s.c;
    }
  }

  fittest::TempDir dir;
  fittest::FitImage image;
  std::string path;
};

// All layers of a tile in turn, forwards, backwards and with one layer read
// twice: one read for the tile.
TEST_P(KeptTile, ReadsATileOnceForAllItsLayers) {
  const int last = GetParam().channels - 1;
  std::vector<Step> steps;
  for (int k = 0; k <= last; ++k) steps.push_back({k, 1, 2, k == 0 ? 1 : 0});
  for (int k = last; k >= 0; --k) steps.push_back({k, 2, 0, k == last ? 1 : 0});
  steps.push_back({last, 2, 0, 0});
  run(steps);
}

// Another tile in between, of the same or another layer: the tile is read again.
TEST_P(KeptTile, ReadsAgainAfterAnotherTile) {
  const int last = GetParam().channels - 1;
  run({{0, 0, 0, 1},
       {0, 0, 1, 1},
       {last, 0, 0, 1},
       {last, 1, 1, 1},
       {0, 0, 1, 1},
       {last, 0, 1, 0}});
}

// A file opened for writing may change under its reads: each reads its tile.
TEST_P(KeptTile, WritableFileReadsEveryTime) {
  const int last = GetParam().channels - 1;
  run({{0, 1, 1, 1}, {last, 1, 1, 1}, {0, 1, 1, 1}}, "r+b");
}

// A read that comes back short fails as before and keeps nothing: the next
// layer's read of the tile reads it again and delivers the writer's pixels.
TEST_P(KeptTile, ShortReadKeepsNothing) {
  const Kept& c = GetParam();
  OpenFit fit(path);
  ASSERT_NE(fit.file(), nullptr);
  std::vector<uint8_t> block;
  // A whole tile before, so that a kept tile exists and must be given up.
  ASSERT_EQ(fit.read(0, 0, 0, block), 0);
  int result = 0;
  const auto printed = fittest::printedBy([&] {
    kfio_TestShortReads(0, 1000);
    result = fit.read(0, 1, 0, block);
    kfio_TestReset();
  });
  EXPECT_EQ(result, -1);
  std::vector<Printed> chain{{"fitRasterBlockRead", "Error reading pixel data"}};
  if (c.interleave == fit::kInterleaveBIP) {
    chain.push_back({"bipRead", "Error reading BIP data"});
    chain.push_back({"bipBlockRead", "Read error"});
  } else {
    chain.push_back({"bilRead", "Read error"});
  }
  EXPECT_EQ(printed, chain);
  for (int k : {1, 0}) {
    const int64_t before = kfio_TestReadDirectCount();
    ASSERT_EQ(fit.read(k, 1, 0, block), 0);
    EXPECT_EQ(kfio_TestReadDirectCount() - before, k == 1 ? 1 : 0);
    EXPECT_EQ(block, fittest::expectedBlock(image, k, 1, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Interleaves, KeptTile,
    testing::Values(Kept{"bip_u8_3ch", fit::kInterleaveBIP, 1, 3},
                    Kept{"bip_u16_2ch", fit::kInterleaveBIP, 3, 2},
                    Kept{"bip_u1_4ch", fit::kInterleaveBIP, 0, 4},
                    Kept{"bip_f64_3ch", fit::kInterleaveBIP, 8, 3},
                    // Shapes without a vectorised extract: extracted from small
                    // tiles, split into planes from large ones (4154 pixels: bytes of
                    // 16 channels split 16 pixels at a time, the rest one by one).
                    Kept{"bip_u8_5ch", fit::kInterleaveBIP, 1, 5},
                    Kept{"bip_u8_5ch_planes", fit::kInterleaveBIP, 1, 5, true},
                    Kept{"bip_f32_4ch_planes", fit::kInterleaveBIP, 7, 4, true},
                    Kept{"bip_s16_7ch_planes", fit::kInterleaveBIP, 4, 7, true},
                    Kept{"bip_f64_5ch_planes", fit::kInterleaveBIP, 8, 5, true},
                    Kept{"bip_u8_33ch_planes", fit::kInterleaveBIP, 1, 33, true},
                    Kept{"bil_u8_3ch", fit::kInterleaveBIL, 1, 3},
                    Kept{"bil_u16_4ch", fit::kInterleaveBIL, 3, 4},
                    Kept{"bil_u1_3ch", fit::kInterleaveBIL, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
