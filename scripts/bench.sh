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
# Usage: scripts/bench.sh [build directory]   (default build/release)
set -eu

build=${1:-build/release}
bench=$build/tests/bench
for p in cycle_cost bench_cycle bench_panel; do
  if [ ! -x "$bench/$p" ]; then
    echo "bench: $bench/$p not found; build it first (make release)" >&2
    exit 1
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A counter of a Google Benchmark's JSON output, as a whole number.
counter() {
  awk -v name="\"$2\":" '$1 == name { v = $2; sub(/,$/, "", v); printf "%.0f\n", v + 0; exit }' "$1"
}

echo "bench: counting instructions under callgrind ..."
cycle=$("$(dirname "$0")"/own-instructions.sh "$bench/cycle_cost" cycles)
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

# The goal CTest checks in a release build (own_instructions_per_cycle).
goal=60000
if [ "$cycle" -le "$goal" ]; then verdict="met"; else verdict="NOT met"; fi

cat <<EOF

Own instructions (callgrind, user space, the virtual board not counted)
  per status cycle         $(printf '%10s' "$(n "$cycle")")
  per frame (OLED_SendBuf) $(printf '%10s' "$(n "$frame")")
  per status cycle with the metrics file written $(n "$metrics")
  goal: at most $(n $goal) per status cycle: $verdict

Per status cycle (bench_cycle)
  heap allocations by the service    $(counter "$tmp/cycle.json" allocs)
  OS calls                           $(counter "$tmp/cycle.json" os_total)
  open descriptors after 1 cycle     $(counter "$tmp/cycle.json" fds_after_1)
  open descriptors after 10,000      $(counter "$tmp/cycle.json" fds_after_10000)
Per frame (bench_panel)
  OS calls                           $(counter "$tmp/panel.json" os_calls)
  bus writes                         $(counter "$tmp/panel.json" bus_writes)
EOF
