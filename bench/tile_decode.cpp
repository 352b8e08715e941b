// decode/<case>/mmap:N: every tile of every layer through the exports, with
// use_memmap off or on.
#include "cases.h"
#include "kCommon/kCommon_control.h"

namespace fitbench {

// which: decode (use_memmap off) or decodeMapped (on).
void BM_Decode(benchmark::State& state, Case* c, Bench which) {
  const bool memmap = which == Bench::decodeMapped;
  if (!ensureMade(*c)) return state.SkipWithError("could not make the file");
  ReadAheadSwitch readAheadOff(false);
  OpenFit f(c->path, {.memmap = memmap});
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
  reportAllocations(state, benchName(which, *c), kmsc_TestAllocationCount() - allocationsBefore,
                    tiles, false);
  state.SetBytesProcessed(state.iterations() * c->bytesPerPass());
  state.counters["tiles"] = static_cast<double>(c->tilesPerPass());
}

}  // namespace fitbench
