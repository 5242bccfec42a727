#!/usr/bin/env bash
# CI for the delivery to the Pi: the Debian packages for amd64, arm64 and
# armhf built by dpkg-buildpackage from debian/ (make deb: natively and as
# cross builds), lintian on the source package and the binary ones, the
# packages built a second time in another folder and compared, the systemd
# unit (systemd-analyze), and the package of this machine's architecture
# installed, reinstalled, removed and purged here. Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

passed=0
pass() {
  passed=$((passed + 1))
  echo "delivery: ok: $*"
}
fail() {
  echo "delivery: FAILED: $*" >&2
  exit 1
}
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

arches="$native arm64 armhf"
timed deps make --no-print-directory deps-deb DEB_ARCHES="$arches"
timed deps-lintian scripts/deps.sh --only lintian

timed deb make --no-print-directory deb DEB_ARCHES="$arches"
version=$(scripts/version.sh)
for arch in $arches; do
  check "$arch package is hatmon $version" test -f "build/deb/hatmon_${version}_$arch.deb"
done

# Reproducible: the same commit built again in a clone of its own, at
# another time, gives the same packages, byte for byte (file times and the
# changelog's date are the commit's, paths are mapped out of the programs).
other=$(mktemp -d)
trap 'rm -rf "$other"' EXIT
git clone -q --no-hardlinks . "$other/hatmon"
sleep 2
timed deb-again make --no-print-directory -C "$other/hatmon" deb DEB_ARCHES="$arches"
for arch in $arches; do
  check "$arch package reproducible: built twice, in two folders, identical" \
    cmp "build/deb/hatmon_${version}_$arch.deb" "$other/hatmon/build/deb/hatmon_${version}_$arch.deb"
done

# The source package, for lintian: what dpkg-source makes of the tree that
# built the native package.
(cd "build/deb/$native/hatmon-$version" && debian/rules clean >/dev/null && dpkg-source -b . >/dev/null)
timed lintian-source lintian --pedantic --fail-on error,warning,info,pedantic "build/deb/$native/hatmon_$version.dsc"
pass "lintian --pedantic: the source package, no tag"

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
  # Any tag fails, down to the pedantic ones; an override is argued in
  # debian/hatmon.lintian-overrides.
  timed "lintian-$arch" lintian --pedantic --fail-on error,warning,info,pedantic "$deb"
  pass "lintian --pedantic $arch: no tag"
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
# As bookworm's own daemons: a removal leaves no mask, so that the unit of
# make install (or the package again) starts after it.
check "unit not masked after remove" sh -c "test ! -L /etc/systemd/system/hatmon.service"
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
