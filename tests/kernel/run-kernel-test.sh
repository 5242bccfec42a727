#!/usr/bin/env bash
# Host side of the kernel test: lays out the guest directory (the guest script
# as test.sh, the binaries, strace when the host has it) and boots it with the
# guest runner. Exit 77 (skipped) when the guest cannot run on this machine;
# with CI set that fails instead, with the reason.
#
# Usage: run-kernel-test.sh GUEST_SCRIPT HATMON PINPROBE DEVPROBE [PAUSEWAKE]
# The runner is $HATMON_KERNEL_RIG, else the path CMake configured
# ($HATMON_KERNEL_RIG_DEFAULT), else the one beside the repository this clone
# came from.
set -euo pipefail

skip() {
  [ -z "${CI:-}" ] || { echo "kernel test FAILED: the guest cannot run: $*"; exit 1; }
  echo "kernel test SKIPPED: $*"; exit 77
}

[ $# -eq 4 ] || [ $# -eq 5 ] || { echo "usage: $0 GUEST_SCRIPT HATMON PINPROBE DEVPROBE [PAUSEWAKE]" >&2; exit 2; }
guest_script=$1; shift

rig=${HATMON_KERNEL_RIG:-${HATMON_KERNEL_RIG_DEFAULT:-}}
# A clone made elsewhere (CI clones into a scratch directory) finds the runner
# beside the repository it was cloned from.
if [ -z "${HATMON_KERNEL_RIG:-}" ] && [ ! -f "$rig" ]; then
  origin=$(git -C "$(dirname "$0")" config --get remote.origin.url 2>/dev/null || true)
  origin=${origin#file://}
  if [ -n "$origin" ] && [ -d "$origin" ] && [ -f "$origin/../shared/kernel/run-in-guest.sh" ]; then
    rig=$(cd "$origin/../shared/kernel" && pwd)/run-in-guest.sh
  fi
fi
[ -n "$rig" ] || skip "no guest runner configured (set HATMON_KERNEL_RIG)"
[ -f "$rig" ] || skip "guest runner $rig not found (set HATMON_KERNEL_RIG)"
[ -x "$rig" ] || skip "guest runner $rig is not executable"
# The runner installs its host packages and loads nothing on the host, but it
# needs apt as root whenever a package or the kernel cache is missing.
[ "$(id -u)" -eq 0 ] || skip "the guest runner needs root"
if command -v qemu-system-x86_64 >/dev/null 2>&1; then
  qemu-system-x86_64 -version >/dev/null 2>&1 || skip "qemu-system-x86_64 does not run here"
fi

for f in "$@"; do [ -x "$f" ] || { echo "missing binary $f" >&2; exit 1; }; done

dir=$(mktemp -d -t hatmon-kernel.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$guest_script" "$dir/test.sh"
cp "$1" "$dir/hatmon"
cp "$2" "$dir/pinprobe"
cp "$3" "$dir/devprobe"
# pausewake times the stop in the service's pause.
if [ $# -eq 4 ]; then cp "$4" "$dir/pausewake"; fi
# strace measures the service's system calls per cycle; without it the guest
# measures CPU time only.
if s=$(command -v strace); then cp "$s" "$dir/strace"; fi

# Base 0: sysfs GPIO numbers are the chip's line numbers, as on older Pi kernels.
export RIG_GPIO_BASE=0
export RIG_TEST_TIMEOUT=${RIG_TEST_TIMEOUT:-300}
rc=0
timeout 840 "$rig" "$dir" || rc=$?
case $rc in
  0) echo "kernel test passed" ;;
  124) echo "kernel test FAILED: the guest did not finish in time" ;;
  125) echo "kernel test FAILED: the guest runner could not set up the guest" ;;
  137) echo "kernel test FAILED: the guest script was killed by its timeout" ;;
  *) echo "kernel test FAILED: the guest script exited with $rc" ;;
esac
[ $rc -eq 0 ]
