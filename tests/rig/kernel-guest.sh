#!/usr/bin/env bash
# kernel-guest.sh ARCH DIR: runs DIR/test.sh as root under busybox sh in a qemu
# guest booting Debian's own kernel of ARCH, with a simulated board:
#   * i2c-stub with chips at RIG_I2C_ADDRS (0x3c,0x20) as /dev/i2c-1
#   * gpio-sim: one chip of RIG_GPIO_LINES (54) lines labelled RIG_GPIO_LABEL
#     (pinctrl-bcm2711), sysfs GPIO numbers from RIG_GPIO_BASE (512)
#   * a tmpfs over /sys/class/thermal with thermal_zone0/{temp,type}
#   * a writable /etc/issue
#   * busybox, i2c-tools and libgpiod tools, from Debian's packages of ARCH
# ARCH is amd64 (the pc machine, KVM where the CPU has it, else TCG) or arm64
# (the virt machine, Cortex-A72 like the Pi 4's, TCG). On arm64 the virt
# machine's own PL061 is gpiochip0, so the simulated chip is gpiochip1, as the
# Pi 5's header chip is not gpiochip0 either; its device tree names an absent
# i2c0, as the Pi's does, so the stub is adapter 1.
# gpio-sim (with a 'base' parameter) and, where the kernel lacks it, i2c-stub
# are built out of tree from linux-source against the kernel's headers.
# ELF files in DIR may be of ARCH, or armhf on arm64 (32-bit processes on the
# 64-bit kernel); the loader and libraries they need are copied in.
# The guest script's stdout and stderr come back on a port of their own and
# are printed here; the exit status is the guest script's, or one of the
# rig's (tests/rig/host.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/host.sh"

usage() {
  cat <<'EOF'
Usage: kernel-guest.sh [-v] ARCH DIR      ARCH: amd64 or arm64
Environment (defaults in brackets):
  HATMON_RIG_CACHE   the rig's caches [/var/tmp/hatmon-rig-cache]
  RIG_TEST_TIMEOUT   seconds test.sh may run in the guest [300]
  RIG_BOOT_MARGIN    extra seconds for boot and setup [180]
  RIG_ACCEL          amd64: auto|kvm|tcg [auto]
  RIG_MEM / RIG_SMP  guest memory in MiB / CPUs [512 / 1]
  RIG_I2C_ADDRS      i2c-stub chip addresses [0x3c,0x20]
  RIG_GPIO_LINES     lines of the simulated chip [54]
  RIG_GPIO_LABEL     label of the simulated chip [pinctrl-bcm2711]
  RIG_GPIO_BASE      sysfs GPIO number of line 0; -1 = kernel's choice [512]
  RIG_THERMAL_TEMP   initial thermal_zone0/temp [45000]
  RIG_ISSUE          initial first line of /etc/issue [Debian GNU/Linux 12 \n \l]
  RIG_KERNEL_PKG     Debian kernel package [the one linux-image-ARCH depends on]
  RIG_EXTRA_DEBS     more Debian packages whose programs go into the guest,
                     e.g. "strace:armhf" [none]
  RIG_VERBOSE        1 = also print the guest kernel console [0] (same as -v)
EOF
}

VERBOSE=${RIG_VERBOSE:-0}
while [ $# -gt 0 ]; do
  case $1 in
    -v)
      VERBOSE=1
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    --)
      shift
      break
      ;;
    -*)
      usage >&2
      exit "$RIG_SETUP"
      ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || {
  usage >&2
  exit "$RIG_SETUP"
}
ARCH=$1
rig_init "kernel-guest $ARCH"
case $ARCH in
  amd64 | arm64) ;;
  *) rig_die "ARCH must be amd64 or arm64, not '$ARCH'" ;;
esac
[ -f "$2/test.sh" ] || rig_die "no test.sh in $2"
TESTDIR=$(cd "$2" && pwd)

CACHE=$RIG_CACHE_ROOT/kernel-$ARCH
TEST_TIMEOUT=${RIG_TEST_TIMEOUT:-300}
BOOT_MARGIN=${RIG_BOOT_MARGIN:-180}
MEM=${RIG_MEM:-512}
SMP=${RIG_SMP:-1}
I2C_ADDRS=${RIG_I2C_ADDRS:-0x3c,0x20}
I2C_BUS=1
GPIO_LINES=${RIG_GPIO_LINES:-54}
GPIO_LABEL=${RIG_GPIO_LABEL:-pinctrl-bcm2711}
GPIO_BASE=${RIG_GPIO_BASE:-512}
THERMAL_TEMP=${RIG_THERMAL_TEMP:-45000}
ISSUE=${RIG_ISSUE:-'Debian GNU/Linux 12 \n \l'}
KPKG=${RIG_KERNEL_PKG:-}
read -r -a EXTRA_DEBS <<<"${RIG_EXTRA_DEBS:-}"

