// Throughput of the FIT plug-in's tile reads, measured against what the
// machine allows for the same bytes, in one run so that the ratios hold even
// when absolute times drift:
//   baseline/<case>        pread of the stored bytes each layer needs, plus an
//                          in-place byte swap of the samples delivered;
//   baseline_plain/<case>  every stored tile read once (3-channel BIP/BIL only);
//   decode/<case>/mmap:N   every tile of every layer through the exports;
//   readahead/<case>/ra:N  a host loop that announces the next tile row and
//                          works on each tile, with read-ahead off and on;
//   handover/<case>/zeroed:N  the same loop fed by a helper thread that
//                          decodes each tile into a new block (zero-filled
//                          from the host heap, or not cleared), one row ahead,
//                          with no plug-in locks: the floor that any read-ahead
//                          whose read copies a decoded tile can reach.
// A summary of ratios and allocation counts follows the benchmark table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fitFormat.h"
#include "kCommon.h"
#include "kCommon/kCommon_control.h"
#include "layer/fit_layer.h"
#include "read/read_ahead.h"
#include "support/fit_writer.h"

namespace {

constexpr int32_t kTile = 256;
constexpr int32_t kHeaderBytes = 80;

struct TypeInfo {
  const char* name;
  int32_t index;  // pixel-type index
  int32_t bytes;  // bytes per sample, in the file and in a block
};
constexpr TypeInfo kTypes[] = {{"u8", 1, 1}, {"u16", 3, 2}, {"f32", 7, 4}};

struct InterleaveInfo {
  const char* name;
  int32_t code;
};
constexpr InterleaveInfo kInterleaves[] = {{"BIP", 1}, {"BIL", 2}, {"BSQ", 4}};

// Options of this binary, taken out of argv before Google Benchmark sees it.
struct Options {
  int32_t side = 2048;  // image width and height in pixels
  std::string csv;      // where to write the summary as CSV (empty: nowhere)
  std::string filter;   // --benchmark_filter, to make only the files it needs
};
Options gOptions;

// The temporary folder of this run; removed at exit, also on SIGINT/SIGTERM.
std::unique_ptr<fittest::TempDir> gTemp;

void removeTempAndExit(int signal) {
  // Not async-signal-safe in theory; good enough to avoid leaving hundreds of
  // MiB behind when a run is interrupted.
  gTemp.reset();
  std::_Exit(128 + signal);
}

// One file of the suite and what the benchmarks need to know about it.
struct Case {
  std::string name;  // "BIP/u16/3ch"
  TypeInfo type{};
  int32_t interleave = 4;
  int32_t channels = 1;
  std::string path;
  bool made = false;
  bool failed = false;
  int64_t tilesAcross = 0;
  int64_t tilesDown = 0;
  int64_t storedTileBytes = 0;
  int64_t storedTileCount = 0;
  int32_t checkRow = 0, checkColumn = 0;       // the tile compared against the writer
  std::vector<std::vector<uint8_t>> expected;  // its block, per layer
  double decodeNsPerTile = 0;                  // read-ahead calibration, measured once
  int64_t workSteps = 0;
  double workNsPerStep = 0;

