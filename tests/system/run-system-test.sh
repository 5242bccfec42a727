#!/usr/bin/env bash
# Host side of the system test: a package installed with dpkg in a Debian 12
# guest booted with systemd under qemu, with i2c-stub (0x3c and 0x20 on
# /dev/i2c-1) and gpio-sim. The probe's architecture picks the guest:
#   amd64  the amd64 package on Debian's amd64 kernel (x86-64 guest);
#   arm64  the arm64 package in an arm64 userland, and
#   armhf  the armhf package in an armhf userland, both on Debian's arm64
#          kernel in qemu-system-aarch64 (virt, Cortex-A72 as in the Pi 4,
#          TCG), as Raspberry Pi OS runs on a Pi 4 or 5; gpio-sim labelled
#          as the Pi's header chip.
# The guest's system is built once from Debian's packages (image.sh,
# image-arm.sh) and cached by the rig, keyed by the recipes and the mirrors; a
# warm run only boots it. guest-test.sh runs in every guest beside the rig's
# check helpers, with what differs in /test/guest.conf; this script checks
# what the guest reported, including what it printed while powering off.
# Exit 77 (skipped) where the guest cannot run; with CI set that fails
# instead, with the reason.
#
# Usage: run-system-test.sh SOURCE_DIR SANDBOXPROBE
# Environment: HATMON_RIG_CACHE (the rig's caches), HATMON_SYSTEM_DEB (the
# package; built with make deb-ARCH when not given), HATMON_SYSTEM_ACCEL
# (amd64: auto, kvm or tcg), HATMON_RIG_MIRRORS (sources.list lines, one a
# line; the host's Debian entries when not given), HATMON_SYSTEM_LOAD (a
# number of busy loops: the stop, restart, signal and watchdog stages run a
# second time with that many sharing the guest's two CPUs; 0 or unset: not).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The guest's checks get 1800 s, the guest 2100 s: on 2 host cores shared
# with three other CI stages, with empty caches, an arm64 guest under TCG ran
# past 1200 s.
GUEST_LIMIT=2100
. "$here/../rig/host.sh"

[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = apt-repo ]; } || {
  echo "usage: $0 SOURCE_DIR SANDBOXPROBE [apt-repo]" >&2
  exit 2
}
src=$(cd "$1" && pwd)
probe=$2
mode=${3:-}
[ -x "$probe" ] || {
  echo "system test FAILED: missing probe $probe"
  exit 1
}
arch=$(rig_elf_arch "$probe")
case $arch in
  amd64) name="system test" ;;
  arm64 | armhf) name="system-arm test ($arch)" ;;
  *)
    echo "system test FAILED: $probe is not an amd64, arm64 or armhf program"
    exit 1
    ;;
esac
[ -z "$mode" ] || name="apt-repo test ($arch)"
rig_init "$name"
W=$RIG_WORK
log() { echo "$name: $*"; }
die() {
  echo "$name FAILED: $*"
  exit 1
}

# mmdebstrap, the image and the guest's packages need root.
rig_need_root "building the guest's system"
mapfile -t mirrors < <(rig_debian_mirrors bookworm)
if [ "$arch" = amd64 ]; then
  [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] || rig_skip "the guest is amd64; this machine is not"
  rig_apt_install qemu-system-x86 mmdebstrap e2fsprogs xz-utils dpkg-dev binutils gcc make
  qemu-system-x86_64 -version >/dev/null 2>&1 || rig_skip "qemu-system-x86_64 does not run here"
  img=$RIG_CACHE_ROOT/system-amd64/image-$(rig_key "$(cat "$here/image.sh" "$RIG_DIR/kernel.sh")" "${mirrors[@]}")
  build_image() { # dir
    log "building the guest's system (first run with this package list)"
    local start=$SECONDS
    timeout 1800 "$here/image.sh" "$1" "${mirrors[@]}"
    log "guest's system built in $((SECONDS - start)) s"
  }
  rig_cache_fill "$img" build_image
  [ -f "$img/complete" ] || die "building the guest's system failed"
  kernel=$img
else
  # The arm64 kernel's modules are cross-built; libc6:arm64 makes dpkg know
  # arm64, whose kernel headers that build fetches.
  rig_apt_install qemu-system-arm mmdebstrap e2fsprogs xz-utils dpkg-dev binutils make kmod \
    device-tree-compiler gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu libc6:arm64
  qemu-system-aarch64 -version >/dev/null 2>&1 || rig_skip "qemu-system-aarch64 does not run here"
  # The userland is the rig's cached Debian root of the architecture (the
  # same function builds the native ARM build's root), customized by a hook
  # whose text names the recipes' digest and the kernel it takes modules
  # from, so each change gets a root of its own.
  recipe=$(cat "$here/image-arm.sh" "$here/image.sh" "$RIG_DIR/kernel.sh" | sha256sum | cut -c1-16)
  arm_image() { # arch kernel-dir -> $img
    local a=$1 k=$2 hook=$W/hook-$1 root
    printf '#!/bin/sh\n# recipe %s\nexec "%s" --customize "$1" %s "%s"\n' \
      "$recipe" "$here/image-arm.sh" "$a" "$k" >"$hook"
    chmod 755 "$hook"
    # A command of its own: the rig's cache fill runs its builder under set -e.
    rig_debian_root "$a" bookworm "$("$here/image-arm.sh" --packages)" "$hook"
    root=$RIG_ROOT
    img=$RIG_CACHE_ROOT/system-$a/image-$(rig_key "$recipe" "$root")
    make_image() { "$here/image-arm.sh" --image "$root" "$a" "$1"; }
    rig_cache_fill "$img" make_image
    [ -f "$img/complete" ] || die "the $a system's image failed"
  }
  # Both userlands boot the arm64 system's kernel: that one is made first.
  arm_image arm64 -
  kernel=$img
  [ "$arch" = arm64 ] || arm_image armhf "$kernel"
