#!/usr/bin/env bash
# Whole-process figures for fithost against what the machine can do with the
# same files (bench/README.md, "fithost at the machine's limit"). Builds the
# Release tree, makes the files, checks that fit_limit_read prints fithost's
# checksum, then times with hyperfine (warm page cache, medians).
#   bench/limits.sh [FOLDER]     files go in FOLDER (default: a new temporary
#                                folder, removed at exit); about 2 minutes
# FIT_BENCH_BUILD sets the build folder (default build-release), FIT_LIMITS_RUNS
# the runs per command (default 10), FIT_LIMITS_BEFORE another fithost binary
# timed beside this one (an earlier build, for before and after),
# FIT_LIMITS_ONLY the tables to time (default all: "read slow convert bands
# layers"), and FIT_LIMITS_BIG=1 adds 1.9 GiB files to the bands table.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FIT_BENCH_BUILD:-$here/build-release}
runs=${FIT_LIMITS_RUNS:-10}
before=${FIT_LIMITS_BEFORE:-}
only=${FIT_LIMITS_ONLY:-read slow convert bands layers}
wanted() { [[ " $only " == *" $1 "* ]]; }
if [ $# -ge 1 ]; then
  dir=$1
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi

"$here/scripts/deps.sh" --bench
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target fithost fit fit_make_file fit_limit_read >/dev/null
bin=$build/bin
fithost=$bin/fithost

# make NAME SIZE TYPE INTERLEAVE CHANNELS: a file of 256 x 256 tiles, unless it is there.
make() {
  [ -f "$dir/$1.fit" ] || "$bin/fit_make_file" "$dir/$1.fit" "$2" "$3" "$4" "$5" 256x256
}
# The limit must print fithost's checksum of every layer.
check() {
  local limit host
  limit=$("$bin/fit_limit_read" "$dir/$1.fit" | awk '{print $3}')
  host=$("$fithost" read -q "$dir/$1.fit" | awk '{print $4}')
  if [ "$limit" != "$host" ]; then
    echo "$1: fit_limit_read says $limit, fithost read says $host" >&2
    exit 1
  fi
}
wanted read && make u16 8192x8192 u16 BIP 1 && check u16
wanted convert && make rgb 8192x8192 u8 BIP 3
wanted slow && make bsq 2048x2048 u16 BSQ 3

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

if wanted read; then
  read_cmds=("$bin/fit_limit_read $dir/u16.fit" "$fithost read -q $dir/u16.fit")
  [ -n "$before" ] && read_cmds+=("$before read -q $dir/u16.fit")
  time_all read "${read_cmds[@]}"
fi

if wanted slow; then
  slow_cmds=()
  for delay in 0 400 1600; do
    for mode in "" " --read-ahead"; do
      slow_cmds+=("env FIT_PLATFORM_READ_DELAY_US=$delay $fithost read -q $dir/bsq.fit$mode")
      [ -n "$before" ] &&
        slow_cmds+=("env FIT_PLATFORM_READ_DELAY_US=$delay $before read -q $dir/bsq.fit$mode")
    done
  done
  time_all slow "${slow_cmds[@]}"
fi

if wanted convert; then
  time_all convert --prepare "rm -f $dir/out.tif $dir/out.png $dir/copy.fit" \
    "cp $dir/rgb.fit $dir/copy.fit" \
    "$fithost convert -q $dir/rgb.fit $dir/out.tif" \
    "$fithost convert -q $dir/rgb.fit $dir/out.png"
fi

# Three bands in BIP and BIL (510 MiB, and 1.9 GiB with FIT_LIMITS_BIG=1),
# against the limit that reads each stored tile once for all layers.
if wanted bands; then
  files=(bip3 bil3)
  make bip3 8192x21760 u8 BIP 3
  make bil3 8192x21760 u8 BIL 3
  if [ "${FIT_LIMITS_BIG:-0}" = 1 ]; then
    files+=(bip3big bil3big)
    make bip3big 8192x82944 u8 BIP 3
    make bil3big 8192x82944 u8 BIL 3
  fi
  bands_cmds=()
  for f in "${files[@]}"; do
    check "$f"
    bands_cmds+=("$bin/fit_limit_read $dir/$f.fit" "$fithost read -q $dir/$f.fit"
      "$fithost read -q --memmap $dir/$f.fit")
    [ -n "$before" ] && bands_cmds+=("$before read -q $dir/$f.fit" "$before read -q --memmap $dir/$f.fit")
  done
  time_all bands "${bands_cmds[@]}"
fi

# 64 layers of the same 512 MiB, pixel-interleaved and band-sequential.
if wanted layers; then
  make bip64 4096x2048 u8 BIP 64
  make bsq64 4096x2048 u8 BSQ 64
  check bip64
  layers_cmds=()
  for f in bip64 bsq64; do
    layers_cmds+=("$fithost read -q $dir/$f.fit" "$bin/fit_limit_read $dir/$f.fit")
    [ -n "$before" ] && layers_cmds+=("$before read -q $dir/$f.fit")
  done
  time_all layers "${layers_cmds[@]}"
fi
