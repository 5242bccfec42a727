#!/usr/bin/env bash
# Fails when a C++ file of the tree is not as clang-format (.clang-format)
# would write it, and names each such file. --fix rewrites them instead.
# The font tables are left out: tools/fontgen.py writes them.
#
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-format

mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^fonts/font[0-9]*\.cpp$')
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "$f: not formatted (scripts/check-format.sh --fix)" >&2
    bad=1
  fi
done
exit "$bad"
