// Host threads reading through GDAL at once: each with datasets of its own as
// GDAL wants, over files that share the plug-in's process-wide state (the
// read-ahead switch and workers, the mapped-view registry and its guard, and
// each file's kept tile); and all of them through one dataset, as a GDAL user
// may do against GDAL's advice. Every window of every band reads exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gdal_support.h"

namespace {

using fitgdaltest::Dataset;
using fitgdaltest::openFit;

struct SharedFile {
  std::string path;
  std::vector<std::vector<uint8_t>> bands;  // whole bands, read alone beforehand
  int width{}, height{}, bytes{};
};

SharedFile sharedFile(const fittest::TempDir& dir, const std::string& name,
                      fittest::FitSpec fitSpec) {
  SharedFile f;
  f.path = fitgdaltest::writeImage(dir, name, fittest::makeImage(fitSpec));
  const Dataset ds = openFit(f.path);
  EXPECT_TRUE(ds);
  for (int k = 1; ds && k <= GDALGetRasterCount(ds.get()); ++k)
    f.bands.push_back(fitgdaltest::readBand(ds.get(), k));
  f.width = fitSpec.width;
  f.height = fitSpec.height;
  f.bytes = GDALGetDataTypeSizeBytes(fitgdaltest::gdalTypeOf(fitSpec.pixelType));
  return f;
}

enum class WindowRead { kExact, kWrong, kFailed };

// Reads the w x h window at (x, y) of band k (1-based) of ds and compares it
// with the band read alone beforehand.
WindowRead windowRead(GDALDatasetH ds, const SharedFile& f, int k, int x, int y, int w, int h) {
  GDALRasterBandH band = GDALGetRasterBand(ds, k);
  std::vector<uint8_t> got(static_cast<size_t>(w) * h * f.bytes);
  if (GDALRasterIO(band, GF_Read, x, y, w, h, got.data(), w, h, GDALGetRasterDataType(band), 0,
                   0) != CE_None)
    return WindowRead::kFailed;
  const std::vector<uint8_t>& whole = f.bands[k - 1];
  for (int j = 0; j < h; ++j)
    if (std::memcmp(got.data() + static_cast<size_t>(j) * w * f.bytes,
                    whole.data() + (static_cast<size_t>(y + j) * f.width + x) * f.bytes,
                    static_cast<size_t>(w) * f.bytes) != 0)
      return WindowRead::kWrong;
  return WindowRead::kExact;
}

TEST(Threads, ManyBandsOfSharedFilesReadExactlyWithReadAheadAndMappedViews) {
  fittest::TempDir dir;
  std::vector<SharedFile> files;
  // Edge tiles everywhere; BIP and BIL keep one stored tile for all bands.
  for (const int32_t interleave : {fittest::kBip, fittest::kBil, fittest::kBsq}) {
    fittest::FitSpec fitSpec = fittest::withGrid({}, 75, 53, 16, 8);
    fitSpec.pixelType = interleave == fittest::kBsq ? fittest::kF64 : fittest::kU16;
    fitSpec.interleave = interleave;
    fitSpec.channels = 5;
    fitSpec.colourModel = 11;
    fitSpec.tileChannels = interleave == fittest::kBsq ? 2 : 1;
    files.push_back(sharedFile(dir, "t" + std::to_string(interleave) + ".fit", fitSpec));
  }
  ASSERT_FALSE(HasFailure());

  std::atomic<int> wrong{0}, failed{0};
  auto reader = [&](unsigned seed) {
    std::mt19937 random(seed);
    auto below = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 12; ++round) {
      const SharedFile& f = files[below(static_cast<int>(files.size()))];
      const Dataset ds = openFit(f.path, {below(2) ? "READ_AHEAD=YES" : "READ_AHEAD=NO",
                                          below(2) ? "USE_MEMMAP=YES" : "USE_MEMMAP=NO"});
      if (!ds) {
        ++failed;
        continue;
      }
      for (int window = 0; window < 4; ++window) {
        const int x = below(f.width), y = below(f.height);
        const int w = 1 + below(f.width - x), h = 1 + below(f.height - y);
        GDALDatasetAdviseRead(ds.get(), x, y, w, h, w, h, GDT_Unknown, 0, nullptr, nullptr);
        for (int k = 1; k <= static_cast<int>(f.bands.size()); ++k) {
          const WindowRead read = windowRead(ds.get(), f, k, x, y, w, h);
          if (read == WindowRead::kFailed) ++failed;
          if (read == WindowRead::kWrong) ++wrong;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) threads.emplace_back(reader, t + 1);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// Eight threads read random 128 x 128 windows of every band of one dataset,
// through GDAL's shared block cache. Each thread keeps to its own rows of
// blocks, and the cache is large enough to keep every block: GDAL itself lets
// two threads that want one block at once see it before it is read, and may
// evict a block under another thread. The threads' rows lie in the file's
// four windows of 1024 rows, so their reads keep displacing its two views.
TEST(Threads, OneDatasetReadByEightThreadsGivesExactWindows) {
  fittest::TempDir dir;
  fittest::FitSpec fitSpec = fittest::withGrid({}, 384, 4096, 64, 64);
  fitSpec.interleave = fittest::kBip;
  fitSpec.channels = 3;
  fitSpec.colourModel = 3;
  const SharedFile f = sharedFile(dir, "shared.fit", fitSpec);
  ASSERT_FALSE(HasFailure());
  constexpr int kThreads = 8, kWindow = 128;
  const int stripe = f.height / kThreads;
  for (const char* memmap : {"USE_MEMMAP=YES", "USE_MEMMAP=NO"}) {
    const Dataset ds = openFit(f.path, {memmap});
    ASSERT_TRUE(ds);
    // Each band makes its block cache at its first read, unguarded: one read of
    // a pixel of each band first, so that the threads do not race to make it.
    for (int k = 1; k <= static_cast<int>(f.bands.size()); ++k) {
      std::vector<uint8_t> pixel(static_cast<size_t>(f.bytes));
      GDALRasterBandH band = GDALGetRasterBand(ds.get(), k);
      ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 1, 1, pixel.data(), 1, 1,
                             GDALGetRasterDataType(band), 0, 0),
                CE_None);
    }
    std::atomic<int> wrong{0}, failed{0};
    auto reader = [&](int t) {
      std::mt19937 random(static_cast<unsigned>(t + 1));
      auto below = [&random](int n) {
        return static_cast<int>(random() % static_cast<unsigned>(n));
      };
      for (int i = 0; i < 150; ++i) {
        const int x = below(f.width - kWindow + 1), y = t * stripe + below(stripe - kWindow + 1);
        const int k = 1 + below(static_cast<int>(f.bands.size()));
        const WindowRead read = windowRead(ds.get(), f, k, x, y, kWindow, kWindow);
        if (read == WindowRead::kFailed) ++failed;
        if (read == WindowRead::kWrong) ++wrong;
      }
    };
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(reader, t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << memmap;
    EXPECT_EQ(wrong.load(), 0) << memmap;
  }
}

}  // namespace
