#!/usr/bin/env bash
# Runs each fuzz target for a bounded time on its corpus: the seeds written by
# fuzz_seeds plus whatever earlier runs in the same build folder found.
# Usage: fuzz/run.sh <build folder with FIT_BUILD_FUZZ=ON> [seconds per target]
# Any crash, leak, sanitizer report, timeout or broken invariant fails the run;
# the input that caused it is kept under <build>/fuzz/artifacts/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh <build folder> [seconds]}
seconds=${2:-${FIT_FUZZ_SECONDS:-60}}
build=$(cd "$build" && pwd)
bin=$build/bin
work=$build/fuzz

for program in fuzz_open fuzz_decode fuzz_seeds; do
  if [[ ! -x $bin/$program ]]; then
    echo "fuzz: $bin/$program is missing (configure with -DFIT_BUILD_FUZZ=ON and clang)"
    exit 1
  fi
done

rm -rf "$work/seeds" "$work/tmp"
mkdir -p "$work/seeds" "$work/artifacts" "$work/tmp"
"$bin/fuzz_seeds" "$work/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets make their temporary folders here, inside the build folder.
export TMPDIR=$work/tmp

run_target() {  # target
  local target=$1
  mkdir -p "$work/corpus/$target"
  "$bin/$target" "$work/corpus/$target" "$work/seeds" \
    -dict="$here/fit.dict" -max_len=65536 -rss_limit_mb=2048 -timeout=30 \
    -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$target-" > "$work/$target.log" 2>&1
}

# The two targets run side by side; each is one process.
pids=()
for target in fuzz_open fuzz_decode; do
  run_target "$target" &
  pids+=($!)
done
status=0
targets=(fuzz_open fuzz_decode)
for i in "${!pids[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | awk '{print $2}')
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/$target.log" | awk '{print $2}')
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$target.log" | tail -n 1)
    echo "fuzz: $target passed: ${runs:-?} inputs in ${seconds} s (${speed:-?}/s), $cov"
  else
    status=1
    echo "fuzz: $target FAILED; log $work/$target.log, inputs in $work/artifacts/"
    grep -E 'ERROR|SUMMARY|invariant|Test unit written' "$work/$target.log" | head -n 20 || true
  fi
done
# Each target removes its temporary file after every input and its folder at exit.
if ((status == 0)) && [[ -n $(find "$work/tmp" -mindepth 1 -print -quit) ]]; then
  echo "fuzz: temporary files left behind in $work/tmp:"
  find "$work/tmp" -mindepth 1 | head -n 10
  status=1
fi
exit $status
