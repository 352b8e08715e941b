// handover/<case>/zeroed:N: the read-ahead loop with the plug-in's read-ahead
// taken out, fed by a helper thread that decodes each tile into a new block
// one row ahead: the floor that any read-ahead whose read copies a decoded
// tile can reach.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kCommon.h"
#include "readahead.h"

namespace fitbench {
namespace {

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

}  // namespace

// which: handover (zero-filled host-heap blocks) or handoverUnzeroed (malloc
// blocks that are not cleared).
void BM_Handover(benchmark::State& state, Case* c, Bench which) {
  const bool zeroed = which == Bench::handover;
  if (!ensureMade(*c)) return state.SkipWithError("could not make the file");
  if (!calibrateWork(*c)) return state.SkipWithError("calibration failed");
  ReadAheadSwitch readAheadOff(false);
  OpenFit feederFile(c->path, {.memmap = false});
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

}  // namespace fitbench
