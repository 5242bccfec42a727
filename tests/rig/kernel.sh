#!/usr/bin/env bash
# What every guest does with a Debian kernel, sourced by the kernel guest
# (kernel-guest.sh) and the systemd guests' images (tests/system/image.sh,
# image-arm.sh): the board's modules built for it, a file decompressed by its
# suffix, and the kernel image that qemu boots fastest. Each function prints
# what went wrong on standard error and returns 1; the caller decides whether
# that ends its run. The guests' caches are keyed on this file's text.

# rig_decompress FILE OUT: FILE (.xz, .zst, .gz or plain) as it is unpacked.
rig_decompress() {
  case $1 in
    *.xz) xz -dc "$1" >"$2" ;;
    *.zst) zstd -dcq "$1" >"$2" ;;
    *.gz) gzip -dc "$1" >"$2" ;;
    *) cp "$1" "$2" ;;
  esac
}

# rig_vmlinux VMLINUZ OUT: the uncompressed ELF kernel inside an x86 bzImage,
# which boots through qemu's PVH entry and skips the decompressor (seconds
# under TCG). Fails, leaving no OUT, when no payload unpacks to an ELF file.
rig_vmlinux() {
  local magic pos
  for magic in '\xfd7zXZ\x00' '\x28\xb5\x2f\xfd' '\x1f\x8b\x08\x00'; do
    pos=$(LC_ALL=C grep -obUaP "$magic" "$1" | head -n 1 | cut -d: -f1 || true)
    [ -n "$pos" ] || continue
    case $magic in
      *fd7z*) tail -c +$((pos + 1)) "$1" | xz -dcq >"$2" 2>/dev/null || true ;;
      *x28*) tail -c +$((pos + 1)) "$1" | zstd -dcq >"$2" 2>/dev/null || true ;;
      *) tail -c +$((pos + 1)) "$1" | gzip -dcq >"$2" 2>/dev/null || true ;;
    esac
    [ "$(head -c 4 "$2" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && return 0
    rm -f "$2"
  done
  return 1
}

# rig_arm64_image VMLINUZ OUT: the plain arm64 Image, which qemu boots
# without a decompression step (Debian's is gzip-compressed).
rig_arm64_image() {
  if [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' ')" = 1f8b ]; then
    gzip -dc "$1" >"$2"
  else
    cp "$1" "$2"
  fi
}

