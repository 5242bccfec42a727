#!/usr/bin/env bash
# CI: no module includes a header of a layer above or beside it, and every
# C++ file is as .clang-format has it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/check-layers.sh
scripts/check-format.sh
