// Mapped views: at most two windows in last-use order, ranges served from one
// view only, the last window cut at the end of the file, write access by mode.
#include "io/views.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/file_bytes.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using enum fittest::PixelTypeIndex;

using fittest::OpenFit;

// Tiles of 600 rows make windows of two tile rows: five rows give three
// windows at 80, 4880 and 9680, the last one 2400 bytes long.
fittest::FitSpec tallFixture() {
  // 3000 rows over tiles of 600 rows make five tile rows. A tile is as wide as the image, so each
  // row is a single tile of 4 x 600 = 2400 one-byte samples.
  return {.pixelType = kU8,
          .width = 4,
          .height = 3000,
          .channels = 1,
          .tileWidth = 4,
          .tileHeight = 600};
}

// The first tile starts at byte 80, so five tiles end at 80 + 12000 = 12080. The offsets in the
// tests below depend on this layout.
constexpr uint32_t kFileSize = 80 + 5 * 2400;

// Walks the list from its head, so the result runs from the last used window to the least recently
// used. An empty list gives an empty vector.
std::vector<int32_t> windowsOf(const FitFile* file) {
  std::vector<int32_t> windows;
  for (auto* view = file->views; view;
       view = reinterpret_cast<fit::FitMappedView*>(view->links.next))
    windows.push_back(view->window);
  return windows;
}

// Permissions ("r--s", "rw-s") of the mapping that holds address.
std::string protectionAt(const void* address) {
  // On Linux each line of this file starts with the mapping's range in hexadecimal, low-high,
  // followed by its four permission characters.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto at = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t low = 0, high = 0;
    char dash = 0;
    std::string perms;
    in >> std::hex >> low >> dash >> high >> perms;
    // The upper bound is exclusive: an address equal to high belongs to the next mapping, if there
    // is one.
    if (at >= low && at < high) return perms;
  }
  // No mapping holds the address. The caller's check for four characters turns this into a test
  // failure.
  return "";
}

class ViewsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clearing has to come first, as it would also drop the preference set on the next line.
    kpmg_TestClearPreferences();
    kpmg_SetBooleanPreference("fit", "use_memmap", 1);
    bytes = fittest::encodeFile(fittest::makeImage(tallFixture()));
    // Stops the test early if the encoder's layout changes, since the window offsets used below
    // would then be wrong.
    ASSERT_EQ(bytes.size(), kFileSize);
    ASSERT_TRUE(fittest::writeBytes(path(), bytes));
  }
  void TearDown() override {
    kpmg_TestClearPreferences();
    kfio_TestReset();
  }
  std::string path() const { return dir.file("tall.fit"); }

  fittest::TempDir dir;
  std::vector<uint8_t> bytes;
};