fi

# ---- the package
deb=${HATMON_SYSTEM_DEB:-}
if [ -n "$mode" ]; then
  # The apt-repo stages: the package of this tree at four versions, built
  # and added to repositories by make repo (VERSION, DEB_ARCHES; the
  # packages in a folder of this run's), signed with a key made here (no
  # passphrase, in this run's GNUPGHOME).
  v=$("$src/scripts/version.sh" "$src")
  old_v="$v~apt0" n1_v="$v+apt1" n2_v="$v+apt2"
  for t in "$old_v $v" "$v $n1_v" "$n1_v $n2_v"; do
    set -- $t
    dpkg --compare-versions "$1" lt "$2" || die "version $1 does not sort before $2"
  done
  export GNUPGHOME=$W/gnupg
  mkdir -m 700 "$GNUPGHOME"
  gpg --batch --passphrase '' --quick-gen-key "hatmon test <test@hatmon.invalid>" ed25519 sign never \
    >"$W/gpg.log" 2>&1 || {
    cat "$W/gpg.log"
    die "gpg could not make the test's key"
  }
  apt=$W/disk/apt
  mkdir -p "$apt"
  repo_with() { # name version...: a repository of its own holding those versions
    local r=$1 ver
    shift
    for ver in "$@"; do
      HATMON_DEB_DIR=$W/deb timeout 1800 make -C "$src" --no-print-directory repo DIR="$apt/$r" \
        DEB_ARCHES="$arch" VERSION="$ver" >"$W/repo.log" 2>&1 || {
        tail -n 30 "$W/repo.log"
        die "make repo DIR=$r VERSION=$ver failed"
      }
    done
  }
  start=$SECONDS
  repo_with a "$old_v" "$v"
  repo_with old "$old_v"
  # b: a grown from one version to the next, as an owner's repository grows.
  cp -a "$apt/a" "$apt/b"
  repo_with b "$n1_v"
  # bad: b with one more version, its Release rewritten for it but signed
  # as b's was: the signature no longer fits.
  cp -a "$apt/b" "$apt/bad"
  repo_with bad "$n2_v"
  sed '/^-----BEGIN PGP SIGNATURE-----$/,$d' "$apt/bad/dists/stable/InRelease" >"$W/inrelease"
  sed -n '/^-----BEGIN PGP SIGNATURE-----$/,$p' "$apt/b/dists/stable/InRelease" >>"$W/inrelease"
  mv "$W/inrelease" "$apt/bad/dists/stable/InRelease"
  cp "$apt/b/dists/stable/Release.gpg" "$apt/bad/dists/stable/Release.gpg"
  gpgconf --kill gpg-agent 2>/dev/null || true
  cp "$apt/a/hatmon-archive-keyring.gpg" "$apt/"
  printf 'OLD=%s\nN=%s\nN1=%s\nN2=%s\n' "$old_v" "$v" "$n1_v" "$n2_v" >"$apt/versions"
  log "four versions of the $arch package and four repositories made in $((SECONDS - start)) s"
elif [ -z "$deb" ]; then
  timeout 1800 make -C "$src" --no-print-directory "deb-$arch" >"$W/deb.log" 2>&1 ||
    {
      tail -n 30 "$W/deb.log"
      die "make deb-$arch failed"
    }
  deb=$(ls "$src"/build/deb/hatmon_*_"$arch".deb | sed -n 1p)
fi
if [ -z "$mode" ]; then
  [ -f "$deb" ] || die "no package $deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || die "$deb is not for $arch"
fi

# ---- the test disk: the guest script, what differs for this guest, the
# package, the probe
mkdir -p "$W/disk"
cp "$here/guest-test.sh" "$W/disk/guest-test.sh"
cp "$RIG_DIR/guest.sh" "$W/disk/rig-guest.sh"
load=${HATMON_SYSTEM_LOAD:-0}
[[ $load =~ ^[0-9]+$ ]] || die "HATMON_SYSTEM_LOAD must be a number of busy loops, not '$load'"
if [ "$arch" != amd64 ]; then
  # The report on the virtio console; the device tree reserves bus 0.
  printf 'GUEST_REPORT=/dev/hvc0\nGUEST_I2C_FIRST=\nGUEST_TIMEOUT=1800\n' >"$W/disk/guest.conf"