# rig_board_modules ARCH CONFIG DEBS OUT: the board's kernel modules for a
# Debian kernel of ARCH (amd64, or arm64 cross-built), into OUT:
#   gpio-sim.ko, with a 'base' parameter: the sysfs GPIO number of line 0 of
#     each chip (-1, the default, leaves it to the kernel), and the interrupt
#     simulator inside where the kernel lacks it (CONFIG_IRQ_SIM);
#   i2c-stub.ko where the kernel lacks it (CONFIG_I2C_STUB).
# CONFIG is the kernel's config; DEBS a folder holding its linux-headers-*,
# linux-kbuild-* and linux-source-* packages. Both modules come from the
# kernel's own source, built against its headers; kbuild's programs run on
# this machine, so linux-kbuild is this machine's architecture.
rig_board_modules() {
  local arch=$1 cfg=$2 debs=$3 out=$4 b cross='' kmake=() f hdir cc pkg mm s stub=0
  case $arch in
    amd64) ;;
    arm64)
      cross=aarch64-linux-gnu-
      kmake=(ARCH=arm64 CROSS_COMPILE="$cross")
      ;;
    *)
      echo "kernel modules: no build for $arch" >&2
      return 1
      ;;
  esac
  grep -qE '^CONFIG_I2C_STUB=[ym]' "$cfg" || stub=1
  b=$(mktemp -d)
  mkdir "$b/root" "$b/mod"
  for f in "$debs"/linux-headers-*.deb "$debs"/linux-kbuild-*.deb; do dpkg -x "$f" "$b/root"; done
  # The architecture's headers, beside the common ones: those with the
  # kernel's symbols.
  hdir=''
  for f in "$b"/root/usr/src/linux-headers-*; do
    if [ -f "$f/Module.symvers" ]; then hdir=$f; fi
  done
  if [ -z "$hdir" ] || [ ! -f "$hdir/Makefile" ]; then
    echo "kernel modules: unexpected layout of the linux-headers packages in $debs" >&2
    rm -rf "$b"
    return 1
  fi
  sed -i -E "s|^include /usr/src/|include $b/root/usr/src/|" "$hdir/Makefile"
  # The compiler the kernel was built with: its headers require it.
  cc=$(grep -oE 'gcc-[0-9]+' "$hdir/.kernelvariables" 2>/dev/null | head -n 1 || true)
  if [ -n "$cc" ] && ! command -v "$cross$cc" >/dev/null 2>&1; then
    # On an arm64 machine its own gcc answers to the triplet's names; Debian
    # has cross packages of it for other machines only.
    pkg=$cc
    [ -z "$cross" ] || [ "$(dpkg --print-architecture)" = arm64 ] || pkg=$cc-${cross%-}
    if declare -F rig_apt_install >/dev/null; then
      rig_apt_install "$pkg"
    else
      echo "kernel modules: the kernel's compiler $cross$cc is missing" >&2
      rm -rf "$b"
      return 1
    fi
  fi
  f=$(ls "$debs"/linux-source-*.deb | head -n 1)
  mm=$(basename "$f" | sed -nE 's/^linux-source-([0-9]+\.[0-9]+)_.*/\1/p')
  dpkg-deb --fsys-tarfile "$f" | tar -xO "./usr/src/linux-source-$mm.tar.xz" | xz -dc -T0 |
    tar -x -C "$b" "linux-source-$mm/drivers/gpio/gpio-sim.c" "linux-source-$mm/drivers/gpio/gpiolib.h" \
      "linux-source-$mm/kernel/irq/irq_sim.c" "linux-source-$mm/drivers/i2c/i2c-stub.c" || {
    echo "kernel modules: cannot extract the module sources from $f" >&2
    rm -rf "$b"
    return 1
  }
  s=$b/linux-source-$mm
  cp "$s/drivers/gpio/gpio-sim.c" "$b/mod/gpio-sim-core.c"
  cp "$s/drivers/gpio/gpiolib.h" "$b/mod/"
  if ! grep -q $'^\tgc->base = -1;' "$b/mod/gpio-sim-core.c"; then
    echo "kernel modules: gpio-sim.c: cannot add the 'base' parameter" >&2
    rm -rf "$b"
    return 1
  fi
  sed -i $'s/^\tgc->base = -1;/\tgc->base = rig_gpio_base;/' "$b/mod/gpio-sim-core.c"
  sed -i '0,/^static int gpio_sim_add_bank/s//static int rig_gpio_base = -1;\nmodule_param_named(base, rig_gpio_base, int, 0644);\nMODULE_PARM_DESC(base, "GPIO number of line 0 of each chip (-1: dynamic)");\n\nstatic int gpio_sim_add_bank/' "$b/mod/gpio-sim-core.c"
  if grep -q '^CONFIG_IRQ_SIM=y' "$cfg"; then
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o\n' >"$b/mod/Kbuild"
  else
    # The irq simulator goes into the module, with its one call of a symbol
    # the kernel does not export replaced by an exported one that does the
    # same.
    cp "$s/kernel/irq/irq_sim.c" "$b/mod/"
    grep -qw irq_to_desc "$hdir/Module.symvers" ||
      sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq_safe(irqnum);/' "$b/mod/irq_sim.c"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o irq_sim.o\n' >"$b/mod/Kbuild"
  fi
  if [ $stub = 1 ]; then
    cp "$s/drivers/i2c/i2c-stub.c" "$b/mod/"
    echo 'obj-m += i2c-stub.o' >>"$b/mod/Kbuild"
  fi
  if ! make -C "$hdir" M="$b/mod" "${kmake[@]}" -j 4 modules >"$b/build.log" 2>&1; then
    tail -n 30 "$b/build.log" >&2
    echo "kernel modules: the build failed" >&2
    rm -rf "$b"
    return 1
  fi
  mkdir -p "$out"
  "${cross}strip" --strip-debug -o "$out/gpio-sim.ko" "$b/mod/gpio-sim.ko"
  [ $stub = 0 ] || "${cross}strip" --strip-debug -o "$out/i2c-stub.ko" "$b/mod/i2c-stub.ko"
  rm -rf "$b"
}
