#!/usr/bin/env bash
# Fails on an include that runs against the plug-in's layer order: a folder of
# fit/ including a folder listed after it in fit/layers.txt, a folder of fit/
# missing from the list, or platform/ including anything of fit/.
# Usage: check_layers.sh <source root>
set -euo pipefail
root=${1:?usage: check_layers.sh <source root>}

declare -A rank=()
n=0
while read -r line; do
  [[ $line =~ ^[a-z] ]] || continue
  rank[$line]=$n
  n=$((n + 1))
done < "$root/fit/layers.txt"

failures=0
fail() { echo "$1"; failures=$((failures + 1)); }

for dir in "$root"/fit/*/; do
  folder=$(basename "$dir")
  [[ -n ${rank[$folder]+set} ]] || fail "fit/$folder is not in fit/layers.txt"
done

# Every quoted include of a layer folder, as "file:line:folder".
includes() {  # folder to scan
  grep -rnoE --include='*.h' --include='*.cpp' --include='*.inc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$1" |
    sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]+"/:/; s@/$@@' || true
}

while IFS=: read -r file line target; do
  [[ -n $file ]] || continue
  [[ -n ${rank[$target]+set} ]] || continue
  folder=$(sed -E "s@^$root/fit/([^/]+)/.*@\1@" <<< "$file")
  [[ -n ${rank[$folder]+set} ]] || continue
  if ((rank[$target] > rank[$folder])); then
    fail "${file#$root/}:$line: $folder/ includes $target/, which sits above it"
  fi
done < <(includes "$root/fit")

while IFS=: read -r file line target; do
  [[ -n $file ]] || continue
  if [[ -n ${rank[$target]+set} ]]; then
    fail "${file#$root/}:$line: platform/ includes $target/ of the plug-in"
  fi
done < <(includes "$root/platform")

if ((failures)); then
  echo "$failures include(s) against the layer order"
  exit 1
fi
echo "includes follow the layer order of fit/layers.txt"
