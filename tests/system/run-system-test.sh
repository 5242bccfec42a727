#!/usr/bin/env bash
# Host side of the system test: the amd64 package installed with dpkg in a
# Debian 12 guest booted with systemd under qemu, on Debian's kernel with
# i2c-stub (0x3c and 0x20 on /dev/i2c-1) and gpio-sim. The guest's system is
# built once from Debian's packages by image.sh and cached outside the tree,
# keyed by that file (its package list and recipe) and the mirrors; a warm run
# only boots it. guest-test.sh runs in the guest; this script checks what the
# guest reported, including what it printed while powering off.
# Exit 77 (skipped) where the guest cannot run; with CI set that fails
# instead, with the reason.
#
# Usage: run-system-test.sh SOURCE_DIR SANDBOXPROBE
# Environment: HATMON_SYSTEM_CACHE (cache directory), HATMON_SYSTEM_DEB (the
# package; built with make deb-amd64 when not given), HATMON_SYSTEM_ACCEL
# (auto, kvm or tcg), HATMON_SYSTEM_MIRRORS (sources.list lines, one a line;
# the host's Debian entries when not given).
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

skip() {
  [ -z "${CI:-}" ] || { echo "system test FAILED: the guest cannot run: $*"; exit 1; }
  echo "system test SKIPPED: $*"; exit 77
}
log() { echo "system test: $*"; }
die() { echo "system test FAILED: $*"; exit 1; }

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR SANDBOXPROBE" >&2; exit 2; }
src=$(cd "$1" && pwd)
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$probe" ] || die "missing probe $probe"

[ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] || skip "the guest is amd64; this machine is not"
# mmdebstrap, the image and the guest's packages need root.
[ "$(id -u)" -eq 0 ] || skip "building the guest's system needs root"
timeout 600 "$src/scripts/deps.sh" qemu-system-x86 mmdebstrap e2fsprogs xz-utils dpkg-dev binutils gcc make >/dev/null ||
  skip "cannot install the host packages (qemu-system-x86, mmdebstrap, ...)"
qemu-system-x86_64 -version >/dev/null 2>&1 || skip "qemu-system-x86_64 does not run here"

# ---- the guest's system, from the cache or built now
debian_mirrors() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && grep -E '^deb[[:space:]]' "$f" | awk '$3 ~ /^bookworm(-updates|-security)?$/'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush(  n, m, i, j, s, u) {
           if (types ~ /(^| )deb( |$)/) {
             n = split(suites, s, " "); m = split(uris, u, " ")
             for (i = 1; i <= n; i++) if (s[i] ~ /^bookworm(-updates|-security)?$/)
               for (j = 1; j <= m; j++) print "deb " u[j] " " s[i] " " comps
           }
           types = uris = suites = comps = ""
         }
         /^[[:space:]]*$/ { flush(); next }
         /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
         /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
         /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
         /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
         END { flush() }' "$f"
  done
}
if [ -n "${HATMON_SYSTEM_MIRRORS:-}" ]; then
  mapfile -t mirrors <<<"$HATMON_SYSTEM_MIRRORS"
else
  mapfile -t mirrors < <(debian_mirrors)
fi
[ ${#mirrors[@]} -gt 0 ] || mirrors=("deb http://deb.debian.org/debian bookworm main")

cache=${HATMON_SYSTEM_CACHE:-/var/tmp/hatmon-system-cache}
key=$( { cat "$here/image.sh"; printf '%s\n' "${mirrors[@]}"; } | sha256sum | cut -c1-16)
img=$cache/image-$key
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -w 1800 9 || die "the cache $cache stayed locked"
if [ ! -f "$img/complete" ]; then
  log "building the guest's system into $img (first run with this package list)"
  start=$SECONDS
  rm -rf "$img"
  timeout 1800 "$here/image.sh" "$img.tmp" "${mirrors[@]}" || die "building the guest's system failed"
  date -u >"$img.tmp/complete"
  mv "$img.tmp" "$img"
  # Older images of other package lists are not needed any more.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'image-*' ! -name "image-$key" -exec rm -rf {} +
  log "guest's system built in $((SECONDS - start)) s"
fi
flock -u 9

W=$(mktemp -d -t hatmon-system.XXXXXX)
QPID=
cleanup() {
  local p
  if [ -n "$QPID" ] && kill -0 "$QPID" 2>/dev/null; then
    # Only our own qemu: its command line names our work directory.
    p=$(cat "$W/qemu.pid" 2>/dev/null || true)
    if [ -n "$p" ] && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$W/"; then
      kill "$p" 2>/dev/null || true
    fi
    wait "$QPID" 2>/dev/null || true
  fi
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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
cp "$deb" "$W/disk/hatmon.deb"
cp "$probe" "$W/disk/sandboxprobe"
mke2fs -q -t ext4 -L hatmon-test -d "$W/disk" "$W/test.ext4" 64M >/dev/null

# ---- boot
accel=${HATMON_SYSTEM_ACCEL:-auto}
if [ "$accel" = auto ]; then
  accel=tcg
  if [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then accel=kvm; fi
fi
case $accel in
  kvm) accel_args=(-accel kvm -cpu host) ;;
  tcg) accel_args=(-accel tcg -cpu max) ;;
  *) die "HATMON_SYSTEM_ACCEL must be auto, kvm or tcg" ;;
esac
kernel=$img/vmlinuz
[ -f "$img/vmlinux" ] && kernel=$img/vmlinux
log "booting $(cat "$img/kernel-release") with systemd ($accel); the guest's report follows"
start=$SECONDS
# The root disk is the cached image behind a throw-away overlay (snapshot).
timeout -k 10 540 qemu-system-x86_64 "${accel_args[@]}" -m 1024 -smp 2 \
  -nodefaults -display none -no-reboot -pidfile "$W/qemu.pid" \
  -drive "file=$img/root.ext4,if=virtio,format=raw,snapshot=on" \
  -drive "file=$W/test.ext4,if=virtio,format=raw" \
  -serial "file:$W/console.log" \
  -chardev stdio,id=report,signal=off -serial chardev:report \
  -kernel "$kernel" -initrd "$img/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 quiet loglevel=4 panic=-1 systemd.show_status=0" \
  </dev/null 2>"$W/qemu.err" | tr -d '\r' | tee "$W/report.log" &
QPID=$!
wait $QPID || true
QPID=
took=$((SECONDS - start))
log "the guest ran ${took} s"

# ---- what the guest reported
pass=0; fail=0
ok() { pass=$((pass + 1)); echo "PASS: $*"; }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
done_line=$(grep -aE '^@@GUEST-DONE [0-9]+ [0-9]+@@$' "$W/report.log" | tail -n 1 || true)
if [ -z "$done_line" ]; then
  echo "---- last lines of the guest console ----"; tr -d '\r' <"$W/console.log" | tail -n 60
  [ -s "$W/qemu.err" ] && { echo "---- qemu ----"; cat "$W/qemu.err"; }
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
