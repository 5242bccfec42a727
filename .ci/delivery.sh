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
# Output is read whole, into a variable, before it is searched: a reader that
# stops at the first match (grep -q, head) would kill its writer (dpkg-deb's
# tar) with SIGPIPE, which pipefail takes for a failure.
has_line() { grep -Fx -- "$2" >/dev/null <<<"$1"; } # text line
has_words() {                                       # list word...: every word is in the space-separated list
  local list=" $1 " w
  shift
  for w in "$@"; do [[ $list == *" $w "* ]] || return 1; done
}
# dpkg still knows the package (installed, or its files left by a removal).
package_known() {
  case $(dpkg-query -W -f='${Status}' hatmon 2>/dev/null || true) in
    "" | *" not-installed") return 1 ;;
  esac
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

# The manual page: the version in its title, and no control byte but the
# line ends (a form feed where a font escape "\f" belongs shows as garbage).
man=$(dpkg-deb --fsys-tarfile "build/deb/hatmon_${version}_$native.deb" | tar -xOf - ./usr/share/man/man8/hatmon.8.gz | zcat)
check "man page: titled with hatmon $version" sh -c 'head -n 1 | grep -qF " \"hatmon $0\" "' "$version" <<<"$man"
check "man page: no control bytes" sh -c '! LC_ALL=C grep -q "[[:cntrl:]]"' <<<"$man"

for arch in "$native" arm64 armhf; do
  deb=$(ls build/deb/hatmon_*_"$arch".deb)
  conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles) || fail "$arch package: no conffiles"
  # shellcheck disable=SC2034 # read by the eval below
  contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }') || fail "$arch package: dpkg-deb -c failed"
  check "$arch package is for $arch" test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
  check "$arch package in section admin" test "$(dpkg-deb -f "$deb" Section)" = admin
  check "$arch package: /etc/hatmon.conf is its one conffile" test "$conffiles" = /etc/hatmon.conf
  check "$arch package holds /usr/sbin/hatmon, its unit and its udev rule" \
    eval 'has_line "$contents" ./usr/sbin/hatmon &&
      has_line "$contents" ./usr/lib/systemd/system/hatmon.service &&
      has_line "$contents" ./usr/lib/udev/rules.d/60-hatmon.rules'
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
# Every clone takes the same lock file, so that two clones' runs take turns.
host_lock_file=/var/lock/hatmon-delivery-install.lock
exec {host_lock}>"$host_lock_file"
if ! flock -n "$host_lock"; then
  echo "delivery: waiting for another run's install here ($host_lock_file)"
  flock -w 1800 "$host_lock" || fail "$host_lock_file stayed locked for 30 minutes"
fi
unit=/usr/lib/systemd/system/hatmon.service
rule=/usr/lib/udev/rules.d/60-hatmon.rules
wants=/etc/systemd/system/multi-user.target.wants/hatmon.service
deb=$(ls build/deb/hatmon_*_"$native".deb)
# dpkg does not wait for the lock that an apt-get beside it holds (another
# stage's install, another clone's): tried again for up to 10 minutes.
dpkg_waiting() {
  local tries=0 rc out
  while :; do
    rc=0
    out=$(dpkg "$@" 2>&1) || rc=$?
    printf '%s\n' "$out"
    [ "$rc" -ne 0 ] && [[ $out == *"locked by another process"* ]] && [ "$tries" -lt 120 ] || return "$rc"
    tries=$((tries + 1))
    echo "delivery: dpkg $*: another install holds dpkg's lock; trying again in 5 s"
    sleep 5
  done
}
# What an earlier run left (killed midway, or removed and not purged).
if package_known; then
  dpkg_waiting --purge hatmon
fi
# A process of the installed program, and only that: another clone's tests
# run hatmon from their build trees, a chroot's from under its root.
runs_installed() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in
      /usr/sbin/hatmon | "/usr/sbin/hatmon (deleted)") return 0 ;;
    esac
  done
  return 1
}

install_checks() {
  check "program installed" test -x /usr/sbin/hatmon
  check "unit installed" test -f "$unit"
  check "udev rule installed" test -f "$rule"
  check "unit enabled" test -L "$wants"
  check "system user hatmon" test "$(getent passwd hatmon | cut -d: -f7)" = /usr/sbin/nologin
  check "hatmon in groups i2c and gpio" has_words "$(id -nG hatmon)" i2c gpio
  if [ ! -d /run/systemd/system ]; then
    check "not started without systemd" eval '! runs_installed'
  fi
}

timed install dpkg_waiting -i "$deb"
install_checks
# The version is the package's, the commit this tree's (--version touches no
# device).
check "hatmon --version names the package's version and the commit" \
  test "$(/usr/sbin/hatmon --version)" = "hatmon $version (commit $(git rev-parse --short=12 HEAD))"
check "fan thresholds installed as shipped" cmp -s packaging/hatmon.conf /etc/hatmon.conf
# The user's own thresholds outlive a reinstall and a removal; purge removes them.
echo "fan_on = 60" >>/etc/hatmon.conf
timed reinstall dpkg_waiting -i "$deb"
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

timed remove dpkg_waiting -r hatmon
check "program removed" test ! -e /usr/sbin/hatmon
check "unit removed" test ! -e "$unit"
check "udev rule removed" test ! -e "$rule"
# As bookworm's own daemons: a removal leaves no mask, so that the unit of
# make install (or the package again) starts after it.
check "unit not masked after remove" sh -c "test ! -L /etc/systemd/system/hatmon.service"
check "user kept until purge" sh -c 'getent passwd hatmon >/dev/null'
check "thresholds kept until purge" grep -qx "fan_on = 60" /etc/hatmon.conf

timed purge dpkg_waiting --purge hatmon
check "package gone" eval '! package_known'
check "user removed" sh -c '! getent passwd hatmon >/dev/null'
check "thresholds removed" test ! -e /etc/hatmon.conf
check "group hatmon removed" sh -c '! getent group hatmon >/dev/null'
check "no enable or mask links left" sh -c "test ! -e '$wants' && test ! -L '$wants' && test ! -L /etc/systemd/system/hatmon.service"

echo "== delivery: seconds per step"
for name in "${!took[@]}"; do
  printf '  %-16s %4d\n' "$name" "${took[$name]}"
done | sort
echo "delivery: $passed passed, 0 failed"
