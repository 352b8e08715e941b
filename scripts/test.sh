#!/usr/bin/env bash
# Checks the sources' format, builds three configurations with warnings as
# errors, runs clang-tidy over the plain one, then every test: the plain suite,
# the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, the
# threading tests under ThreadSanitizer, and each fuzz target for a bounded
# time on its seeds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh" --all

jobs=$(nproc)
fuzz_seconds=${FIT_FUZZ_SECONDS:-60}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# GDAL's own FIT driver never runs here: the GDAL driver's tests read FIT
# through the plug-in alone.
export GDAL_SKIP=FIT
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure() {  # folder, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFIT_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
}

echo "== clang-format"
"$here/scripts/format_check.sh"

# The three configurations build side by side to stay well inside CI's time.
configure "$here/build" -DFIT_BUILD_BENCH=ON
configure "$here/build-asan" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DFIT_SANITIZE=address -DFIT_BUILD_BENCH=OFF -DFIT_BUILD_FUZZ=ON
configure "$here/build-tsan" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DFIT_SANITIZE=thread -DFIT_BUILD_BENCH=OFF
per=$(( jobs / 3 > 1 ? jobs / 3 : 1 ))
pids=()
for dir in build build-asan build-tsan; do
  cmake --build "$here/$dir" -j "$per" > "$here/$dir/build.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
done
if ((status)); then
  for dir in build build-asan build-tsan; do tail -n 60 "$here/$dir/build.log"; done
  echo "build failed"; exit 1
fi

echo "== clang-tidy"
tidy_start=$SECONDS
FIT_TIDY_JOBS=$jobs "$here/scripts/tidy.sh" "$here/build"
# The fuzz targets build with clang alone, so their sources are listed only
# in the sanitizer build's compile commands.
FIT_TIDY_JOBS=$jobs "$here/scripts/tidy.sh" "$here/build-asan" '/fuzz/'
echo "clang-tidy took $((SECONDS - tidy_start)) s"

echo "== plain tests"
ctest --test-dir "$here/build" --output-on-failure -j "$jobs" --timeout 300

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs" --timeout 600

echo "== ThreadSanitizer (threading and reliability tests)"
ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" --timeout 600 -L "threads|reliability"

if [[ -x "$here/fuzz/run.sh" ]]; then
  echo "== fuzzing, ${fuzz_seconds} s per target"
  "$here/fuzz/run.sh" "$here/build-asan" "$fuzz_seconds"
fi
echo "all tests passed"
