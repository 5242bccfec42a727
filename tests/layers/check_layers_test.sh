#!/usr/bin/env bash
# The layering check passes on the tree as it is, and fails on a copy where a
# module includes a header from beside it (oled/ a board header) or from above
# it (device/ a panel driver header).
set -euo pipefail
src="$1"
check="$src/scripts/check-layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$check" "$src" || {
  echo "FAIL: the tree itself breaks the layering" >&2
  exit 1
}

plant() { # file line: a copy of the tree with line appended to file must fail
  rm -rf "$work/tree" && mkdir "$work/tree"
  for m in platform fonts device oled service board tools; do cp -r "$src/$m" "$work/tree/"; done
  echo "$2" >>"$work/tree/$1"
  if "$check" "$work/tree" 2>"$work/out"; then
    echo "FAIL: '$2' in $1 passed the check" >&2
    exit 1
  fi
  grep -q "^$1:" "$work/out" || {
    echo "FAIL: the report does not name $1:" >&2
    cat "$work/out" >&2
    exit 1
  }
}

plant oled/OLED_GUI.cpp '#include "board.h"'
plant device/DEV_Config.h '#include "OLED_GUI.h"'
plant board/board.cpp '#include "DEV_Config.h"'
plant fonts/fonts.h '#include "os.h"'
echo "layering check: ok"
