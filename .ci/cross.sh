#!/usr/bin/env bash
# CI: the whole test suite cross-built for the Pi (ARCH: arm64 or armhf) and
# run under qemu's user-mode emulation; its tree is the one the ARM guests
# and the package of ARCH are made from.
#   .ci/cross.sh ARCH
set -euo pipefail
cd "$(dirname "$0")/.."

make --no-print-directory "cross-$1"
