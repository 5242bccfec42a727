#!/usr/bin/env bash
# CI: every fuzz target for 20 s; any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

make --no-print-directory fuzz FUZZ_TIME=20
