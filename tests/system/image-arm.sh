#!/usr/bin/env bash
# Builds an ARM guest's system into OUT, for qemu-system-aarch64's virt
# machine: a Debian 12 userland of ARCH from Debian's packages (mmdebstrap,
# systemd as init, run through qemu's user-mode emulation), turned into an
# ext4 image with mke2fs -d. Both userlands boot Debian's arm64 kernel, as
# Raspberry Pi OS does on a Pi 4 or 5: the arm64 build installs it, with an
# initramfs that mounts the root from virtio, and cross-builds the modules
# that kernel lacks (i2c-stub, gpio-sim) from its own source; the armhf build
# takes the kernel's modules from the arm64 build (KERNEL, its OUT). The guest
# itself is set up by image.sh --setup, as the amd64 one is.
#
# Usage: image-arm.sh OUT arm64 - EMULATOR MIRROR...
#        image-arm.sh OUT armhf KERNEL EMULATOR MIRROR...
#   (EMULATOR: a static qemu-user for ARCH)
#        image-arm.sh --customize ROOT ARCH KERNEL   (mmdebstrap's hook)
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

PACKAGES="systemd systemd-sysv udev dbus kmod procps adduser
  i2c-tools gpiod libpng16-16 libstdc++6"
CROSS=aarch64-linux-gnu-

log() { printf 'system-arm image: %s\n' "$*" >&2; }
here=$(cd "$(dirname "$0")" && pwd)

qemu_cpu() { case $1 in arm64) echo aarch64 ;; armhf) echo arm ;; esac; }

# i2c-stub and gpio-sim for the installed arm64 kernel, cross-built here from
# the kernel's own source against its headers (kbuild's programs in this
# machine's architecture).
build_modules() { # root
  local root=$1 krel kver mm b hdir f
  krel=$(ls "$root/lib/modules" | head -n 1)
  kver=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' "linux-image-$krel")
  mm=${kver%%.*}.$(echo "$kver" | cut -d. -f2)
  log "kernel $krel $kver: cross-building i2c-stub and gpio-sim"
  b=$(mktemp -d)
  mkdir "$b/debs" "$b/root" "$b/mod"
  (cd "$b/debs" && apt-get download -q "linux-headers-$krel:arm64=$kver" \
    "linux-headers-${krel%-arm64}-common=$kver" "linux-kbuild-$mm=$kver" "linux-source-$mm=$kver") \
    >"$b/download.log" 2>&1 || { cat "$b/download.log" >&2; return 1; }
  for f in "$b"/debs/linux-headers-*.deb "$b"/debs/linux-kbuild-*.deb; do dpkg -x "$f" "$b/root"; done
  hdir=$b/root/usr/src/linux-headers-$krel
  sed -i -E "s|^include /usr/src/|include $b/root/usr/src/|" "$hdir/Makefile"
  dpkg-deb --fsys-tarfile "$b"/debs/linux-source-*.deb |
    tar -xO "./usr/src/linux-source-$mm.tar.xz" | xz -dc -T0 |
    tar -x -C "$b" "linux-source-$mm/drivers/gpio/gpio-sim.c" "linux-source-$mm/drivers/gpio/gpiolib.h" \
      "linux-source-$mm/kernel/irq/irq_sim.c" "linux-source-$mm/drivers/i2c/i2c-stub.c"
  cp "$b/linux-source-$mm/drivers/gpio/gpio-sim.c" "$b/mod/gpio-sim-core.c"
  cp "$b/linux-source-$mm/drivers/gpio/gpiolib.h" "$b/linux-source-$mm/drivers/i2c/i2c-stub.c" "$b/mod/"
  printf 'obj-m := gpio-sim.o i2c-stub.o\n' >"$b/mod/Kbuild"
  if grep -q '^CONFIG_IRQ_SIM=y' "$root/boot/config-$krel"; then
    echo 'gpio-sim-y := gpio-sim-core.o' >>"$b/mod/Kbuild"
  else
    # The kernel lacks the interrupt simulator gpio-sim needs: it goes into
    # the module, as in the amd64 image.
    cp "$b/linux-source-$mm/kernel/irq/irq_sim.c" "$b/mod/"
    grep -qw irq_to_desc "$hdir/Module.symvers" ||
      sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq_safe(irqnum);/' "$b/mod/irq_sim.c"
    echo 'gpio-sim-y := gpio-sim-core.o irq_sim.o' >>"$b/mod/Kbuild"
  fi
  make -C "$hdir" M="$b/mod" ARCH=arm64 CROSS_COMPILE="$CROSS" -j 4 modules >"$b/build.log" 2>&1 ||
    { tail -n 30 "$b/build.log" >&2; return 1; }
  mkdir -p "$root/lib/modules/$krel/updates"
  for f in gpio-sim i2c-stub; do
    "${CROSS}strip" --strip-debug -o "$root/lib/modules/$krel/updates/$f.ko" "$b/mod/$f.ko"
  done
  depmod -b "$root" "$krel"
  rm -rf "$b"
}

