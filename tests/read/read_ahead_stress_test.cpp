// Several host threads announce, read and cancel random tiles of every layer
// of two files at once, the files' workers decoding beside them; then the
// files are closed with requests left over. Repeated for a fixed number of
// rounds, with and without mapped views.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "read_ahead_fixture.h"

namespace {

using enum fittest::PixelTypeIndex;

using namespace ratest;

constexpr int kRounds = 30;
constexpr int kHostThreads = 4;
constexpr int kOperationsPerThread = 400;

struct Fixture {
  std::string path;
  std::vector<Tile> reference;  // switch-off reads, (k * down + r) * across + c
  int32_t channels = 0, down = 0, across = 0;
};

// Pixel-interleaved 16-bit RGB with partial edge tiles.
fittest::FitSpec interleavedSpec() {
  return {.pixelType = kU16,
          .interleave = fit::kInterleaveBIP,
          .width = 44,
          .height = 36,
          .channels = 3,
          .colourModel = fit::kModelRgb};
}

// Line-interleaved CMY, inverted against the stored maximum on the way out.
fittest::FitSpec invertedSpec() {
  return {.pixelType = kU8,
          .interleave = fit::kInterleaveBIL,
          .width = 40,
          .height = 24,
          .channels = 3,
          .tileWidth = 16,
          .colourModel = fit::kModelCmy,
          .maximum = 255};
}

struct Tally {
  std::atomic<int> reads{0};
  std::atomic<int> failures{0};
  std::atomic<int> mismatches{0};
};

// One host thread's share of a round: a random mix of announcing (sometimes
// a run of tiles ahead), reading and cancelling over both files.
void hostThreadRun(std::vector<fittest::OpenFit*> files, const std::vector<Fixture>& fixtures,
                   uint32_t seed, Tally& tally) {
  std::mt19937 random(seed);
  auto pick = [&](int32_t n) { return static_cast<int32_t>(random() % n); };
  for (int op = 0; op < kOperationsPerThread; ++op) {
    const int f = pick(2);
    const Fixture& fx = fixtures[f];
    const int32_t k = pick(fx.channels), r = pick(fx.down), c = pick(fx.across);
    FitLayer* layer = files[f]->layer(k);
    const int32_t choice = pick(10);
    if (choice < 4) {
      const int32_t run = choice == 0 ? 4 : 1;
      for (int32_t i = 0; i < run; ++i) {
        fitLayerRasterReadInitiate(layer, r, (c + i) % fx.across);
      }
    } else if (choice < 8) {
      int result = -1;
      const Tile tile = readTile(*files[f], k, r, c, &result);
      ++tally.reads;
      if (result != 0) ++tally.failures;
      if (tile != fx.reference[(k * fx.down + r) * fx.across + c]) ++tally.mismatches;
    } else {
      fitLayerRasterReadCancel(layer, r, c);
    }
  }
}

class ReadAheadStress : public ReadAheadTest {};

TEST_F(ReadAheadStress, ConcurrentHostThreadsReadTheSwitchOffPixels) {
  std::vector<Fixture> fixtures(2);
  const fittest::FitSpec specs[] = {interleavedSpec(), invertedSpec()};
  for (int f = 0; f < 2; ++f) {
    fixtures[f].path = fixture("stress" + std::to_string(f) + ".fit", specs[f]);
    fixtures[f].reference = referenceTiles(fixtures[f].path);
    fittest::OpenFit probe(fixtures[f].path);
    ASSERT_NE(probe.file(), nullptr);
    fixtures[f].channels = probe.file()->channelCount;
    fixtures[f].down = probe.file()->tilesDown;
    fixtures[f].across = probe.file()->tilesAcross;
    ASSERT_EQ(fixtures[f].reference.size(),
              static_cast<size_t>(fixtures[f].channels * fixtures[f].down * fixtures[f].across));
  }
  // The plain layout's reference is the stored image, so a match means real pixels.
  ASSERT_EQ(fixtures[0].reference[(2 * fixtures[0].down + 4) * fixtures[0].across + 5],
            fittest::expectedBlock(fittest::makeImage(interleavedSpec()), 2, 4, 5));

  const int64_t live = kmsc_TestLiveBlocks();
  const int64_t threads = kthr_TestThreadsCreated();
  Tally tally;
  for (int round = 0; round < kRounds; ++round) {
    kpmg_SetBooleanPreference("fit", "use_memmap", round % 2);
    fittest::OpenFit first(fixtures[0].path), second(fixtures[1].path);
    ASSERT_NE(first.readAhead(), nullptr);
    ASSERT_NE(second.readAhead(), nullptr);
    std::vector<std::thread> hosts;
    hosts.reserve(kHostThreads);
    for (int t = 0; t < kHostThreads; ++t) {
      hosts.emplace_back(hostThreadRun, std::vector<fittest::OpenFit*>{&first, &second},
                         std::cref(fixtures), static_cast<uint32_t>(round * 97 + t),
                         std::ref(tally));
    }
    for (std::thread& host : hosts) host.join();
    // Both files close with whatever requests the threads left behind.
  }
  EXPECT_GT(tally.reads.load(), kRounds * kHostThreads * kOperationsPerThread / 4);
  EXPECT_EQ(tally.failures.load(), 0);
  EXPECT_EQ(tally.mismatches.load(), 0);
  EXPECT_EQ(kthr_TestThreadsCreated(), threads + int64_t{2} * kRounds);
  EXPECT_TRUE(fittest::workersFinished());
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

}  // namespace
