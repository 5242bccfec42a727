#!/bin/sh
# The cost figures of the status cycle and of a frame.
#
# Instructions (scripts/own-instructions.sh): tests/bench/cycle_cost runs
# start-up and then N status cycles (or N frame transfers) on the virtual
# board under callgrind, which stops counting on entry to every OS_* seam
# function and starts again at its return. What is counted is our own code:
# the modules, the pin library and the libc functions they call; the board's
# emulation of the kernel and the devices is not, as a Pi does not run it.
# Two runs differ only in N; the difference of their totals divided by the
# difference of the N is one cycle (or frame), start-up and exit cancelled
# out. Heap allocations, descriptors and OS calls come from the Google
# Benchmark programs bench_cycle and bench_panel.
#
# The start-up (the service's main to the pause after its first status
# frame) is counted in one run of cycle_cost startup. The cycle is counted
# twice: in the release build, and in the same tree built without link-time
# optimisation (the release-nolto preset; make bench builds its cycle_cost).
#
# Usage: scripts/bench.sh [build directory] [no-LTO build directory]
#        (default build/release and build/release-nolto)
set -eu

build=${1:-build/release}
nolto=${2:-build/release-nolto}
bench=$build/tests/bench
for p in cycle_cost bench_cycle bench_panel; do
  if [ ! -x "$bench/$p" ]; then
    echo "bench: $bench/$p not found; build it first (make release)" >&2
    exit 1
  fi
done
if [ ! -x "$nolto/tests/bench/cycle_cost" ]; then
  echo "bench: $nolto/tests/bench/cycle_cost not found; make bench builds it" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A counter of a Google Benchmark's JSON output, as a whole number.
counter() {
  awk -v name="\"$2\":" '$1 == name { v = $2; sub(/,$/, "", v); printf "%.0f\n", v + 0; exit }' "$1"
}

echo "bench: counting instructions under callgrind ..."
cycle=$("$(dirname "$0")"/own-instructions.sh "$bench/cycle_cost" cycles --functions 5)
cycle_functions=$(echo "$cycle" | tail -n +2)
cycle=$(echo "$cycle" | head -n 1)
cycle_nolto=$("$(dirname "$0")"/own-instructions.sh "$nolto/tests/bench/cycle_cost" cycles)
startup=$("$(dirname "$0")"/own-instructions.sh "$bench/cycle_cost" startup)
metrics=$("$(dirname "$0")"/own-instructions.sh "$bench/cycle_cost" cycles-metrics)
frame=$("$(dirname "$0")"/own-instructions.sh "$bench/cycle_cost" frames)

echo "bench: running bench_cycle and bench_panel ..."
"$bench/bench_cycle" --benchmark_format=json >"$tmp/cycle.json" 2>/dev/null
"$bench/bench_panel" --benchmark_filter='^BM_SendBuf$' --benchmark_format=json \
  >"$tmp/panel.json" 2>/dev/null

# Thousands separated by commas.
n() {
  echo "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'
}

# The goals CTest checks in the two release builds (own_instructions_per_cycle).
goal=25000
goal_nolto=30000
verdict() {
  if [ "$1" -le "$2" ]; then echo "met"; else echo "NOT met"; fi
}

cat <<EOF

Own instructions (callgrind, user space, the virtual board not counted)
  per status cycle         $(printf '%10s' "$(n "$cycle")")   goal at most $(n $goal): $(verdict "$cycle" $goal)
  the same, without LTO    $(printf '%10s' "$(n "$cycle_nolto")")   goal at most $(n $goal_nolto): $(verdict "$cycle_nolto" $goal_nolto)
  per frame (OLED_SendBuf) $(printf '%10s' "$(n "$frame")")
  per status cycle with the metrics file written $(n "$metrics")
  start-up, main to the first frame's pause $(n "$startup")
  the cycle's five costliest functions (their own instructions):
$cycle_functions

Per status cycle (bench_cycle)
  heap allocations by the service    $(counter "$tmp/cycle.json" allocs)
  OS calls                           $(counter "$tmp/cycle.json" os_total)
  open descriptors after 1 cycle     $(counter "$tmp/cycle.json" fds_after_1)
  open descriptors after 10,000      $(counter "$tmp/cycle.json" fds_after_10000)
Per frame (bench_panel)
  OS calls                           $(counter "$tmp/panel.json" os_calls)
  bus writes                         $(counter "$tmp/panel.json" bus_writes)
EOF
