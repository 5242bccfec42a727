#!/usr/bin/env bash
# CI: the release build and its tests; its tree is the one the amd64 guests
# take their programs from.
set -euo pipefail
cd "$(dirname "$0")/.."

# The release tests include the cycle's own-instruction goal (callgrind).
scripts/deps.sh valgrind
make --no-print-directory release
ctest --preset release -j "$(nproc)"
