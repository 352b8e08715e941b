#!/usr/bin/env bash
# Writing FIT through the driver's Create: peak memory of a 6000 x 6000
# 3-band BIP file written band by band from rasterio with GDAL_CACHEMAX=32,
# and gdalwarp to LIBFIT against gdalwarp to tiled GTiff, as ratios within
# hyperfine runs (alternating, 256 x 256 blocks both), into a fresh path and
# over the last output.
# Usage: bridges/gdal/bench/write.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$here/build}
export GDAL_SKIP=FIT GDAL_DRIVER_PATH=$build/lib/gdalplugins
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/bands.py" <<'PY'
import sys
import numpy as np
import rasterio
from rasterio.windows import Window
size, strip = 6000, 256
with rasterio.open(sys.argv[1], "w", driver="LIBFIT", width=size, height=size, count=3,
                   dtype="uint8", blockxsize=256, blockysize=256) as dst:
    for band in (1, 2, 3):
        for y in range(0, size, strip):
            rows = min(strip, size - y)
            dst.write(np.full((rows, size), band * 50 + y % 7, np.uint8), band,
                      window=Window(0, y, size, rows))
PY
/usr/bin/time -v env GDAL_CACHEMAX=32 /usr/bin/python3 "$work/bands.py" "$work/bands.fit" \
  2>"$work/time.txt"
printf 'rasterio, 6000 x 6000 x 3 BIP band by band, GDAL_CACHEMAX=32: peak %s MB, %s\n' \
  "$(awk '/Maximum resident/ {print int($6 / 1024)}' "$work/time.txt")" \
  "$(awk '/Elapsed/ {print $8}' "$work/time.txt")"

# A 3-band UInt16 GeoTIFF source of 4000 x 4000, warped to geographic coordinates.
gdal_create -q -of GTiff -outsize 4000 4000 -bands 3 -ot UInt16 -burn 1000 -burn 2000 -burn 3000 \
  -a_srs EPSG:32633 -a_ullr 500000 4600000 620000 4480000 -co TILED=YES "$work/src.tif"
# Into a fresh path, then over the last run's output, which LIBFIT syncs
# before its rename (GTiff rewrites its file in place, unsynced).
hyperfine --warmup 1 --runs "${RUNS:-5}" --prepare "rm -f $work/out.tif $work/out.fit" \
  "gdalwarp -q -t_srs EPSG:4326 -of GTiff -co TILED=YES $work/src.tif $work/out.tif" \
  "gdalwarp -q -t_srs EPSG:4326 -of LIBFIT $work/src.tif $work/out.fit"
hyperfine --warmup 1 --runs "${RUNS:-5}" \
  "gdalwarp -q -overwrite -t_srs EPSG:4326 -of GTiff -co TILED=YES $work/src.tif $work/out.tif" \
  "gdalwarp -q -overwrite -t_srs EPSG:4326 -of LIBFIT $work/src.tif $work/out.fit"
