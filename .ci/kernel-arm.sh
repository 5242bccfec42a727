#!/usr/bin/env bash
# CI: one of the Pi's builds (ARCH: arm64, or armhf as 32-bit processes on the
# 64-bit kernel) against Debian's arm64 kernel in the rig's arm64 qemu guest
# (tests/kernel, label kernel-arm). Uses the cross tree of the cross-ARCH
# stage. Fails when the test fails, and (CI being set) when the guest cannot
# run here, with the reason.
#   .ci/kernel-arm.sh ARCH
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$1

# The first run on a machine downloads the arm64 kernel and builds its modules.
timeout 1500 ctest --test-dir "build/cross-$arch" -L '^kernel-arm$' -V --no-tests=error
