#!/usr/bin/env bash
# Compares the dynamic symbols libfit.so defines with the 26 entry names, and
# checks that it links the five host libraries.
set -euo pipefail
lib=$1
entries=$2
want=$(sed -n 's/^FIT_ENTRY(\(.*\))$/fit\1/p' "$entries" | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [[ "$want" != "$have" ]]; then
  echo "exported symbols differ from the entry list:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
[[ $(echo "$have" | wc -l) -eq 26 ]] || { echo "expected 26 exports"; exit 1; }
# Read ldd once: grep -q closing the pipe early would fail the pipeline.
links=$(ldd "$lib")
for l in libkCommon.so libkthrlib.so libkixlib.so libkraster.so libkPrj.so; do
  grep -q "$l" <<<"$links" || { echo "libfit.so does not link $l"; exit 1; }
done
echo "26 exports, five host libraries linked"
