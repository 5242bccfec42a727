#!/usr/bin/env bash
# CI: the Pi's builds against Debian's arm64 kernel in the rig's arm64 qemu
# guest (tests/kernel, label kernel-arm): the arm64 build, then the armhf
# build as 32-bit processes on the 64-bit kernel. Runs after .ci/delivery.sh, whose
# cross builds it reuses. Fails when a test fails, and (CI being set) when
# the guest cannot run here, with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

for arch in arm64 armhf; do
  cmake --preset "cross-$arch"
  cmake --build --preset "cross-$arch" -j "$(nproc)" --target hatmon kernel_pinprobe kernel_devprobe
  # The first run on a machine downloads the arm64 kernel and builds its modules.
  timeout 1500 ctest --test-dir "build/cross-$arch" -L kernel-arm -V --no-tests=error
done