  int64_t blockBytes() const { return int64_t{kTile} * kTile * type.bytes; }
  int64_t layerTiles() const { return tilesAcross * tilesDown; }
  int64_t tilesPerPass() const { return layerTiles() * channels; }
  int64_t bytesPerPass() const { return tilesPerPass() * blockBytes(); }
};
std::vector<std::unique_ptr<Case>> gCases;

fittest::FitSpec specOf(const Case& c) {
  fittest::FitSpec s;
  s.pixelType = c.type.index;
  s.interleave = c.interleave;
  s.width = gOptions.side;
  s.height = gOptions.side;
  s.channels = c.channels;
  s.tileWidth = kTile;
  s.tileHeight = kTile;
  s.tileChannels = 1;
  s.colourModel = c.channels == 3 ? 3 : 2;  // RGB or luminance: pixels as stored
  return s;
}

// Samples that use both bytes of u16 and vary along x, y and channel.
double samplePattern(int32_t pixelType, int k, int64_t x, int64_t y) {
  switch (pixelType) {
    case 1:
      return static_cast<double>((x * 3 + y * 5 + k * 71) % 256);
    case 3:
      return static_cast<double>((x * 257 + y * 31 + k * 4099) % 65536);
    default:
      return static_cast<double>(x - y) * 0.375 + k * 1000.5;
  }
}

void flushToDisk(const std::string& path) {
  // Written back now so that writeback does not run during the timings; the
  // pages stay in the page cache.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Makes the file of c on first use; false when it cannot be made.
bool ensureMade(Case& c) {
  if (c.made) return true;
  if (c.failed) return false;
  c.failed = true;
  const fittest::FitSpec fitSpec = specOf(c);
  const int32_t type = c.type.index;
  fittest::FitImage image = fittest::makeImage(
      fitSpec, [type](int k, int64_t x, int64_t y) { return samplePattern(type, k, x, y); });
  c.tilesAcross = (fitSpec.width + kTile - 1) / kTile;
  c.tilesDown = (fitSpec.height + kTile - 1) / kTile;
  c.storedTileBytes = fittest::storedTileBytes(fitSpec);
  c.storedTileCount = fittest::storedTileCount(fitSpec);
  c.checkRow = static_cast<int32_t>(std::min<int64_t>(1, c.tilesDown - 1));
  c.checkColumn = static_cast<int32_t>(std::min<int64_t>(2, c.tilesAcross - 1));
  c.expected.clear();
  for (int k = 0; k < c.channels; ++k)
    c.expected.push_back(fittest::expectedBlock(image, k, c.checkRow, c.checkColumn));
  std::string fileName = c.name + ".fit";
  std::replace(fileName.begin(), fileName.end(), '/', '_');
  c.path = gTemp->file(fileName);
  if (!fittest::writeFit(c.path, image)) return false;
  flushToDisk(c.path);
  c.failed = false;
  c.made = true;
  return true;
}

// Keeps the process-wide read-ahead switch at a value for a scope; set before
// the file is opened and restored after it is closed.
class ReadAheadSwitch {
 public:
  explicit ReadAheadSwitch(bool on) : saved_(fit::gReadAheadSwitch.load()) {
    fit::gReadAheadSwitch.store(on ? 1 : 0);
  }
  ~ReadAheadSwitch() { fit::gReadAheadSwitch.store(saved_); }
  ReadAheadSwitch(const ReadAheadSwitch&) = delete;
  ReadAheadSwitch& operator=(const ReadAheadSwitch&) = delete;

 private:
  int32_t saved_;
};

// A file opened through the exports with every layer, as a host opens it.
class OpenFit {
 public:
  OpenFit(const std::string& path, bool memmap) {
    kpmg_SetBooleanPreference("fit", "use_memmap", memmap ? 1 : 0);
    file_ = fitFileOpen(path.c_str(), "rb");
    if (file_ == nullptr) {
      error_ = "fitFileOpen failed";
      return;
    }
    int32_t count = 0;
    char** names = nullptr;
    if (fitFileLayerNamesGet(file_, &count, &names) != 0 || names == nullptr) {
      error_ = "fitFileLayerNamesGet failed";
      return;
    }
    for (int32_t i = 0; i < count; ++i) {
      int32_t type = 0, width = 0, height = 0, zero = 0, tileWidth = 0, tileHeight = 0;
      FitLayer* layer = nullptr;
      const char* name = names[i] != nullptr ? names[i] : "";
      fitLayerOpen(file_, name, &type, &width, &height, &zero, &tileWidth, &tileHeight, &layer);
      if (layer != nullptr) layers_.push_back(layer);
      if (layer == nullptr || layer->channel != i) error_ = "layer name selects the wrong channel";
      kmsc_HeapFree(names[i]);
    }
    kmsc_HeapFree(names);
  }
  ~OpenFit() {
    for (FitLayer* layer : layers_) fitLayerClose(layer);
    if (file_ != nullptr) fitFileClose(file_);
    kpmg_SetBooleanPreference("fit", "use_memmap", 0);
  }
  OpenFit(const OpenFit&) = delete;
  OpenFit& operator=(const OpenFit&) = delete;

  const char* error() const { return error_; }
  const std::vector<FitLayer*>& layers() const { return layers_; }

 private:
  FitFile* file_ = nullptr;
  std::vector<FitLayer*> layers_;
  const char* error_ = nullptr;
};

bool readTile(FitLayer* layer, int64_t r, int64_t c, uint8_t* block) {
  void* destination = block;
  return fitLayerRasterRead(layer, static_cast<int32_t>(r), static_cast<int32_t>(c),
                            &destination) == 0;
}

// Every tile of every layer, layer by layer, as a host that reads whole layers does.
bool readAllTiles(const Case& c, const OpenFit& f, uint8_t* block) {
  for (FitLayer* layer : f.layers())
    for (int64_t r = 0; r < c.tilesDown; ++r)
      for (int64_t col = 0; col < c.tilesAcross; ++col) {
        if (!readTile(layer, r, col, block)) return false;
        benchmark::ClobberMemory();
      }
  return true;
}

// Decodes the check tile of every layer and compares it with the writer's block.
const char* checkPixels(const Case& c, const OpenFit& f, uint8_t* block) {
  for (size_t k = 0; k < f.layers().size(); ++k) {
    if (!readTile(f.layers()[k], c.checkRow, c.checkColumn, block)) return "a tile read failed";
    if (std::memcmp(block, c.expected[k].data(), c.expected[k].size()) != 0)
      return "decoded pixels differ from the file's";
  }
  return nullptr;
}

// The most a tile read may allocate in the steady state: nothing with the
// switch off; a request record and its tile buffer with read-ahead on.
double allowedAllocationsPerTile(bool readAhead) { return readAhead ? 2.0 : 0.0; }

void reportAllocations(benchmark::State& state, const std::string& name, int64_t allocations,
                       int64_t tiles, bool readAhead) {
  const double perTile = tiles > 0 ? static_cast<double>(allocations) / tiles : 0;
  state.counters["allocs_per_tile"] = perTile;
  if (perTile > allowedAllocationsPerTile(readAhead) + 1e-9) {
    state.SetLabel("!!! ALLOCATES PER TILE !!!");
    std::fprintf(stderr, "\n!!! %s: %.3f host-heap allocations per tile (allowed %.0f) !!!\n\n",
                 name.c_str(), perTile, allowedAllocationsPerTile(readAhead));
  }
}

// ---- plug-in decode ---------------------------------------------------------

void BM_Decode(benchmark::State& state, Case* c, bool memmap) {
  if (!ensureMade(*c)) return state.SkipWithError("could not make the file");
  ReadAheadSwitch readAheadOff(false);
  OpenFit f(c->path, memmap);
  if (f.error() != nullptr) return state.SkipWithError(f.error());
  std::vector<uint8_t> block(static_cast<size_t>(c->blockBytes()));
  // One pass first: pages in the cache, scratch buffers and views made.
  if (!readAllTiles(*c, f, block.data())) return state.SkipWithError("a tile read failed");
  if (const char* wrong = checkPixels(*c, f, block.data())) return state.SkipWithError(wrong);

  const int64_t allocationsBefore = kmsc_TestAllocationCount();
  for (auto _ : state) {
    if (!readAllTiles(*c, f, block.data())) return state.SkipWithError("a tile read failed");
  }
  const int64_t tiles = state.iterations() * c->tilesPerPass();
  reportAllocations(state, "decode/" + c->name + (memmap ? "/mmap:1" : "/mmap:0"),
                    kmsc_TestAllocationCount() - allocationsBefore, tiles, false);
  state.SetBytesProcessed(state.iterations() * c->bytesPerPass());
  state.counters["tiles"] = static_cast<double>(c->tilesPerPass());
}

// ---- baseline ---------------------------------------------------------------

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

// What a baseline pass reads: the reads each layer needs (same), every stored
// tile once (plain), or the reads each layer needs and one more pass over each
// BIP tile read (touched).
enum class BaselineKind { same, plain, touched };

void BM_Baseline(benchmark::State& state, Case* c, BaselineKind kind) {
  if (!ensureMade(*c)) return state.SkipWithError("could not make the file");
  Fd fd(c->path);
  if (fd.get() < 0) return state.SkipWithError("open failed");
  std::vector<uint8_t> buffer(static_cast<size_t>(c->storedTileBytes));
  auto pass = [&] {
    return kind == BaselineKind::plain
               ? plainBaselinePass(*c, fd.get(), buffer.data())
               : baselinePass(*c, fd.get(), buffer.data(), kind == BaselineKind::touched);
  };
  if (!pass()) return state.SkipWithError("pread failed");
  for (auto _ : state) {
    if (!pass()) return state.SkipWithError("pread failed");
  }
  // The same bytes delivered as the plug-in's pass, so bytes/s compare directly.
  state.SetBytesProcessed(state.iterations() * c->bytesPerPass());
}

// ---- read-ahead -------------------------------------------------------------

// The host's work on one tile: a dependent chain of steps over its bytes.
// Never inlined, so that the calibration times the very code the loop runs.
[[gnu::noinline]] uint64_t hostWork(const uint8_t* data, int64_t size, int64_t steps) {
  uint64_t h = 0xcbf29ce484222325ull;
  int64_t i = 0;
  for (int64_t s = 0; s < steps; ++s) {
    h = (h ^ data[i]) * 0x100000001b3ull;
    i += 4099;
    if (i >= size) i -= size;
  }
  return h;
}

double nowNs() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Time of one step of hostWork over a block of size bytes.
double nsPerWorkStep(const uint8_t* block, int64_t size) {
  constexpr int64_t kSteps = 4'000'000;
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const double start = nowNs();
    benchmark::DoNotOptimize(hostWork(block, size, kSteps));
    best = std::min(best, (nowNs() - start) / kSteps);
  }
  return best;
}

// Measures, once per file, the time of one tile read with read-ahead off,
// and sizes the host's work per tile to match it.
bool calibrateWork(Case& c) {
  if (c.workSteps > 0) return true;
  ReadAheadSwitch readAheadOff(false);
  OpenFit f(c.path, false);
  if (f.error() != nullptr) return false;
  std::vector<uint8_t> block(static_cast<size_t>(c.blockBytes()));
  if (!readAllTiles(c, f, block.data())) return false;
  // Best of many passes: on a shared machine a few passes can all be slowed,
  // and the work sized from them would then be too long.
  double best = 1e30;
  for (int round = 0; round < 25; ++round) {
    const double start = nowNs();
    if (!readAllTiles(c, f, block.data())) return false;
    best = std::min(best, (nowNs() - start) / static_cast<double>(c.tilesPerPass()));
  }
  c.decodeNsPerTile = best;
  c.workNsPerStep = nsPerWorkStep(block.data(), c.blockBytes());
  c.workSteps = std::max<int64_t>(1, static_cast<int64_t>(best / c.workNsPerStep));
  return true;
}

void announceRow(const Case& c, const OpenFit& f, int64_t r) {
  for (FitLayer* layer : f.layers())
    for (int64_t col = 0; col < c.tilesAcross; ++col)
      fitLayerRasterReadInitiate(layer, static_cast<int32_t>(r), static_cast<int32_t>(col));
}

// Where the host loop's time goes, summed over its tiles.
struct LoopTimes {
  double readNs = 0;  // inside fitLayerRasterRead
  double workNs = 0;  // in the host's own work
};

// The host loop: tile row r + 1 is announced before the tiles of row r are
// read and worked on.
bool hostLoop(const Case& c, const OpenFit& f, uint8_t* block, uint64_t& sink, LoopTimes& times) {
  announceRow(c, f, 0);
  for (int64_t r = 0; r < c.tilesDown; ++r) {
    if (r + 1 < c.tilesDown) announceRow(c, f, r + 1);
    for (FitLayer* layer : f.layers())
      for (int64_t col = 0; col < c.tilesAcross; ++col) {
        const double start = nowNs();
        if (!readTile(layer, r, col, block)) return false;
        const double read = nowNs();
        sink += hostWork(block, c.blockBytes(), c.workSteps);
        times.readNs += read - start;
        times.workNs += nowNs() - read;
      }
  }
  return true;
}

void BM_ReadAhead(benchmark::State& state, Case* c, bool readAhead) {
  if (!ensureMade(*c)) return state.SkipWithError("could not make the file");
  if (!calibrateWork(*c)) return state.SkipWithError("calibration failed");
  ReadAheadSwitch readAheadSwitch(readAhead);
  OpenFit f(c->path, false);
  if (f.error() != nullptr) return state.SkipWithError(f.error());
  std::vector<uint8_t> block(static_cast<size_t>(c->blockBytes()));
  uint64_t sink = 0;
  LoopTimes warmUp, times;
  if (!hostLoop(*c, f, block.data(), sink, warmUp))
    return state.SkipWithError("a tile read failed");
  if (const char* wrong = checkPixels(*c, f, block.data())) return state.SkipWithError(wrong);

  const int64_t allocationsBefore = kmsc_TestAllocationCount();
  for (auto _ : state) {
    if (!hostLoop(*c, f, block.data(), sink, times))
      return state.SkipWithError("a tile read failed");
  }
  benchmark::DoNotOptimize(sink);
  const int64_t tiles = state.iterations() * c->tilesPerPass();
  reportAllocations(state, "readahead/" + c->name + (readAhead ? "/ra:1" : "/ra:0"),
                    kmsc_TestAllocationCount() - allocationsBefore, tiles, readAhead);
  // decode_us and work_us: one tile's decode alone and the work sized to it;
  // read_us and loop_work_us: what a tile's read and work took inside the loop.
  state.counters["decode_us"] = c->decodeNsPerTile / 1000;
  state.counters["work_us"] = c->workSteps * c->workNsPerStep / 1000;
  state.counters["read_us"] = tiles > 0 ? times.readNs / tiles / 1000 : 0;
  state.counters["loop_work_us"] = tiles > 0 ? times.workNs / tiles / 1000 : 0;
}

// ---- read-ahead floor ---------------------------------------------------------

// Tiles in the host loop's order (tile row, layer, column), as index i.
struct LoopOrder {
  int64_t across, layers;
  int64_t row(int64_t i) const { return i / (across * layers); }
  int64_t layer(int64_t i) const { return i / across % layers; }
  int64_t column(int64_t i) const { return i % across; }
};

// A wait in a spin loop, so that both threads of the floor keep their cores;
// after a while it gives the core away, for machines with fewer free cores
// than the two threads.
class SpinWait {
 public:
  void pause() {
#if defined(__x86_64__) || defined(__i386__)
    if (++rounds_ < kSpins) return __builtin_ia32_pause();
#endif
    std::this_thread::yield();
  }

