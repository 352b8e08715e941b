// fithost over files of 2 GiB and more, all sparse: info lists them, read
// checksums them exactly, create makes them, and convert writes FIT copies
// (holes where the tiles are zero) and BigTIFF past 4 GiB, checked at their
// first and far tiles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_fithost.h"
#include "support/sanitizers.h"
#include "support/sparse_fit.h"
#include "tiff_read.h"

namespace {

using namespace fithost_test;
using fittest::FitSpec;
using enum fittest::PixelTypeIndex;

// 2.2 GB: 33000 x 33000 u16 (129 x 129 tiles); 4.3 GB: 46592 x 46592 u16
// (182 x 182 tiles), past 4 GiB. Both in 256 x 256 tiles of 128 KiB.
const FitSpec kAbove2GiB = fittest::sparseSpec(kU16, 33000, 33000, 256);
const FitSpec kAbove4GiB = fittest::sparseSpec(kU16, 46592, 46592, 256);

int64_t across(const FitSpec& s) { return (s.width + s.tileWidth - 1) / s.tileWidth; }
int64_t down(const FitSpec& s) { return (s.height + s.tileHeight - 1) / s.tileHeight; }
int64_t lastTile(const FitSpec& s) { return across(s) * down(s) - 1; }
int64_t tileBytes(const FitSpec& s) { return int64_t{s.tileWidth} * s.tileHeight * 2; }

// A sparse file of s holding the pattern in its first and its last tile.
std::string sparseFile(const fittest::TempDir& dir, const std::string& name, const FitSpec& s) {
  const std::string path = dir.file(name);
  return fittest::writeSparseFit(path, s, {0, lastTile(s)}) ? path : "";
}

// XXH64 of the image area of such a file, line by line, as fithost read reports it.
std::string sparseChecksum(const FitSpec& s) {
  const std::vector<uint8_t> first = fittest::sparseBlock(s, 0);
  const std::vector<uint8_t> last = fittest::sparseBlock(s, lastTile(s));
  const std::vector<uint8_t> zeros(static_cast<size_t>(s.width) * 2, 0);
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  const size_t tileLine = static_cast<size_t>(s.tileWidth) * 2;
  const size_t lastLine = static_cast<size_t>(s.width - (across(s) - 1) * s.tileWidth) * 2;
  for (int64_t y = 0; y < s.height; ++y) {
    const int64_t r = y / s.tileHeight, i = y % s.tileHeight;
    const size_t at = static_cast<size_t>(i) * tileLine;
    if (r == 0) {
      XXH64_update(state, first.data() + at, tileLine);
      XXH64_update(state, zeros.data(), zeros.size() - tileLine);
    } else if (r == down(s) - 1) {
      XXH64_update(state, zeros.data(), zeros.size() - lastLine);
      XXH64_update(state, last.data() + at, lastLine);
    } else {
      XXH64_update(state, zeros.data(), zeros.size());
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH64_digest(state)));
  XXH64_freeState(state);
  return text;
}

// count bytes of path at offset.
std::vector<uint8_t> bytesAt(const std::string& path, int64_t offset, int64_t count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), bytes.size(), offset);
  if (fd >= 0) close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

TEST(LargeFiles, InfoListsAndReadChecksumsSparseFilesPastTwoAndFourGiB) {
  fittest::TempDir dir;
  struct Case {
    const char* name;
    FitSpec fitSpec;
    std::vector<std::string> readOptions;
  };
  const Case cases[] = {{"above2.fit", kAbove2GiB, {}}, {"above4.fit", kAbove4GiB, {"--memmap"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sparseFile(dir, c.name, c.fitSpec);
    if (path.empty()) GTEST_SKIP() << "no sparse files of 4 GB here";
    const int64_t size = fittest::sparseFullSize(c.fitSpec);
    const RunResult info = runFithost({"info", path});
    ASSERT_EQ(info.status, 0) << describe(info);
    EXPECT_NE(info.out.find("(" + std::to_string(size) + " bytes)"), std::string::npos) << info.out;
    const std::string tiles = std::to_string(across(c.fitSpec) * down(c.fitSpec));
    const std::string present = std::string("Tiles present: ").append(tiles).append(" of ") + tiles;
    EXPECT_NE(info.out.find(present), std::string::npos) << info.out;

    std::vector<std::string> args = {"read", path};
    args.insert(args.end(), c.readOptions.begin(), c.readOptions.end());
    const RunResult read = runFithost(args);
    ASSERT_EQ(read.status, 0) << describe(read);
    EXPECT_EQ(checksumsOf(read.out), std::vector<std::string>{sparseChecksum(c.fitSpec)});
    std::filesystem::remove(path);
  }
}

// create makes the file through the plug-in, which leaves its zeros a hole.
TEST(LargeFiles, CreateMakesFilesPastTwoAndFourGiB) {
  fittest::TempDir dir;
  for (const FitSpec& s : {kAbove2GiB, kAbove4GiB}) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    SCOPED_TRACE(size);
    const std::string path = dir.file("created.fit");
    const RunResult r =
        runFithost({"create", path, "--size", size, "--type", "u16", "--tile", "256x256"});
    if (r.status != 0 && r.err.find("too large") != std::string::npos)
      GTEST_SKIP() << "no files of 4 GB here";
    ASSERT_EQ(r.status, 0) << describe(r);
    const int64_t full = fittest::sparseFullSize(s);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), full);
    EXPECT_LT(fittest::diskBytesOf(path), 64 << 20);
    const RunResult info = runFithost({"info", path});
    ASSERT_EQ(info.status, 0) << describe(info);
    EXPECT_NE(info.out.find("(" + std::to_string(full) + " bytes)"), std::string::npos);
    EXPECT_NE(info.out.find("Size:       " + std::to_string(s.width) + " x " +
                            std::to_string(s.height) + ", 1 channel, u16"),
              std::string::npos)
        << info.out;
    EXPECT_EQ(bytesAt(path, full - 4096, 4096), std::vector<uint8_t>(4096, 0));
    std::filesystem::remove(path);
  }
}

