#!/usr/bin/env bash
# Times reading a 3-band u8 FIT file through the GDAL driver as stored and
# with UPRIGHT=YES, for coordinate spaces 1 (no turn), 3 (mirrored both ways)
# and 6 (transposed), with hyperfine. The width and height are no multiple of
# the 256-pixel tiles, so turned blocks straddle stored tiles.
# Usage: bridges/gdal/bench/upright.sh [BUILD_DIR] [WIDTH HEIGHT]
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$here/build}
width=${2:-6000} height=${3:-5000}
export GDAL_SKIP=FIT GDAL_DRIVER_PATH=$build/lib/gdalplugins
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for space in 1 3 6; do
  file=$work/space$space.fit
  "$build/bin/gdal_bench_make_file" "$file" "$width" "$height" "$space"
  hyperfine -N -w 1 -r 5 "$build/bin/gdal_read $file" "$build/bin/gdal_read $file UPRIGHT=YES"
done
