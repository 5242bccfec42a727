#!/usr/bin/env bash
# CI: the release binaries against the real Linux kernel in the rig's x86-64
# qemu guest (tests/kernel, label kernel). Uses the release tree the release
# stage built. Fails when the test fails, and (CI being set) when the guest
# cannot run here, with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

# The first run on a machine downloads and builds the guest kernel's parts.
timeout 1200 ctest --test-dir build/release -L '^kernel$' -V --no-tests=error
