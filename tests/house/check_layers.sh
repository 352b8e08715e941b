#!/usr/bin/env bash
# Fails on an include that runs against a folder order: a folder of fit/
# including a folder listed after it in fit/levels.txt, a room of fithost
# including a room listed after it in tools/fithost/rooms.txt, a folder or
# room missing from its list, a source file left directly in tools/fithost,
# a room of the GDAL driver against bridges/gdal/rooms.txt, a source file left
# directly in bridges/gdal, or platform/ including anything of fit/.
# Usage: check_layers.sh <source root>
set -euo pipefail
root=${1:?usage: check_layers.sh <source root>}

failures=0
fail() { echo "$1"; failures=$((failures + 1)); }

# Every quoted include of a folder, as "file:line:folder".
includes() {  # folder to scan
  grep -rnoE --include='*.h' --include='*.cpp' --include='*.inc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$1" |
    sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]+"/:/; s@/$@@' || true
}

# Checks the folders of base against the order of the list: each is listed,
# and each includes only itself and the folders before it.
check_order() {  # base folder, list file, what a folder is called[, folders not of code]
  local base=$1 list=$2 word=$3 others=${4:-}
  local -A rank=()
  local n=0 line dir folder file target
  while read -r line; do
    [[ $line =~ ^[a-z] ]] || continue
    rank[$line]=$n
    n=$((n + 1))
  done < "$list"
  for dir in "$base"/*/; do
    folder=$(basename "$dir")
    [[ " $others " == *" $folder "* ]] && continue
    [[ -n ${rank[$folder]+set} ]] || fail "${base#$root/}/$folder is not in ${list#$root/}"
  done
  while IFS=: read -r file line target; do
    [[ -n $file ]] || continue
    [[ -n ${rank[$target]+set} ]] || continue
    folder=$(sed -E "s@^$base/([^/]+)/.*@\1@" <<< "$file")
    [[ -n ${rank[$folder]+set} ]] || continue
    if ((rank[$target] > rank[$folder])); then
      fail "${file#$root/}:$line: $word $folder/ includes $target/, which sits above it"
    fi
  done < <(includes "$base")
  # Every rank of the list, for the caller's own checks.
  for folder in "${!rank[@]}"; do echo "$folder" >> "$ranked"; done
}

ranked=$(mktemp)
trap 'rm -f "$ranked"' EXIT

check_order "$root/fit" "$root/fit/levels.txt" "folder"
plugin_folders=$(sort -u "$ranked")
while IFS=: read -r file line target; do
  [[ -n $file ]] || continue
  if grep -qxF "$target" <<< "$plugin_folders"; then
    fail "${file#$root/}:$line: platform/ includes $target/ of the plug-in"
  fi
done < <(includes "$root/platform")

: > "$ranked"
check_order "$root/tools/fithost" "$root/tools/fithost/rooms.txt" "room"
# fithost's code lives in its rooms: at most six source files stand beside them.
loose=$(find "$root/tools/fithost" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) | wc -l)
((loose <= 6)) || fail "tools/fithost holds $loose source files outside its rooms; at most 6 may stand there"

# The GDAL driver's rooms, likewise; its code lives in them.
: > "$ranked"
# Its benchmarks and the Dask script are programs of their own, not rooms.
check_order "$root/bridges/gdal" "$root/bridges/gdal/rooms.txt" "room" "bench dask"
loose=$(find "$root/bridges/gdal" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) | wc -l)
((loose == 0)) || fail "bridges/gdal holds $loose source files outside its rooms"

if ((failures)); then
  echo "$failures include(s) against the folder order"
  exit 1
fi
echo "includes follow the order of fit/levels.txt, tools/fithost/rooms.txt and bridges/gdal/rooms.txt"
