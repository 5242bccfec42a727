#!/usr/bin/env bash
# CI: every Debian package the stages use, installed first and at once, so
# that stages running side by side never wait on apt's lock for each other.
# (Each stage still installs what it lacks.)
set -euo pipefail
cd "$(dirname "$0")/.."

make --no-print-directory deps deps-deb deps-cross deps-fuzz
# time (.ci/run's CPU figures), valgrind (a release test), the clang build,
# lintian, the kernel and system guests, foreign roots, the shell checks.
scripts/deps.sh time valgrind clang lintian qemu-system-x86 qemu-system-arm device-tree-compiler \
  gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu cpio xz-utils mmdebstrap e2fsprogs arch-test shellcheck shfmt
