#!/usr/bin/env bash
# The package from signed apt repositories (label apt-repo), sourced by
# guest-test.sh once the board is set up, in place of its own stages. The
# host made the repositories with make repo, signed with a key made for the
# test, under /test/apt: "a" holds the versions OLD and N, "old" OLD alone,
# "b" OLD, N and N1 (the same tree rebuilt with a bumped version), "bad"
# those and N2 under a signature that is not the one of its Release file.
# The guest has no network: its only source is the repository in use.
# shellcheck source=/dev/null
. /test/apt/versions
key=/test/apt/hatmon-archive-keyring.gpg
list=/etc/apt/sources.list.d/hatmon.list
use_repo() { echo "deb [signed-by=$key] file:/test/apt/$1 stable main" >"$list"; }
installed() { dpkg-query -W -f='${Version}' hatmon 2>/dev/null; }
apt_get() { # log-name args...: output in /tmp/apt-NAME.log, shown indented
  local name=$1 rc=0
  shift
  DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0 "$@" </dev/null >"/tmp/apt-$name.log" 2>&1 || rc=$?
  sed 's/^/    | /' "/tmp/apt-$name.log"
  return $rc
}
# The expander's port as each start of the service finds it, after what
# ended the one before (its stop and the unit's fan step) and before the new
# one runs: root's, outside the unit's sandbox.
record_port_at_start() {
  mkdir -p /etc/systemd/system/hatmon.service.d
  cat >/usr/local/libexec/hatmon-port-at-start <<'EOS'
#!/bin/sh
v=$(i2cget -y 1 0x20)
i2cset -y 1 0x20 "$v"
echo "$v" >>/run/hatmon-port-at-start
EOS
  chmod 755 /usr/local/libexec/hatmon-port-at-start
  printf '[Service]\nExecStartPre=+/usr/local/libexec/hatmon-port-at-start\n' \
    >/etc/systemd/system/hatmon.service.d/port-at-start.conf
  systemctl daemon-reload
}

mkdir -p /usr/local/libexec
[ ! -e /etc/apt/sources.list ] || mv /etc/apt/sources.list /etc/apt/sources.list.off
find /etc/apt/sources.list.d -name '*.list' ! -name hatmon.list -exec mv {} {}.off \;

stage "apt install from the repository"
use_repo a
apt_get update-a update
eq "apt-get update of a repository signed with the test's key exits 0" 0 $?
apt_get install install -y hatmon
eq "apt-get install hatmon exits 0" 0 $?
eq "the newest version in the repository installed, not the older one" "$N" "$(installed)"
if running_with_frame; then ok "the install started it; a frame reached the panel"; else bad "no frame after the install"; fi
fan_port "45.0 C with the defaults: fan on" 0xa4
# The owner's own thresholds, as a person writes them.
printf '# my thresholds\nfan_on = 40\nfan_off = 38\n' >/etc/hatmon.conf
cp /etc/hatmon.conf /tmp/hatmon.conf.mine
systemctl restart hatmon
running_with_frame || bad "not running after the restart with the new thresholds"
poll 10 eval 'matches "$(status_text)" "fan 40/38 C"' && ok "the owner's thresholds in force (status: $(status_text))" ||
  bad "status does not show the owner's thresholds: $(status_text)"
OLD_PID=$PID

stage "apt upgrade with an older version alone in the repository"
use_repo old
apt_get update-old update
eq "apt-get update exits 0" 0 $?
apt_get upgrade-old upgrade -y
eq "apt-get upgrade exits 0" 0 $?
eq "the older version not taken" "$N" "$(installed)"
check "apt-get upgrade upgraded nothing" grep -q '^0 upgraded, 0 newly installed, 0 to remove' /tmp/apt-upgrade-old.log
eq "the service not restarted" "$OLD_PID" "$(main_pid)"

stage "apt upgrade to the next version while the service runs"
record_port_at_start
use_repo b
apt_get update-b update
eq "apt-get update exits 0" 0 $?
apt_get upgrade-b upgrade -y
eq "apt-get upgrade exits 0" 0 $?
eq "the next version installed" "$N1" "$(installed)"
check "apt-get upgrade upgraded hatmon alone" grep -q '^1 upgraded, 0 newly installed, 0 to remove' /tmp/apt-upgrade-b.log
check "the older version is in the repository all the same" grep -q " $OLD " <<<"$(apt-cache madison hatmon)"
if running_with_frame; then ok "running after the upgrade; a frame reached the panel"; else bad "no frame after the upgrade"; fi
check "the service was restarted (pid $OLD_PID, now $PID)" test "$PID" != "$OLD_PID"
eq "the old process ended with the stop line" "Handler:exit" "$(lines_of "$OLD_PID" | tail -n 1)"
eq "the fan off across the restart: the port as the new start found it" 0xa5 "$(tail -n 1 /run/hatmon-port-at-start 2>/dev/null)"
fan_port "the fan on again right after it, by the owner's thresholds (45.0 C, on at 40)" 0xa4
same_bytes "the owner's /etc/hatmon.conf kept byte for byte" /tmp/hatmon.conf.mine /etc/hatmon.conf
check "no .dpkg-new or .dpkg-old beside it" sh -c '! ls /etc/hatmon.conf.dpkg-* 2>/dev/null'
matches "$(status_text)" "fan 40/38 C" && ok "the owner's thresholds still in force (status: $(status_text))" ||
  bad "status after the upgrade: $(status_text)"
NEW_PID=$PID

stage "a repository whose signature is not its Release's"
use_repo bad
apt_get update-bad update
rc=$?
check "apt-get update fails (status $rc)" test "$rc" -ne 0
check "apt names the bad signature" grep -qE 'BADSIG|signatures were invalid' /tmp/apt-update-bad.log
apt_get upgrade-bad upgrade -y
eq "apt-get upgrade takes nothing from it" "$N1" "$(installed)"
check "the version behind the bad signature is not offered" sh -c "! apt-cache madison hatmon | grep -qF ' $N2 '"
apt_get install-bad install -y "hatmon=$N2"
check "apt-get install hatmon=$N2 is refused" test $? -ne 0
eq "the service untouched" "$NEW_PID" "$(main_pid)"
