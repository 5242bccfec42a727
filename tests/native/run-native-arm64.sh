#!/usr/bin/env bash
# The Pi owner's build on the Pi's own system: in a Debian 12 arm64 root (the
# base of 64-bit Raspberry Pi OS), run under qemu's user-mode emulation where
# this machine is not arm64, the repository is cloned and built as the README
# says for the Pi: `apt install git make`, `make deb`, `apt install` of the
# package it made (no service starts in a chroot), then `make release` of the
# programs (no test programs) and a short run of hatmon-sim on the virtual
# clock. What is cloned is the source tree's HEAD (commit first). The root is
# the rig's cached Debian root (rig_debian_root); each run works in a copy of
# its own.
# Exit 77 (skipped) where it cannot run; with CI set, that is a failure.
#
# Usage: run-native-arm64.sh SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../rig/host.sh"

[ $# -eq 1 ] || {
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
}
src=$(cd "$1" && pwd)
# In a mount namespace of its own: the mounts in the root go when the run
# ends, however it ends.
if [ -z "${HATMON_NATIVE_NS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  HATMON_NATIVE_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi
rig_init "native-arm64 test"
rig_need_root "a Debian root (mmdebstrap, chroot)"
[ -n "${HATMON_NATIVE_NS:-}" ] || rig_skip "no unshare for a mount namespace"
git -C "$src" rev-parse --verify -q HEAD >/dev/null || rig_skip "$src is not a git checkout"
rig_need git:git

# A bare Debian 12 (essential and apt), shared by every run; this run's copy.
start=$SECONDS
rig_debian_root arm64 bookworm ""
echo "FIGURE: native-arm64: the arm64 root (cached after the first run): $((SECONDS - start)) s"
root=$RIG_WORK/root
native_cleanup() {
  umount -R "$root/dev" 2>/dev/null || umount -l "$root/dev" 2>/dev/null || true
  umount "$root/proc" 2>/dev/null || umount -l "$root/proc" 2>/dev/null || true
  rig_cleanup
}
trap native_cleanup EXIT
cp -a "$RIG_ROOT" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# Nothing is started in a chroot: invoke-rc.d and deb-systemd-invoke ask this.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
git clone -q --bare --no-hardlinks "$src" "$root/tmp/hatmon.git"
version=$("$src/scripts/version.sh" "$src")
rig_log "cloning $(git -C "$src" rev-parse --short HEAD) into the arm64 root"

# The checks are counted with the rig's check helpers (ok, bad, eq, check,
# summary, elf_machine).
# shellcheck source=../rig/guest.sh
. "$RIG_DIR/guest.sh"
# The CPU seconds (user and system) of this shell's finished children: on a
# busy machine a better measure of a step's cost than the time it took.
# (`times` in this shell itself: a subshell's own children are none.)
child_cpu() { # -> CPU
  times >"$RIG_WORK/times"
  CPU=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } printf "%d", n }' "$RIG_WORK/times")
}
# One step in the root, its output in the log, its times a figure.
in_root() { # name command-line
  local name=$1 start=$SECONDS cpu rc=0
  shift
  child_cpu
  cpu=$CPU
  echo "== $name"
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/sh -ec "$*" >"$RIG_WORK/$name.log" 2>&1 || rc=$?
  child_cpu
  echo "FIGURE: native-arm64: $name: $((SECONDS - start)) s, $((CPU - cpu)) s of CPU"
  if [ $rc -ne 0 ]; then
    tail -n 40 "$RIG_WORK/$name.log"
    bad "$name exited with status $rc"
    return 1
  fi
}

eq "the root is arm64" arm64 "$(chroot "$root" dpkg --print-architecture)"

