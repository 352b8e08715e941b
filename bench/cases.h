// The suite's files and what every benchmark needs of them: the cases (one
// file each, made on first use), the file opened through the exports as a
// host opens it, and the one table of benchmarks from which registration, the
// filter's choice of files and the summary all take their names.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "format/pixel_types.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"

namespace fitbench {

constexpr int32_t kTile = 256;
constexpr int32_t kHeaderBytes = 80;

struct TypeInfo {
  const char* name;
  int32_t index;  // pixel-type index
  int32_t bytes;  // bytes per sample, in the file and in a block
};

// The case of pixel-type index; its name and width come from the plug-in's table.
constexpr TypeInfo typeInfoOf(int32_t index) {
  const fit::PixelType& row = *fit::pixelTypeAt(index);
  return TypeInfo{row.name, index, row.bytesPerSample};
}

// Options of this binary, taken out of argv before Google Benchmark sees it.
struct Options {
  int32_t side = 2048;  // image width and height in pixels
  std::string csv;      // where to write the summary as CSV (empty: nowhere)
  std::string filter;   // --benchmark_filter, to make only the files it needs
};
extern Options gOptions;

// The temporary folder of this run; removed at exit, also on SIGINT/SIGTERM.
extern std::unique_ptr<fittest::TempDir> gTemp;

// Which files a case belongs to: the throughput suite's, the small files read
// under a read delay, or the files whose colour conversion is the costly part.
enum class Suite { throughput, slowStorage, costlyDecode };

// The read delays of the slow-storage benchmarks, in microseconds.
constexpr int64_t kReadDelaysUs[] = {100, 400, 1600};

// One file of the suite and what the benchmarks need to know about it.
struct Case {
  std::string name;  // "BIP/u16/3ch"
  Suite suite = Suite::throughput;
  TypeInfo type{};
  int32_t interleave = 4;
  int32_t channels = 1;
  int32_t colourModel = 2;  // 2 luminance, 3 RGB: delivered as stored; 6 HSV, 8 CMYK
  int32_t side = 0;         // image width and height; 0: --fit_side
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
  double delayedReadNs[std::size(kReadDelaysUs)] = {};  // slow storage: one read per delay
  int64_t delayedWorkSteps[std::size(kReadDelaysUs)] = {};

  int64_t blockBytes() const { return int64_t{kTile} * kTile * type.bytes; }
  int64_t layerTiles() const { return tilesAcross * tilesDown; }
  int64_t tilesPerPass() const { return layerTiles() * channels; }
  int64_t bytesPerPass() const { return tilesPerPass() * blockBytes(); }
};
extern std::vector<std::unique_ptr<Case>> gCases;

// Fills gCases: u8, u16 and f32, each in one channel and in three channels
// BIP, BIL and BSQ; the same three-channel files, smaller, for slow storage;
// and HSV and CMYK files of each type for the costly decodes.
void makeCases();

// Makes the file of c on first use; false when it cannot be made.
bool ensureMade(Case& c);

// Makes, before anything is timed, the file of every case that the filter
// selects, so that no timing runs right after a file was written.
bool makeFilesNeeded();

// ---- the benchmarks ---------------------------------------------------------

// Every benchmark a case can have, in the order they are registered for it.
enum class Bench : size_t {
  baseline,
  baselinePlain,
  baselineTouched,
  decode,
  decodeMapped,
  readAheadOff,
  readAheadOn,
  handover,
  handoverUnzeroed,
  // The read-ahead loop under each of kReadDelaysUs, off then on.
  slowOff100,
  slowOn100,
  slowOff400,
  slowOn400,
  slowOff1600,
  slowOn1600,
};

// The slow-storage benchmark of delay kReadDelaysUs[delay], read-ahead off or on.
constexpr Bench slowBench(size_t delay, bool readAhead) {
  return static_cast<Bench>(static_cast<size_t>(Bench::slowOff100) + 2 * delay + readAhead);
}
// The index into kReadDelaysUs of a slow-storage benchmark, or -1 for any other.
constexpr int delayIndexOf(Bench id) {
  return id < Bench::slowOff100
             ? -1
             : static_cast<int>(static_cast<size_t>(id) - static_cast<size_t>(Bench::slowOff100)) /
                   2;
}
constexpr bool readAheadOf(Bench id) {
  return id == Bench::readAheadOn ||
         (delayIndexOf(id) >= 0 && slowBench(delayIndexOf(id), true) == id);
}

// The benchmarks' bodies, one file each; which is the row of the table being
// run, and tells the body its variant.
void BM_Baseline(benchmark::State& state, Case* c, Bench which);   // baseline.cpp
void BM_Decode(benchmark::State& state, Case* c, Bench which);     // decode.cpp
void BM_ReadAhead(benchmark::State& state, Case* c, Bench which);  // readahead.cpp
void BM_Handover(benchmark::State& state, Case* c, Bench which);   // floors.cpp

// One row of the table: how the benchmark is named, which cases have it and
// what one run of it does. Its name is "<group>/<case><variant>".
struct BenchKind {
  Bench id;
  const char* group;         // "decode"
  const char* variant;       // "/mmap:0", or "" for none
  bool (*has)(const Case&);  // whether a case has this benchmark
  void (*run)(benchmark::State&, Case*, Bench which);
};

// The table, in the order of Bench.
std::span<const BenchKind> benchKinds();

// The name under which benchmark id of c is registered and reported.
std::string benchName(Bench id, const Case& c);

// ---- the file through the exports ----------------------------------------

// Keeps the process-wide read-ahead switch at a value for a scope; set before
// the file is opened and restored after it is closed.
class ReadAheadSwitch {
 public:
  explicit ReadAheadSwitch(bool on);
  ~ReadAheadSwitch();
  ReadAheadSwitch(const ReadAheadSwitch&) = delete;
  ReadAheadSwitch& operator=(const ReadAheadSwitch&) = delete;

 private:
  int32_t saved_;
};

// Keeps the file stand-in's read delay at micros for a scope.
class ReadDelay {
 public:
  explicit ReadDelay(int64_t micros);
  ~ReadDelay();
  ReadDelay(const ReadDelay&) = delete;
  ReadDelay& operator=(const ReadDelay&) = delete;

 private:
  int64_t saved_;
};

// A file opened through the exports with every layer, as a host opens it.
using fittest::OpenFit;

inline bool readTile(FitLayer* layer, int64_t r, int64_t c, uint8_t* block) {
  void* destination = block;
  return fitLayerRasterRead(layer, static_cast<int32_t>(r), static_cast<int32_t>(c),
                            &destination) == 0;
}

// Every tile of every layer, layer by layer, as a host that reads whole layers does.
bool readAllTiles(const Case& c, const OpenFit& f, uint8_t* block);

// Decodes the check tile of every layer and compares it with the writer's
// block; null when they agree, else what went wrong.
const char* checkPixels(const Case& c, const OpenFit& f, uint8_t* block);

// The most a tile read may allocate in the steady state: nothing with the
// switch off; a request record and its tile buffer with read-ahead on.
inline double allowedAllocationsPerTile(bool readAhead) { return readAhead ? 2.0 : 0.0; }

// Sets the allocs_per_tile counter, and marks a benchmark over its allowance.
void reportAllocations(benchmark::State& state, const std::string& name, int64_t allocations,
                       int64_t tiles, bool readAhead);

}  // namespace fitbench
