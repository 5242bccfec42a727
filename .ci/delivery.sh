#!/usr/bin/env bash
# CI for the delivery to the Pi: the Debian packages for amd64, arm64 and
# armhf (lintian; the cross ones from the trees the cross stages built and
# tested), the systemd unit (systemd-analyze), and the package of this
# machine's architecture installed, reinstalled, removed and purged here.
# Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

passed=0
pass() { passed=$((passed + 1)); echo "delivery: ok: $*"; }
fail() { echo "delivery: FAILED: $*" >&2; exit 1; }
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

declare -A took
timed() {
  local name=$1 start=$SECONDS
  shift
  echo "== delivery: $name"
  "$@"
  took[$name]=$((SECONDS - start))
}

native=$(dpkg --print-architecture)

timed deps make --no-print-directory deps-deb deps-cross
timed deps-lintian scripts/deps.sh lintian

# The packages; the cross ones come from the build directories just tested.
timed deb make --no-print-directory deb DEB_ARCHES="$native arm64 armhf"
# Reproducible: a second build from scratch gives the same package, byte for
# byte (file times and the changelog's date are the last commit's).
first=$(mktemp -d)
cp build/deb/hatmon_*_"$native".deb "$first/"
rm -rf build/package
timed deb-again make --no-print-directory deb-"$native"
check "$native package reproducible: two builds identical" \
  cmp "$first"/hatmon_*_"$native".deb build/deb/hatmon_*_"$native".deb
rm -rf "$first"

for arch in "$native" arm64 armhf; do
  deb=$(ls build/deb/hatmon_*_"$arch".deb)
  check "$arch package is for $arch" test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
  check "$arch package in section admin" test "$(dpkg-deb -f "$deb" Section)" = admin
  check "$arch package: /etc/hatmon.conf is its one conffile" \
    sh -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xOf - ./conffiles | grep -qx /etc/hatmon.conf"
  check "$arch package holds /usr/sbin/hatmon, its unit and its udev rule" \
    sh -c "dpkg-deb -c '$deb' | grep -q ' ./usr/sbin/hatmon\$' &&
           dpkg-deb -c '$deb' | grep -q ' ./usr/lib/systemd/system/hatmon.service\$' &&
           dpkg-deb -c '$deb' | grep -q ' ./usr/lib/udev/rules.d/60-hatmon.rules\$'"
  # Errors and warnings fail; info and pedantic notes do not.
  timed "lintian-$arch" lintian --fail-on error,warning "$deb"
  pass "lintian $arch"
done

# Install, reinstall, remove and purge on this machine. Without a running
# systemd (CI) postinst enables the unit but does not start it; where systemd
# runs, the start fails with status 1 on a board it does not recognise, which
# the unit does not restart, and the installation still succeeds.
# One run at a time on a host: two would install and purge the same package.
exec {host_lock}>/var/lock/hatmon-delivery-install.lock
flock -w 1800 "$host_lock"
unit=/usr/lib/systemd/system/hatmon.service
rule=/usr/lib/udev/rules.d/60-hatmon.rules
wants=/etc/systemd/system/multi-user.target.wants/hatmon.service
deb=$(ls build/deb/hatmon_*_"$native".deb)
if dpkg-query -W -f='${Status}' hatmon 2>/dev/null | grep -q installed; then
  dpkg --purge hatmon
fi

install_checks() {
  check "program installed" test -x /usr/sbin/hatmon
  check "unit installed" test -f "$unit"
  check "udev rule installed" test -f "$rule"
  check "unit enabled" test -L "$wants"
  check "system user hatmon" sh -c 'getent passwd hatmon | grep -q ":/usr/sbin/nologin$"'
  check "hatmon in groups i2c and gpio" \
    sh -c 'id -nG hatmon | tr " " "\n" | grep -qx i2c && id -nG hatmon | tr " " "\n" | grep -qx gpio'
  if [ ! -d /run/systemd/system ]; then
    check "not started without systemd" sh -c '! ps -C hatmon >/dev/null'
  fi
}

timed install dpkg -i "$deb"
install_checks
check "fan thresholds installed" grep -qx "fan_on = 37" /etc/hatmon.conf
# The user's own thresholds outlive a reinstall and a removal; purge removes them.
sed -i 's/^fan_on = 37$/fan_on = 60/' /etc/hatmon.conf
timed reinstall dpkg -i "$deb"
install_checks
check "changed thresholds kept on reinstall" grep -qx "fan_on = 60" /etc/hatmon.conf

if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  check "systemd-analyze verify is silent" test -z "$out"
  # 1.0 ("OK") when written; a looser unit fails here until it is justified.
  systemd-analyze security --offline=yes --threshold=10 "$unit" | tail -n 1
  check "systemd-analyze security at most 1.0" \
    sh -c "systemd-analyze security --offline=yes --threshold=10 '$unit' >/dev/null"
fi

timed remove dpkg -r hatmon
check "program removed" test ! -e /usr/sbin/hatmon
check "unit removed" test ! -e "$unit"
check "udev rule removed" test ! -e "$rule"
check "user kept until purge" sh -c 'getent passwd hatmon >/dev/null'
check "thresholds kept until purge" grep -qx "fan_on = 60" /etc/hatmon.conf

timed purge dpkg --purge hatmon
check "package gone" sh -c '! dpkg-query -W -f="\${Status}" hatmon 2>/dev/null | grep -q installed'
check "user removed" sh -c '! getent passwd hatmon >/dev/null'
check "thresholds removed" test ! -e /etc/hatmon.conf
check "group hatmon removed" sh -c '! getent group hatmon >/dev/null'
check "no enable or mask links left" sh -c "test ! -e '$wants' && test ! -L '$wants' && test ! -L /etc/systemd/system/hatmon.service"

echo "== delivery: seconds per step"
for name in "${!took[@]}"; do
  printf '  %-16s %4d\n' "$name" "${took[$name]}"
done | sort
echo "delivery: $passed passed, 0 failed"
