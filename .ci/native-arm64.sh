#!/usr/bin/env bash
# CI: the Pi owner's build on the Pi's own system (tests/native, label
# native-arm64): in a Debian 12 arm64 root under qemu user-mode emulation, a
# clone of this tree's HEAD, `make deb`, the package installed, `make release`
# and hatmon-sim. Fails when the test fails, and with CI set also when it
# cannot run. Its tree is configured only, in a folder of its own, so that it
# needs no other stage's build.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/native-arm64 -DCMAKE_BUILD_TYPE=Release >/dev/null
# The first run on a machine builds the arm64 root from Debian's packages.
timeout 3000 ctest --test-dir build/native-arm64 -L '^native-arm64$' -V --no-tests=error
