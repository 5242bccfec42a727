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
# rig's (tests/rig/host.sh). The guest's init is kernel-init.sh; the kernel's
# parts are built by the rig's kernel helpers (kernel.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/host.sh"
. "$RIG_DIR/kernel.sh"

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

# The command line and the settings, checked.
settings() { # args...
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
}

# The host tools of the machine: what differs between the machines; the rest
# is one recipe.
host_tools() {
  case $ARCH in
    amd64)
      CROSS=
      QEMU=qemu-system-x86_64
      rig_need qemu-system-x86_64:qemu-system-x86 cpio:cpio xz:xz-utils gzip:gzip make:make gcc:gcc \
        objcopy:binutils readelf:binutils strip:binutils timeout:coreutils dpkg-deb:dpkg flock:util-linux
      OUT_DEV=/dev/ttyS1
      OUT_MODULE=
      ;;
    arm64)
      CROSS=aarch64-linux-gnu-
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
}

# The architectures in play: the guest's, and armhf where a test program or
# an extra package is one (32-bit processes on the arm64 kernel). Each needs
# its loader and libc.
test_arches() {
  local f a d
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
}

# One apt-cache call (each costs about a second) names the kernel and the
# versions of every package the guest takes; they key the caches. Sets
# user_pkgs, KPKG, KVER and KREL.
versions() {
  local a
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
}

# Print the value of FIELD from the .modinfo section of a module file.
modinfo_field() { # file field
  local f=$1 t=$RIG_WORK/modinfo
  rig_decompress "$f" "$t.ko"
  "${CROSS}objcopy" -O binary --only-section=.modinfo "$t.ko" "$t.info" 2>/dev/null || true
  tr '\0' '\n' <"$t.info" 2>/dev/null | sed -n "s/^$2=//p"
  rm -f "$t.ko" "$t.info"
}
find_module() { # moddir name
  local n=$2
  find "$1" \( -name "$n.ko*" -o -name "${n//_/-}.ko*" -o -name "${n//-/_}.ko*" \) -print -quit
}

# The packages the board's modules are built from (tests/rig/kernel.sh):
# the kernel's headers with the headers and kbuild they depend on, and its
# source, into DIR.
fetch_module_debs() { # dir
  local d=$1 hdrdeb dep mm
  hdrdeb=$(rig_apt_download "linux-headers-$KREL:$ARCH=$KVER" "$d") ||
    rig_die "no linux-headers-$KREL:$ARCH=$KVER"
  # The common headers are for all architectures; kbuild's programs run on
  # this machine, so they come in its own architecture.
  for dep in $(dpkg-deb -f "$hdrdeb" Depends | tr ',' '\n' | awk '{print $1}' | grep -E '^linux-(headers|kbuild)-'); do
    rig_apt_download "$dep=$KVER" "$d" >/dev/null || rig_apt_download "$dep" "$d" >/dev/null ||
      rig_die "cannot get $dep"
  done
  mm=$(printf '%s\n' "$KVER" | grep -oE '^[0-9]+\.[0-9]+')
  rig_apt_download "linux-source-$mm=$KVER" "$d" >/dev/null ||
    rig_apt_download "linux-source-$mm" "$d" >/dev/null || rig_die "no linux-source-$mm"
}

# The kernel image, its config and the modules the board needs, in load order.
prepare_kernel() { # dir
  local t=$1 deb root mdir img cfg m opt d f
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
      if grep -q '^CONFIG_PVH=y' "$t/config"; then rig_vmlinux "$t/vmlinuz" "$t/vmlinux" || true; fi
      ;;
    arm64) rig_arm64_image "$img" "$t/Image" ;;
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
    rig_decompress "$f" "$t/mods/$base.ko"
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
  rig_log "building gpio-sim$(grep -qE '^CONFIG_I2C_STUB=[ym]' "$t/config" || echo ' and i2c-stub') for $KREL"
  mkdir -p "$RIG_WORK/moddebs"
  fetch_module_debs "$RIG_WORK/moddebs"
  rig_board_modules "$ARCH" "$t/config" "$RIG_WORK/moddebs" "$t/mods" || rig_die "the board's modules could not be built"
  rm -rf "$RIG_WORK/moddebs"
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

