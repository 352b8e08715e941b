#!/usr/bin/env bash
# Peak memory of the GDAL driver on headers that claim huge tiles: files of
# 81 bytes whose tiles are all missing, read with ALLOW_MISSING=YES, and a
# held file of 64 MiB tiles turned by UPRIGHT=YES. Prints /usr/bin/time -v's
# peak resident size and wall time of each command.
# Usage: bridges/gdal/bench/memory.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$here/build}
export GDAL_SKIP=FIT GDAL_DRIVER_PATH=$build/lib/gdalplugins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make=$build/bin/gdal_bench_make_file
"$make" "$work/g1.fit" 32768 32768 1 32768 1 missing    # one 1 GiB tile
"$make" "$work/g1s6.fit" 32768 32768 6 32768 1 missing  # the same, transposed
"$make" "$work/46k.fit" 46000 46000 1 46000 1 missing   # one 2 GB tile
"$make" "$work/big6.fit" 16384 16384 6 8192 1           # four held 64 MiB tiles
peak() {
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time.txt" || true
  printf '%-90s %8s MB %s\n' "${*#"$build"/bin/}" \
    "$(awk '/Maximum resident/ {print int($6 / 1024)}' "$work/time.txt")" \
    "$(awk '/Elapsed/ {print $8}' "$work/time.txt")"
}
for up in NO YES; do
  peak gdalinfo -checksum -oo ALLOW_MISSING=YES -oo UPRIGHT=$up "$work/g1.fit"
  for f in 46k g1s6; do
    peak gdal_translate -q -co TILED=YES -co COMPRESS=DEFLATE -oo ALLOW_MISSING=YES \
      -oo UPRIGHT=$up "$work/$f.fit" "$work/out.tif"
  done
  peak "$build/bin/gdal_read" "$work/big6.fit" UPRIGHT=$up
done
