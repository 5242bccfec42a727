#!/usr/bin/env bash
# Host side of the system test: the amd64 package installed with dpkg in a
# Debian 12 guest booted with systemd under qemu, on Debian's kernel with
# i2c-stub (0x3c and 0x20 on /dev/i2c-1) and gpio-sim. The guest's system is
# built once from Debian's packages by image.sh and cached by the rig, keyed
# by that file (its package list and recipe) and the mirrors; a warm run only
# boots it. guest-test.sh runs in the guest beside the rig's check helpers;
# this script checks what the guest reported, including what it printed while
# powering off. Exit 77 (skipped) where the guest cannot run; with CI set that
# fails instead, with the reason.
#
# Usage: run-system-test.sh SOURCE_DIR SANDBOXPROBE
# Environment: HATMON_RIG_CACHE (the rig's caches), HATMON_SYSTEM_DEB (the
# package; built with make deb-amd64 when not given), HATMON_SYSTEM_ACCEL
# (auto, kvm or tcg), HATMON_RIG_MIRRORS (sources.list lines, one a line;
# the host's Debian entries when not given).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../rig/host.sh"

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR SANDBOXPROBE" >&2; exit 2; }
src=$(cd "$1" && pwd)
probe=$2
rig_init "system test"
log() { echo "system test: $*"; }
die() { echo "system test FAILED: $*"; exit 1; }
[ -x "$probe" ] || die "missing probe $probe"

[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] || rig_skip "the guest is amd64; this machine is not"
# mmdebstrap, the image and the guest's packages need root.
rig_need_root "building the guest's system"
rig_apt_install qemu-system-x86 mmdebstrap e2fsprogs xz-utils dpkg-dev binutils gcc make
qemu-system-x86_64 -version >/dev/null 2>&1 || rig_skip "qemu-system-x86_64 does not run here"

# ---- the guest's system, from the cache or built now
mapfile -t mirrors < <(rig_debian_mirrors bookworm)
img=$RIG_CACHE_ROOT/system-amd64/image-$(rig_key "$(cat "$here/image.sh")" "${mirrors[@]}")
build_image() { # dir
  log "building the guest's system (first run with this package list)"
  local start=$SECONDS
  timeout 1800 "$here/image.sh" "$1" "${mirrors[@]}"
  log "guest's system built in $((SECONDS - start)) s"
}
rig_cache_fill "$img" build_image

W=$RIG_WORK
# ---- the package
deb=${HATMON_SYSTEM_DEB:-}
if [ -z "$deb" ]; then
  timeout 900 make -C "$src" --no-print-directory deb-amd64 >"$W/deb.log" 2>&1 ||
    { tail -n 30 "$W/deb.log"; die "make deb-amd64 failed"; }
  deb=$(ls "$src"/build/deb/hatmon_*_amd64.deb | head -n 1)
fi
[ -f "$deb" ] || die "no package $deb"

# ---- the test disk: the guest script, the package, the probe
mkdir "$W/disk"
cp "$here/guest-test.sh" "$W/disk/guest-test.sh"
cp "$RIG_DIR/guest.sh" "$W/disk/rig-guest.sh"
cp "$deb" "$W/disk/hatmon.deb"
cp "$probe" "$W/disk/sandboxprobe"
mke2fs -q -t ext4 -L hatmon-test -d "$W/disk" "$W/test.ext4" 64M >/dev/null

# ---- boot
rig_x86_accel "${HATMON_SYSTEM_ACCEL:-auto}"
accel=$RIG_ACCEL
kernel=$img/vmlinuz
[ -f "$img/vmlinux" ] && kernel=$img/vmlinux
log "booting $(cat "$img/kernel-release") with systemd ($accel); the guest's report follows"
start=$SECONDS
# The root disk is the cached image behind a throw-away overlay (snapshot).
rig_qemu 540 "$W/report.log" qemu-system-x86_64 "${RIG_ACCEL_ARGS[@]}" -m 1024 -smp 2 \
  -nodefaults -display none -no-reboot \
  -drive "file=$img/root.ext4,if=virtio,format=raw,snapshot=on" \
  -drive "file=$W/test.ext4,if=virtio,format=raw" \
  -serial "file:$W/console.log" -serial chardev:rigout \
  -kernel "$kernel" -initrd "$img/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 quiet loglevel=4 panic=-1 systemd.show_status=0"
took=$((SECONDS - start))
log "the guest ran ${took} s"

# ---- what the guest reported
pass=0; fail=0
ok() { pass=$((pass + 1)); echo "PASS: $*"; }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
done_line=$(grep -aE '^@@GUEST-DONE [0-9]+ [0-9]+@@$' "$W/report.log" | tail -n 1 || true)
if [ -z "$done_line" ]; then
  rig_show_console "$W/console.log" 60 2>&1
  rig_qemu_timed_out && die "the guest did not finish its checks in time"
  die "the guest did not finish its checks"
fi
read -r _ gpass gfail <<<"${done_line//@@/}"
# Shutdown: the helper unit that stops after hatmon read the expander.
off=$(grep -a '^POWEROFF: ' "$W/report.log" || true)
if [ -z "$off" ]; then
  bad "poweroff: no report from the unit that stops after hatmon"
else
  echo "$off" | grep -qx 'POWEROFF: hatmon ActiveState=inactive Result=success ExecMainStatus=0' &&
    ok "poweroff: hatmon was stopped with status 0 before the helper" || bad "poweroff: hatmon's state: $(echo "$off" | grep 'ActiveState' || true)"
  echo "$off" | grep -qx 'POWEROFF: journal: Handler:exit' &&
    ok "poweroff: the stop line is hatmon's last journal line" || bad "poweroff: hatmon's last journal line was not the stop line"
  echo "$off" | grep -qx 'POWEROFF: expander 0xa5' &&
    ok "poweroff: the expander's port ends 0xa5, fan bit set (off)" || bad "poweroff: expander: $(echo "$off" | grep expander || true)"
fi
grep -aq 'reboot: Power down' "$W/console.log" && ok "the guest powered off" || bad "the guest did not power off cleanly"
echo "FIGURE: guest boot, checks and poweroff: ${took} s ($accel)"
echo "system test: guest $gpass passed, $gfail failed; host $pass passed, $fail failed"
echo "$((gpass + pass)) passed, $((gfail + fail)) failed"
[ $((gfail + fail)) -eq 0 ]
