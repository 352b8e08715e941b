// The summary printed after the benchmark table: ratios of every case's
// benchmarks, each against its target, also written as CSV (--fit_csv).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace fitbench {

// Keeps the per-repetition real times and counters of every run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Result {
    std::vector<double> times;
    double medianTime = 0;  // the median aggregate, when one was reported
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override;

  // Median real time of the named benchmark, or 0 when it did not run.
  double median(const std::string& name) const;
  // The named benchmark's counter key, or -1 when it did not run or has none.
  double counter(const std::string& name, const std::string& key) const;

 private:
  std::map<std::string, Result> results_;
};

// Prints the ratios and writes them as CSV; returns the number of missed targets.
int printSummary(const SummaryReporter& reporter);

}  // namespace fitbench