 private:
  static constexpr int kSpins = 4096;
  int rounds_ = 0;
};

// Tile blocks of the floor: zero-filled from the host heap, as the read-ahead
// worker's are, or plain malloc blocks that are not cleared (which shows how
// much of the floor the zero fill makes up).
uint8_t* floorBlockNew(int64_t bytes, bool zeroed) {
  const auto size = static_cast<size_t>(bytes);
  return static_cast<uint8_t*>(zeroed ? kmsc_HeapCalloc(size, 1) : std::malloc(size));
}
void floorBlockFree(uint8_t* block, bool zeroed) {
  if (zeroed) {
    kmsc_HeapFree(block);
  } else {
    std::free(block);
  }
}

// A helper thread that decodes tile after tile of one pass, in the host loop's
// order, each into a new block (see floorBlockNew), as the read-ahead worker
// does. It keeps at most to the end of the row after the host's current one,
// as far as the loop's announcements reach. It has a file handle of its own,
// with the switch off, so nothing of the plug-in is shared with the host.
class TileFeeder {
 public:
  TileFeeder(const Case& c, const OpenFit& f, int64_t tiles, bool zeroed)
      : c_(c),
        f_(f),
        zeroed_(zeroed),
        order_{c.tilesAcross, static_cast<int64_t>(f.layers().size())},
        blocks_(static_cast<size_t>(tiles)) {
    for (auto& block : blocks_) block.store(nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~TileFeeder() {
    stop_.store(true);
    thread_.join();
    for (auto& block : blocks_) floorBlockFree(block.exchange(nullptr), zeroed_);
  }
  TileFeeder(const TileFeeder&) = delete;
  TileFeeder& operator=(const TileFeeder&) = delete;

  // Waits for tile i and hands over its block (the caller frees it); null when
  // its decode failed.
  uint8_t* take(int64_t i) {
    taken_.store(i, std::memory_order_release);
    SpinWait wait;
    while (done_.load(std::memory_order_acquire) <= i) wait.pause();
    return blocks_[static_cast<size_t>(i)].exchange(nullptr);
  }

 private:
  void run() {
    const int64_t tiles = static_cast<int64_t>(blocks_.size());
    for (int64_t i = 0; i < tiles && !stop_.load(); ++i) {
      SpinWait wait;
      while (order_.row(i) > order_.row(taken_.load(std::memory_order_acquire)) + 1) {
        if (stop_.load()) return;
        wait.pause();
      }
      uint8_t* block = floorBlockNew(c_.blockBytes(), zeroed_);
      if (block != nullptr && !readTile(f_.layers()[static_cast<size_t>(order_.layer(i))],
                                        order_.row(i), order_.column(i), block)) {
        floorBlockFree(block, zeroed_);
        block = nullptr;
      }
      blocks_[static_cast<size_t>(i)].store(block, std::memory_order_relaxed);
      done_.store(i + 1, std::memory_order_release);
    }
  }

  const Case& c_;
  const OpenFit& f_;
  const bool zeroed_;
  LoopOrder order_;
  std::vector<std::atomic<uint8_t*>> blocks_;
  std::atomic<int64_t> taken_{0}, done_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One pass of the host loop fed by a TileFeeder: each tile is copied out of
// the block the helper decoded, the block is freed, and the host's work runs.
bool handoverPass(const Case& c, const OpenFit& feederFile, bool zeroed, uint8_t* block,
                  uint64_t& sink, double& copyNs) {
  TileFeeder feeder(c, feederFile, c.tilesPerPass(), zeroed);
  for (int64_t i = 0; i < c.tilesPerPass(); ++i) {
    const double start = nowNs();
    uint8_t* decoded = feeder.take(i);
    if (decoded == nullptr) return false;
    std::memcpy(block, decoded, static_cast<size_t>(c.blockBytes()));
    floorBlockFree(decoded, zeroed);
    copyNs += nowNs() - start;
    sink += hostWork(block, c.blockBytes(), c.workSteps);
  }
  return true;
}

void BM_Handover(benchmark::State& state, Case* c, bool zeroed) {
  if (!ensureMade(*c)) return state.SkipWithError("could not make the file");
  if (!calibrateWork(*c)) return state.SkipWithError("calibration failed");
  ReadAheadSwitch readAheadOff(false);
  OpenFit feederFile(c->path, false);
  if (feederFile.error() != nullptr) return state.SkipWithError(feederFile.error());
  std::vector<uint8_t> block(static_cast<size_t>(c->blockBytes()));
  uint64_t sink = 0;
  double warmUpNs = 0, copyNs = 0;
  if (!handoverPass(*c, feederFile, zeroed, block.data(), sink, warmUpNs))
    return state.SkipWithError("a tile read failed");
  for (auto _ : state) {
    if (!handoverPass(*c, feederFile, zeroed, block.data(), sink, copyNs))
      return state.SkipWithError("a tile read failed");
  }
  benchmark::DoNotOptimize(sink);
  const int64_t tiles = state.iterations() * c->tilesPerPass();
  // copy_us: waiting for the helper, copying its block and freeing it, per tile.
  state.counters["copy_us"] = tiles > 0 ? copyNs / tiles / 1000 : 0;
  state.counters["work_us"] = c->workSteps * c->workNsPerStep / 1000;
}

// ---- registration and summary -----------------------------------------------

std::unique_ptr<Case> newCase(const char* interleaveName, int32_t interleave, TypeInfo type,
                              int32_t channels) {
  auto c = std::make_unique<Case>();
  c->name = std::string(interleaveName) + "/" + type.name + "/" + std::to_string(channels) + "ch";
  c->type = type;
  c->interleave = interleave;
  c->channels = channels;
  return c;
}

void makeCases() {
  for (const TypeInfo& type : kTypes) {
    // A one-channel file is band sequential whatever its interleave word says,
    // so one file per pixel type covers the single-channel row of all three.
    gCases.push_back(newCase("BSQ", 4, type, 1));
    for (const InterleaveInfo& il : kInterleaves)
      gCases.push_back(newCase(il.name, il.code, type, 3));
  }
}

bool sameReadsDifferFromPlain(const Case& c) { return c.channels > 1 && c.interleave != 4; }
// Only BIP with several channels reads a tile into a buffer and then passes over it again.
bool readsThroughTileBuffer(const Case& c) { return c.channels > 1 && c.interleave == 1; }

void registerBenchmarks() {
  for (auto& owned : gCases) {
    Case* c = owned.get();
    auto reg = [](const std::string& name, auto function, auto... args) {
      benchmark::RegisterBenchmark(name.c_str(), function, args...)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    };
    reg("baseline/" + c->name, BM_Baseline, c, BaselineKind::same);
    if (sameReadsDifferFromPlain(*c))
      reg("baseline_plain/" + c->name, BM_Baseline, c, BaselineKind::plain);
    if (readsThroughTileBuffer(*c))
      reg("baseline_touched/" + c->name, BM_Baseline, c, BaselineKind::touched);
    reg("decode/" + c->name + "/mmap:0", BM_Decode, c, false);
    reg("decode/" + c->name + "/mmap:1", BM_Decode, c, true);
    reg("readahead/" + c->name + "/ra:0", BM_ReadAhead, c, false);
    reg("readahead/" + c->name + "/ra:1", BM_ReadAhead, c, true);
    reg("handover/" + c->name + "/zeroed:1", BM_Handover, c, true);
    reg("handover/" + c->name + "/zeroed:0", BM_Handover, c, false);
  }
}

// The names that registerBenchmarks gives the benchmarks of c.
std::vector<std::string> benchmarkNames(const Case& c) {
  std::vector<std::string> names = {"baseline/" + c.name,
                                    "decode/" + c.name + "/mmap:0",
                                    "decode/" + c.name + "/mmap:1",
                                    "readahead/" + c.name + "/ra:0",
                                    "readahead/" + c.name + "/ra:1",
                                    "handover/" + c.name + "/zeroed:1",
                                    "handover/" + c.name + "/zeroed:0"};
  if (sameReadsDifferFromPlain(c)) names.push_back("baseline_plain/" + c.name);
  if (readsThroughTileBuffer(c)) names.push_back("baseline_touched/" + c.name);
  return names;
}

// Makes, before anything is timed, the file of every case that the filter
// selects, so that no timing runs right after a file was written.
bool makeFilesNeeded() {
  std::regex filter;
  bool negative = false;
  std::string pattern = gOptions.filter;
  if (!pattern.empty() && pattern[0] == '-') {
    negative = true;
    pattern = pattern.substr(1);
  }
  if (pattern.empty() || pattern == "all") pattern = ".";
  try {
    filter = std::regex(pattern, std::regex::extended);
  } catch (const std::regex_error&) {
    return true;  // Google Benchmark reports the bad filter itself
  }
  for (auto& owned : gCases) {
    bool needed = false;
    for (const std::string& name : benchmarkNames(*owned))
      needed = needed || (std::regex_search(name, filter) != negative);
    if (needed && !ensureMade(*owned)) {
      std::fprintf(stderr, "fit_bench: cannot make %s\n", owned->path.c_str());
      return false;
    }
  }
  return true;
}

// Keeps the per-repetition real times and counters of every run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Result {
    std::vector<double> times;
    double medianTime = 0;  // the median aggregate, when one was reported
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      Result& result = results_[run.run_name.function_name];
      if (run.run_type == Run::RT_Iteration) {
        result.times.push_back(run.GetAdjustedRealTime());
      } else if (run.aggregate_name == "median") {
        // With --benchmark_report_aggregates_only only the aggregates arrive.
        result.medianTime = run.GetAdjustedRealTime();
      } else {
        continue;
      }
      for (const auto& [name, counter] : run.counters) result.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median real time of the named benchmark, or 0 when it did not run.
  double median(const std::string& name) const {
    auto it = results_.find(name);
    if (it == results_.end()) return 0;
    if (it->second.medianTime > 0) return it->second.medianTime;
    if (it->second.times.empty()) return 0;
    std::vector<double> t = it->second.times;
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  }
  double counter(const std::string& name, const std::string& key) const {
    auto it = results_.find(name);
    if (it == results_.end()) return -1;
    auto c = it->second.counters.find(key);
    return c == it->second.counters.end() ? -1 : c->second;
  }

 private:
  std::map<std::string, Result> results_;
};

constexpr double kDecodeTarget = 0.8;     // plug-in throughput / baseline throughput, at least
constexpr double kReadAheadTarget = 0.6;  // wall time on / off, at most

std::string ratioText(double ratio, bool ok) {
  if (ratio <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%s", ratio, ok ? "" : " MISSED");
  return text;
}

std::string allocationText(double perTile, bool readAhead) {
  if (perTile < 0) return "-";
  char text[32];
  const bool ok = perTile <= allowedAllocationsPerTile(readAhead) + 1e-9;
  std::snprintf(text, sizeof text, "%.2f%s", perTile, ok ? "" : " FAIL");
  return text;
}

// Prints the ratios and writes them as CSV; returns the number of missed targets.
int printSummary(const SummaryReporter& reporter) {
  int missed = 0;
  std::FILE* csv = gOptions.csv.empty() ? nullptr : std::fopen(gOptions.csv.c_str(), "w");
  if (csv != nullptr)
    std::fprintf(csv,
                 "case,baseline_gibps,decode_mmap0,decode_mmap1,decode_vs_plain,"
                 "allocs_mmap0,allocs_mmap1,readahead_ratio,allocs_ra,readahead_floor,"
                 "readahead_floor_unzeroed,decode_floor\n");
  std::printf("\n%-14s %10s %13s %9s %13s %10s %12s %12s %11s %9s %9s\n", "case", "base GiB/s",
              "mmap off", "floor", "mmap on", "vs plain", "allocs/tile", "ra on/off", "ra allocs",
              "ra floor", "unzeroed");
  std::printf("%-14s %10s %13s %9s %13s %10s %12s %12s %11s %9s %9s\n", "", "", "(target>=0.8)",
              "(info)", "(target>=0.8)", "(info)", "(0 allowed)", "(<=0.6)", "(<=2)", "(info)",
              "(info)");
  for (const auto& owned : gCases) {
    const Case& c = *owned;
    const double base = reporter.median("baseline/" + c.name);
    const double plain = reporter.median("baseline_plain/" + c.name);
    const double touched = reporter.median("baseline_touched/" + c.name);
    const std::string d0 = "decode/" + c.name + "/mmap:0", d1 = "decode/" + c.name + "/mmap:1";
    const std::string r0 = "readahead/" + c.name + "/ra:0", r1 = "readahead/" + c.name + "/ra:1";
    const double t0 = reporter.median(d0), t1 = reporter.median(d1);
    const double ra0 = reporter.median(r0), ra1 = reporter.median(r1);
    const double handover = reporter.median("handover/" + c.name + "/zeroed:1");
    const double handoverPlain = reporter.median("handover/" + c.name + "/zeroed:0");
    if (base == 0 && t0 == 0 && t1 == 0 && ra0 == 0 && ra1 == 0 && handover == 0 &&
        handoverPlain == 0)
      continue;
    // Times are per pass over the same delivered bytes, so throughput ratios
    // are inverse time ratios.
    const double ratio0 = base > 0 && t0 > 0 ? base / t0 : 0;
    const double ratio1 = base > 0 && t1 > 0 ? base / t1 : 0;
    const double ratioPlain = plain > 0 && t0 > 0 ? plain / t0 : 0;
    const double floorDecode = base > 0 && touched > 0 ? base / touched : 0;
    const double ratioRa = ra0 > 0 && ra1 > 0 ? ra1 / ra0 : 0;
    const double floorRa = ra0 > 0 && handover > 0 ? handover / ra0 : 0;
    const double floorPlain = ra0 > 0 && handoverPlain > 0 ? handoverPlain / ra0 : 0;
    const double a0 = reporter.counter(d0, "allocs_per_tile");
    const double a1 = reporter.counter(d1, "allocs_per_tile");
    const double aRa = reporter.counter(r1, "allocs_per_tile");
    const bool ok0 = ratio0 >= kDecodeTarget, ok1 = ratio1 >= kDecodeTarget;
    const bool okRa = ratioRa <= kReadAheadTarget;
    missed += (ratio0 > 0 && !ok0) + (ratio1 > 0 && !ok1) + (ratioRa > 0 && !okRa);
    missed += (a0 > allowedAllocationsPerTile(false) + 1e-9) +
              (a1 > allowedAllocationsPerTile(false) + 1e-9) +
              (aRa > allowedAllocationsPerTile(true) + 1e-9);
    const double gibps =
        base > 0 ? c.bytesPerPass() / (base / 1e3) / (1024.0 * 1024 * 1024) : 0;  // ms per pass
    std::printf("%-14s %10.2f %13s %9s %13s %10s %12s %12s %11s %9s %9s\n", c.name.c_str(), gibps,
                ratioText(ratio0, ok0).c_str(), ratioText(floorDecode, true).c_str(),
                ratioText(ratio1, ok1).c_str(),
                ratioPlain > 0 ? ratioText(ratioPlain, true).c_str() : "-",
                (allocationText(a0, false) + "/" + allocationText(a1, false)).c_str(),
                ratioText(ratioRa, okRa).c_str(), allocationText(aRa, true).c_str(),
                ratioText(floorRa, true).c_str(), ratioText(floorPlain, true).c_str());
    if (csv != nullptr)
      std::fprintf(csv, "%s,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n",
                   c.name.c_str(), gibps, ratio0, ratio1, ratioPlain, a0, a1, ratioRa, aRa, floorRa,
                   floorPlain, floorDecode);
  }
  if (csv != nullptr) std::fclose(csv);
  std::printf(
      "\nmmap off/on: plug-in throughput / baseline throughput (baseline: the same\n"
      "preads the format forces, plus the byte swap). floor (BIP): the baseline\n"
      "with one more read of each tile, over the baseline: the best a decode that\n"
      "reads the tile into a buffer and then passes over it can do. vs plain: against reading\n"
      "every stored tile once. ra on/off: wall time of the announce-read-work loop.\n"
      "ra floor: the same loop fed by a helper thread with no plug-in locks, over\n"
      "ra off: the best a read that copies a tile decoded on another core can do.\n"
      "unzeroed: the same with blocks that are not zero-filled.\n");
  if (missed > 0)
    std::printf("\n!!! %d target(s) MISSED or FAILED (see above) !!!\n", missed);
  else
    std::printf("\nall targets met\n");
  return missed;
}

// Takes this binary's own flags out of argv.
void parseOptions(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--fit_side=", 0) == 0) {
      gOptions.side = std::max(kTile, std::atoi(arg.c_str() + 11));
    } else if (arg.rfind("--fit_csv=", 0) == 0) {
      gOptions.csv = arg.substr(10);
    } else {
      if (arg.rfind("--benchmark_filter=", 0) == 0) gOptions.filter = arg.substr(19);
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

void printUsage() {
  std::printf(
      "fit_bench options (besides Google Benchmark's):\n"
      "  --fit_side=N   image width and height in pixels (default 2048)\n"
      "  --fit_csv=F    write the summary of ratios to F as CSV\n"
      "  FIT_BENCH_STRICT=1 in the environment: exit 1 when a target is missed\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) printUsage();
  parseOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  gTemp = std::make_unique<fittest::TempDir>();
  if (gTemp->path().empty()) {
    std::fprintf(stderr, "fit_bench: cannot make a temporary folder\n");
    return 1;
  }
  std::signal(SIGINT, removeTempAndExit);
  std::signal(SIGTERM, removeTempAndExit);

  makeCases();
  registerBenchmarks();
  if (!makeFilesNeeded()) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int missed = printSummary(reporter);
  benchmark::Shutdown();
  gTemp.reset();
  const char* strict = std::getenv("FIT_BENCH_STRICT");
  return strict != nullptr && std::strcmp(strict, "1") == 0 && missed > 0 ? 1 : 0;
}