num() { [[ $2 =~ ^-?[0-9]+$ ]] || rig_die "$1 must be a number, got '$2'"; }
num RIG_TEST_TIMEOUT "$TEST_TIMEOUT"
num RIG_BOOT_MARGIN "$BOOT_MARGIN"
num RIG_MEM "$MEM"
num RIG_SMP "$SMP"
num RIG_GPIO_LINES "$GPIO_LINES"
num RIG_GPIO_BASE "$GPIO_BASE"
num RIG_THERMAL_TEMP "$THERMAL_TEMP"
[[ $I2C_ADDRS =~ ^0x[0-7][0-9a-fA-F](,0x[0-7][0-9a-fA-F])*$ ]] || rig_die "RIG_I2C_ADDRS must look like 0x3c,0x20"
[[ $GPIO_LABEL =~ ^[A-Za-z0-9_.:-]+$ ]] || rig_die "RIG_GPIO_LABEL may hold only [A-Za-z0-9_.:-]"

# ---------------------------------------------------------------- host tools
# What differs between the machines; the rest is one recipe.
case $ARCH in
  amd64)
    CROSS=
    KMAKE=()
    QEMU=qemu-system-x86_64
    rig_need qemu-system-x86_64:qemu-system-x86 cpio:cpio xz:xz-utils gzip:gzip make:make gcc:gcc \
      objcopy:binutils readelf:binutils strip:binutils timeout:coreutils dpkg-deb:dpkg flock:util-linux
    OUT_DEV=/dev/ttyS1
    OUT_MODULE=
    ;;
  arm64)
    CROSS=aarch64-linux-gnu-
    KMAKE=(ARCH=arm64 CROSS_COMPILE="$CROSS")
    QEMU=qemu-system-aarch64
    # On an arm64 machine its own gcc and binutils answer to the triplet's
    # names; Debian has cross packages of them for other machines only.
    CROSS_PKG=-aarch64-linux-gnu
    [ "$(dpkg --print-architecture)" != arm64 ] || CROSS_PKG=
    rig_need qemu-system-aarch64:qemu-system-arm dtc:device-tree-compiler cpio:cpio xz:xz-utils gzip:gzip \
      make:make readelf:binutils timeout:coreutils dpkg-deb:dpkg flock:util-linux \
      ${CROSS}gcc:gcc$CROSS_PKG ${CROSS}strip:binutils$CROSS_PKG ${CROSS}objcopy:binutils$CROSS_PKG
    OUT_DEV=/dev/hvc0
    OUT_MODULE=virtio_console.ko
    ;;
esac
"$QEMU" -version >/dev/null 2>&1 || rig_die "$QEMU does not run here"
rig_need_arch "$ARCH"

# The architectures of the test's own programs: each needs its loader and libc.
mapfile -t test_elves < <(find "$TESTDIR" -type f -print | while read -r f; do
  [ -n "$(rig_elf_arch "$f")" ] && echo "$f"
done)
arches=("$ARCH")
for f in "${test_elves[@]}"; do
  a=$(rig_elf_arch "$f")
  case $ARCH:$a in
    amd64:amd64 | arm64:arm64) ;;
    arm64:armhf) [[ " ${arches[*]} " == *" armhf "* ]] || arches+=(armhf) ;;
    *) rig_die "$f is a program for $a, which the $ARCH guest does not run" ;;
  esac
done
for d in "${EXTRA_DEBS[@]}"; do
  case $d in *:armhf) [[ " ${arches[*]} " == *" armhf "* ]] || arches+=(armhf) ;; esac
done
for a in "${arches[@]}"; do rig_need_arch "$a"; done

# ---------------------------------------------------------------- versions
# One apt-cache call (each costs about a second) names the kernel and the
# versions of every package the guest takes; they key the caches.
user_pkgs=("busybox-static:$ARCH" "i2c-tools:$ARCH" "libi2c0:$ARCH" "gpiod:$ARCH" "libgpiod2:$ARCH")
for a in "${arches[@]}"; do user_pkgs+=("libc6:$a"); done
user_pkgs+=("${EXTRA_DEBS[@]}")
query() {
  apt-cache show --no-all-versions ${KPKG:+"$KPKG:$ARCH"} "linux-image-$ARCH:$ARCH" "${user_pkgs[@]}" 2>/dev/null |
    awk '/^Package:/ {p=$2} /^Architecture:/ {a=$2} /^Version:/ {v=$2}
			/^Depends:/ {d=$0}
			/^$/ { if (p != "") print p, a, v, d; p=""; a=""; v=""; d="" }
			END { if (p != "") print p, a, v, d }' >"$RIG_WORK/versions" || true
}
query
grep -q "^linux-image-$ARCH " "$RIG_WORK/versions" || {
  rig_apt_update
  query
}
if [ -z "$KPKG" ]; then
  read -r KPKG KVER < <(sed -n "s/^linux-image-$ARCH .*Depends: //p" "$RIG_WORK/versions" | tr ',' '\n' |
    sed -nE 's/^ *(linux-image-[^ ]+) \(= ([^)]+)\).*/\1 \2/p' | head -n 1) || true
