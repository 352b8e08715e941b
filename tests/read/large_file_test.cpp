// Files of 2 GiB and more, as sparse files: the first and the last tile read
// exactly with direct reads and with mapped views (whose windows past 4 GiB
// are mapped at their own offsets), the holes between read as zeros, and a
// created or shortened file is extended to its full size without writing it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "io/views.h"
#include "support/open_fit.h"
#include "support/sparse_fit.h"

namespace {

using enum fittest::PixelTypeIndex;

constexpr int64_t kGiB = int64_t{1} << 30;

struct Large {
  const char* name = "";
  fittest::FitSpec fitSpec;
};

// 2.2 GB: 33000 x 33000 u16 in 256 x 256 tiles (129 x 129 tiles of 128 KiB);
// 5.2 GB: 51200 x 51200 u16 (200 x 200 tiles), whose last windows lie past 4 GiB.
const Large kLarge[] = {
    {"2.2 GB", fittest::sparseSpec(kU16, 33000, 33000, 256)},
    {"5.2 GB", fittest::sparseSpec(kU16, 51200, 51200, 256)},
};

class LargeFiles : public ::testing::TestWithParam<std::tuple<int, int>> {
 protected:
  const Large& large() const { return kLarge[std::get<0>(GetParam())]; }
  int memmap() const { return std::get<1>(GetParam()); }
  fittest::TempDir dir_;
};

int64_t tilesAcross(const fittest::FitSpec& s) { return (s.width + s.tileWidth - 1) / s.tileWidth; }
int64_t tilesDown(const fittest::FitSpec& s) {
  return (s.height + s.tileHeight - 1) / s.tileHeight;
}

TEST_P(LargeFiles, ReadExactlyAtTheFirstAndTheLastTile) {
  const fittest::FitSpec& s = large().fitSpec;
  const int64_t across = tilesAcross(s), down = tilesDown(s);
  const int64_t last = across * down - 1;
  const std::string path = dir_.file("large.fit");
  if (!fittest::writeSparseFit(path, s, {0, last - 1, last}))
    GTEST_SKIP() << "no sparse file of " << large().name << " here";
  ASSERT_GT(fittest::sparseFullSize(s), 2 * kGiB);

  fittest::OpenFit fit(path, {.memmap = memmap()});
  ASSERT_EQ(fit.error(), nullptr);
  EXPECT_EQ(fit.file()->fileSize, fittest::sparseFullSize(s));
  EXPECT_EQ(fit.file()->tilesPresent, fit.file()->totalTiles);

  struct Tile {
    int64_t r, c;
    bool stored;
  };
  const Tile tiles[] = {{0, 0, true},
                        {down - 1, across - 1, true},
                        {down - 1, across - 2, true},
                        {down / 2, across / 2, false}};
  std::vector<uint8_t> block;
  for (const Tile& t : tiles) {
    SCOPED_TRACE(testing::Message() << "tile " << t.r << ", " << t.c);
    ASSERT_EQ(fit.read(0, static_cast<int>(t.r), static_cast<int>(t.c), block), 0);
    if (t.stored) {
      EXPECT_EQ(block, fittest::sparseBlock(s, t.r * across + t.c));
    } else {
      EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0)) << "a hole reads as zeros";
    }
  }
  // The last tiles came through a view of the last window, mapped where it
  // lies (past 4 GiB in the larger file) and cut at the end of the file.
  const fit::FitMappedView* lastWindow = nullptr;
  for (auto* view = fit.file()->views; view;
       view = reinterpret_cast<fit::FitMappedView*>(view->links.next)) {
    if (view->fileOffset + view->length == static_cast<uint64_t>(fit.file()->fileSize))
      lastWindow = view;
  }
  if (memmap()) {
    ASSERT_NE(lastWindow, nullptr);
    EXPECT_GT(lastWindow->fileOffset, static_cast<uint64_t>(fit.file()->fileSize - kGiB));
  } else {
    EXPECT_EQ(fit.file()->views, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(SparseFiles, LargeFiles,
                         testing::Combine(testing::Values(0, 1), testing::Values(0, 1)),
                         [](const testing::TestParamInfo<LargeFiles::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == 0 ? "Above2GiB"
                                                                           : "Above4GiB") +
                                  (std::get<1>(info.param) ? "Mapped" : "Direct");
                         });

// The plug-in's create of a file past 4 GiB: the close extends it to its full
// size with one write at the end, so it takes almost nothing on disk.
TEST(LargeCreate, ExtendsACreatedFilePastFourGiBToItsFullSizeAsAHole) {
  fittest::TempDir dir;
  const std::string path = dir.file("created.fit");
  FitFile* file = fitFileOpen(path.c_str(), "w+b");
  ASSERT_NE(file, nullptr);
  char* name = nullptr;
  FitLayer* layer = nullptr;
  const int32_t tile = 256;
  ASSERT_EQ(fitLayerCreate(file, &name, kU16, 51200, 51200, 0, &tile, &tile, &layer), 0);
  fitLayerClose(layer);
  kmsc_HeapFree(name);
  const int64_t full = fittest::sparseFullSize(fittest::sparseSpec(kU16, 51200, 51200, 256));
  if (fitFileClose(file) != 0) GTEST_SKIP() << "no file of 5 GB here";
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), full);
  EXPECT_LT(fittest::diskBytesOf(path), 64 << 20) << "the zeros are a hole, not written";
}

// An existing file that lacks its last tiles, opened writable past 4 GiB:
// the close appends zeros up to the full size and keeps every byte it had.
TEST(LargeCreate, AWritableOpenFillsAShortenedFileWithoutTouchingItsTiles) {
  fittest::TempDir dir;
  const fittest::FitSpec s = fittest::sparseSpec(kU16, 51200, 51200, 256);
  const std::string path = dir.file("short.fit");
  const int64_t across = tilesAcross(s);
  const int64_t far = across * (tilesDown(s) - 2);  // a stored tile past 4 GiB
  if (!fittest::writeSparseFit(path, s, {0, far})) GTEST_SKIP() << "no sparse file of 5 GB here";
  const int64_t full = fittest::sparseFullSize(s);
  std::filesystem::resize_file(path, static_cast<uintmax_t>(full - 131072 - 1000));
  {
    fittest::OpenFit fit(path, {.mode = "r+b"});
    ASSERT_EQ(fit.error(), nullptr);
    EXPECT_EQ(fit.file()->tilesPresent, fit.file()->totalTiles - 2);
  }
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), full);
  fittest::OpenFit fit(path);
  ASSERT_EQ(fit.error(), nullptr);
  std::vector<uint8_t> block;
  ASSERT_EQ(fit.read(0, static_cast<int>(far / across), 0, block), 0);
  EXPECT_EQ(block, fittest::sparseBlock(s, far));
  ASSERT_EQ(fit.read(0, static_cast<int>(tilesDown(s) - 1), static_cast<int>(across - 1), block),
            0);
  EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0));
}

}  // namespace
