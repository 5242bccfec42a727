#!/usr/bin/env bash
# CI: the package from signed apt repositories in the systemd guest of ARCH
# (tests/system, label apt-repo): amd64 from the release tree, arm64 from
# the cross-arm64 stage's (the probe's architecture picks the guest). The
# guests' systems are the ones the system stages built and cached. Fails
# when the test fails, and (CI being set) when the guest cannot run here.
#   .ci/apt-repo.sh amd64|arm64
set -euo pipefail
cd "$(dirname "$0")/.."
case $1 in
  amd64) tree=build/release ;;
  arm64) tree=build/cross-arm64 ;;
  *)
    echo "usage: $0 amd64|arm64" >&2
    exit 2
    ;;
esac
timeout 2400 ctest --test-dir "$tree" -L '^apt-repo$' -V --no-tests=error
