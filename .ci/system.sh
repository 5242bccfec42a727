#!/usr/bin/env bash
# CI: the amd64 package installed in a Debian 12 guest booted with systemd
# under qemu (tests/system, label system). Fails when the test fails, and
# (CI being set) when the guest cannot run here, with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release
cmake --build --preset release -j "$(nproc)" --target system_sandboxprobe
# The first run on a machine builds the guest's system from Debian's packages
# (a few minutes); later runs only boot it.
timeout 3000 ctest --test-dir build/release -L system -V --no-tests=error