fi
echo "GUEST_LOAD=$load" >>"$W/disk/guest.conf"
if [ -n "$mode" ]; then
  cp "$here/apt-repo-stages.sh" "$W/disk/apt-repo-stages.sh"
  echo "GUEST_MODE=apt-repo" >>"$W/disk/guest.conf"
else
  cp "$deb" "$W/disk/hatmon.deb"
fi
cp "$probe" "$W/disk/sandboxprobe"
mke2fs -q -t ext4 -L hatmon-test -d "$W/disk" "$W/test.ext4" 64M >/dev/null

# ---- boot
if [ "$arch" = amd64 ]; then
  rig_x86_accel "${HATMON_SYSTEM_ACCEL:-auto}"
  accel=$RIG_ACCEL
  vmlinux=$img/vmlinuz
  [ -f "$img/vmlinux" ] && vmlinux=$img/vmlinux
  qemu=(qemu-system-x86_64 "${RIG_ACCEL_ARGS[@]}" -m 1024 -smp 2 -nodefaults -display none -no-reboot
    -drive "file=$img/root.ext4,if=virtio,format=raw,snapshot=on"
    -drive "file=$W/test.ext4,if=virtio,format=raw"
    -serial "file:$W/console.log" -serial chardev:rigout
    -kernel "$vmlinux" -initrd "$img/initrd.img"
    -append "root=/dev/vda rw console=ttyS0 quiet loglevel=4 panic=-1 systemd.show_status=0")
  limit=$GUEST_LIMIT
else
  accel=tcg
  machine=(-M virt -accel tcg -cpu cortex-a72 -m 1024 -smp 2 -nodefaults -display none -no-reboot)
  rig_virt_dtb "$W/guest.dtb" "${machine[@]}"
  # shellcheck disable=SC2054 # qemu's options are comma-separated
  qemu=(qemu-system-aarch64 "${machine[@]}"
    -drive "file=$img/root.ext4,if=none,id=root,format=raw,snapshot=on" -device virtio-blk-pci,drive=root
    -drive "file=$W/test.ext4,if=none,id=test,format=raw" -device virtio-blk-pci,drive=test
    -serial "file:$W/console.log" -device virtio-serial-pci -device virtconsole,chardev=rigout
    -kernel "$kernel/Image" -initrd "$kernel/initrd.img" -dtb "$W/guest.dtb"
    -append "root=/dev/vda rw console=ttyAMA0 quiet loglevel=4 panic=-1 systemd.show_status=0")
  limit=$GUEST_LIMIT
fi
log "booting $(cat "$kernel/kernel-release") with systemd and the $arch userland ($accel); the guest's report follows"
start=$SECONDS
# The root disk is the cached image behind a throw-away overlay (snapshot).
rig_qemu "$limit" "$W/report.log" "${qemu[@]}"
took=$((SECONDS - start))
log "the guest ran ${took} s"

# ---- what the guest reported, counted with the rig's check helpers
# shellcheck source=../rig/guest.sh
. "$RIG_DIR/guest.sh"
done_line=$(grep -aE '^@@GUEST-DONE [0-9]+ [0-9]+@@$' "$W/report.log" | tail -n 1 || true)
if [ -z "$done_line" ]; then
  rig_show_console "$W/console.log" 60 2>&1
  rig_qemu_timed_out && die "the guest did not finish its checks in time"
  die "the guest did not finish its checks"
fi
read -r _ gpass gfail <<<"${done_line//@@/}"
# Shutdown: the helper unit that stops after hatmon read the expander.
off=$(grep -a '^POWEROFF: ' "$W/report.log" || true)
if [ -n "$mode" ]; then
  : # the apt-repo stages set up no such helper
elif [ -z "$off" ]; then
  bad "poweroff: no report from the unit that stops after hatmon"
else
  grep -qx 'POWEROFF: hatmon ActiveState=inactive Result=success ExecMainStatus=0' <<<"$off" &&
    ok "poweroff: hatmon was stopped with status 0 before the helper" || bad "poweroff: hatmon's state: $(echo "$off" | grep 'ActiveState' || true)"
  grep -qx 'POWEROFF: journal: Handler:exit' <<<"$off" &&
    ok "poweroff: the stop line is hatmon's last journal line" || bad "poweroff: hatmon's last journal line was not the stop line"
  grep -qx 'POWEROFF: expander 0xa5' <<<"$off" &&
    ok "poweroff: the expander's port ends 0xa5, fan bit set (off)" || bad "poweroff: expander: $(echo "$off" | grep expander || true)"
fi
grep -aq 'reboot: Power down' "$W/console.log" && ok "the guest powered off" || bad "the guest did not power off cleanly"
echo "FIGURE: $arch guest boot, checks and poweroff: ${took} s ($accel)"
echo "$name: guest $gpass passed, $gfail failed; host $pass passed, $fail failed"
echo "$((gpass + pass)) passed, $((gfail + fail)) failed"
[ $((gfail + fail)) -eq 0 ]
