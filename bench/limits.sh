#!/usr/bin/env bash
# Whole-process figures for fithost against what the machine can do with the
# same files (bench/README.md, "fithost at the machine's limit"). Builds the
# Release tree, makes the files, checks that fit_limit_read prints fithost's
# checksum, then times with hyperfine (warm page cache, medians).
#   bench/limits.sh [FOLDER]     files go in FOLDER (default: a new temporary
#                                folder, removed at exit); about 2 minutes
# FIT_BENCH_BUILD sets the build folder (default build-release), FIT_LIMITS_RUNS
# the runs per command (default 10), FIT_LIMITS_BEFORE another fithost binary
# timed beside this one (an earlier build, for before and after).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FIT_BENCH_BUILD:-$here/build-release}
runs=${FIT_LIMITS_RUNS:-10}
before=${FIT_LIMITS_BEFORE:-}
if [ $# -ge 1 ]; then
  dir=$1
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target fithost fit fit_make_file fit_limit_read >/dev/null
bin=$build/bin
fithost=$bin/fithost

[ -f "$dir/u16.fit" ] || "$bin/fit_make_file" "$dir/u16.fit" 8192x8192 u16 BIP 1 256x256
[ -f "$dir/rgb.fit" ] || "$bin/fit_make_file" "$dir/rgb.fit" 8192x8192 u8 BIP 3 256x256
[ -f "$dir/bsq.fit" ] || "$bin/fit_make_file" "$dir/bsq.fit" 2048x2048 u16 BSQ 3 256x256

limit=$("$bin/fit_limit_read" "$dir/u16.fit" | awk '{print $3}')
host=$("$fithost" read -q "$dir/u16.fit" | awk '{print $4}')
if [ "$limit" != "$host" ]; then
  echo "fit_limit_read says $limit, fithost read says $host" >&2
  exit 1
fi

# Prints "median_ms command" per command of a hyperfine JSON export.
medians() {
  python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%8.1f ms  %s" % (r["median"] * 1000, r["command"]))' "$1"
}

time_all() {
  local name=$1
  shift
  hyperfine -N --style basic --warmup 3 --runs "$runs" --export-json "$dir/$name.json" "$@" \
    >/dev/null
  echo "== $name (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  medians "$dir/$name.json"
}

read_cmds=("$bin/fit_limit_read $dir/u16.fit" "$fithost read -q $dir/u16.fit")
[ -n "$before" ] && read_cmds+=("$before read -q $dir/u16.fit")
time_all read "${read_cmds[@]}"

slow_cmds=()
for delay in 0 400 1600; do
  for mode in "" " --read-ahead"; do
    slow_cmds+=("env FIT_PLATFORM_READ_DELAY_US=$delay $fithost read -q $dir/bsq.fit$mode")
    [ -n "$before" ] &&
      slow_cmds+=("env FIT_PLATFORM_READ_DELAY_US=$delay $before read -q $dir/bsq.fit$mode")
  done
done
time_all slow "${slow_cmds[@]}"

time_all convert --prepare "rm -f $dir/out.tif $dir/out.png $dir/copy.fit" \
  "cp $dir/rgb.fit $dir/copy.fit" \
  "$fithost convert -q $dir/rgb.fit $dir/out.tif" \
  "$fithost convert -q $dir/rgb.fit $dir/out.png"