else
  KVER=$(awk -v p="$KPKG" '$1 == p {print $3; exit}' "$RIG_WORK/versions")
fi
[ -n "${KPKG:-}" ] && [ -n "${KVER:-}" ] ||
  rig_die "cannot resolve the $ARCH kernel package in apt (linux-image-$ARCH / RIG_KERNEL_PKG)"
KREL=${KPKG#linux-image-}
KREL=${KREL%-unsigned}

# Print the value of FIELD from the .modinfo section of a module file.
modinfo_field() { # file field
  local f=$1 t=$RIG_WORK/modinfo
  case $f in
    *.xz) xz -dc "$f" >"$t.ko" ;;
    *.zst) zstd -dcq "$f" >"$t.ko" ;;
    *.gz) gzip -dc "$f" >"$t.ko" ;;
    *) cp "$f" "$t.ko" ;;
  esac
  "${CROSS}objcopy" -O binary --only-section=.modinfo "$t.ko" "$t.info" 2>/dev/null || true
  tr '\0' '\n' <"$t.info" 2>/dev/null | sed -n "s/^$2=//p"
  rm -f "$t.ko" "$t.info"
}
find_module() { # moddir name
  local n=$2
  find "$1" \( -name "$n.ko*" -o -name "${n//_/-}.ko*" -o -name "${n//-/_}.ko*" \) -print -quit
}

