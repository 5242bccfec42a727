#!/usr/bin/env bash
# Builds the guest's system into OUT: a Debian 12 userland from Debian's
# packages (mmdebstrap, with systemd as init), Debian's amd64 kernel with the
# GPIO simulator built for it (tests/rig/kernel.sh), an initramfs that mounts
# the root from virtio, and the root turned into an ext4 image with mke2fs -d
# (no loop device, no mount). The packages list is in PACKAGES below; run-system-test.sh keys its
# cache on this file and the rig's kernel helpers.
#
# Usage: image.sh OUT MIRROR...      (MIRROR: one-line sources.list entries)
#        image.sh --customize ROOT   (mmdebstrap's hook, run on the host)
#        image.sh --setup ROOT TTY   (the guest's setup alone, its report on
#                                     TTY; the ARM images use it)
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

PACKAGES="systemd systemd-sysv udev dbus kmod procps adduser
  linux-image-amd64 initramfs-tools
  i2c-tools gpiod libpng16-16 libstdc++6 prometheus-node-exporter"

log() { printf 'system image: %s\n' "$*" >&2; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../rig/kernel.sh
. "$here/../rig/kernel.sh"

customize() {
  local root=$1 krel kver mm
  krel=$(ls "$root/lib/modules" | head -n 1)
  kver=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' "linux-image-$krel")
  mm=${kver%%.*}.$(echo "$kver" | cut -d. -f2)
  log "kernel $krel $kver: building gpio-sim out of tree"
  # The headers and the source of exactly the installed kernel, fetched by
  # the guest's own apt (its lists are still there) and unpacked, not installed.
  mkdir -p "$root/tmp/kdebs"
  chroot "$root" sh -c "cd /tmp/kdebs && apt-get download -q \
      linux-headers-$krel=$kver linux-headers-${krel%-amd64}-common=$kver \
      linux-kbuild-$mm=$kver linux-source-$mm=$kver" >"$root/tmp/download.log" 2>&1 ||
    {
      cat "$root/tmp/download.log" >&2
      return 1
    }
  rm -f "$root/tmp/download.log"
  mkdir -p "$root/lib/modules/$krel/updates"
  rig_board_modules amd64 "$root/boot/config-$krel" "$root/tmp/kdebs" "$root/lib/modules/$krel/updates"
  rm -rf "$root/tmp/kdebs"
  chroot "$root" depmod "$krel"
  setup_guest "$root" /dev/ttyS1
}

# What every guest's system holds besides its kernel: a Debian system with no
# rule for the device nodes and no gpio group (the package brings both), and
# the unit that runs the test, its report on REPORT.
setup_guest() { # root report-device
  local root=$1 report=$2
  # i2c-tools brings the i2c group and a rule of its own, which is masked.
  mkdir -p "$root/etc/udev/rules.d"
  ln -sf /dev/null "$root/etc/udev/rules.d/60-i2c-tools.rules"
  echo hatmon-guest >"$root/etc/hostname"
  printf '/dev/vdb /test ext4 rw,nofail,x-systemd.device-timeout=30s 0 0\n' >"$root/etc/fstab"
  mkdir -p "$root/test"
  # Nothing waits for a login; timers that would run apt or scrub the disk
  # during a test stay off.
  for u in getty@tty1.service serial-getty@ttyS0.service apt-daily.timer apt-daily-upgrade.timer \
    e2scrub_all.timer e2scrub_reap.service fstrim.timer man-db.timer; do
    ln -sf /dev/null "$root/etc/systemd/system/$u"
  done
  # The test itself: /test/guest-test.sh from the second disk, its output on
  # the second serial port.
  cat >"$root/etc/systemd/system/hatmon-guest.service" <<UNIT
[Unit]
Description=hatmon system test
After=multi-user.target test.mount
Requires=test.mount
ConditionPathExists=/test/guest-test.sh

[Service]
Type=oneshot
ExecStart=/bin/bash /test/guest-test.sh
StandardInput=null
StandardOutput=file:$report
StandardError=inherit
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
UNIT
  ln -sf /etc/systemd/system/hatmon-guest.service "$root/etc/systemd/system/multi-user.target.wants/hatmon-guest.service"
}

if [ "${1:-}" = --customize ]; then
  customize "$2"
  exit 0
fi
if [ "${1:-}" = --setup ]; then
  setup_guest "$2" "$3"
  exit 0
fi

[ $# -ge 2 ] || {
  echo "usage: $0 OUT MIRROR..." >&2
  exit 2
}
out=$1
shift
mkdir -p "$out"
root=$out/root
# A build cut short may have left mmdebstrap's mounts (/proc, /sys, /dev)
# under the root: never remove through them.
if awk -v r="$root" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
  log "something is still mounted under $root; unmount it first"
  exit 1
fi
rm -rf --one-file-system "$root"
log "mmdebstrap bookworm into $root"
# The initramfs holds only what mounts the root disk; gzip unpacks fastest
# under emulation.
mmdebstrap --mode=root --variant=apt --include="$(echo $PACKAGES | tr ' ' ,)" \
  --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d" &&
    printf "MODULES=list\nCOMPRESS=gzip\n" >"$1/etc/initramfs-tools/conf.d/hatmon.conf" &&
    printf "virtio_pci\nvirtio_blk\next4\n" >"$1/usr/share/initramfs-tools/modules.d/hatmon"' \
  --customize-hook="\"$here/image.sh\" --customize \"\$1\"" \
  bookworm "$root" "$@" >"$out/mmdebstrap.log" 2>&1 ||
  {
    tail -n 40 "$out/mmdebstrap.log" >&2
    exit 1
  }

krel=$(ls "$root/lib/modules" | head -n 1)
cp "$root/boot/vmlinuz-$krel" "$out/vmlinuz"
cp "$root/boot/initrd.img-$krel" "$out/initrd.img"
echo "$krel" >"$out/kernel-release"
# The uncompressed kernel boots through qemu's PVH entry, which skips the
# decompressor (seconds under emulation).
if grep -q '^CONFIG_PVH=y' "$root/boot/config-$krel"; then rig_vmlinux "$out/vmlinuz" "$out/vmlinux" || true; fi
size=$(($(du -sm "$root" | cut -f1) + 512))
log "mke2fs -d: ${size} MiB ext4 image"
mke2fs -q -t ext4 -L hatmon-root -d "$root" "$out/root.ext4" "${size}M" >/dev/null
rm -rf --one-file-system "$root"