# The README's steps on a Pi, as root (sudo under user-mode emulation would
# need the binfmt entry's C flag; deps.sh takes the same path either way).
in_root git-make "apt-get update -q && apt-get install -y -q --no-install-recommends git make" || {
  summary
  exit 1
}
in_root clone "cd /root && git clone -q /tmp/hatmon.git hatmon" || {
  summary
  exit 1
}
# What make deb installs on a bare system: the packages and their download.
chroot "$root" dpkg-query -W -f='${Package}\n' | sort >"$RIG_WORK/before-deb"
if in_root make-deb "cd /root/hatmon && make deb"; then
  ok "make deb"
  debs=$(cd "$root/root/hatmon/build/deb" && ls -- *.deb)
  eq "make deb made the arm64 package alone, of the tree's version" "hatmon_${version}_arm64.deb" "$debs"
  deb=$root/root/hatmon/build/deb/$debs
  eq "its Architecture field" arm64 "$(dpkg-deb -f "$deb" Architecture 2>/dev/null)"
  eq "dpkg-buildpackage built it natively, no cross build" "arm64 $debs" "$(cd "$root/root/hatmon/build/deb" && echo *)"
  eq "no second dpkg architecture was added" "" "$(chroot "$root" dpkg --print-foreign-architectures)"
  eq "no cross toolchain or emulator was installed" "" \
    "$(chroot "$root" dpkg-query -W -f='${Status} ${Package}\n' 'g++-*-linux-gnu*' 'qemu-user*' 2>/dev/null |
      awk '$3 == "installed" { print $4 }' || true)"
  eq "no test, benchmark or valgrind package was installed" "" \
    "$(chroot "$root" dpkg-query -W -f='${Status} ${Package}\n' 'libgtest*' 'libgmock*' 'googletest' \
      'libbenchmark*' 'valgrind' 'libpng-dev' 2>/dev/null | awk '$3 == "installed" { print $4 }' || true)"
  chroot "$root" dpkg-query -W -f='${Package}\n' | sort >"$RIG_WORK/after-deb"
  kb=$(sed -n 's/^Need to get \([0-9.,]*\) \([kM]\)B.*/\1 \2/p' "$RIG_WORK/make-deb.log" | tr -d , |
    awk '{ n += $2 == "M" ? $1 * 1000 : $1 } END { printf "%d", n }')
  echo "FIGURE: native-arm64: make deb installed $(comm -13 "$RIG_WORK/before-deb" "$RIG_WORK/after-deb" | wc -l) packages, ${kb} kB to download"
fi

if [ -f "${deb:-}" ] && in_root apt-install "cd /root/hatmon && apt-get install -y -q ./build/deb/hatmon_*_arm64.deb"; then
  ok "apt install ./build/deb/hatmon_*_arm64.deb"
  eq "dpkg: hatmon installed" "install ok installed" "$(chroot "$root" dpkg-query -W -f='${Status}' hatmon)"
  eq "/usr/sbin/hatmon is an AArch64 program" 183 "$(elf_machine "$root/usr/sbin/hatmon")"
  check "the udev rule is there" test -f "$root/usr/lib/udev/rules.d/60-hatmon.rules"
  check "the unit is there and enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/hatmon.service"
  hgroups=$(chroot "$root" id -nG hatmon 2>/dev/null || true)
  check "user hatmon in i2c and gpio ($hgroups)" sh -c "echo ' $hgroups ' | grep -q ' i2c ' && echo ' $hgroups ' | grep -q ' gpio '"
  started=
  for p in $(pgrep -x hatmon || true); do
    [ "$(readlink "/proc/$p/root" 2>/dev/null)" = "$root" ] && started="$started $p"
  done
  eq "no service started in the chroot" "" "$started"
fi

# The release tree of the programs alone: its test programs are the same
# GCC 12's arm64 build that cross-arm64 compiles and runs, and compiled here
# under emulation they would cost more CPU than the rest of CI. make deb
# installed only the package's build dependencies: make deps first, as make
# release would, so that the tree's configure finds libpng.
if in_root make-release "cd /root/hatmon && make deps && cmake --preset release -DHATMON_TESTS=OFF -DHATMON_BENCHMARKS=OFF >/dev/null && make release"; then
  ok "make release"
  sim=$root/root/hatmon/build/release/bin/hatmon-sim
  eq "hatmon-sim is an AArch64 program" 183 "$(elf_machine "$sim")"
  # Five cycles on the virtual clock, then SIGINT: the fan off, status 0.
  rc=0
  out=$(chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin BOARD_CLOCK=virtual BOARD_PANEL=none \
    BOARD_RAISE_AT_SLEEP=5 BOARD_REPORT=/tmp/report /root/hatmon/build/release/bin/hatmon-sim 2>&1) || rc=$?
  printf '%s\n' "$out" | sed 's/^/    | /'
  eq "hatmon-sim: status 0" 0 "$rc"
  eq "hatmon-sim: its last line is the stop line" "Handler:exit" "$(echo "$out" | tr -d '\r' | grep -v '^ *$' | tail -n 1)"
  rep=$root/tmp/report
  eq "hatmon-sim: five pauses on the virtual clock" "sleeps 5" "$(grep '^sleeps ' "$rep" 2>/dev/null)"
  eq "hatmon-sim: the fan off at the end" "fan_running 0" "$(grep '^fan_running ' "$rep" 2>/dev/null)"
fi
child_cpu
echo "FIGURE: native-arm64: the whole run: $SECONDS s, $CPU s of CPU"
summary