# gpio-sim (always: it gets a 'base' parameter) and i2c-stub (when the kernel
# lacks it), built from linux-source against the kernel's headers.
build_modules() { # kdir-under-construction
  local out=$1 b=$RIG_WORK/modbuild hdrdeb dep f hdir mm srcdeb cfg=$1/config want_stub=0 cc s
  mkdir -p "$b/root" "$b/mod" "$RIG_WORK/debs"
  grep -qE '^CONFIG_I2C_STUB=[ym]' "$cfg" || want_stub=1
  rig_log "building gpio-sim$([ $want_stub = 1 ] && echo ' and i2c-stub') for $KREL"
  hdrdeb=$(rig_apt_download "linux-headers-$KREL:$ARCH=$KVER" "$RIG_WORK/debs") ||
    rig_die "no linux-headers-$KREL:$ARCH=$KVER"
  dpkg -x "$hdrdeb" "$b/root"
  # The common headers are for all architectures; kbuild's programs run on
  # this machine, so they come in its own architecture.
  for dep in $(dpkg-deb -f "$hdrdeb" Depends | tr ',' '\n' | awk '{print $1}' | grep -E '^linux-(headers|kbuild)-'); do
    f=$(rig_apt_download "$dep=$KVER" "$RIG_WORK/debs") || f=$(rig_apt_download "$dep" "$RIG_WORK/debs") ||
      rig_die "cannot get $dep"
    dpkg -x "$f" "$b/root"
  done
  hdir=$b/root/usr/src/linux-headers-$KREL
  [ -f "$hdir/Makefile" ] || rig_die "unexpected layout of linux-headers-$KREL"
  sed -i -E "s|^include /usr/src/|include $b/root/usr/src/|" "$hdir/Makefile"
  # The compiler the kernel was built with (its headers require it).
  cc=$(grep -oE 'gcc-[0-9]+' "$hdir/.kernelvariables" 2>/dev/null | head -n 1 || true)
  if [ -n "$cc" ] && ! command -v "$CROSS$cc" >/dev/null 2>&1; then
    rig_apt_install "$cc${CROSS_PKG:-}"
  fi
  mm=$(printf '%s\n' "$KVER" | grep -oE '^[0-9]+\.[0-9]+')
  srcdeb=$(rig_apt_download "linux-source-$mm=$KVER" "$RIG_WORK/debs") ||
    srcdeb=$(rig_apt_download "linux-source-$mm" "$RIG_WORK/debs") || rig_die "no linux-source-$mm"
  dpkg-deb --fsys-tarfile "$srcdeb" | tar -xO "./usr/src/linux-source-$mm.tar.xz" | xz -dc -T0 |
    tar -x -C "$b" "linux-source-$mm/drivers/gpio/gpio-sim.c" "linux-source-$mm/drivers/gpio/gpiolib.h" \
      "linux-source-$mm/kernel/irq/irq_sim.c" "linux-source-$mm/drivers/i2c/i2c-stub.c" ||
    rig_die "cannot extract the module sources from linux-source-$mm"
  rm -f "$srcdeb"
  s=$b/linux-source-$mm
  cp "$s/drivers/gpio/gpio-sim.c" "$b/mod/gpio-sim-core.c"
  cp "$s/drivers/gpio/gpiolib.h" "$b/mod/"
  # Module parameter 'base': the sysfs GPIO number of line 0 (-1: dynamic).
  grep -q $'^\tgc->base = -1;' "$b/mod/gpio-sim-core.c" || rig_die "gpio-sim.c: cannot add the 'base' parameter"
  sed -i $'s/^\tgc->base = -1;/\tgc->base = rig_gpio_base;/' "$b/mod/gpio-sim-core.c"
  sed -i '0,/^static int gpio_sim_add_bank/s//static int rig_gpio_base = -1;\nmodule_param_named(base, rig_gpio_base, int, 0644);\nMODULE_PARM_DESC(base, "GPIO number of line 0 of each chip (-1: dynamic)");\n\nstatic int gpio_sim_add_bank/' "$b/mod/gpio-sim-core.c"
  if grep -q '^CONFIG_IRQ_SIM=y' "$cfg"; then
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o\n' >"$b/mod/Kbuild"
  else
    # gpio-sim needs the irq simulator, which the kernel lacks: it goes into
    # the module, with its one call of an unexported symbol replaced.
    cp "$s/kernel/irq/irq_sim.c" "$b/mod/"
    if ! grep -qw irq_to_desc "$hdir/Module.symvers"; then
      sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq_safe(irqnum);/' "$b/mod/irq_sim.c"
    fi
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o irq_sim.o\n' >"$b/mod/Kbuild"
  fi
  if [ $want_stub = 1 ]; then
    cp "$s/drivers/i2c/i2c-stub.c" "$b/mod/"
    echo 'obj-m += i2c-stub.o' >>"$b/mod/Kbuild"
  fi
  make -C "$hdir" M="$b/mod" "${KMAKE[@]}" -j 4 modules >"$b/build.log" 2>&1 ||
    {
      tail -n 30 "$b/build.log" >&2
      rig_die "module build failed"
    }
  "${CROSS}strip" --strip-debug -o "$out/mods/gpio-sim.ko" "$b/mod/gpio-sim.ko"
  [ $want_stub = 0 ] || "${CROSS}strip" --strip-debug -o "$out/mods/i2c-stub.ko" "$b/mod/i2c-stub.ko"
  rm -rf "$b"
}

