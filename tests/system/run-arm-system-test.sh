#!/usr/bin/env bash
# Host side of the system test for the Pi's packages: the arm64 or the armhf
# package installed with dpkg in a Debian 12 userland of its architecture,
# booted with systemd on Debian's arm64 kernel in qemu-system-aarch64 (virt,
# Cortex-A72 as in the Pi 4, TCG), with i2c-stub (0x3c and 0x20 on /dev/i2c-1)
# and gpio-sim labelled as the Pi's header chip. The guest script is the amd64
# system test's own (guest-test.sh), with what differs in /test/guest.conf.
# The systems are built once by image-arm.sh and cached outside the tree,
# keyed by the recipes and the mirrors; a warm run only boots.
# Exit 77 (skipped) where the guest cannot run; with CI set, that fails.
#
# Usage: run-arm-system-test.sh SOURCE_DIR SANDBOXPROBE
#   (the probe's architecture, arm64 or armhf, picks the userland)
# Environment: HATMON_SYSTEM_ARM_CACHE (cache directory), HATMON_SYSTEM_DEB
# (the package; built with make deb-ARCH when not given),
# HATMON_SYSTEM_MIRRORS (sources.list lines, one a line; the host's Debian
# entries when not given).
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

skip() {
  if [ -n "${CI:-}" ]; then echo "system-arm test FAILED: the guest cannot run: $*"; exit 1; fi
  echo "system-arm test SKIPPED: $*"
  exit 77
}
log() { echo "system-arm test: $*"; }
die() { echo "system-arm test FAILED: $*"; exit 1; }

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR SANDBOXPROBE" >&2; exit 2; }
src=$(cd "$1" && pwd)
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$probe" ] || die "missing probe $probe"
case $(od -An -tu2 -j18 -N2 "$probe" | tr -d ' ') in
  183) arch=arm64 ;;
  40) arch=armhf ;;
  *) die "$probe is neither an arm64 nor an armhf program" ;;
esac

[ "$(id -u)" -eq 0 ] || skip "building the guest's system needs root"
# libc6:arm64 makes dpkg know arm64, whose kernel headers the module build
# fetches; qemu-user-binfmt runs the userland's programs while it is built.
timeout 900 "$src/scripts/deps.sh" qemu-system-arm qemu-user qemu-user-binfmt mmdebstrap e2fsprogs \
  xz-utils dpkg-dev binutils make device-tree-compiler gcc-aarch64-linux-gnu \
  binutils-aarch64-linux-gnu kmod libc6:arm64 >/dev/null ||
  skip "cannot install the host packages (qemu-system-arm, mmdebstrap, ...)"
qemu-system-aarch64 -version >/dev/null 2>&1 || skip "qemu-system-aarch64 does not run here"
"$src/scripts/qemu-binfmt.sh" aarch64 arm >/dev/null || skip "cannot register qemu's user-mode emulation"

# ---- the guest's systems, from the cache or built now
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

