// readahead/<case>/ra:N: a host loop over tile rows that announces the next
// row and works on each tile it reads, with read-ahead off or on; the same
// loop on files under a read delay, slow/<case>/delay_us:D/ra:N.
#include "readahead.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "kCommon.h"
#include "kCommon/kCommon_control.h"

namespace fitbench {

uint64_t hostWork(const uint8_t* data, int64_t size, int64_t steps) {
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

namespace {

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
bool hostLoop(const Case& c, const OpenFit& f, int64_t workSteps, uint8_t* block, uint64_t& sink,
              LoopTimes& times) {
  announceRow(c, f, 0);
  for (int64_t r = 0; r < c.tilesDown; ++r) {
    if (r + 1 < c.tilesDown) announceRow(c, f, r + 1);
    for (FitLayer* layer : f.layers())
      for (int64_t col = 0; col < c.tilesAcross; ++col) {
        const double start = nowNs();
        if (!readTile(layer, r, col, block)) return false;
        const double read = nowNs();
        sink += hostWork(block, c.blockBytes(), workSteps);
        times.readNs += read - start;
        times.workNs += nowNs() - read;
      }
  }
  return true;
}

// One delayed read of a tile's bytes under delay kReadDelaysUs[delay] (the
// median of a few), and the host's work per tile sized to it.
bool calibrateDelayedRead(Case& c, size_t delay) {
  if (c.delayedWorkSteps[delay] > 0) return true;
  std::vector<uint8_t> block(static_cast<size_t>(c.blockBytes()));
  if (c.workNsPerStep == 0) c.workNsPerStep = nsPerWorkStep(block.data(), c.blockBytes());
  ReadDelay slow(kReadDelaysUs[delay]);
  KFile* file = kfio_Open(c.path.c_str(), "rb", nullptr);
  if (file == nullptr) return false;
  std::vector<double> times;
  bool complete = true;
  for (int round = 0; round < 9 && complete; ++round) {
    const double start = nowNs();
    complete = kfio_ReadDirect(file, kHeaderBytes, block.data(),
                               static_cast<uint32_t>(c.blockBytes()), nullptr) == c.blockBytes();
    times.push_back(nowNs() - start);
  }
  kfio_Close(file, nullptr);
  if (!complete) return false;
  std::nth_element(times.begin(), times.begin() + 4, times.end());
  c.delayedReadNs[delay] = times[4];
  c.delayedWorkSteps[delay] =
      std::max<int64_t>(1, static_cast<int64_t>(times[4] / c.workNsPerStep));
  return true;
}

}  // namespace

bool calibrateWork(Case& c) {
  if (c.workSteps > 0) return true;
  ReadAheadSwitch readAheadOff(false);
  OpenFit f(c.path, {.memmap = false});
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
  // Converted pixels: what a read with the switch off delivers is what the
  // read-ahead must deliver too.
  for (size_t k = 0; c.expected.size() < f.layers().size(); ++k) {
    if (!readTile(f.layers()[k], c.checkRow, c.checkColumn, block.data())) return false;
    c.expected.push_back(block);
  }
  return true;
}

// which: readAheadOff or readAheadOn, the switch while the file is open, with
// the host's work sized to one tile's decode; or a slow-storage benchmark,
// the same under its read delay with the work sized to one delayed read.
void BM_ReadAhead(benchmark::State& state, Case* c, Bench which) {
  const bool readAhead = readAheadOf(which);
  const int delay = delayIndexOf(which);
  if (!ensureMade(*c)) return state.SkipWithError("could not make the file");
  if (delay < 0 && !calibrateWork(*c)) return state.SkipWithError("calibration failed");
  if (delay >= 0 && !calibrateDelayedRead(*c, static_cast<size_t>(delay)))
    return state.SkipWithError("calibration failed");
  const int64_t workSteps = delay < 0 ? c->workSteps : c->delayedWorkSteps[delay];
  ReadAheadSwitch readAheadSwitch(readAhead);
  OpenFit f(c->path, {.memmap = false});
  if (f.error() != nullptr) return state.SkipWithError(f.error());
  std::vector<uint8_t> block(static_cast<size_t>(c->blockBytes()));
  uint64_t sink = 0;
  LoopTimes warmUp, times;
  if (!hostLoop(*c, f, workSteps, block.data(), sink, warmUp))
    return state.SkipWithError("a tile read failed");
  if (const char* wrong = checkPixels(*c, f, block.data())) return state.SkipWithError(wrong);
  // The warm-up pass runs at full speed: the delay keeps no state, and a pass
  // of BIL under it takes seconds.
  std::optional<ReadDelay> slow;
  if (delay >= 0) slow.emplace(kReadDelaysUs[delay]);

  const int64_t allocationsBefore = kmsc_TestAllocationCount();
  for (auto _ : state) {
    if (!hostLoop(*c, f, workSteps, block.data(), sink, times))
      return state.SkipWithError("a tile read failed");
  }
  benchmark::DoNotOptimize(sink);
  const int64_t tiles = state.iterations() * c->tilesPerPass();
  const int64_t allocations = kmsc_TestAllocationCount() - allocationsBefore;
  if (c->suite == Suite::costlyDecode) {
    // The conversion's host stacks are allocated on every decode; the summary
    // takes what read-ahead adds to them (on minus off).
    state.counters["allocs_per_tile"] = tiles > 0 ? static_cast<double>(allocations) / tiles : 0;
  } else {
    reportAllocations(state, benchName(which, *c), allocations, tiles, readAhead);
  }
  // decode_us and work_us: one tile's decode alone (slow storage: one delayed
  // read) and the work sized to it; read_us and loop_work_us: what a tile's
  // read and work took inside the loop.
  state.counters["decode_us"] = (delay < 0 ? c->decodeNsPerTile : c->delayedReadNs[delay]) / 1000;
  state.counters["work_us"] = workSteps * c->workNsPerStep / 1000;
  state.counters["read_us"] = tiles > 0 ? times.readNs / tiles / 1000 : 0;
  state.counters["loop_work_us"] = tiles > 0 ? times.workNs / tiles / 1000 : 0;
}

}  // namespace fitbench
