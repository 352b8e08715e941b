#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of
# it with the repository's .clang-format, and names each such file.
# Usage: format_check.sh           every tracked source, as in the work tree
#        format_check.sh --staged  the staged sources, as in the index
set -euo pipefail
cd "$(dirname "$0")/.."
patterns=('*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inc')
format=(clang-format-14 --dry-run --Werror)

if [[ "${1:-}" != "--staged" ]]; then
  git ls-files -z -- "${patterns[@]}" | xargs -0 -r "${format[@]}"
  exit
fi

# What the commit will hold is the index, which may differ from the file on
# disk, so each staged blob is formatted under its own name.
failed=0
while IFS= read -r -d '' file; do
  if ! git show ":$file" | "${format[@]}" --assume-filename="$file" >/dev/null; then
    failed=1
  fi
done < <(git diff --cached --name-only --diff-filter=ACMR -z -- "${patterns[@]}")
if ((failed)); then
  echo "clang-format would change the files above; run clang-format-14 -i on them and stage again"
fi
exit "$failed"
