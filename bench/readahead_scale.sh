#!/usr/bin/env bash
# Read-ahead against none over many tiles and many layers, whole processes
# (bench/README.md, "Read-ahead over many tiles and layers"): gdal_translate
# through the GDAL driver with READ_AHEAD=YES and =NO, and fithost read with
# and without --read-ahead, on files with every tile and on header-only ones.
# Builds the Release tree, makes the files, times with hyperfine (medians).
#   bench/readahead_scale.sh [FOLDER]   files go in FOLDER (default: a new
#                                       temporary folder, removed at exit)
# FIT_BENCH_BUILD sets the build folder (default build-release), FIT_SCALE_RUNS
# the runs per command (default 5, after one warm-up). FIT_SCALE_BEFORE names
# the build folder of an earlier tree (its bin/fithost and lib/gdalplugins),
# timed beside this one FIT_SCALE_BEFORE_RUNS times (default 1, no warm-up:
# a list walked from its head takes minutes here).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FIT_BENCH_BUILD:-$here/build-release}
runs=${FIT_SCALE_RUNS:-5}
before=${FIT_SCALE_BEFORE:-}
beforeRuns=${FIT_SCALE_BEFORE_RUNS:-1}
if [ $# -ge 1 ]; then
  dir=$1
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target fithost fit gdal_LIBFIT fit_make_file >/dev/null
make_file="$build/bin/fit_make_file"

# NAME GEOMETRY...: NAME.fit with every tile, NAME-h.fit the same header and
# 4 KiB of tile data (every later tile missing, read as zeros).
make_pair() {
  local name=$1
  shift
  [ -f "$dir/$name.fit" ] || "$make_file" "$dir/$name.fit" "$@"
  [ -f "$dir/$name-h.fit" ] || "$make_file" "$dir/$name-h.fit" "$@" 4096
}
# 1 band, 8 rows of 50,000 tiles of 8 x 8 (400,000 tiles).
make_pair wide 400000x64 u8 BSQ 1 8x8
# 1,024 bands of 4 x 4 tiles of 64 x 64 (16,384 tiles).
make_pair bands 256x256 u8 BSQ 1024 64x64
# 16,384 channels of 8 x 8 tiles of 32 x 32 (1,048,576 tiles), header only:
# every tile would take 1 GiB.
[ -f "$dir/channels-h.fit" ] ||
  "$make_file" "$dir/channels-h.fit" 256x256 u8 BSQ 16384 32x32 4096

# Prints "median_ms command" per command of a hyperfine JSON export.
medians() {
  python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%9.1f ms  %s" % (r["median"] * 1000, r["command"]))' "$1"
}

# NAME RUNS WARMUP COMMAND...
time_all() {
  local name=$1 count=$2 warmup=$3
  shift 3
  hyperfine -N --style basic --warmup "$warmup" --runs "$count" --export-json "$dir/$name.json" \
    "$@" >/dev/null
  echo "== $name (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  medians "$dir/$name.json"
}

# TREE: the commands of one build folder.
gdal_cmds() {
  local tree=$1 file mode missing
  for file in wide wide-h bands bands-h; do
    # The driver refuses missing tiles unless asked to read them as zeros.
    missing=
    [[ $file == *-h ]] && missing=" -oo ALLOW_MISSING=YES"
    for mode in NO YES; do
      echo "env GDAL_SKIP=FIT GDAL_DRIVER_PATH=$tree/lib/gdalplugins gdal_translate -q" \
        "-oo READ_AHEAD=$mode$missing $dir/$file.fit $dir/out.tif"
    done
  done
}
fithost_cmds() {
  local tree=$1
  echo "$tree/bin/fithost read -q --allow-missing $dir/channels-h.fit"
  echo "$tree/bin/fithost read -q --allow-missing --read-ahead $dir/channels-h.fit"
}

mapfile -t now < <(gdal_cmds "$build"; fithost_cmds "$build")
time_all after "$runs" 1 "${now[@]}"
if [ -n "$before" ]; then
  mapfile -t earlier < <(gdal_cmds "$before"; fithost_cmds "$before")
  time_all before "$beforeRuns" 0 "${earlier[@]}"
fi
