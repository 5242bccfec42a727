#!/usr/bin/env bash
# Host side of the kernel test on ARM: lays out the guest directory (the guest
# script as test.sh and the cross-built binaries) and boots it in the arm64
# guest beside this script, with Debian's strace of the binaries' architecture
# in the guest. The binaries may be arm64 or armhf; armhf ones run as 32-bit
# processes on the 64-bit kernel. Exit 77 (skipped) when the guest cannot run
# on this machine; with CI set that fails instead, with the reason.
#
# Usage: run-arm-kernel-test.sh GUEST_SCRIPT HATMON PINPROBE DEVPROBE
set -euo pipefail

skip() {
  [ -z "${CI:-}" ] || { echo "kernel-arm test FAILED: the guest cannot run: $*"; exit 1; }
  echo "kernel-arm test SKIPPED: $*"; exit 77
}

[ $# -eq 4 ] || { echo "usage: $0 GUEST_SCRIPT HATMON PINPROBE DEVPROBE" >&2; exit 2; }
guest_script=$1; shift
rig=$(cd "$(dirname "$0")" && pwd)/run-in-arm-guest.sh

for f in "$@"; do [ -x "$f" ] || { echo "missing binary $f" >&2; exit 1; }; done
case $(od -An -tu2 -j18 -N2 "$1" | tr -d ' ') in
  183) arch=arm64 ;;
  40) arch=armhf ;;
  *) echo "$1 is neither an arm64 nor an armhf program" >&2; exit 1 ;;
esac

# The runner installs what it lacks (qemu, dtc, the cross compiler) with apt
# and adds the dpkg architecture it fetches from: that needs root.
if [ "$(id -u)" -ne 0 ]; then
  command -v qemu-system-aarch64 >/dev/null 2>&1 || skip "qemu-system-aarch64 is missing and installing it needs root"
  skip "the arm64 guest runner needs root (apt for the kernel and tools)"
fi
if command -v qemu-system-aarch64 >/dev/null 2>&1; then
  qemu-system-aarch64 -version >/dev/null 2>&1 || skip "qemu-system-aarch64 does not run here"
else
  # Read whole: grep -q leaving at its first match would kill apt-cache with
  # SIGPIPE and fail the pipeline. Lists never fetched offer nothing yet.
  policy=$(apt-cache policy qemu-system-arm 2>/dev/null || true)
  if [[ $policy != *"Candidate: "[0-9]* ]]; then
    apt-get update -q >/dev/null 2>&1 || true
    policy=$(apt-cache policy qemu-system-arm 2>/dev/null || true)
  fi
  [[ $policy == *"Candidate: "[0-9]* ]] || skip "no qemu-system-aarch64 and apt offers no qemu-system-arm"
fi

dir=$(mktemp -d -t hatmon-kernel-arm.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$guest_script" "$dir/test.sh"
cp "$1" "$dir/hatmon"
cp "$2" "$dir/pinprobe"
cp "$3" "$dir/devprobe"

# Base 0: sysfs GPIO numbers are the chip's line numbers, as on older Pi kernels.
export RIG_GPIO_BASE=0
export RIG_TEST_TIMEOUT=${RIG_TEST_TIMEOUT:-420}
export RIG_EXTRA_DEBS="strace:$arch"
echo "kernel-arm: $arch binaries in the arm64 guest"
rc=0
timeout 900 "$rig" "$dir" || rc=$?
case $rc in
  0) echo "kernel-arm test passed ($arch)" ;;
  124) echo "kernel-arm test FAILED: the guest did not finish in time" ;;
  125) echo "kernel-arm test FAILED: the guest runner could not set up the guest" ;;
  137) echo "kernel-arm test FAILED: the guest script was killed by its timeout" ;;
  *) echo "kernel-arm test FAILED: the guest script exited with $rc" ;;
esac
[ $rc -eq 0 ]
