#!/usr/bin/env bash
# CI: one of the Pi's packages under systemd (tests/system, label system-arm):
# the ARCH package (arm64, or armhf on the same 64-bit kernel) installed in a
# Debian 12 userland of its architecture, booted once on Debian's arm64 kernel
# in an arm64 qemu guest. Uses the package the delivery stage made and the
# probe of the cross-ARCH stage's tree. Fails when the test fails, and (CI
# being set) when the guest cannot run here, with the reason.
#   .ci/system-arm.sh ARCH
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$1

# The stop, restart, signal and watchdog stages a second time with eight
# busy loops sharing the guest's two CPUs (a fifth of a CPU each, as under a
# load of 75 on 15 cores): faults of a slow or busy machine show on a quiet one.
export HATMON_SYSTEM_LOAD=${HATMON_SYSTEM_LOAD:-8}
deb=$(ls "$PWD"/build/deb/hatmon_*_"$arch".deb)
# The first run on a machine builds the userlands under emulation and the
# arm64 kernel's modules (the armhf stage waits for the arm64 system, whose
# kernel it boots); later runs only boot.
HATMON_SYSTEM_DEB=$deb timeout 4800 ctest --test-dir "build/cross-$arch" -L '^system-arm$' -V --no-tests=error
