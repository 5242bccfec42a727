#!/bin/sh
# The live demo: hatmon on the virtual board in real time, the panel drawn in
# the terminal. The thermal model heats the board while the fan is off and
# cools it while the fan runs; it starts just above the threshold, so within
# seconds the fan goes off below 36 degrees and on again at 37. The addresses
# are the host's own. Ctrl-C stops the service as SIGINT would on the Pi, and
# the last panel is saved as a PNG.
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

# Ctrl-C reaches the whole foreground group; the script waits for the
# service's own stop instead of ending before it.
trap '' INT
status=0
BOARD_CLOCK=real BOARD_THERMAL=model:38000 BOARD_IFACES=host BOARD_PANEL=terminal \
  BOARD_PNG="$png" "$sim" || status=$?

if [ -f "$png" ]; then
  echo "run-sim: the last panel is saved in $png"
fi
exit "$status"
