#!/usr/bin/env bash
# CI: the amd64 package installed in a Debian 12 guest booted with systemd
# under qemu (tests/system, label system): the package the delivery stage
# made, the probe of the release tree. Fails when the test fails, and (CI
# being set) when the guest cannot run here, with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

# The stop, restart, signal and watchdog stages a second time with eight
# busy loops sharing the guest's two CPUs (a fifth of a CPU each, as under a
# load of 75 on 15 cores): faults of a slow or busy machine show on a quiet one.
export HATMON_SYSTEM_LOAD=${HATMON_SYSTEM_LOAD:-8}
deb=$(ls "$PWD"/build/deb/hatmon_*_amd64.deb)
# The first run on a machine builds the guest's system from Debian's packages
# (a few minutes); later runs only boot it.
HATMON_SYSTEM_DEB=$deb timeout 3000 ctest --test-dir build/release -L '^system$' -V --no-tests=error
