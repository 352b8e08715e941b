// fit_bench: throughput of the FIT plug-in's tile reads, measured against
// what the machine allows for the same bytes, in one run so that the ratios
// hold even when absolute times drift:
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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cases.h"
#include "summary.h"
#include "support/command_line.h"

namespace fitbench {
namespace {

void removeTempAndExit(int signal) {
  // Not async-signal-safe in theory; good enough to avoid leaving hundreds of
  // MiB behind when a run is interrupted.
  gTemp.reset();
  std::_Exit(128 + signal);
}

// Every benchmark of the table that a case has, for every case.
void registerBenchmarks() {
  for (auto& owned : gCases) {
    Case* c = owned.get();
    for (const BenchKind& kind : benchKinds())
      if (kind.has(*c))
        benchmark::RegisterBenchmark(benchName(kind.id, *c).c_str(), kind.run, c, kind.id)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
  }
}

// Takes this binary's own flags out of argv.
void parseOptions(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--fit_side=", 0) == 0) {
      // A side that is no number gives the smallest one, as a small one does.
      gOptions.side = std::max(kTile, fittest::wholeNumberOf(arg.c_str() + 11));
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
}  // namespace fitbench

int main(int argc, char** argv) {
  using namespace fitbench;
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
