#!/bin/sh
# The guard's failure as CI shows it: a goal of 1 instruction is missed, the
# script fails, and it names the five functions that cost the most, each with
# its count, the costliest first.
set -eu
script=$1
program=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if "$script" "$program" cycles --at-most 1 >"$tmp/out" 2>"$tmp/err"; then
  echo "guard_test: a goal of 1 was met" >&2
  exit 1
fi
cat "$tmp/err"
grep -q 'above the goal of 1$' "$tmp/err"
grep -q 'the five functions that cost the most' "$tmp/err"
# Five lines of "count  name", the costliest first, within the figure.
awk -v total="$(cat "$tmp/out")" '
  /^ *[0-9]+  [^ ]/ {
    n++; sum += $1
    if (n > 1 && $1 > last) bad = "not the costliest first"
    last = $1
  }
  END {
    if (n != 5) bad = n " function lines"
    else if (sum > total || sum <= 0) bad = "counts outside the figure"
    if (bad != "") { print "guard_test: " bad > "/dev/stderr"; exit 1 }
  }
' "$tmp/err"
