#!/usr/bin/env bash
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

# The panel is drawn where standard error goes, when that is a terminal.
panel=none
if [ -t 2 ]; then
  panel=terminal
fi

# With a controlling terminal, whatever the redirections, the service runs as
# a job of its own in the terminal's foreground: Ctrl-C then reaches the
# service alone, not make, this script or a tee after make, which would
# otherwise end by SIGINT (make with status 130, whatever the service's own
# status, a tee before it had shown the stop line). Bash takes the terminal
# for its job control from standard error, so the script's own goes to the
# terminal and the service gets the caller's back (fd 3). Ctrl-Z is ignored
# there: a service stopped in a job of its own would be left behind when the
# script went on. Without a terminal, SIGINT is ignored here so that the
# script waits for the service's stop.
if (: </dev/tty) 2>/dev/null; then
  exec 3>&2 2>/dev/tty
  set -m
  trap '' TSTP
else
  exec 3>&2
  trap '' INT
fi
status=0
BOARD_CLOCK=real BOARD_THERMAL=model:38000 BOARD_IFACES=host BOARD_PANEL=$panel \
  BOARD_PNG="$png" "$sim" 2>&3 3>&- || status=$?
exec 2>&3 3>&-

if [ -f "$png" ]; then
  echo "run-sim: the last panel is saved in $png"
fi
exit "$status"
