#!/usr/bin/env bash
# CI: the release binaries against the real Linux kernel in a qemu guest
# (tests/kernel, label kernel). Fails when the test fails, and (CI being set)
# when the guest cannot run here, with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release
cmake --build --preset release -j "$(nproc)" --target hatmon kernel_pinprobe kernel_devprobe kernel_pausewake
# The first run on a machine downloads and builds the guest kernel's parts.
timeout 1200 ctest --test-dir build/release -L kernel -V --no-tests=error
