#!/usr/bin/env bash
# Builds the guest's system into OUT: a Debian 12 userland from Debian's
# packages (mmdebstrap, with systemd as init), Debian's amd64 kernel with the
# GPIO simulator built for it, an initramfs that mounts the root from virtio,
# and the root turned into an ext4 image with mke2fs -d (no loop device, no
# mount). The packages list is in PACKAGES below; run-system-test.sh keys its
# cache on this file.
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

customize() {
  local root=$1 krel kver mm b hdir
  krel=$(ls "$root/lib/modules" | head -n 1)
  kver=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' "linux-image-$krel")
  mm=${kver%%.*}.$(echo "$kver" | cut -d. -f2)
  log "kernel $krel $kver: building gpio-sim out of tree"
  # The headers and the source of exactly the installed kernel, fetched by
  # the guest's own apt (its lists are still there) and unpacked, not installed.
  b=$(mktemp -d)
  mkdir -p "$root/tmp/kdebs"
  chroot "$root" sh -c "cd /tmp/kdebs && apt-get download -q \
      linux-headers-$krel=$kver linux-headers-${krel%-amd64}-common=$kver \
      linux-kbuild-$mm=$kver linux-source-$mm=$kver" >"$b/download.log" 2>&1 ||
    {
      cat "$b/download.log" >&2
      return 1
    }
  for f in "$root"/tmp/kdebs/linux-headers-*.deb "$root"/tmp/kdebs/linux-kbuild-*.deb; do
    dpkg -x "$f" "$b/root"
  done
  hdir=$b/root/usr/src/linux-headers-$krel
  sed -i -E "s|^include /usr/src/|include $b/root/usr/src/|" "$hdir/Makefile"
  mkdir -p "$b/mod"
  dpkg-deb --fsys-tarfile "$root"/tmp/kdebs/linux-source-*.deb |
    tar -xO "./usr/src/linux-source-$mm.tar.xz" | xz -dc -T0 |
    tar -x -C "$b" "linux-source-$mm/drivers/gpio/gpio-sim.c" \
      "linux-source-$mm/drivers/gpio/gpiolib.h" "linux-source-$mm/kernel/irq/irq_sim.c"
  rm -rf "$root/tmp/kdebs"
  cp "$b/linux-source-$mm/drivers/gpio/gpio-sim.c" "$b/mod/gpio-sim-core.c"
  cp "$b/linux-source-$mm/drivers/gpio/gpiolib.h" "$b/mod/"
  if grep -q '^CONFIG_IRQ_SIM=y' "$root/boot/config-$krel"; then
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o\n' >"$b/mod/Kbuild"
  else
    # Debian's kernel lacks the interrupt simulator gpio-sim needs: it goes
    # into the module, with the one call to a symbol the kernel does not export
    # replaced by an exported one that does the same.
    cp "$b/linux-source-$mm/kernel/irq/irq_sim.c" "$b/mod/"
    grep -qw irq_to_desc "$hdir/Module.symvers" ||
      sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq_safe(irqnum);/' "$b/mod/irq_sim.c"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o irq_sim.o\n' >"$b/mod/Kbuild"
  fi
  make -C "$hdir" M="$b/mod" modules >"$b/build.log" 2>&1 ||
    {
      tail -n 30 "$b/build.log" >&2
      return 1
    }
  mkdir -p "$root/lib/modules/$krel/updates"
  strip --strip-debug -o "$root/lib/modules/$krel/updates/gpio-sim.ko" "$b/mod/gpio-sim.ko"
  chroot "$root" depmod "$krel"
  rm -rf "$b"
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
here=$(cd "$(dirname "$0")" && pwd)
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
if grep -q '^CONFIG_PVH=y' "$root/boot/config-$krel"; then
  pos=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$out/vmlinuz" | head -n 1 | cut -d: -f1 || true)
  if [ -n "$pos" ]; then
    tail -c +$((pos + 1)) "$out/vmlinuz" | xz -dcq >"$out/vmlinux" 2>/dev/null || true
    [ "$(head -c 4 "$out/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || rm -f "$out/vmlinux"
  fi
fi
size=$(($(du -sm "$root" | cut -f1) + 512))
log "mke2fs -d: ${size} MiB ext4 image"
mke2fs -q -t ext4 -L hatmon-root -d "$root" "$out/root.ext4" "${size}M" >/dev/null
rm -rf --one-file-system "$root"
