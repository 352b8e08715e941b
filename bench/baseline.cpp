// baseline/<case>, baseline_plain/<case> and baseline_touched/<case>: what the
// machine does with the bytes a case's decode delivers, without the plug-in.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "cases.h"

namespace fitbench {
namespace {

// In-place reversal of count big-endian samples of width bytes: the
// machine's limit, so built for AVX2 as well (byte shuffles) and chosen at
// load time where the processor has it.
__attribute__((target_clones("avx2", "default"))) void swapSamples(uint8_t* bytes, int64_t count,
                                                                   int32_t width) {
  if (width == 2) {
    for (int64_t i = 0; i < count; ++i) {
      uint16_t v;
      std::memcpy(&v, bytes + 2 * i, 2);
      v = __builtin_bswap16(v);
      std::memcpy(bytes + 2 * i, &v, 2);
    }
  } else if (width == 4) {
    for (int64_t i = 0; i < count; ++i) {
      uint32_t v;
      std::memcpy(&v, bytes + 4 * i, 4);
      v = __builtin_bswap32(v);
      std::memcpy(bytes + 4 * i, &v, 4);
    }
  }
}

bool preadAll(int fd, uint8_t* destination, int64_t count, int64_t offset) {
  return ::pread(fd, destination, static_cast<size_t>(count), offset) == count;
}

// The reads that delivering channel k of tile position p takes in this
// format, into buffer, then the swap of the W x H samples delivered: the
// whole stored tile for BIP, the channel's H lines for BIL, its own tile for BSQ.
bool baselineLayerTile(const Case& c, int fd, int64_t k, int64_t p, uint8_t* buffer) {
  const int64_t b = c.type.bytes;
  const int64_t line = int64_t{kTile} * b;  // one channel's stored line
  switch (c.interleave == 1 && c.channels > 1 ? 1 : c.interleave == 2 && c.channels > 1 ? 2 : 4) {
    case 1:
      if (!preadAll(fd, buffer, c.storedTileBytes, kHeaderBytes + p * c.storedTileBytes))
        return false;
      break;
    case 2: {
      const int64_t tileOffset = kHeaderBytes + p * c.storedTileBytes;
      for (int64_t i = 0; i < kTile; ++i)
        if (!preadAll(fd, buffer + i * line, line, tileOffset + (i * c.channels + k) * line))
          return false;
      break;
    }
    default: {
      const int64_t number = k * c.layerTiles() + p;  // one channel per tile position
      if (!preadAll(fd, buffer, c.storedTileBytes, kHeaderBytes + number * c.storedTileBytes))
        return false;
    }
  }
  swapSamples(buffer, int64_t{kTile} * kTile, c.type.bytes);
  return true;
}

// One read of every 8 bytes of a buffer: the least a second pass over a
// stored tile costs (the de-interleave reads all of it, as every line holds
// samples of every channel).
uint64_t bytesFold(const uint8_t* bytes, int64_t count) {
  uint64_t folded = 0;
  for (int64_t i = 0; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    folded ^= word;
  }
  return folded;
}

// touched: after the reads of each BIP tile, read the whole tile once more.
bool baselinePass(const Case& c, int fd, uint8_t* buffer, bool touched) {
  uint64_t folded = 0;
  for (int64_t k = 0; k < c.channels; ++k)
    for (int64_t p = 0; p < c.layerTiles(); ++p) {
      if (!baselineLayerTile(c, fd, k, p, buffer)) return false;
      if (touched) folded ^= bytesFold(buffer, c.storedTileBytes);
      benchmark::ClobberMemory();
    }
  benchmark::DoNotOptimize(folded);
  return true;
}

// Every stored tile once, one read each, every sample swapped.
bool plainBaselinePass(const Case& c, int fd, uint8_t* buffer) {
  for (int64_t n = 0; n < c.storedTileCount; ++n) {
    if (!preadAll(fd, buffer, c.storedTileBytes, kHeaderBytes + n * c.storedTileBytes))
      return false;
    swapSamples(buffer, c.storedTileBytes / c.type.bytes, c.type.bytes);
    benchmark::ClobberMemory();
  }
  return true;
}

class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// which: baseline (the reads each layer needs), baselinePlain (every stored
// tile once) or baselineTouched (the reads each layer needs and one more pass
// over each tile read).
void BM_Baseline(benchmark::State& state, Case* c, Bench which) {
  if (!ensureMade(*c)) return state.SkipWithError("could not make the file");
  Fd fd(c->path);
  if (fd.get() < 0) return state.SkipWithError("open failed");
  std::vector<uint8_t> buffer(static_cast<size_t>(c->storedTileBytes));
  auto pass = [&] {
    return which == Bench::baselinePlain
               ? plainBaselinePass(*c, fd.get(), buffer.data())
               : baselinePass(*c, fd.get(), buffer.data(), which == Bench::baselineTouched);
  };
  if (!pass()) return state.SkipWithError("pread failed");
  for (auto _ : state) {
    if (!pass()) return state.SkipWithError("pread failed");
  }
  // The same bytes delivered as the plug-in's pass, so bytes/s compare directly.
  state.SetBytesProcessed(state.iterations() * c->bytesPerPass());
}

}  // namespace fitbench
