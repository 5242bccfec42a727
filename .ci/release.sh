#!/usr/bin/env bash
# CI: the release build and its tests; its tree is the one the amd64 guests
# take their programs from.
set -euo pipefail
cd "$(dirname "$0")/.."

# The release tests include the cycle's own-instruction goal (callgrind).
scripts/deps.sh valgrind
make --no-print-directory release
ctest --preset release -j "$(nproc)"

# The cycle's second instruction goal, without link-time optimisation: the same
# tree's cycle_cost alone, and its one test.
cmake --preset release-nolto
cmake --build --preset release-nolto -j "$(nproc)" --target cycle_cost
ctest --test-dir build/release-nolto -L bench --output-on-failure --no-tests=error
