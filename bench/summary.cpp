#include "summary.h"

#include <algorithm>
#include <cstdio>

#include "cases.h"

namespace fitbench {

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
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

double SummaryReporter::median(const std::string& name) const {
  auto it = results_.find(name);
  if (it == results_.end()) return 0;
  if (it->second.medianTime > 0) return it->second.medianTime;
  if (it->second.times.empty()) return 0;
  std::vector<double> t = it->second.times;
  std::sort(t.begin(), t.end());
  return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

double SummaryReporter::counter(const std::string& name, const std::string& key) const {
  auto it = results_.find(name);
  if (it == results_.end()) return -1;
  auto c = it->second.counters.find(key);
  return c == it->second.counters.end() ? -1 : c->second;
}

namespace {

constexpr double kDecodeTarget = 0.8;     // plug-in throughput / baseline throughput, at least
constexpr double kReadAheadTarget = 0.6;  // wall time on / off, at most
constexpr double kSlowTarget = 0.6;       // the same under a read delay
constexpr double kCostlyTarget = 0.7;     // the same where the colour conversion dominates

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

// Read-ahead where it pays: the slow-storage cases at every delay and the
// costly decodes, each ratio against its target; rows also go to the CSV.
int printReadAheadPays(const SummaryReporter& reporter, std::FILE* csv) {
  int missed = 0;
  auto ratio = [&](Bench off, Bench on, const Case& c) {
    const double t0 = reporter.median(benchName(off, c)), t1 = reporter.median(benchName(on, c));
    return t0 > 0 && t1 > 0 ? t1 / t0 : 0;
  };
  auto csvRow = [&](const std::string& name, double value, double target) {
    if (csv != nullptr)
      std::fprintf(csv, "%s,0,0,0,0,-1,-1,%.4f,-1,0,0,0,%.2f\n", name.c_str(), value, target);
  };
  bool header = false;
  for (const auto& owned : gCases) {
    const Case& c = *owned;
    if (c.suite != Suite::slowStorage) continue;
    std::string cells, reads;
    bool any = false;
    for (size_t d = 0; d < std::size(kReadDelaysUs); ++d) {
      const double r = ratio(slowBench(d, false), slowBench(d, true), c);
      const bool ok = r <= kSlowTarget;
      missed += r > 0 && !ok;
      any = any || r > 0;
      const double readUs = reporter.counter(benchName(slowBench(d, false), c), "read_us");
      char cell[64];
      std::snprintf(cell, sizeof cell, " %13s", ratioText(r, ok).c_str());
      cells += cell;
      if (readUs > 0) {
        std::snprintf(cell, sizeof cell, " %9.0f", readUs);
      } else {
        std::snprintf(cell, sizeof cell, " %9s", "-");
      }
      reads += cell;
      if (r > 0)
        csvRow("slow/" + c.name + "/" + std::to_string(kReadDelaysUs[d]) + "us", r, kSlowTarget);
    }
    if (!any) continue;
    if (!header) {
      std::printf(
          "\nslow storage: read-ahead on / off under a delay per read (target <= %.1f),\n"
          "and a tile's read with read-ahead off (us)\n%-14s",
          kSlowTarget, "case");
      for (int64_t us : kReadDelaysUs) std::printf(" %10lld us", static_cast<long long>(us));
      for (int64_t us : kReadDelaysUs) std::printf(" %6lld us", static_cast<long long>(us));
      std::printf("\n");
      header = true;
    }
    std::printf("%-14s%s%s\n", c.name.c_str(), cells.c_str(), reads.c_str());
  }
  header = false;
  for (const auto& owned : gCases) {
    const Case& c = *owned;
    if (c.suite != Suite::costlyDecode) continue;
    const double r = ratio(Bench::readAheadOff, Bench::readAheadOn, c);
    if (r <= 0) continue;
    const bool ok = r <= kCostlyTarget;
    missed += !ok;
    if (!header) {
      std::printf(
          "\ncostly decodes: read-ahead on / off in the page cache (target <= %.1f)\n"
          "%-14s %13s %10s %9s\n",
          kCostlyTarget, "case", "ra on/off", "decode us", "ra allocs");
      header = true;
    }
    // What read-ahead adds to the allocations of the conversion itself.
    const double aOn = reporter.counter(benchName(Bench::readAheadOn, c), "allocs_per_tile");
    const double aOff = reporter.counter(benchName(Bench::readAheadOff, c), "allocs_per_tile");
    const double aRa = aOn >= 0 && aOff >= 0 ? aOn - aOff : -1;
    missed += aRa > allowedAllocationsPerTile(true) + 1e-9;
    std::printf("%-14s %13s %10.0f %9s\n", c.name.c_str(), ratioText(r, ok).c_str(),
                reporter.counter(benchName(Bench::readAheadOff, c), "decode_us"),
                allocationText(aRa, true).c_str());
    csvRow(c.name, r, kCostlyTarget);
  }
  return missed;
}

}  // namespace

int printSummary(const SummaryReporter& reporter) {
  int missed = 0;
  std::FILE* csv = gOptions.csv.empty() ? nullptr : std::fopen(gOptions.csv.c_str(), "w");
  if (csv != nullptr)
    std::fprintf(csv,
                 "case,baseline_gibps,decode_mmap0,decode_mmap1,decode_vs_plain,"
                 "allocs_mmap0,allocs_mmap1,readahead_ratio,allocs_ra,readahead_floor,"
                 "readahead_floor_unzeroed,decode_floor,readahead_target\n");
  std::printf("\n%-14s %10s %13s %9s %13s %10s %12s %12s %11s %9s %9s\n", "case", "base GiB/s",
              "mmap off", "floor", "mmap on", "vs plain", "allocs/tile", "ra on/off", "ra allocs",
              "ra floor", "unzeroed");
  std::printf("%-14s %10s %13s %9s %13s %10s %12s %12s %11s %9s %9s\n", "", "", "(target>=0.8)",
              "(info)", "(target>=0.8)", "(info)", "(0 allowed)", "(<=0.6)", "(<=2)", "(info)",
              "(info)");
  for (const auto& owned : gCases) {
    const Case& c = *owned;
    if (c.suite != Suite::throughput) continue;
    // Every name comes from the table that registered the benchmarks.
    auto median = [&](Bench id) { return reporter.median(benchName(id, c)); };
    auto allocations = [&](Bench id) {
      return reporter.counter(benchName(id, c), "allocs_per_tile");
    };
    const double base = median(Bench::baseline);
    const double plain = median(Bench::baselinePlain);
    const double touched = median(Bench::baselineTouched);
    const double t0 = median(Bench::decode), t1 = median(Bench::decodeMapped);
    const double ra0 = median(Bench::readAheadOff), ra1 = median(Bench::readAheadOn);
    const double handover = median(Bench::handover);
    const double handoverPlain = median(Bench::handoverUnzeroed);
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
    const double a0 = allocations(Bench::decode);
    const double a1 = allocations(Bench::decodeMapped);
    const double aRa = allocations(Bench::readAheadOn);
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
      std::fprintf(csv, "%s,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.2f\n",
                   c.name.c_str(), gibps, ratio0, ratio1, ratioPlain, a0, a1, ratioRa, aRa, floorRa,
                   floorPlain, floorDecode, kReadAheadTarget);
  }
  missed += printReadAheadPays(reporter, csv);
  if (csv != nullptr) std::fclose(csv);
  std::printf(
      "\nmmap off/on: plug-in throughput / baseline throughput (baseline: the same\n"
      "preads the format forces, plus the byte swap). floor (BIP): the baseline\n"
      "with one more read of each tile, over the baseline: the best a decode that\n"
      "reads the tile into a buffer and then passes over it can do. vs plain: against reading\n"
      "every stored tile once. ra on/off: wall time of the announce-read-work loop.\n"
      "ra floor: the same loop fed by a helper thread with no plug-in locks, over\n"
      "ra off: the best a read that copies a tile decoded on another core can do.\n"
      "unzeroed: the same with blocks that are not zero-filled. slow storage: the\n"
      "ra loop on small files whose every read sleeps the delay, with the host's work\n"
      "per tile one delayed read. costly decodes: the ra loop on HSV and CMYK files.\n");
  if (missed > 0)
    std::printf("\n!!! %d target(s) MISSED or FAILED (see above) !!!\n", missed);
  else
    std::printf("\nall targets met\n");
  return missed;
}

}  // namespace fitbench