# The kernel image, its config and the modules the board needs, in load order.
prepare_kernel() { # dir
  local t=$1 deb root mdir img cfg m opt d f pos magic
  mkdir -p "$t/mods" "$t/pkg" "$RIG_WORK/debs"
  rig_log "fetching $KPKG:$ARCH=$KVER"
  deb=$(rig_apt_download "$KPKG:$ARCH=$KVER" "$RIG_WORK/debs") || rig_die "apt-get download $KPKG:$ARCH=$KVER failed"
  dpkg -x "$deb" "$t/pkg"
  # Newer Debian kernels split the image into several packages: those too.
  for d in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | awk '{print $1}' | grep -F -- "$KREL" | grep '^linux-' || true); do
    f=$(rig_apt_download "$d:$ARCH=$KVER" "$RIG_WORK/debs") || continue
    dpkg -x "$f" "$t/pkg"
  done
  rm -f "$RIG_WORK"/debs/*.deb
  root=$t/pkg
  img=$(ls "$root/boot/vmlinuz-$KREL" "$root/usr/lib/modules/$KREL/vmlinuz" 2>/dev/null | head -n 1 || true)
  cfg=$(ls "$root/boot/config-$KREL" "$root/usr/lib/modules/$KREL/config" 2>/dev/null | head -n 1 || true)
  mdir=$(ls -d "$root/lib/modules/$KREL" "$root/usr/lib/modules/$KREL" 2>/dev/null | head -n 1 || true)
  [ -n "$img" ] && [ -n "$cfg" ] && [ -n "$mdir" ] || rig_die "unexpected layout of $KPKG"
  cp "$cfg" "$t/config"
  case $ARCH in
    amd64)
      cp "$img" "$t/vmlinuz"
      # The uncompressed vmlinux boots through qemu's PVH entry, which skips
      # the decompressor (seconds under TCG).
      if grep -q '^CONFIG_PVH=y' "$t/config"; then
        for magic in '\xfd7zXZ\x00' '\x28\xb5\x2f\xfd' '\x1f\x8b\x08\x00'; do
          pos=$(LC_ALL=C grep -obUaP "$magic" "$t/vmlinuz" | head -n 1 | cut -d: -f1 || true)
          [ -n "$pos" ] || continue
          case $magic in
            *fd7z*) tail -c +$((pos + 1)) "$t/vmlinuz" | xz -dcq >"$t/vmlinux" 2>/dev/null || true ;;
            *x28*) tail -c +$((pos + 1)) "$t/vmlinuz" | zstd -dcq >"$t/vmlinux" 2>/dev/null || true ;;
            *) tail -c +$((pos + 1)) "$t/vmlinuz" | gzip -dcq >"$t/vmlinux" 2>/dev/null || true ;;
          esac
          [ "$(head -c 4 "$t/vmlinux" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && break
          rm -f "$t/vmlinux"
        done
      fi
      ;;
    arm64)
      # A plain or gzip-compressed Image; qemu boots the plain one without a
      # decompression step.
      if [ "$(head -c 2 "$img" | od -An -tx1 | tr -d ' ')" = 1f8b ]; then gzip -dc "$img" >"$t/Image"; else cp "$img" "$t/Image"; fi
      ;;
  esac
  # 32-bit programs need CONFIG_COMPAT; the rest is the simulated board.
  for opt in CONFIG_I2C_CHARDEV CONFIG_CONFIGFS_FS CONFIG_GPIO_SYSFS CONFIG_GPIO_CDEV \
    $([ "$ARCH" = arm64 ] && echo CONFIG_COMPAT CONFIG_VIRTIO_MMIO CONFIG_VIRTIO_CONSOLE CONFIG_OF); do
    grep -qE "^$opt=[ym]" "$t/config" || rig_die "$KPKG lacks $opt"
  done
  : >"$t/mods/order"
  add_mod() { # name
    local n=$1 f dep base
    f=$(find_module "$mdir" "$n")
    [ -n "$f" ] || return 1
    base=$(basename "$f")
    base=${base%%.ko*}
    grep -qx "$base.ko" "$t/mods/order" && return 0
    for dep in $(modinfo_field "$f" depends | tr ',' ' '); do
      add_mod "$dep" || rig_die "module $dep (needed by $n) not found"
    done
    case $f in
      *.xz) xz -dc "$f" >"$t/mods/$base.ko" ;;
      *.zst) zstd -dcq "$f" >"$t/mods/$base.ko" ;;
      *.gz) gzip -dc "$f" >"$t/mods/$base.ko" ;;
      *) cp "$f" "$t/mods/$base.ko" ;;
    esac
    echo "$base.ko" >>"$t/mods/order"
  }
  case $ARCH in
    amd64)
      # i2c-piix4 drives the SMBus controller of qemu's pc machine: loaded
      # first, it is adapter 0 and the stub adapter 1.
      add_mod i2c-piix4 || rig_log "warning: no i2c-piix4 module; /dev/i2c-1 will be an alias node"
      set -- configfs i2c-dev
      ;;
    arm64)
      # The virtio console first: it carries test.sh's output.
      set -- virtio_mmio virtio_console configfs i2c-dev
      ;;
  esac
  for m in "$@"; do
    grep -q "/$m.ko" "$mdir/modules.builtin" 2>/dev/null && continue
    add_mod "$m" || rig_die "module $m not found in $KPKG"
  done
  build_modules "$t"
  if [ -f "$t/mods/i2c-stub.ko" ]; then echo i2c-stub.ko >>"$t/mods/order"; else add_mod i2c-stub || rig_die "no i2c-stub"; fi
  echo gpio-sim.ko >>"$t/mods/order"
  rm -rf "$t/pkg"
  echo "$KPKG $KVER" >"$t/kernel"
}

# Userland: Debian's busybox and tools, the libc of each architecture in play
# and any extra packages, unpacked (not installed) into one tree.
prepare_user() { # dir
  local t=$1 f
  mkdir -p "$t/root" "$RIG_WORK/udebs"
  rig_log "fetching ${user_pkgs[*]}"
  # One apt-get call for all of them: each call costs about a second.
  (cd "$RIG_WORK/udebs" && apt-get download "${user_pkgs[@]}" >"$RIG_WORK/apt-dl.log" 2>&1) || {
    rig_apt_update
    (cd "$RIG_WORK/udebs" && apt-get download "${user_pkgs[@]}" >"$RIG_WORK/apt-dl.log" 2>&1) ||
      {
        cat "$RIG_WORK/apt-dl.log" >&2
        rig_die "apt-get download ${user_pkgs[*]} failed"
      }
  }
  for f in "$RIG_WORK"/udebs/*.deb; do dpkg -x "$f" "$t/root"; done
  rm -rf "$RIG_WORK/udebs" "$t/root/usr/share"
  cp "$RIG_WORK/user-key" "$t/packages"
}
: >"$RIG_WORK/user-key"
for p in "${user_pkgs[@]}"; do
  n=${p%%:*}
  a=${p#*:}
  v=$(awk -v n="$n" -v a="$a" '$1 == n && ($2 == a || $2 == "all") {print $3; exit}' "$RIG_WORK/versions")
  [ -n "$v" ] || rig_die "apt knows no package $p"
  echo "$p=$v" >>"$RIG_WORK/user-key"
done
sort -o "$RIG_WORK/user-key" "$RIG_WORK/user-key"
# The recipe is this file: a change to it builds the kernel's parts anew.
KDIR=$CACHE/kernel-$KREL-$KVER-$(rig_key "$(sha256sum <"${BASH_SOURCE[0]}")")
UDIR=$CACHE/user-$(rig_key "$(cat "$RIG_WORK/user-key")")
rig_cache_fill "$KDIR" prepare_kernel
rig_cache_fill "$UDIR" prepare_user
U=$UDIR/root

# ---------------------------------------------------------------- initramfs
R=$RIG_WORK/root
mkdir -p "$R/bin" "$R/etc" "$R/rig/modules" "$R/test" "$R/root" "$R/usr/bin" "$R/usr/sbin"
cp "$U/bin/busybox" "$R/bin/busybox"
cp "$KDIR"/mods/*.ko "$KDIR/mods/order" "$R/rig/modules/"
cp -a "$TESTDIR/." "$R/test/"
printf '%s\n\n' "$ISSUE" >"$R/etc/issue"
tools=()
for f in "$U"/usr/bin/* "$U"/usr/sbin/*; do
  [ -f "$f" ] && [ -n "$(rig_elf_arch "$f")" ] || continue
  rel=${f#"$U"}
  [ -e "$R$rel" ] && continue
  cp "$f" "$R$rel"
  tools+=("$R$rel")
done

# The loader and libraries of an ELF file, from the unpacked packages first,
# then from this machine's multiarch folders (where the builds' libraries are).
find_lib() { # triplet name
  local d
  for d in "$U/lib/$1" "$U/usr/lib/$1" "/lib/$1" "/usr/lib/$1" "/usr/$1/lib"; do
    [ -e "$d/$2" ] && {
      echo "$d/$2"
      return 0
    }
  done
  return 1
}
copy_libs() { # elf files...
  local f a t interp l src
  for f in "$@"; do
    a=$(rig_elf_arch "$f")
    t=$(rig_triplet "$a")
    [ -n "$t" ] || continue
    interp=$(readelf -l "$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    if [ -n "$interp" ] && [ ! -e "$R$interp" ]; then
      src=$(find_lib "$t" "$(basename "$interp")") || rig_die "no loader $interp for $f"
      mkdir -p "$R$(dirname "$interp")"
      cp -L "$src" "$R$interp"
    fi
    for l in $(readelf -d "$f" 2>/dev/null | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
      [ -e "$R/lib/$t/$l" ] && continue
      src=$(find_lib "$t" "$l") || rig_die "no $a library $l for $f"
      mkdir -p "$R/lib/$t"
      cp -L "$src" "$R/lib/$t/$l"
      copy_libs "$R/lib/$t/$l"
    done
  done
}
mapfile -t elves < <(find "$R/test" -type f -print | while read -r f; do [ -n "$(rig_elf_arch "$f")" ] && echo "$f"; done)
copy_libs "${tools[@]}" "${elves[@]}"

cat >"$R/etc/rig.conf" <<EOF
TEST_TIMEOUT=$TEST_TIMEOUT
I2C_ADDRS=$I2C_ADDRS
I2C_BUS=$I2C_BUS
GPIO_LINES=$GPIO_LINES
GPIO_LABEL=$GPIO_LABEL
GPIO_BASE=$GPIO_BASE
THERMAL_TEMP=$THERMAL_TEMP
OUT=$OUT_DEV
OUT_MODULE=$OUT_MODULE
EOF

cat >"$R/init" <<'EOF'
#!/bin/busybox sh
# Guest init: set up the simulated board, run /test/test.sh, report, power off.
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox mkdir -p /proc /sys /tmp /run /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /dev/pts /dev/shm && mount -t devpts devpts /dev/pts && mount -t tmpfs tmpfs /dev/shm
. /etc/rig.conf
echo "init started at $(cut -d' ' -f1 /proc/uptime)s"
out_ready() {
	i=0; while [ ! -c $OUT ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
	[ -c $OUT ] && stty -F $OUT raw -echo 2>/dev/null
	[ -c $OUT ]
}
fail() {
	echo "guest setup failed: $*"
	[ -c $OUT ] && { echo "guest setup failed: $*" >$OUT; echo "@@RIG-SETUP-FAILED@@" >$OUT; }
	sync; poweroff -f; sleep 10
}
[ -n "$OUT_MODULE" ] || out_ready || fail "no $OUT"

# Kernel modules, in dependency order.
while read -r m; do
	case $m in
	i2c-stub.ko) insmod /rig/modules/$m chip_addr=$I2C_ADDRS || fail "insmod $m" ;;
	gpio-sim.ko) if [ "$GPIO_BASE" -ge 0 ]; then insmod /rig/modules/$m base=$GPIO_BASE; else insmod /rig/modules/$m; fi || fail "insmod $m" ;;
	i2c-piix4.ko) insmod /rig/modules/$m || echo "note: insmod $m failed" ;;
	*) insmod /rig/modules/$m || fail "insmod $m" ;;
	esac
	if [ "$m" = "$OUT_MODULE" ]; then out_ready || fail "no $OUT"; fi
done </rig/modules/order
grep -q configfs /proc/mounts || mount -t configfs configfs /sys/kernel/config || fail "mount configfs"

# I2C: the stub's adapter must be /dev/i2c-$I2C_BUS.
STUB=
for a in /sys/bus/i2c/devices/i2c-*; do
	[ "$(cat $a/name)" = "SMBus stub driver" ] && STUB=${a##*/i2c-}
