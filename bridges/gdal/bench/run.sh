#!/usr/bin/env bash
# Times reading a whole 3-band u8 FIT file through the GDAL driver
# (gdal_read, GDAL's C API) against `fithost read` of the same file, from 64 MiB
# to 1 GiB, with hyperfine; prints a Markdown table of the ratios.
# Usage: bridges/gdal/bench/run.sh [BUILD_DIR] [SIZES_MIB...]
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$here/build}
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=(64 128 256 512 1024)
export GDAL_SKIP=FIT GDAL_DRIVER_PATH=$build/lib/gdalplugins
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
width=8192
echo "| File | Size (MiB) | fithost read (s) | GDAL driver (s) | Ratio | GDAL MiB/s |"
echo "|---|---|---|---|---|---|"
for mib in "${sizes[@]}"; do
  height=$((mib * 1024 * 1024 / (3 * width)))
  file=$work/u8_${mib}.fit
  "$build/bin/gdal_bench_make_file" "$file" "$width" "$height"
  # Both hosts must deliver the same bytes before their times mean anything.
  a=$("$build/bin/fithost" read -q "$file" | grep '^layer' | awk '{print $4}')
  b=$("$build/bin/gdal_read" "$file" | awk '{print $3}')
  [[ "$a" == "$b" ]] || { echo "checksums differ for $file"; exit 1; }
  hyperfine -N -w 2 -r 7 --export-json "$work/t.json" \
    "$build/bin/fithost read -q $file" "$build/bin/gdal_read $file" >/dev/null
  /usr/bin/python3 - "$work/t.json" "$mib" "$(stat -c %s "$file")" "${width}x${height}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
fithost, gdal = (r["median"] for r in results)
size = int(sys.argv[3]) / 2**20
print(f"| {sys.argv[4]} | {size:.0f} | {fithost:.3f} | {gdal:.3f} | {gdal / fithost:.2f} | {size / gdal:.0f} |")
PY
  rm -f "$file"
done
