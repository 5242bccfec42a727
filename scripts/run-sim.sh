#!/bin/bash
# The live demo: hatmon on the virtual board in real time, the panel drawn in
# the terminal. The thermal model heats the board while the fan is off and
# cools it while the fan runs; it starts just above the threshold, so within
# seconds the fan goes off below 36 degrees and on again at 37. The addresses
# are the host's own. Ctrl-C stops the service as SIGINT would on the Pi, and
# the last panel is saved as a PNG. The script ends with the service's status.
# Usage: scripts/run-sim.sh [path/to/hatmon-sim]   (PNG path: HATMON_PNG)
set -eu

sim=${1:-build/release/bin/hatmon-sim}
if [ ! -x "$sim" ]; then
  echo "run-sim: $sim not found; build it first (make release)" >&2
  exit 1
fi

png=${HATMON_PNG:-$(pwd)/build/hatmon-sim-last.png}
mkdir -p "$(dirname "$png")"

echo "hatmon on the virtual board, in real time: Ctrl-C stops it."

# On a terminal the service runs as a job of its own, in the terminal's
# foreground: Ctrl-C then reaches the service alone, not make or this
# script, which would otherwise end by SIGINT (status 130) whatever the
# service's own status. Without a terminal, SIGINT is ignored here so that
# the script waits for the service's stop.
# Ctrl-Z is ignored there: a service stopped in a job of its own would be
# left behind when the script went on.
if [ -t 0 ]; then
  set -m
  trap '' TSTP
else
  trap '' INT
fi
status=0
BOARD_CLOCK=real BOARD_THERMAL=model:38000 BOARD_IFACES=host BOARD_PANEL=terminal \
  BOARD_PNG="$png" "$sim" || status=$?

if [ -f "$png" ]; then
  echo "run-sim: the last panel is saved in $png"
fi
exit "$status"