// convert to FIT keeps the far tile where it belongs and writes nothing for
// the zero tile rows between.
TEST(LargeFiles, ConvertWritesFitPastFourGiBWithHoles) {
  fittest::TempDir dir;
  const FitSpec& s = kAbove4GiB;
  const std::string in = sparseFile(dir, "in.fit", s);
  if (in.empty()) GTEST_SKIP() << "no sparse files of 4 GB here";
  const int64_t full = fittest::sparseFullSize(s);
  const int64_t lastOffset = 80 + lastTile(s) * tileBytes(s);

  const std::string fit = dir.file("copy.fit");
  const RunResult toFit = runFithost({"convert", in, fit});
  ASSERT_EQ(toFit.status, 0) << describe(toFit);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(fit)), full);
  EXPECT_LT(fittest::diskBytesOf(fit), 256 << 20) << "zero tile rows are holes";
  EXPECT_EQ(bytesAt(fit, 80, tileBytes(s)), bytesAt(in, 80, tileBytes(s)));
  EXPECT_EQ(bytesAt(fit, lastOffset, tileBytes(s)), bytesAt(in, lastOffset, tileBytes(s)));
}

// The TIFF copy of a file past 4 GiB is BigTIFF. It reads every sample and
// compresses them, the costliest test here (about 10 s on a loaded machine).
// Under the sanitizers their allocator's work on the tiles' 33,000 compression
// buffers makes it take minutes, so it runs in the plain build only.
TEST(LargeFiles, ConvertWritesBigTiffPastFourGiB) {
  if (fittest::kSanitized) GTEST_SKIP() << "minutes under the sanitizers";
  fittest::TempDir dir;
  const FitSpec& s = kAbove4GiB;
  const std::string in = sparseFile(dir, "in.fit", s);
  if (in.empty()) GTEST_SKIP() << "no sparse files of 4 GB here";
  const std::string tif = dir.file("copy.tif");
  const RunResult toTiff = runFithost({"convert", in, tif, "--compress", "zstd"});
  ASSERT_EQ(toTiff.status, 0) << describe(toTiff);
  const std::vector<uint8_t> magic = bytesAt(tif, 0, 4);
  ASSERT_EQ(magic.size(), 4u);
  EXPECT_EQ(magic[2] | magic[3] << 8, 43) << "BigTIFF";
  const TiffHandle tiff = openTiffForReading(tif);
  ASSERT_TRUE(tiff);
  const std::vector<uint8_t> expected = fittest::sparseBlock(s, lastTile(s));
  std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tiff.get())));
  ASSERT_EQ(tile.size(), expected.size());
  const auto x = static_cast<uint32_t>((across(s) - 1) * s.tileWidth);
  const auto y = static_cast<uint32_t>((down(s) - 1) * s.tileHeight);
  ASSERT_GT(TIFFReadEncodedTile(tiff.get(), TIFFComputeTile(tiff.get(), x, y, 0, 0), tile.data(),
                                static_cast<tmsize_t>(tile.size())),
            0);
  EXPECT_EQ(tile, expected) << "the far tile";
  ASSERT_GT(TIFFReadEncodedTile(tiff.get(), 0, tile.data(), static_cast<tmsize_t>(tile.size())), 0);
  EXPECT_EQ(tile, fittest::sparseBlock(s, 0)) << "the first tile";
}

}  // namespace