# The kernel's parts and the userland, each from its cache (filled on the
# first run). Sets KDIR and U.
caches() {
  local p n a v cache=$RIG_CACHE_ROOT/kernel-$ARCH udir
  : >"$RIG_WORK/user-key"
  for p in "${user_pkgs[@]}"; do
    n=${p%%:*}
    a=${p#*:}
    v=$(awk -v n="$n" -v a="$a" '$1 == n && ($2 == a || $2 == "all") {print $3; exit}' "$RIG_WORK/versions")
    [ -n "$v" ] || rig_die "apt knows no package $p"
    echo "$p=$v" >>"$RIG_WORK/user-key"
  done
  sort -o "$RIG_WORK/user-key" "$RIG_WORK/user-key"
  # The recipe is this file and the kernel helpers: a change to either
  # builds the kernel's parts anew.
  KDIR=$cache/kernel-$KREL-$KVER-$(rig_key "$(cat "${BASH_SOURCE[0]}" "$RIG_DIR/kernel.sh" | sha256sum)")
  udir=$cache/user-$(rig_key "$(cat "$RIG_WORK/user-key")")
  rig_cache_fill "$KDIR" prepare_kernel
  rig_cache_fill "$udir" prepare_user
  U=$udir/root
}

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

# The guest's initramfs, $RIG_WORK/initrd.gz: busybox, the tools, the board's
# modules, the test folder and the libraries its programs need, with
# kernel-init.sh as /init.
initramfs() {
  local f rel tools=() elves
  R=$RIG_WORK/root
  mkdir -p "$R/bin" "$R/etc" "$R/rig/modules" "$R/test" "$R/root" "$R/usr/bin" "$R/usr/sbin"
  cp "$U/bin/busybox" "$R/bin/busybox"
  cp "$KDIR"/mods/*.ko "$KDIR/mods/order" "$R/rig/modules/"
  cp -a "$TESTDIR/." "$R/test/"
  printf '%s\n\n' "$ISSUE" >"$R/etc/issue"
  for f in "$U"/usr/bin/* "$U"/usr/sbin/*; do
    [ -f "$f" ] && [ -n "$(rig_elf_arch "$f")" ] || continue
    rel=${f#"$U"}
    [ -e "$R$rel" ] && continue
    cp "$f" "$R$rel"
    tools+=("$R$rel")
  done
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
  # busybox is the one program of the initramfs until init installs its
  # links: the kernel runs /init with it.
  {
    echo '#!/bin/busybox sh'
    tail -n +2 "$RIG_DIR/kernel-init.sh"
  } >"$R/init"
  chmod 755 "$R/init"
  (cd "$R" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0) | gzip -1 >"$RIG_WORK/initrd.gz"
}

# The qemu command line of the machine, in MACHINE.
machine() {
  local kimg virt
  case $ARCH in
    amd64)
      rig_x86_accel "${RIG_ACCEL:-auto}"
      kimg=$KDIR/vmlinuz
      [ -f "$KDIR/vmlinux" ] && kimg=$KDIR/vmlinux
      MACHINE=(qemu-system-x86_64 "${RIG_ACCEL_ARGS[@]}" -m "$MEM" -smp "$SMP" -nodefaults -display none -no-reboot
        -serial "file:$RIG_WORK/console.log" -serial chardev:rigout
        -kernel "$kimg" -initrd "$RIG_WORK/initrd.gz"
        -append "console=ttyS0 panic=-1 quiet loglevel=4 ${RIG_APPEND:-}")
      ;;
    arm64)
      RIG_ACCEL=tcg
      # shellcheck disable=SC2054 # qemu's options are comma-separated
      virt=(-M virt -accel tcg -cpu cortex-a72 -m "$MEM" -smp "$SMP" -nodefaults -display none -no-reboot
        -device virtio-serial-device -device virtconsole,chardev=rigout)
      rig_virt_dtb "$RIG_WORK/rig.dtb" "${virt[@]}" -chardev null,id=rigout
      MACHINE=(qemu-system-aarch64 "${virt[@]}" -serial "file:$RIG_WORK/console.log"
        -kernel "$KDIR/Image" -initrd "$RIG_WORK/initrd.gz" -dtb "$RIG_WORK/rig.dtb"
        -append "console=ttyAMA0 panic=-1 quiet loglevel=4 ${RIG_APPEND:-}")
      ;;
  esac
}

# Boots the guest and exits with test.sh's status, or one of the rig's when
# the guest did not report one.
boot() {
  local host_timeout=$((TEST_TIMEOUT + BOOT_MARGIN)) rc
  rig_log "booting $KPKG $KVER ($RIG_ACCEL), test timeout ${TEST_TIMEOUT}s, overall ${host_timeout}s"
  rig_qemu "$host_timeout" "$RIG_WORK/output.log" "${MACHINE[@]}"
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
    rig_log "FAIL: the guest did not finish within ${host_timeout}s"
    exit "$RIG_TIMEOUT"
  fi
  if grep -aq '@@RIG-SETUP-FAILED@@' "$RIG_WORK/output.log"; then
    rig_log "FAIL: guest setup failed"
  else
    rig_log "FAIL: the guest ended without reporting an exit code (qemu status $RIG_QEMU_RC)"
  fi
  exit "$RIG_SETUP"
}

main() {
  settings "$@"
  host_tools
  test_arches
  versions
  caches
  initramfs
  machine
  boot
}

main "$@"
