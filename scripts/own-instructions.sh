#!/bin/sh
# Our own instructions per status cycle (or per frame), counted by callgrind in
# tests/bench/cycle_cost: collection stops on entry to every OS_* seam function
# and starts again at its return, so the virtual board's emulation of the
# kernel and the devices is not counted. Runs of 2 and 12 are subtracted and
# divided by 10, which cancels start-up and exit. Instructions, not time: the
# figure is the same on a busy machine.
#
# startup is counted in one run instead: from the service's main to the
# pause after its first status frame, the same seam functions left out
# (cycle_cost startup says how).
#
# Usage: scripts/own-instructions.sh CYCLE_COST cycles|cycles-metrics|frames|startup
#          [--at-most N] [--functions K]
# Prints the figure. With --at-most, fails when it is above N, and then
# prints the five functions that cost the most, as callgrind counts them
# (their own instructions, per cycle or frame). With --functions, prints
# the K that cost the most after the figure.
set -eu

program=$1
what=$2
shift 2
limit=
functions=0
while [ $# -gt 0 ]; do
  case $1 in
    --at-most) limit=${2:-} ;;
    --functions) functions=${2:-} ;;
    *)
      echo "own-instructions: unknown option $1" >&2
      exit 2
      ;;
  esac
  case ${2:-} in
    '' | *[!0-9]*)
      echo "own-instructions: $1 needs a number" >&2
      exit 2
      ;;
  esac
  shift 2
done
if ! command -v valgrind >/dev/null 2>&1 || ! command -v callgrind_annotate >/dev/null 2>&1; then
  echo "own-instructions: valgrind not found (scripts/deps.sh valgrind installs it)" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The total of one run; its profile stays in $tmp/N.out.
counted() {
  if [ "$what" = startup ]; then
    set -- "$1" --collect-atstart=no --toggle-collect='COST_Startup*'
  else
    set -- "$1" --collect-atstart=yes
  fi
  valgrind --tool=callgrind --toggle-collect='OS_*' "$2" ${3:+"$3"} \
    --callgrind-out-file="$tmp/$1.out" "$program" "$what" "$1" \
    >/dev/null 2>"$tmp/log" || {
    cat "$tmp/log" >&2
    exit 1
  }
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$tmp/log"
}

# Each function's own instructions in a run's profile: "count<TAB>name".
by_function() {
  callgrind_annotate --threshold=100 --show-percs=no --auto=no "$tmp/$1.out" |
    awk '/^ *[0-9][0-9,]*  / && !/PROGRAM TOTALS/ {
      v = $1; gsub(",", "", v); $1 = ""; sub(/^ /, ""); sub(/ \[[^]]*\]$/, ""); sub(/^[?][?][?]:/, "")
      print v "\t" $0
    }'
}

# The k functions that cost the most, per cycle (or frame, or start-up).
top() {
  if [ "$what" = startup ]; then
    by_function 0 | sort -t "$(printf '\t')" -k1,1nr | head -n "$1" |
      awk -F '\t' '{ printf "%10d  %s\n", $1, $2 }'
    return
  fi
  by_function 2 >"$tmp/a"
  by_function 12 >"$tmp/b"
  awk -F '\t' 'NR == FNR { a[$2] = $1; next }
    { d = ($1 - a[$2]) / 10; if (d >= 1) printf "%.0f\t%s\n", d, $2 }' "$tmp/a" "$tmp/b" |
    sort -t "$(printf '\t')" -k1,1nr | head -n "$1" | awk -F '\t' '{ printf "%10d  %s\n", $1, $2 }'
}

if [ "$what" = startup ]; then
  figure=$(counted 0)
else
  a=$(counted 2)
  b=$(counted 12)
  figure=$(((b - a) / 10))
fi
echo "$figure"
if [ "$functions" -gt 0 ]; then
  top "$functions"
fi
if [ -n "$limit" ] && [ "$figure" -gt "$limit" ]; then
  one="status cycle"
  [ "$what" = frames ] && one=frame
  [ "$what" = startup ] && one=start-up
  echo "own-instructions: $figure instructions per $one, above the goal of $limit" >&2
  echo "own-instructions: the five functions that cost the most (own instructions per $one):" >&2
  top 5 >&2
  exit 1
fi
