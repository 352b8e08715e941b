// One open file read by eight host threads at once, as GDAL's block cache
// reads one dataset: with the read-ahead switch off or on, and with mapped
// views over windows that keep displacing each other. Every read gives the
// pixels a read alone gives. Then the same while another program shrinks the
// file: each read gives those pixels or fails as a changed file, and the
// process goes on.
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "format/colour_models.h"
#include "format/geometry.h"
#include "read_ahead_fixture.h"
#include "support/print_capture.h"

namespace {

using enum fittest::PixelTypeIndex;

using namespace ratest;

constexpr int kThreads = 8;

struct SharedCase {
  int32_t interleave;
  bool readAhead;
  bool memmap;
};

std::string nameOf(const testing::TestParamInfo<SharedCase>& info) {
  const SharedCase& c = info.param;
  return std::string(ratest::layoutName(c.interleave)) + (c.readAhead ? "_readAhead" : "_direct") +
         (c.memmap ? "_views" : "_reads");
}

// 16-bit RGB, 4200 rows in tiles of 16: five windows of 1024 rows, so that
// random tiles keep displacing one of a file's two views.
fittest::FitSpec tallSpec(int32_t interleave) {
  return {.pixelType = kU16,
          .interleave = interleave,
          .width = 48,
          .height = 4200,
          .channels = 3,
          .tileWidth = 16,
          .tileHeight = 16,
          .colourModel = fit::kModelRgb};
}

struct Grid {
  int32_t channels = 0, down = 0, across = 0;
  size_t at(int32_t k, int32_t r, int32_t c) const {
    return static_cast<size_t>((int64_t{k} * down + r) * across + c);
  }
};

Grid gridOf(const FitFile* file) {
  return {file->channelCount, file->tilesDown, file->tilesAcross};
}

struct Tally {
  std::atomic<int> reads{0};
  std::atomic<int> failures{0};
  std::atomic<int> mismatches{0};
};

// Reads random tiles of every layer; with read-ahead, announces a run of the
// row's next tiles first now and then, so that the worker decodes beside the
// host threads. A failed read counts as a failure (its block is not looked
// at) unless allowed(k, r, c) says the file may no longer hold that tile.
template <class Allowed>
void readerRun(const fittest::OpenFit& open, const Grid& grid, const std::vector<Tile>& reference,
               uint32_t seed, int reads, Allowed&& allowed, Tally& tally) {
  std::mt19937 random(seed);
  auto pick = [&](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
  for (int i = 0; i < reads; ++i) {
    const int32_t k = pick(grid.channels), r = pick(grid.down), c = pick(grid.across);
    if (open.readAhead() && pick(4) == 0)
      for (int32_t j = 0; j < 3; ++j)
        fitLayerRasterReadInitiate(open.layer(k), r, (c + j) % grid.across);
    Tile tile;
    const int result = open.read(k, r, c, tile);
    ++tally.reads;
    if (result != 0) {
      if (!allowed(k, r, c)) ++tally.failures;
    } else if (tile != reference[grid.at(k, r, c)]) {
      ++tally.mismatches;
    }
  }
}

class SharedFile : public ReadAheadTest, public testing::WithParamInterface<SharedCase> {
 protected:
  void SetUp() override {
    ReadAheadTest::SetUp();
    ASSERT_EQ(kfio_MmapGuardInstall(), 0);
    path_ = fixture("shared.fit", tallSpec(GetParam().interleave));
    reference_ = referenceTiles(path_);
    fit::gReadAheadSwitch.store(GetParam().readAhead ? 1 : 0);
  }
  std::string path_;
  std::vector<Tile> reference_;
};

TEST_P(SharedFile, EightThreadsReadTheirOwnPixels) {
  const SharedCase& c = GetParam();
  const int64_t mapped = kfio_TestMmapCount();
  Tally tally;
  {
    fittest::OpenFit open(path_, {.memmap = c.memmap ? 1 : 0});
    ASSERT_EQ(open.error(), nullptr);
    ASSERT_EQ(open.readAhead() != nullptr, c.readAhead);
    const Grid grid = gridOf(open.file());
    ASSERT_EQ(reference_.size(), grid.at(grid.channels, 0, 0));
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        readerRun(
            open, grid, reference_, t + 1, 300, [](int32_t, int32_t, int32_t) { return false; },
            tally);
      });
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(tally.reads.load(), kThreads * 300);
  EXPECT_EQ(tally.failures.load(), 0);
  EXPECT_EQ(tally.mismatches.load(), 0);
  if (c.memmap) {
    EXPECT_GT(kfio_TestMmapCount() - mapped, 10) << "the views kept changing";
  } else {
    EXPECT_EQ(kfio_TestMmapCount(), mapped);
  }
  EXPECT_TRUE(fittest::workersFinished());
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedFile, testing::ValuesIn([] {
                           std::vector<SharedCase> cases;
                           for (int32_t interleave : {fittest::kBip, fittest::kBil, fittest::kBsq})
                             for (bool readAhead : {false, true})
                               for (bool memmap : {false, true})
                                 cases.push_back({interleave, readAhead, memmap});
                           return cases;
                         }()),
                         nameOf);

class SharedFileShrinks : public SharedFile {};

// The threads read on while the file is cut to half its size. A tile whose
// bytes reach past the cut may fail; every other read gives its pixels.
TEST_P(SharedFileShrinks, ReadsGiveTheirPixelsOrFailAsAChangedFile) {
  fittest::OpenFit open(path_, {.memmap = 1});
  ASSERT_EQ(open.error(), nullptr);
  const FitFile* file = open.file();
  const Grid grid = gridOf(file);
  const int64_t cut = file->fileSize / 2;
  auto pastTheCut = [file, cut](int32_t k, int32_t r, int32_t c) {
    const int64_t n = fit::tileNumber(*file, k, r, c);
    return fit::tileOffset(*file, n) + fit::storedTileBytes(*file) > cut;
  };

  fittest::PrintCapture printed;
  Tally tally;
  std::atomic<bool> cutting{false};
  auto allowed = [&](int32_t k, int32_t r, int32_t c) {
    return cutting.load() && pastTheCut(k, r, c);
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      uint32_t seed = t * 1000 + 1;
      while (!cutting.load()) readerRun(open, grid, reference_, seed++, 10, allowed, tally);
      readerRun(open, grid, reference_, seed, 150, allowed, tally);
    });
  // Cut while the threads are reading.
  while (tally.reads.load() < kThreads * 50) std::this_thread::yield();
  cutting.store(true);
  EXPECT_EQ(truncate(path_.c_str(), cut), 0);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(tally.failures.load(), 0);
  EXPECT_EQ(tally.mismatches.load(), 0);
  // A tile past the cut that nothing decoded or kept before it.
  Tile tile;
  const int32_t k = grid.channels - 1, last = grid.down - 1;
  ASSERT_TRUE(pastTheCut(k, last, 0));
  fitLayerRasterReadCancel(open.layer(k), last, 0);
  ASSERT_EQ(open.read(0, 0, 0, tile), 0);
  EXPECT_EQ(open.read(k, last, 0, tile), -1);
  EXPECT_NE(printed.text().find(path_ + " changed while it was read"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedFileShrinks, testing::ValuesIn([] {
                           std::vector<SharedCase> cases;
                           for (int32_t interleave : {fittest::kBip, fittest::kBil, fittest::kBsq})
                             for (bool readAhead : {false, true})
                               cases.push_back({interleave, readAhead, true});
                           return cases;
                         }()),
                         nameOf);

}  // namespace