customize() { # root arch kernel
  local root=$1 arch=$2 kernel=$3 u
  if [ "$arch" = arm64 ]; then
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
  rm -f "$root/usr/libexec/qemu-binfmt/$(qemu_cpu "$arch")-binfmt-P"
}

if [ "${1:-}" = --customize ]; then
  customize "$2" "$3" "$4"
  exit 0
fi

[ $# -ge 5 ] || { echo "usage: $0 OUT arm64|armhf KERNEL EMULATOR MIRROR..." >&2; exit 2; }
out=$1 arch=$2 kernel=$3 emu=$4
shift 4
case $arch in arm64 | armhf) ;; *) echo "$0: ARCH must be arm64 or armhf" >&2; exit 2 ;; esac
if [ "$arch" = armhf ]; then
  [ -f "$kernel/modules.tar" ] || { echo "$0: $kernel holds no arm64 kernel" >&2; exit 2; }
  kernel=$(cd "$kernel" && pwd)
fi
cpu=$(qemu_cpu "$arch")
mkdir -p "$out"
out=$(cd "$out" && pwd)
root=$out/root
if awk -v r="$root" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
  log "something is still mounted under $root; unmount it first"
  exit 1
fi
rm -rf --one-file-system "$root"

# The kernel runs the chroot's programs through the emulator its binfmt entry
# names, looked up inside the chroot (qemu-user-binfmt registers them without
# the F flag): the rig's static one (rig_foreign_exec) goes there while the
# system is built.
[ -x "$emu" ] || { log "no emulator $emu"; exit 2; }

include=$PACKAGES
hooks=()
if [ "$arch" = arm64 ]; then
  include="$include linux-image-arm64 initramfs-tools"
  # The initramfs holds only what mounts the root disk (virtio on PCI), and
  # the console the report goes out on: loaded there, /dev/hvc0 is in place
  # before any unit writes to it (later, a unit's output file would be made a
  # plain file of that name, and the report lost).
  hooks+=(--essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d" &&
    printf "MODULES=list\nCOMPRESS=gzip\n" >"$1/etc/initramfs-tools/conf.d/hatmon.conf" &&
    printf "virtio_pci\nvirtio_blk\next4\nvirtio_console\n" >"$1/usr/share/initramfs-tools/modules.d/hatmon"')
fi
log "mmdebstrap bookworm ($arch) into $root"
mmdebstrap --mode=root --variant=apt --architectures="$arch" --skip=check/qemu \
  --include="$(echo $include | tr ' ' ,)" \
  --extract-hook="mkdir -p \"\$1/usr/libexec/qemu-binfmt\" && cp \"$emu\" \"\$1/usr/libexec/qemu-binfmt/$cpu-binfmt-P\"" \
  "${hooks[@]}" \
  --customize-hook="\"$here/image-arm.sh\" --customize \"\$1\" $arch \"$kernel\"" \
  bookworm "$root" "$@" >"$out/mmdebstrap.log" 2>&1 ||
  { tail -n 40 "$out/mmdebstrap.log" >&2; exit 1; }

if [ "$arch" = arm64 ]; then
  krel=$(ls "$root/lib/modules" | head -n 1)
  echo "$krel" >"$out/kernel-release"
  # qemu boots the plain Image without a decompression step.
  if [ "$(head -c 2 "$root/boot/vmlinuz-$krel" | od -An -tx1 | tr -d ' ')" = 1f8b ]; then
    gzip -dc "$root/boot/vmlinuz-$krel" >"$out/Image"
  else
    cp "$root/boot/vmlinuz-$krel" "$out/Image"
  fi
  cp "$root/boot/initrd.img-$krel" "$out/initrd.img"
  mods=lib/modules/$krel
  [ -L "$root/lib" ] && mods=usr/$mods
  tar -c -C "$root" -f "$out/modules.tar" "$mods"
fi
size=$(($(du -sm "$root" | cut -f1) + 512))
log "mke2fs -d: ${size} MiB ext4 image"
mke2fs -q -t ext4 -L hatmon-root -d "$root" "$out/root.ext4" "${size}M" >/dev/null
rm -rf --one-file-system "$root"
