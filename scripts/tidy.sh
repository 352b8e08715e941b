#!/usr/bin/env bash
# Runs clang-tidy-14 with the repository's .clang-tidy over every translation
# unit of a build folder's compile_commands.json (or those whose path matches
# one of the given patterns), several at a time. Prints the findings of the
# files that have some and fails when any has.
# Usage: tidy.sh BUILD_DIR [PATTERN...]
set -euo pipefail
build=$(cd "${1:?usage: tidy.sh BUILD_DIR [PATTERN...]}" && pwd)
shift
jobs=${FIT_TIDY_JOBS:-$(nproc)}

# One file a line; a pattern narrows the list for a quick check of one area.
sources() {
  python3 - "$build/compile_commands.json" "$@" <<'PY'
import json, re, sys
files = sorted({entry["file"] for entry in json.load(open(sys.argv[1]))})
patterns = sys.argv[2:]
for name in files:
    if not patterns or any(re.search(p, name) for p in patterns):
        print(name)
PY
}

# Each file's output is held until its run ends, so parallel runs never mix
# their lines. clang's count of suppressed warnings is noise here, and the
# warning options that only GCC knows are no fault of the source.
tidy_one() {
  local out
  if ! out=$(clang-tidy-14 -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option "$2" 2>&1); then
    grep -v ' warnings\? generated\.$' <<< "$out"
    return 1
  fi
}
export -f tidy_one

sources "$@" | xargs -r -d '\n' -P "$jobs" -I{} bash -c 'tidy_one "$0" "$1"' "$build" {}
