#!/usr/bin/env bash
# An ARM guest's system, for qemu-system-aarch64's virt machine, in two steps
# around the rig's cached Debian root (rig_debian_root: mmdebstrap of ARCH
# through qemu's user-mode emulation):
#   --customize  mmdebstrap's hook. Both userlands boot Debian's arm64 kernel,
#                as Raspberry Pi OS does on a Pi 4 or 5: the arm64 root gets
#                it installed, with an initramfs that mounts the root from
#                virtio, and the modules that kernel lacks (i2c-stub,
#                gpio-sim) cross-built from its own source; the armhf root
#                gets the arm64 kernel's modules (KERNEL: the arm64 image).
#                The guest itself is set up by image.sh --setup, as the amd64
#                one is.
#   --image      the root turned into an ext4 image with mke2fs -d (no loop
#                device, no mount); for arm64 also the kernel, the initramfs
#                and the modules for the armhf image.
#
# Usage: image-arm.sh --customize ROOT arm64|armhf KERNEL
#        image-arm.sh --image ROOT arm64|armhf OUT
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

# The userland's packages; the arm64 kernel comes in the hook.
PACKAGES="systemd,systemd-sysv,udev,dbus,kmod,procps,adduser,i2c-tools,gpiod,libpng16-16,libstdc++6,prometheus-node-exporter"

log() { printf 'system-arm image: %s\n' "$*" >&2; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../rig/kernel.sh
. "$here/../rig/kernel.sh"

# i2c-stub and gpio-sim for the installed arm64 kernel, cross-built here from
# the kernel's own source against its headers (tests/rig/kernel.sh).
build_modules() { # root
  local root=$1 krel kver mm b
  krel=$(ls "$root/lib/modules" | head -n 1)
  kver=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' "linux-image-$krel")
  mm=${kver%%.*}.$(echo "$kver" | cut -d. -f2)
  log "kernel $krel $kver: cross-building i2c-stub and gpio-sim"
  b=$(mktemp -d)
  (cd "$b" && apt-get download -q "linux-headers-$krel:arm64=$kver" \
    "linux-headers-${krel%-arm64}-common=$kver" "linux-kbuild-$mm=$kver" "linux-source-$mm=$kver") \
    >"$b/download.log" 2>&1 || {
    cat "$b/download.log" >&2
    return 1
  }
  mkdir -p "$root/lib/modules/$krel/updates"
  rig_board_modules arm64 "$root/boot/config-$krel" "$b" "$root/lib/modules/$krel/updates"
  depmod -b "$root" "$krel"
  rm -rf "$b"
}

# The kernel, with the initramfs configured first: it holds only what mounts
# the root disk (virtio on PCI), and the console the report goes out on:
# loaded there, /dev/hvc0 is in place before any unit writes to it (later, a
# unit's output file would be made a plain file of that name, and the report
# lost).
install_kernel() { # root
  local root=$1
  mkdir -p "$root/etc/initramfs-tools/conf.d" "$root/usr/share/initramfs-tools/modules.d"
  printf 'MODULES=list\nCOMPRESS=gzip\n' >"$root/etc/initramfs-tools/conf.d/hatmon.conf"
  printf 'virtio_pci\nvirtio_blk\next4\nvirtio_console\n' >"$root/usr/share/initramfs-tools/modules.d/hatmon"
  log "installing linux-image-arm64"
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    linux-image-arm64 initramfs-tools >"$root/tmp/kernel.log" 2>&1 ||
    {
      tail -n 30 "$root/tmp/kernel.log" >&2
      return 1
    }
  rm -f "$root/tmp/kernel.log"
}

customize() { # root arch kernel
  local root=$1 arch=$2 kernel=$3 u
  if [ "$arch" = arm64 ]; then
    install_kernel "$root"
    build_modules "$root"
  else
    log "the arm64 kernel's modules from $kernel"
    tar -x -C "$root" -f "$kernel/modules.tar"
    depmod -b "$root" "$(cat "$kernel/kernel-release")"
  fi
  "$here/image.sh" --setup "$root" /dev/hvc0
  # The report goes out on the virtio console: no login waits on it, nor on
  # the serial port that carries the kernel's console.
  for u in serial-getty@hvc0.service serial-getty@ttyAMA0.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$u"
  done
  mkdir -p "$root/etc/systemd/system/hatmon-guest.service.d"
  printf '[Unit]\nWants=dev-hvc0.device\nAfter=dev-hvc0.device\n' \
    >"$root/etc/systemd/system/hatmon-guest.service.d/report.conf"
}

image() { # root arch out
  local root=$1 arch=$2 out=$3 krel mods size
  if [ "$arch" = arm64 ]; then
    krel=$(ls "$root/lib/modules" | head -n 1)
    echo "$krel" >"$out/kernel-release"
    rig_arm64_image "$root/boot/vmlinuz-$krel" "$out/Image"
    cp "$root/boot/initrd.img-$krel" "$out/initrd.img"
    mods=lib/modules/$krel
    [ -L "$root/lib" ] && mods=usr/$mods
    tar -c -C "$root" -f "$out/modules.tar" "$mods"
  fi
  size=$(($(du -sm "$root" | cut -f1) + 512))
  log "mke2fs -d: ${size} MiB ext4 image"
  mke2fs -q -t ext4 -L hatmon-root -d "$root" "$out/root.ext4" "${size}M" >/dev/null
}

case ${1:-} in
  --packages) echo "$PACKAGES" ;;
  --customize)
    [ $# -eq 4 ] || exit 2
    customize "$2" "$3" "$4"
    ;;
  --image)
    [ $# -eq 4 ] || exit 2
    image "$2" "$3" "$4"
    ;;
  *)
    echo "usage: $0 --customize ROOT ARCH KERNEL | --image ROOT ARCH OUT | --packages" >&2
    exit 2
    ;;
esac
