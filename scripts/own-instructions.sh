#!/bin/sh
# Our own instructions per status cycle (or per frame), counted by callgrind in
# tests/bench/cycle_cost: collection stops on entry to every OS_* seam function
# and starts again at its return, so the virtual board's emulation of the
# kernel and the devices is not counted. Runs of 2 and 12 are subtracted and
# divided by 10, which cancels start-up and exit. Instructions, not time: the
# figure is the same on a busy machine.
#
# Usage: scripts/own-instructions.sh CYCLE_COST cycles|cycles-metrics|frames [--at-most N]
# Prints the figure; with --at-most, fails when it is above N.
set -eu

program=$1
what=$2
limit=${4:-}
if [ "${3:-}" = --at-most ] && [ -z "$limit" ]; then
  echo "own-instructions: --at-most needs a number" >&2
  exit 2
fi
if ! command -v valgrind >/dev/null 2>&1; then
  echo "own-instructions: valgrind not found (scripts/deps.sh valgrind installs it)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

counted() {
  valgrind --tool=callgrind --toggle-collect='OS_*' --collect-atstart=yes \
    --callgrind-out-file="$tmp/callgrind.out" "$program" "$what" "$1" \
    >/dev/null 2>"$tmp/log" || {
    cat "$tmp/log" >&2
    exit 1
  }
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$tmp/log"
}

a=$(counted 2)
b=$(counted 12)
figure=$(((b - a) / 10))
echo "$figure"
if [ -n "$limit" ] && [ "$figure" -gt "$limit" ]; then
  one="status cycle"
  [ "$what" = frames ] && one=frame
  echo "own-instructions: $figure instructions per $one, above the goal of $limit" >&2
  exit 1
fi
