#!/bin/sh
# Regenerates samples/*.fit with the project's FIT writer.
# Usage: samples/make_samples.sh [BUILD_DIR]   (default: build)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if command -v ninja >/dev/null 2>&1; then cmake -S "$root" -B "$build" -G Ninja; else cmake -S "$root" -B "$build"; fi
fi
cmake --build "$build" --target make_samples
"$build/bin/make_samples" "$root/samples"
