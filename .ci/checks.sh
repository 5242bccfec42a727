#!/usr/bin/env bash
# CI: no module includes a header of a layer above or beside it, every C++
# file is as .clang-format has it, and every shell file passes shellcheck and
# is as shfmt (.editorconfig) has it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/check-layers.sh
scripts/check-format.sh
scripts/check-shell.sh