TEST_F(ViewsTest, KeepsTheTwoMostRecentWindows) {
  OpenFit fit(path());
  ASSERT_NE(fit.file(), nullptr);
  // The counters keep running across tests, so only differences count. They are read after the
  // open, which leaves out anything the open itself maps.
  const int64_t maps = kfio_TestMmapCount(), unmaps = kfio_TestMunmapCount();
  // The list goes {0}, {1, 0}, {0, 1}, {2, 0}. The second use of 0 moves it ahead of 1, so window
  // 2 pushes out 1; dropping the oldest mapping instead would leave {2, 1}. That makes three maps
  // and one unmap.
  for (uint32_t w : {0u, 1u, 0u, 2u}) fit::windowMap(fit.file(), w);
  EXPECT_EQ(windowsOf(fit.file()), (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(kfio_TestMmapCount() - maps, 3);
  EXPECT_EQ(kfio_TestMunmapCount() - unmaps, 1);

  // A mapped window only moves to the front.
  fit::windowMap(fit.file(), 0);
  EXPECT_EQ(windowsOf(fit.file()), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(kfio_TestMmapCount() - maps, 3);
  EXPECT_EQ(kfio_TestMunmapCount() - unmaps, 1);
}

TEST_F(ViewsTest, ServesARangeFromOneViewOnly) {
  OpenFit fit(path());
  fit::windowMap(fit.file(), 0);
  fit::windowMap(fit.file(), 1);
  // directReads is the number of direct reads expected for the range: 0 when one view holds all of
  // it, 1 when none does.
  struct Range {
    uint32_t offset, count;
    int64_t directReads;
  };
  // Inside window 0, inside window 1, and from window 0 into window 1.
  for (Range range : {Range{100, 1000, 0}, Range{5000, 4000, 0}, Range{4000, 900, 1}}) {
    std::vector<uint8_t> got(range.count);
    const int64_t reads = kfio_TestReadDirectCount();
    EXPECT_EQ(fit::fileBytesRead(fit.file(), range.offset, got.data(), range.count),
              int32_t(range.count));
    // Window 0 ends at 4880. Bytes 100 to 1100 lie before that and 5000 to 9000 lie in window 1,
    // but 4000 to 4900 cross it, so the whole range takes one direct read although both windows
    // are mapped.
    EXPECT_EQ(kfio_TestReadDirectCount() - reads, range.directReads) << range.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + range.offset));
  }
}

TEST_F(ViewsTest, CutsTheLastWindowAtTheEndOfTheFile) {
  OpenFit fit(path());
  fit::windowMap(fit.file(), 2);
  ASSERT_NE(fit.file()->views, nullptr);
  const fit::FitMappedView* view = fit.file()->views;
  // Only an upper bound, because mmap needs a page-aligned file offset and 9680 is not one. With
  // pages of 4096 bytes the view would start at 8192 and be 3888 bytes long, still ending at
  // 12080.
  EXPECT_LE(view->fileOffset, 9680u);
  EXPECT_EQ(view->fileOffset + view->length, kFileSize);

  // A window that starts beyond the file maps nothing.
  const int64_t maps = kfio_TestMmapCount();
  // Window 3 would start at 80 + 3 * 4800 = 14480, past the end at 12080. The view of window 2
  // must stay in the list.
  fit::windowMap(fit.file(), 3);
  EXPECT_EQ(kfio_TestMmapCount(), maps);
  EXPECT_EQ(windowsOf(fit.file()), (std::vector<int32_t>{2}));
}

TEST_F(ViewsTest, WriteAccessFollowsTheOpenMode) {
  for (const char* mode : {"rb", "r", "r+b"}) {
    OpenFit fit(path(), {.mode = mode});
    ASSERT_NE(fit.file(), nullptr) << mode;
    fit::windowMap(fit.file(), 1);
    ASSERT_NE(fit.file()->views, nullptr) << mode;
    const std::string perms = protectionAt(fit.file()->views->address);
    // Also guards the index below: an address found in no mapping gives an empty string.
    ASSERT_EQ(perms.size(), 4u) << mode;
    // The second permission character is the write flag, so this compares the kernel's view of the
    // mapping with the file's own flag.
    EXPECT_EQ(perms[1], fit.file()->writable ? 'w' : '-') << mode;
    EXPECT_EQ(fit.file()->writable, std::string(mode) == "r+b" ? 1 : 0);
  }
}

TEST_F(ViewsTest, AFailedMappingIsSilentAndReadsDirectly) {
  OpenFit fit(path());
  std::vector<uint8_t> block;
  const auto printed = fittest::printedBy([&] {
    // Fails one mapping only, so the read must still succeed without a view and the second read
    // below is free to map.
    kfio_TestFailNextMmap();
    EXPECT_EQ(fit.read(0, 0, 0, block), 0);
  });
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(fit.file()->views, nullptr);
  // The next decode in the window maps it.
  EXPECT_EQ(fit.read(0, 1, 0, block), 0);
  // Tile rows 0 and 1 share window 0, so the second read tries again the window whose mapping
  // failed; one failure must not rule it out for good.
  EXPECT_EQ(windowsOf(fit.file()), (std::vector<int32_t>{0}));
}

TEST_F(ViewsTest, CloseGivesEveryViewBack) {
  // Taken before the file is opened, so that the comparison at the end covers all host blocks the
  // session allocates.
  const int64_t live = kmsc_TestLiveBlocks();
  const int64_t unmaps = kfio_TestMunmapCount();
  {
    OpenFit fit(path());
    fit::windowMap(fit.file(), 0);
    // Two windows stay within the limit, so neither is pushed out here and both unmaps counted
    // below come from the end of the scope.
    fit::windowMap(fit.file(), 2);
  }
  EXPECT_EQ(kfio_TestMunmapCount() - unmaps, 2);
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

// The block read maps the window of the tile's row before reading, and only
// when the file holds all of its tiles.
TEST(BlockReadWindows, MapsTheWindowOfTheTileRow) {
  kpmg_TestClearPreferences();
  kpmg_SetBooleanPreference("fit", "use_memmap", 1);
  fittest::FitSpec fixture{.pixelType = kU8,
                           .width = 1,
                           .height = 18 * 128,
                           .channels = 1,
                           .tileWidth = 1,
                           .tileHeight = 128};
  const fittest::FitImage image = fittest::makeImage(fixture);
  fittest::TempDir dir;
  // With -1 the file holds all 18 tiles. With 17 it holds tiles 0 to 16, so the tile of row 17,
  // the one read below, is absent.
  for (int64_t present : {int64_t{-1}, int64_t{17}}) {
    fittest::FitImage copy = image;
    copy.fitSpec.tilesPresent = present;
    ASSERT_TRUE(fittest::writeFit(dir.file("rows.fit"), copy));
    // Closed at the end of each pass, before the next pass writes the same path again.
    OpenFit fit(dir.file("rows.fit"));
    const int64_t maps = kfio_TestMmapCount();
    std::vector<uint8_t> block;
    ASSERT_EQ(fit.read(0, 17, 0, block), 0);
    EXPECT_EQ(block, fittest::expectedBlock(copy, 0, 17, 0));
    if (present < 0) {
      EXPECT_EQ(windowsOf(fit.file()), (std::vector<int32_t>{2}));
      EXPECT_EQ(kfio_TestMmapCount() - maps, 1);
    } else {
      // The read still succeeds and gives the expected block, but it must neither map a window nor
      // leave a view.
      EXPECT_TRUE(windowsOf(fit.file()).empty());
      EXPECT_EQ(kfio_TestMmapCount(), maps);
    }
  }
  kpmg_TestClearPreferences();
}

}  // namespace