cache=${HATMON_SYSTEM_ARM_CACHE:-/var/tmp/hatmon-system-arm-cache}
mkdir -p "$cache"
# One system per key: built into a folder of its own, then renamed, all under
# the cache's lock, so a run cut short leaves no half system and two runs at
# once build it once.
cached_image() { # name key builder-args...  -> sets $img
  local name=$1 key=$2 start
  shift 2
  img=$cache/$name-$key
  [ -f "$img/complete" ] && return 0
  log "building the $name system into $img (first run with this recipe)"
  start=$SECONDS
  rm -rf --one-file-system "$img.tmp"
  timeout 2400 "$here/image-arm.sh" "$img.tmp" "$@" || die "building the $name system failed"
  date -u >"$img.tmp/complete"
  mv "$img.tmp" "$img"
  find "$cache" -mindepth 1 -maxdepth 1 -name "$name-*" ! -name "$name-$key" -exec rm -rf --one-file-system {} +
  log "the $name system built in $((SECONDS - start)) s"
}
recipe=$( { cat "$here/image-arm.sh" "$here/image.sh"; printf '%s\n' "${mirrors[@]}"; } | sha256sum | cut -c1-16)
exec 9>"$cache/lock"
flock -w 3600 9 || die "the cache $cache stayed locked"
cached_image arm64 "$recipe" arm64 - "${mirrors[@]}"
kernel=$img
if [ "$arch" = armhf ]; then
  cached_image armhf "$(echo "$recipe ${kernel##*/}" | sha256sum | cut -c1-16)" armhf "$kernel" "${mirrors[@]}"
fi
flock -u 9

W=$(mktemp -d -t hatmon-system-arm.XXXXXX)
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
  timeout 1800 make -C "$src" --no-print-directory "deb-$arch" >"$W/deb.log" 2>&1 ||
    { tail -n 30 "$W/deb.log"; die "make deb-$arch failed"; }
  deb=$(ls "$src"/build/deb/hatmon_*_"$arch".deb | head -n 1)
fi
[ -f "$deb" ] || die "no package $deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || die "$deb is not for $arch"

# ---- the test disk: the guest script, what differs for this guest, the
# package, the probe
mkdir "$W/disk"
cp "$here/guest-test.sh" "$W/disk/guest-test.sh"
cat >"$W/disk/guest.conf" <<'EOF'
GUEST_REPORT=/dev/hvc0
GUEST_I2C_FIRST=
GUEST_TIMEOUT=900
EOF
cp "$deb" "$W/disk/hatmon.deb"
cp "$probe" "$W/disk/sandboxprobe"
mke2fs -q -t ext4 -L hatmon-test -d "$W/disk" "$W/test.ext4" 64M >/dev/null

# ---- the device tree: qemu's own for the machine, with an i2c0 alias to a
# disabled node as the Pi's tree has, so that the stub is /dev/i2c-1
machine=(-M virt -accel tcg -cpu cortex-a72 -m 1024 -smp 2 -nodefaults -display none -no-reboot)
qemu-system-aarch64 "${machine[@]}" -machine dumpdtb="$W/virt.dtb" >/dev/null 2>&1 ||
  die "qemu-system-aarch64 cannot dump the virt machine's device tree"
dtc -q -I dtb -O dts -o "$W/virt.dts" "$W/virt.dtb" || die "dtc cannot read the virt device tree"
sed -i '$d' "$W/virt.dts"
printf '\n\ti2c0 {\n\t\tstatus = "disabled";\n\t};\n\n\taliases {\n\t\ti2c0 = "/i2c0";\n\t};\n};\n' >>"$W/virt.dts"
dtc -q -I dts -O dtb -o "$W/guest.dtb" "$W/virt.dts" || die "dtc cannot build the guest's device tree"

# ---- boot
log "booting $(cat "$kernel/kernel-release") with systemd and the $arch userland (tcg); the guest's report follows"
start=$SECONDS
# The root disk is the cached image behind a throw-away overlay (snapshot).
# The report goes into a file, followed here while the guest runs: qemu's
# stdio lost a whole report once, with the host's two cores busy.
: >"$W/report.raw"
timeout -k 10 1200 qemu-system-aarch64 "${machine[@]}" -pidfile "$W/qemu.pid" \
  -drive "file=$img/root.ext4,if=none,id=root,format=raw,snapshot=on" -device virtio-blk-pci,drive=root \
  -drive "file=$W/test.ext4,if=none,id=test,format=raw" -device virtio-blk-pci,drive=test \
  -serial "file:$W/console.log" \
  -device virtio-serial-pci -chardev "file,id=report,path=$W/report.raw" -device virtconsole,chardev=report \
  -kernel "$kernel/Image" -initrd "$kernel/initrd.img" -dtb "$W/guest.dtb" \
  -append "root=/dev/vda rw console=ttyAMA0 quiet loglevel=4 panic=-1 systemd.show_status=0" \
  </dev/null >/dev/null 2>"$W/qemu.err" &
QPID=$!
tail -n +1 -F --pid=$QPID "$W/report.raw" 2>/dev/null | tr -d '\r' &
wait $QPID || true
QPID=
wait
tr -d '\r' <"$W/report.raw" >"$W/report.log"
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
echo "FIGURE: $arch guest boot, checks and poweroff: ${took} s (tcg)"
echo "system-arm test ($arch): guest $gpass passed, $gfail failed; host $pass passed, $fail failed"
echo "$((gpass + pass)) passed, $((gfail + fail)) failed"
[ $((gfail + fail)) -eq 0 ]