done
[ -n "$STUB" ] || fail "i2c-stub adapter not found"
i=0; while [ ! -c /dev/i2c-$STUB ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
if [ "$STUB" != "$I2C_BUS" ]; then
	rm -f /dev/i2c-$I2C_BUS
	mknod -m 600 /dev/i2c-$I2C_BUS c 89 $STUB || fail "mknod /dev/i2c-$I2C_BUS"
	echo "note: i2c-stub is adapter $STUB; /dev/i2c-$I2C_BUS is an alias node (89:$STUB)"
fi

# GPIO: one simulated chip.
G=/sys/kernel/config/gpio-sim/rig
mkdir $G $G/bank0 || fail "gpio-sim configfs"
echo $GPIO_LINES >$G/bank0/num_lines && echo "$GPIO_LABEL" >$G/bank0/label || fail "gpio-sim bank setup"
dirs=; i=0; while [ $i -lt $GPIO_LINES ]; do dirs="$dirs $G/bank0/line$i"; i=$((i+1)); done
mkdir $dirs || fail "gpio-sim line directories"
i=0; while [ $i -lt $GPIO_LINES ]; do echo GPIO$i >$G/bank0/line$i/name || fail "gpio-sim line $i"; i=$((i+1)); done
echo 1 >$G/live || fail "gpio-sim live"
CHIP=$(cat $G/bank0/chip_name)
SIMDIR=/sys/devices/platform/$(cat $G/dev_name)/$CHIP
i=0; while [ ! -c /dev/$CHIP ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
[ -c /dev/$CHIP ] || fail "/dev/$CHIP missing"
echo "GPIO chips: $(gpiodetect 2>/dev/null | tr '\n' ' ')"
BASE=-1
for b in /sys/class/gpio/gpiochip*; do [ "$(cat $b/label)" = "$GPIO_LABEL" ] && BASE=$(cat $b/base); done

# Thermal zone and /etc/issue (the initramfs root is writable tmpfs).
mount -t tmpfs -o mode=0755 tmpfs /sys/class/thermal || fail "tmpfs on /sys/class/thermal"
mkdir -p /sys/class/thermal/thermal_zone0
echo $THERMAL_TEMP >/sys/class/thermal/thermal_zone0/temp
echo cpu-thermal >/sys/class/thermal/thermal_zone0/type

export PATH=/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb
export RIG_I2C_BUS=$I2C_BUS RIG_I2C_ADAPTER=$STUB RIG_GPIO_CHIP=/dev/$CHIP RIG_GPIO_BASE=$BASE \
	RIG_GPIO_SIM_DIR=$SIMDIR RIG_THERMAL_FILE=/sys/class/thermal/thermal_zone0/temp
echo 3 >/proc/sys/kernel/printk
echo "guest ready after $(cut -d' ' -f1 /proc/uptime)s: i2c-stub adapter $STUB (/dev/i2c-$I2C_BUS), /dev/$CHIP base $BASE"
cd /test
timeout -s KILL $TEST_TIMEOUT sh ./test.sh </dev/null >$OUT 2>&1
rc=$?
echo "test.sh exited with $rc at $(cut -d' ' -f1 /proc/uptime)s"
echo "@@RIG-EXIT=$rc@@" >$OUT
sync
poweroff -f
sleep 10
EOF
chmod 755 "$R/init"
(cd "$R" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 >"$RIG_WORK/initrd.gz"

# ---------------------------------------------------------------- machine
case $ARCH in
  amd64)
    rig_x86_accel "${RIG_ACCEL:-auto}"
    KIMG=$KDIR/vmlinuz
    [ -f "$KDIR/vmlinux" ] && KIMG=$KDIR/vmlinux
    MACHINE=(qemu-system-x86_64 "${RIG_ACCEL_ARGS[@]}" -m "$MEM" -smp "$SMP" -nodefaults -display none -no-reboot
      -serial "file:$RIG_WORK/console.log" -serial chardev:rigout
      -kernel "$KIMG" -initrd "$RIG_WORK/initrd.gz"
      -append "console=ttyS0 panic=-1 quiet loglevel=4 ${RIG_APPEND:-}")
    ;;
  arm64)
    RIG_ACCEL=tcg
    # shellcheck disable=SC2054 # qemu's options are comma-separated
    VIRT=(-M virt -accel tcg -cpu cortex-a72 -m "$MEM" -smp "$SMP" -nodefaults -display none -no-reboot
      -device virtio-serial-device -device virtconsole,chardev=rigout)
    # qemu's own tree for this machine plus an i2c0 alias to a disabled node
    # (the Pi's tree has one too): dynamic I2C adapter numbers then start at 1
    # and the stub becomes /dev/i2c-1.
    qemu-system-aarch64 "${VIRT[@]}" -chardev null,id=rigout -machine dumpdtb="$RIG_WORK/virt.dtb" >/dev/null 2>&1 ||
      rig_die "qemu-system-aarch64 cannot dump the virt machine's device tree"
    dtc -q -I dtb -O dts -o "$RIG_WORK/virt.dts" "$RIG_WORK/virt.dtb" || rig_die "dtc cannot read the virt device tree"
    sed -i '$d' "$RIG_WORK/virt.dts"
    cat >>"$RIG_WORK/virt.dts" <<'EOF'

	i2c0 {
		status = "disabled";
	};

	aliases {
		i2c0 = "/i2c0";
	};
};
EOF
    dtc -q -I dts -O dtb -o "$RIG_WORK/rig.dtb" "$RIG_WORK/virt.dts" || rig_die "dtc cannot build the guest's device tree"
    MACHINE=(qemu-system-aarch64 "${VIRT[@]}" -serial "file:$RIG_WORK/console.log"
      -kernel "$KDIR/Image" -initrd "$RIG_WORK/initrd.gz" -dtb "$RIG_WORK/rig.dtb"
      -append "console=ttyAMA0 panic=-1 quiet loglevel=4 ${RIG_APPEND:-}")
    ;;
