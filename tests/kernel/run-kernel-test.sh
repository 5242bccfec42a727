#!/usr/bin/env bash
# Host side of the kernel test, for every architecture: lays out the guest
# folder (the guest script, the binaries) and boots it with the rig's kernel
# guest of the binaries' machine: x86-64 programs in the amd64 guest, arm64
# and armhf ones (32-bit processes on the 64-bit kernel) in the arm64 guest,
# each with Debian's strace of the programs' architecture. Exit 77 (skipped)
# when the guest cannot run on this machine; with CI set that fails instead,
# with the reason.
#
# Usage: run-kernel-test.sh GUEST_SCRIPT HATMON PINPROBE DEVPROBE [PAUSEWAKE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../rig/host.sh"

[ $# -eq 4 ] || [ $# -eq 5 ] || {
  echo "usage: $0 GUEST_SCRIPT HATMON PINPROBE DEVPROBE [PAUSEWAKE]" >&2
  exit 2
}
guest_script=$1
shift
for f in "$@"; do [ -x "$f" ] || {
  echo "missing binary $f" >&2
  exit 1
}; done
arch=$(rig_elf_arch "$1")
case $arch in
  amd64) guest=amd64 qemu=qemu-system-x86_64 qemu_pkg=qemu-system-x86 limit=840 ;;
  arm64 | armhf) guest=arm64 qemu=qemu-system-aarch64 qemu_pkg=qemu-system-arm limit=900 ;;
  *)
    echo "$1 is a program for '${arch:-no machine}', which no kernel guest runs" >&2
    exit 1
    ;;
esac
rig_init "kernel test ($arch)"

# The runner installs what it lacks (qemu, the cross compiler) with apt and
# adds the dpkg architectures it fetches from: that needs root.
rig_need_root "the $guest kernel guest (apt for its kernel and tools)"
if command -v "$qemu" >/dev/null 2>&1; then
  "$qemu" -version >/dev/null 2>&1 || rig_skip "$qemu does not run here"
else
  rig_apt_offers "$qemu_pkg" || rig_skip "no $qemu and apt offers no $qemu_pkg"
fi

rig_guest_dir "$guest_script"
cp "$1" "$RIG_GUEST/hatmon"
cp "$2" "$RIG_GUEST/pinprobe"
cp "$3" "$RIG_GUEST/devprobe"
# pausewake times the stop in the service's pause.
if [ $# -eq 4 ]; then cp "$4" "$RIG_GUEST/pausewake"; fi

# Base 0: sysfs GPIO numbers are the chip's line numbers, as on older Pi kernels.
export RIG_GPIO_BASE=0
if [ "$guest" = arm64 ]; then
  export RIG_TEST_TIMEOUT=${RIG_TEST_TIMEOUT:-420}
else
  export RIG_TEST_TIMEOUT=${RIG_TEST_TIMEOUT:-300}
fi
# strace counts the service's system calls per cycle.
export RIG_EXTRA_DEBS="strace:$arch"
echo "$RIG_NAME: $arch programs in the $guest guest"
rc=0
timeout "$limit" "$RIG_DIR/kernel-guest.sh" "$guest" "$RIG_GUEST" || rc=$?
rig_report "$rc"
