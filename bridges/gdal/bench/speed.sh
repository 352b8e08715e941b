#!/usr/bin/env bash
# The GDAL driver against the machine's limits and GDAL's own GeoTIFF, whole
# processes side by side in one hyperfine run per table (bench/README.md,
# "The GDAL driver at the machine's limit"):
#   reads   fit_limit_read, gdal_read (block rows, whole bands, all bands
#           together) of the FIT files and of tiled GeoTIFF copies
#   writes  cp, gdal_translate -of GTiff -co TILED=YES, gdal_translate -of
#           LIBFIT and fithost convert, each to a new file
#   stats   fithost info --stats against gdalinfo -stats
# Usage: bridges/gdal/bench/speed.sh [BUILD_DIR [FOLDER]]   (files in FOLDER,
# default a new temporary folder removed at exit). FIT_SPEED_RUNS runs per
# command (default 10), FIT_SPEED_ONLY the tables (default "reads writes
# stats"). FIT_SPEED_NO_FSYNC=1 times the writers with fsync made a no-op
# (an LD_PRELOAD shim built here), as a new file is written where no old
# one needs keeping.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$here/build}
runs=${FIT_SPEED_RUNS:-10}
only=${FIT_SPEED_ONLY:-reads writes stats}
wanted() { [[ " $only " == *" $1 "* ]]; }
if [ $# -ge 2 ]; then
  dir=$2
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi
export GDAL_SKIP=FIT GDAL_DRIVER_PATH=$build/lib/gdalplugins
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)"; exit 1; }
bin=$build/bin

# make NAME SIZE TYPE CHANNELS: a BIP file of 256 x 256 tiles and its tiled GeoTIFF copy.
make() {
  [ -f "$dir/$1.fit" ] || "$bin/fit_make_file" "$dir/$1.fit" "$2" "$3" BIP "$4" 256x256
  [ -f "$dir/$1.tif" ] || gdal_translate -q -of GTiff -co TILED=YES "$dir/$1.fit" "$dir/$1.tif"
}
# Every reader must print the limit's checksums before its time means anything.
check() {
  local limit
  limit=$("$bin/fit_limit_read" "$dir/$1.fit" | awk '{print $3}' | tr '\n' ' ')
  for reader in "$bin/gdal_read" "$bin/gdal_read --whole" "$bin/gdal_read --bands"; do
    for file in "$dir/$1.fit" "$dir/$1.tif"; do
      got=$($reader "$file" | awk '{print $3}' | tr '\n' ' ')
      [ "$got" == "$limit" ] || { echo "$reader $file: $got, the limit: $limit" >&2; exit 1; }
    done
  done
}
make rgb 8192x8192 u8 3
make u16 8192x8192 u16 1
wanted writes && make f32 8192x8192 f32 3

medians() {
  python3 -c '
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
for r in results:
    print("%9.1f ms  %5.2f  %s" % (r["median"] * 1000, r["median"] / base, r["command"]))' "$1"
}
time_all() {
  local name=$1
  shift
  hyperfine -N --style basic --warmup 2 --runs "$runs" --export-json "$dir/$name.json" "$@" \
    >/dev/null
  echo "== $name (load: $(cut -d' ' -f1-3 /proc/loadavg)); ratio to the first"
  medians "$dir/$name.json"
}

if wanted reads; then
  for f in rgb u16; do
    check $f
    cmds=("$bin/fit_limit_read $dir/$f.fit")
    for mode in "" "--whole " "--bands "; do
      cmds+=("$bin/gdal_read $mode$dir/$f.fit" "$bin/gdal_read $mode$dir/$f.tif")
    done
    time_all "reads-$f" "${cmds[@]}"
  done
fi

if wanted writes; then
  preload=
  if [ "${FIT_SPEED_NO_FSYNC:-0}" = 1 ]; then
    printf 'int fsync(int f) { (void)f; return 0; }\nint fdatasync(int f) { (void)f; return 0; }\n' \
      >"$dir/nosync.c"
    cc -shared -fPIC -O2 -o "$dir/nosync.so" "$dir/nosync.c"
    preload="env LD_PRELOAD=$dir/nosync.so "
  fi
  out=$dir/out
  for f in rgb f32; do
    time_all "writes-$f" --prepare "rm -f $out.fit $out.fit.aux.xml $out.tif $out.copy" \
      "cp $dir/$f.fit $out.copy" \
      "gdal_translate -q -of GTiff -co TILED=YES $dir/$f.fit $out.tif" \
      "${preload}gdal_translate -q -of LIBFIT $dir/$f.fit $out.fit" \
      "${preload}$bin/fithost convert -q $dir/$f.fit $out.fit"
  done
  # The copies hold the source's pixels.
  gdal_translate -q -of LIBFIT "$dir/rgb.fit" "$out.fit"
  [ "$("$bin/fit_limit_read" "$out.fit")" == "$("$bin/fit_limit_read" "$dir/rgb.fit")" ] ||
    { echo "the copy of rgb.fit differs" >&2; exit 1; }
  rm -f "$out.fit" "$out.fit.aux.xml" "$out.tif" "$out.copy"
fi

if wanted stats; then
  for f in rgb u16; do
    time_all "stats-$f" --prepare "rm -f $dir/$f.fit.aux.xml" \
      "$bin/fithost info -q --stats $dir/$f.fit" "gdalinfo -stats $dir/$f.fit"
  done
fi
