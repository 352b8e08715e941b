#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; the summary of ratios comes
# last. Arguments go to fit_bench (Google Benchmark flags and --fit_side=N).
#   bench/run.sh                               the whole suite (about 2 minutes)
#   bench/run.sh --benchmark_filter=BIP/u16    one group
# FIT_BENCH_BUILD sets the build folder (default build-release), FIT_BENCH_MIN_TIME
# the seconds per repetition (default 0.2), FIT_BENCH_REPETITIONS the repetitions
# whose median goes into the ratios (default 5). Repetitions of all benchmarks
# run in random order, so that a burst of load elsewhere on the machine hits
# a baseline and its plug-in run alike. The summary is also written to
# <build folder>/bench-summary.csv and, through bench/plot.py, to bench-ratios.png.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FIT_BENCH_BUILD:-$here/build-release}
min_time=${FIT_BENCH_MIN_TIME:-0.2}
repetitions=${FIT_BENCH_REPETITIONS:-5}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target fit_bench >/dev/null

"$build/bin/fit_bench" --benchmark_min_time="$min_time" \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --fit_csv="$build/bench-summary.csv" "$@"
python3 "$here/bench/plot.py" "$build/bench-summary.csv" "$build/bench-ratios.png" &&
  echo "plot: $build/bench-ratios.png"
