#!/usr/bin/env bash
# gdalinfo with no GDAL_SKIP in its environment: the LIBFIT driver alone keeps
# GDAL's FIT driver out. The driver list comes first, so that a FIT driver
# still registered fails the test before any file is opened.
set -euo pipefail
gdalinfo=$1 plugins=$2 file=$3
run() { env -u GDAL_SKIP GDAL_DRIVER_PATH="$plugins" "$gdalinfo" "$@"; }

formats=$(run --formats)
if grep -qE '^ *FIT -' <<<"$formats"; then
  echo "GDAL's FIT driver is still registered"
  exit 1
fi
grep -qE '^ *LIBFIT -' <<<"$formats" || { echo "LIBFIT is not registered"; exit 1; }
info=$(run "$file")
grep -q '^Driver: LIBFIT/' <<<"$info" || { echo "$info"; exit 1; }
echo "gdalinfo read $file with LIBFIT"