esac

# ---------------------------------------------------------------- boot
HOST_TIMEOUT=$((TEST_TIMEOUT + BOOT_MARGIN))
rig_log "booting $KPKG $KVER ($RIG_ACCEL), test timeout ${TEST_TIMEOUT}s, overall ${HOST_TIMEOUT}s"
rig_qemu "$HOST_TIMEOUT" "$RIG_WORK/output.log" "${MACHINE[@]}"
if [ "$VERBOSE" = 1 ]; then
  rig_log "---- guest console ----"
  tr -d '\r' <"$RIG_WORK/console.log" >&2
  rig_log "---- end of console ----"
fi
rc=$(grep -aoE '@@RIG-EXIT=[0-9]+@@' "$RIG_WORK/output.log" | tail -n 1 | grep -oE '[0-9]+' || true)
if [ -n "$rc" ]; then
  rig_log "test.sh exited with $rc (qemu ran ${RIG_QEMU_SECONDS}s)"
  exit "$rc"
fi
rig_show_console "$RIG_WORK/console.log"
if rig_qemu_timed_out; then
  rig_log "FAIL: the guest did not finish within ${HOST_TIMEOUT}s"
  exit "$RIG_TIMEOUT"
fi
if grep -aq '@@RIG-SETUP-FAILED@@' "$RIG_WORK/output.log"; then
  rig_log "FAIL: guest setup failed"
else
  rig_log "FAIL: the guest ended without reporting an exit code (qemu status $RIG_QEMU_RC)"
fi
exit "$RIG_SETUP"
