#include "support/sparse_fit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace fittest {
namespace {

int64_t tilesOf(const FitSpec& s) {
  const int64_t across = (int64_t{s.width} + s.tileWidth - 1) / s.tileWidth;
  const int64_t down = (int64_t{s.height} + s.tileHeight - 1) / s.tileHeight;
  return across * down;
}

int sampleBytes(const FitSpec& s) { return s.pixelType == kU16 ? 2 : 1; }

// The stored (big-endian) bytes of tile n.
std::vector<uint8_t> storedTile(const FitSpec& s, int64_t n) {
  const int b = sampleBytes(s);
  std::vector<uint8_t> bytes(static_cast<size_t>(int64_t{s.tileWidth} * s.tileHeight * b));
  size_t at = 0;
  for (int64_t y = 0; y < s.tileHeight; ++y) {
    for (int64_t x = 0; x < s.tileWidth; ++x) {
      const uint32_t v = sparseSample(s, n, x, y);
      if (b == 2) bytes[at++] = static_cast<uint8_t>(v >> 8);
      bytes[at++] = static_cast<uint8_t>(v);
    }
  }
  return bytes;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes, int64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

FitSpec sparseSpec(int32_t pixelType, int32_t width, int32_t height, int32_t tile) {
  return FitSpec{.pixelType = pixelType,
                 .interleave = kBsq,
                 .width = width,
                 .height = height,
                 .channels = 1,
                 .tileWidth = tile,
                 .tileHeight = tile};
}

int64_t sparseFullSize(const FitSpec& s) {
  return s.dataOffset + tilesOf(s) * s.tileWidth * s.tileHeight * sampleBytes(s);
}

uint32_t sparseSample(const FitSpec& s, int64_t n, int64_t x, int64_t y) {
  const uint32_t mask = s.pixelType == kU16 ? 0xFFFF : 0xFF;
  const auto v = static_cast<uint32_t>((n * 40503 + y * 131 + x * 7) & mask);
  return v == 0 ? 1 : v;
}

std::vector<uint8_t> sparseBlock(const FitSpec& s, int64_t n) {
  const int b = sampleBytes(s);
  std::vector<uint8_t> block(static_cast<size_t>(int64_t{s.tileWidth} * s.tileHeight * b));
  size_t at = 0;
  for (int64_t y = 0; y < s.tileHeight; ++y) {
    for (int64_t x = 0; x < s.tileWidth; ++x) {
      const uint32_t v = sparseSample(s, n, x, y);
      if (b == 2) {
        const auto native = static_cast<uint16_t>(v);
        std::memcpy(block.data() + at, &native, 2);
      } else {
        block[at] = static_cast<uint8_t>(v);
      }
      at += static_cast<size_t>(b);
    }
  }
  return block;
}

bool writeSparseFit(const std::string& path, const FitSpec& s, const std::vector<int64_t>& tiles) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, headerBytes(s), 0) && ftruncate(fd, sparseFullSize(s)) == 0;
  const int64_t tileBytes = int64_t{s.tileWidth} * s.tileHeight * sampleBytes(s);
  for (int64_t n : tiles) ok = ok && writeAll(fd, storedTile(s, n), s.dataOffset + n * tileBytes);
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}

int64_t diskBytesOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? int64_t{status.st_blocks} * 512 : -1;
}

}  // namespace fittest
