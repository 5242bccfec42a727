#!/usr/bin/env bash
# Runs in the guest as root, from a unit started once the system is up
# (systemd as PID 1, udev, journald): sets up the board (i2c-stub at 0x3c and
# 0x20 as bus 1, gpio-sim, a thermal zone, a Raspbian /etc/issue), installs
# the package with dpkg and checks the service as a user would see it, with
# systemctl, journalctl, ps, gpioinfo and i2c-tools. Ends with a poweroff,
# during which a helper unit reports the expander's port after hatmon stopped.
set -u
# What differs between the guests, from the host script (/test/guest.conf):
# the port the report goes out on, the I2C adapter loaded first so that the
# stub is bus 1 (none where the device tree reserves bus 0), the time the
# checks may take (900 s: on a busy 2-core machine 420 s was too short even
# for the amd64 guest), and the busy loops that share the guest's CPUs in the
# second round of the stop, restart, signal and watchdog stages (0: no second
# round).
GUEST_REPORT=/dev/ttyS1
GUEST_I2C_FIRST=i2c-piix4
GUEST_TIMEOUT=900
GUEST_LOAD=0
[ -r /test/guest.conf ] && . /test/guest.conf
# The checks run bounded in time; whatever happens to them, the guest powers
# off at the end.
if [ -z "${HATMON_GUEST_CHECKS:-}" ]; then
  HATMON_GUEST_CHECKS=1 timeout -k 5 "$GUEST_TIMEOUT" bash "$0"
  rc=$?
  [ $rc -eq 0 ] || echo "the guest's checks ended with status $rc (124: out of time)"
  systemctl poweroff --no-block
  exit 0
fi
# The check helpers (ok, eq, check, poll, ...) are the rig's, beside this
# script.
# shellcheck source=../rig/guest.sh
. "${0%/*}/rig-guest.sh"
prop() { systemctl show -p "$1" --value hatmon; }
# After a frame the panel's data register holds the frame's last byte (dark
# on the status screen), not the 0x5a put there before.
frame_sent() { [ "$(reg 0x3c 0x40)" = 0x00 ]; }
# The frame seen may be that of a cycle whose fan switch came before the stub
# was primed; the next cycle writes the port again.
fan_port() { # description expected
  local want=$2
  port_is() { [ "$(port)" = "$want" ]; }
  if poll 5 port_is; then ok "$1"; else bad "$1: expected '$want', got '$(port)'"; fi
}
# The panel's data register right after a frame: read while the service is in
# its pause (the rig's in_pause: not a frame under way) and still in the same
# pause after the read (no context switch in between), else tried again.
switches() { grep -s '^voluntary_ctxt_switches' /proc/"$1"/status; }
read_after_frame() { # PID -> REG40
  local before
  in_pause "$1" || return 1
  before=$(switches "$1")
  REG40=$(reg 0x3c 0x40)
  in_pause "$1" && [ "$(switches "$1")" = "$before" ]
}
# What systemctl status shows on its Status: line.
status_text() { prop StatusText; }
sub_state() { prop SubState; }
# hatmon's console lines of one process, without the carriage returns.
# journald keeps no trailing blank of a line.
lines_of() { journalctl -o cat --no-pager _SYSTEMD_UNIT=hatmon.service _PID="$1" | tr -d '\r' | grep -v '^$'; }
main_pid() { prop MainPID; }
active() { [ "$(systemctl is-active hatmon)" = active ]; }
running_with_frame() { # -> PID
  prime_stub
  poll 60 active || return 1
  poll 60 frame_sent || return 1
  PID=$(main_pid)
}
# A stage begins: its name, and where the journal stood (for what a failing
# check prints).
STAGE_CURSOR=
stage() {
  echo "== $* (guest uptime $(cut -d" " -f1 /proc/uptime) s)"
  STAGE_CURSOR=$(journalctl -n 1 -o export --no-pager 2>/dev/null | sed -n 's/^__CURSOR=//p')
}
# After every failing check: what systemd knows of the unit (its state, the
# last run's result and exit, its restarts, the times of its last start, exit,
# stop and watchdog ping against now, the fan step's last run) and its journal
# since the stage began, systemd's lines on it included.
unit_report() {
  local now_us
  now_us=$(awk '{ printf "%d", $1 * 1000000 }' /proc/uptime)
  echo "    unit: $(systemctl show -p ActiveState -p SubState -p Result -p NRestarts -p ExecMainCode \
    -p ExecMainStatus -p MainPID hatmon | tr '\n' ' ')"
  echo "    unit (monotonic us, now $now_us): $(systemctl show -p ExecMainStartTimestampMonotonic \
    -p ExecMainExitTimestampMonotonic -p StateChangeTimestampMonotonic \
    -p WatchdogTimestampMonotonic hatmon | tr '\n' ' ')"
  echo "    unit: $(systemctl show -p ExecStopPost hatmon)"
  echo "    journal since the stage began:"
  stage_journal -o short-monotonic 2>&1 | tr -d '\r' | tail -n 80 | sed 's/^/    | /'
}
# The unit's journal since the stage began.
stage_journal() { journalctl -u hatmon ${STAGE_CURSOR:+--after-cursor="$STAGE_CURSOR"} --no-pager "$@"; }
RIG_ON_FAIL=unit_report

echo "kernel $(uname -r), $(dpkg --print-architecture) userland, $(systemctl --version | head -n 1), $(systemctl is-system-running)"

stage "the board"
[ -z "$GUEST_I2C_FIRST" ] || modprobe "$GUEST_I2C_FIRST" || echo "note: no $GUEST_I2C_FIRST"
modprobe i2c-stub chip_addr=0x3c,0x20
modprobe i2c-dev
udevadm settle
STUB=
for a in /sys/bus/i2c/devices/i2c-*; do
  [ "$(cat "$a/name")" = "SMBus stub driver" ] && STUB=${a##*/i2c-}
done
eq "i2c-stub is bus 1" 1 "$STUB"
# Bus 0, refused by the unit's device policy, as udev would make its node:
# where no adapter is bus 0 (ARM), the node alone.
[ -e /dev/i2c-0 ] || { mknod -m 0660 /dev/i2c-0 c 89 0 && chgrp i2c /dev/i2c-0; }
grep -q configfs /proc/mounts || mount -t configfs configfs /sys/kernel/config
modprobe gpio-sim
G=/sys/kernel/config/gpio-sim/hat
mkdir $G $G/bank0
echo 54 >$G/bank0/num_lines
echo pinctrl-bcm2711 >$G/bank0/label
for i in $(seq 0 53); do
  mkdir $G/bank0/line$i
  echo GPIO$i >$G/bank0/line$i/name
done
echo 1 >$G/live
CHIP=$(cat $G/bank0/chip_name)
udevadm settle
echo "i2c-stub on /dev/i2c-$STUB, gpio-sim on /dev/$CHIP"
eq "before the install: /dev/i2c-1 is root's" "root 600" "$(stat -c '%G %a' /dev/i2c-1)"
eq "before the install: /dev/$CHIP is root's" "root 600" "$(stat -c '%G %a' /dev/$CHIP)"
check "before the install: no gpio group" sh -c '! getent group gpio >/dev/null'
mount -t tmpfs -o mode=0755 tmpfs /sys/class/thermal
mkdir /sys/class/thermal/thermal_zone0
echo 45000 >/sys/class/thermal/thermal_zone0/temp
echo cpu-thermal >/sys/class/thermal/thermal_zone0/type
printf 'Raspbian GNU/Linux 12 \\n \\l\n\n' >/etc/issue
prime_stub

# The apt repository stages (label apt-repo) in place of the ones below.
if [ "${GUEST_MODE:-}" = apt-repo ]; then
  # shellcheck source=apt-repo-stages.sh
  . "${0%/*}/apt-repo-stages.sh"
  echo "@@GUEST-DONE $pass $fail@@"
  exit 0
fi

stage "dpkg -i"
dpkg -i /test/hatmon.deb >/tmp/dpkg.log 2>&1
rc=$?
sed 's/^/    | /' /tmp/dpkg.log
eq "dpkg -i exits 0" 0 $rc
check "dpkg -i prints no warning" sh -c '! grep -qi "warn" /tmp/dpkg.log'
# The pause's system calls for the service's architecture (the rig's in_pause).
pause_calls /usr/sbin/hatmon
check "the service's architecture is one the test knows ($PAUSE_ARCH)" test -n "$PAUSE_CALLS"
IFS=: read -r _ _ huid _ hgecos hhome hshell <<<"$(getent passwd hatmon)"
eq "user hatmon: home, shell and description as the sysusers entry has them" \
  "/nonexistent /usr/sbin/nologin hatmon status service" "$hhome $hshell $hgecos"
check "user hatmon is a system user (uid $huid)" test "$huid" -lt 1000
G_HAT=$(id -nG hatmon)
check "hatmon is in i2c and gpio ($G_HAT)" has_words "$G_HAT" i2c gpio
check "the package's udev rule is installed" test -f /usr/lib/udev/rules.d/60-hatmon.rules
eq "the package's rule: /dev/i2c-1 now belongs to group i2c" "i2c 660" "$(stat -c '%G %a' /dev/i2c-1)"
eq "the package's rule: /dev/$CHIP now belongs to group gpio" "gpio 660" "$(stat -c '%G %a' /dev/$CHIP)"
eq "unit enabled by the install" enabled "$(systemctl is-enabled hatmon)"
if running_with_frame; then ok "the install started it; a frame reached the panel"; else bad "no frame after the install"; fi
eq "systemctl is-active hatmon" active "$(systemctl is-active hatmon)"
PID=$(main_pid)
eq "ps: the service runs as hatmon" hatmon "$(ps -o user= -p "$PID")"
eq "/proc: real, effective, saved and file-system uid are hatmon's" "$huid $huid $huid $huid" \
  "$(awk '/^Uid:/ {print $2, $3, $4, $5}' /proc/$PID/status)"
pgroups=$(awk '/^Groups:/ {$1 = ""; print}' /proc/$PID/status)
check "/proc: supplementary groups i2c and gpio ($pgroups)" \
  has_words "$pgroups" "$(getent group i2c | cut -d: -f3)" "$(getent group gpio | cut -d: -f3)"
L=$(gpioinfo $CHIP | grep 'line *4:')
echo "    $L"
check "gpioinfo: line 4 used, input, pull-up" matches "$L" 'input.*\[used.*pull-up'
REG40=
poll 10 read_after_frame "$PID"
eq "panel register 0x40 after a frame: the frame's last data byte" 0x00 "$REG40"
fan_port "expander at 45.0 C: fan on, bit 0 low" 0xa4
expect_start=$'set wiringPi lib success  !!!\nCurrent environment: Raspbian\nWIRINGPI I2C Device'
eq "journal: the start-up lines in order, while it runs" "$expect_start" "$(lines_of "$PID")"
eq "... and it still runs" active "$(systemctl is-active hatmon)"

# Centiseconds since MARK, for the figures of the stages below.
mark() {
  now
  MARK=$NOW
}
since_mark() {
  now
  echo $((NOW - MARK))
}
# The unit's last stop step (ExecStopPost's fan step) in milliseconds: from the
# main process's exit to the unit's next state (inactive, failed, or
# activating to restart).
stop_post_ms() {
  local exit_us end_us
  exit_us=$(prop ExecMainExitTimestampMonotonic)
  end_us=$(prop StateChangeTimestampMonotonic)
  [ "$exit_us" -gt 0 ] && [ "$end_us" -ge "$exit_us" ] && echo $(((end_us - exit_us) / 1000)) || echo "?"
}
# Stopped for good, or waiting to restart: the stop's last step has run (the
# unit is "deactivating" while it runs).
stopped() {
  case $(sub_state) in dead | failed | auto-restart) return 0 ;; esac
  return 1
}
# The result and the fan step's time are read in the wait itself: the next
# start resets them, and a loaded guest's reads can come after it. When the
# start came between the two state reads, the result is the journal's.
waiting_fan_off() {
  [ "$(sub_state)" = auto-restart ] && [ "$(port)" = 0xa5 ] || return 1
  WAIT_RESULT=$(prop Result)
  WAIT_STOP_POST=$(stop_post_ms)
  [ "$(sub_state)" = auto-restart ] ||
    WAIT_RESULT=$(stage_journal | sed -n "s/.*Failed with result '\([^']*\)'.*/\1/p" | tail -n 1)
}
new_pid() { active && [ "$(main_pid)" != "$OLD" ] && [ "$(main_pid)" != 0 ]; }

# The stop, the restarts, the signals and the watchdog. Each time limit is at
# least four times the worst case measured in the ARM guests (the slowest)
# with their CPUs shared with 8 busy loops (docs/testing.md); FIGURE lines
# give each run's times.
signal_stages() { # prefix of each check's description
  local P=$1 how restarts
  stage "${P}systemctl stop"
  systemctl stop hatmon
  eq "${P}stop: the stop line ends its journal" "$expect_start"$'\nHandler:exit' "$(lines_of "$PID")"
  eq "${P}stop: fan off, bit 0 set" 0xa5 "$(port)"
  eq "${P}stop: inactive, not failed" inactive "$(systemctl is-active hatmon)"
  eq "${P}stop: main status 0, result success" "0 success" "$(prop ExecMainStatus) $(prop Result)"
  echo "FIGURE: ${P}systemctl stop: the fan step $(stop_post_ms) ms"

  stage "${P}systemctl start, restart"
  systemctl start hatmon
  running_with_frame && ok "${P}started again, frame sent" || bad "${P}no frame after start"
  OLD=$PID
  systemctl restart hatmon
  running_with_frame && ok "${P}restart: it came back, frame sent" || bad "${P}restart: no frame"
  eq "${P}restart: the old process ended with the stop line" "$expect_start"$'\nHandler:exit' "$(lines_of "$OLD")"
  check "${P}restart: a new process ($OLD, then $PID)" test "$PID" != "$OLD"
  eq "${P}restart: active" active "$(systemctl is-active hatmon)"

  stage "${P}kill -9"
  restarts=$(prop NRestarts)
  OLD=$PID
  fan_port "${P}kill -9: fan on before" 0xa4
  mark
  kill -KILL "$PID"
  # ExecStopPost's hatmon-fan-off, while systemd waits RestartSec.
  if poll 30 waiting_fan_off; then ok "${P}kill -9: fan off before the restart"; else bad "${P}kill -9: fan not off while waiting to restart ($(sub_state), $(port))"; fi
  echo "FIGURE: ${P}kill -9: fan off, waiting to restart after $(since_mark) cs (the fan step $WAIT_STOP_POST ms)"
  if poll 90 new_pid; then ok "${P}kill -9: restarted ($OLD, then $(main_pid))"; else bad "${P}kill -9: not restarted"; fi
  echo "FIGURE: ${P}kill -9: restarted after $(since_mark) cs"
  eq "${P}kill -9: one restart counted" $((restarts + 1)) "$(prop NRestarts)"
  running_with_frame && ok "${P}kill -9: frames again" || bad "${P}kill -9: no frame after the restart"
  # The killed one's lock went with it: the new one took it and started whole.
  eq "${P}kill -9: the lock went with the process, the new one started whole" "$expect_start" "$(lines_of "$PID")"

  stage "${P}SIGTERM, SIGHUP, systemctl kill: the stop"
  for how in "kill -TERM" "kill -HUP" "systemctl kill"; do
    running_with_frame || bad "${P}$how: not running before"
    fan_port "${P}$how: fan on before" 0xa4
    OLD=$PID
    mark
    case $how in
      systemctl*) systemctl kill hatmon ;;
      *) $how "$PID" ;;
    esac
    poll 60 stopped || bad "${P}$how: not stopped"
    echo "FIGURE: ${P}$how: stopped after $(since_mark) cs (the fan step $(stop_post_ms) ms)"
    eq "${P}$how: the stop line ends its journal" "Handler:exit" "$(lines_of "$OLD" | tail -n 1)"
    eq "${P}$how: fan off, bit 0 set" 0xa5 "$(port)"
    eq "${P}$how: status 0, result success, inactive: not restarted" "0 success inactive" \
      "$(prop ExecMainStatus) $(prop Result) $(systemctl is-active hatmon)"
    systemctl start hatmon
  done
  running_with_frame && ok "${P}started again after the signals" || bad "${P}no frame after the signals"

  stage "${P}SIGSTOP: the watchdog"
  restarts=$(prop NRestarts)
  fan_port "${P}SIGSTOP: fan on before" 0xa4
  OLD=$PID
  mark
  kill -STOP "$PID"
  if poll 90 waiting_fan_off; then ok "${P}SIGSTOP: killed, fan off before the restart"; else bad "${P}SIGSTOP: fan not off while waiting to restart ($(sub_state), $(port))"; fi
  echo "FIGURE: ${P}SIGSTOP: fan off, waiting to restart after $(since_mark) cs (the fan step $WAIT_STOP_POST ms)"
  eq "${P}SIGSTOP: the result names the watchdog" watchdog "$WAIT_RESULT"
  check "${P}SIGSTOP: the journal names the watchdog" \
    grep -qi watchdog <<<"$(stage_journal)"
  if poll 90 new_pid; then ok "${P}SIGSTOP: restarted ($OLD, then $(main_pid))"; else bad "${P}SIGSTOP: not restarted"; fi
  echo "FIGURE: ${P}SIGSTOP: restarted after $(since_mark) cs"
  eq "${P}SIGSTOP: one restart counted" $((restarts + 1)) "$(prop NRestarts)"
  running_with_frame && ok "${P}SIGSTOP: frames again" || bad "${P}SIGSTOP: no frame after the restart"
}
signal_stages ""
if [ "$GUEST_LOAD" -gt 0 ]; then
  # Bounded whatever happens: the loops end by themselves after 20 minutes.
  load_on "$GUEST_LOAD" 1200
  echo "the same stages again with $GUEST_LOAD busy loops on the guest's $(nproc) CPUs"
  mark
  signal_stages "loaded: "
  echo "FIGURE: the loaded stages took $(since_mark) cs"
  load_off
fi

# A failing check planted in a subshell, which keeps its failure from the
# count, in the watchdog's stage: its report shows the restart.
echo "== a failing check shows the unit's state and its journal since the stage began"
planted=$(bad "planted failing check")
for want in "FAIL: planted failing check" ActiveState=active SubState=running Result=success NRestarts= \
  ExecMainCode= ExecMainStatus= ExecMainExitTimestampMonotonic= WatchdogTimestampMonotonic= "ExecStopPost={" \
  "    journal since the stage began:" "hatmon.service: Scheduled restart job"; do
  check "the planted failure's report has '$want'" grep -qF -- "$want" <<<"$planted"
done

stage "a stop step that outlives TimeoutStopSec"
# As on a Pi too slow for the fan step: a step after it that sleeps past a
# short TimeoutStopSec, added to the running unit. The result is a timeout;
# after hatmon's own clean stop on a signal it must not be restarted.
mkdir -p /run/systemd/system/hatmon.service.d
printf '[Service]\nTimeoutStopSec=2s\nExecStopPost=/bin/sleep 60\n' >/run/systemd/system/hatmon.service.d/slow-stop.conf
systemctl daemon-reload
running_with_frame || bad "slow stop step: not running before"
restarts=$(prop NRestarts)
OLD=$PID
kill -TERM "$PID"
poll 60 stopped || bad "slow stop step: not stopped"
eq "slow stop step: the stop line ends its journal" "Handler:exit" "$(lines_of "$OLD" | tail -n 1)"
eq "slow stop step: status 0, the step timed out" "0 timeout" "$(prop ExecMainStatus) $(prop Result)"
sleep 8 # longer than RestartSec
eq "slow stop step: after the clean exit, not restarted" "failed $restarts" "$(systemctl is-active hatmon) $(prop NRestarts)"
rm -r /run/systemd/system/hatmon.service.d
systemctl daemon-reload
systemctl reset-failed hatmon
systemctl start hatmon
running_with_frame && ok "back to the service" || bad "no frame after the slow stop step"

stage "systemctl status"
want_status="Temp 45.0 C, fan on; panel ok, expander ok; fan 37/36 C"
status_is() { [ "$(status_text)" = "$1" ]; }
poll 5 status_is "$want_status"
eq "the unit's status text: the temperature shown, the fan, both devices" "$want_status" "$(status_text)"
check "systemctl status shows it" sh -c "systemctl status hatmon --no-pager | grep -qF 'Status: \"$want_status\"'"
systemctl status hatmon --no-pager | grep -E 'Active:|Status:' | sed 's/^/    | /'

failed_unit() { [ "$(systemctl is-active hatmon)" = failed ]; }

stage "one hatmon on the bus; the options touch nothing"
# A second one started by hand while the unit runs: one line naming the
# unit's process, status 1, and none of the start-up's lines (the pin
# library, the platform check and the bus all come after the lock).
second=$(timeout 10 /usr/sbin/hatmon 2>&1)
rc=$?
eq "a second hatmon: status 1" 1 "$rc"
eq "a second hatmon: one line naming the unit's process" \
  "hatmon: /run/hatmon/hatmon.lock is held by process $PID, a hatmon running; not started" \
  "$(printf '%s\n' "$second" | tr -d '\r')"
eq "a second hatmon: the unit's process runs on" "$PID active" "$(main_pid) $(systemctl is-active hatmon)"
check "hatmon --check-config: the file as installed, the defaults" \
  sh -c '/usr/sbin/hatmon --check-config | grep -qx "fan_on = 37  # default"'
# With the unit stopped and its lock folder gone, --version makes no folder,
# no lock and no bus transaction: the stub's registers stay as primed.
systemctl stop hatmon
rm -r /run/hatmon
prime_stub
i2cset -y 1 0x20 0xa4
version=$(timeout 10 /usr/sbin/hatmon --version)
rc=$?
eq "--version: status 0" 0 "$rc"
eq "--version: the program, the package's version, the commit" \
  "hatmon $(dpkg-query -W -f='${Version}' hatmon) (commit" "${version% *}"
check "--version: no lock folder made" test ! -e /run/hatmon
eq "--version: no panel transaction (register 0x40 as primed)" 0x5a "$(reg 0x3c 0x40)"
eq "--version: no expander transaction (the port as primed)" 0xa4 "$(port)"
# One started by hand as root holds the lock (it makes the folder): the
# unit's then exits 1 naming it, and the unit's fan step leaves the bus to it.
/usr/sbin/hatmon >/tmp/hand.out 2>&1 &
HAND=$!
poll 30 frame_sent || bad "by hand: no frame"
systemctl start hatmon
poll 30 failed_unit
eq "the unit beside one by hand: status 1" "failed 1" "$(systemctl is-active hatmon) $(prop ExecMainStatus)"
eq "the unit beside one by hand: its one line names it" \
  "hatmon: /run/hatmon/hatmon.lock is held by process $HAND, a hatmon running; not started" \
  "$(lines_of "$(prop ExecMainPID)")"
check "the unit beside one by hand: the fan step leaves the bus alone, after the exit 1" \
  sh -c "journalctl -o cat --no-pager _SYSTEMD_UNIT=hatmon.service | tr -d '\r' |
    grep -qxF 'hatmon-fan-off: hatmon exited with status 1, before the bus: the bus is left alone'"
check "by hand: still running" kill -0 "$HAND"
kill -INT "$HAND"
wait "$HAND"
rc=$?
eq "by hand: stopped with status 0 and the stop line" "0 Handler:exit" "$rc $(tr -d '\r' </tmp/hand.out | grep -v '^$' | tail -n 1)"
systemctl reset-failed hatmon
systemctl start hatmon
running_with_frame && ok "started again after the options" || bad "no frame after the options"

stage "the fan's thresholds, /etc/hatmon.conf"
eq "installed with the defaults commented out" "#fan_on = 37 #fan_off = 36" "$(grep -h '^#fan_' /etc/hatmon.conf | tr '\n' ' ' | sed 's/ $//')"
check "installed with no setting in force" sh -c "! grep -q '^fan_' /etc/hatmon.conf"
cp /etc/hatmon.conf /tmp/hatmon.conf.shipped
# At 45.0 C the fan runs with the defaults; on at 50 it stays off: read under
# the unit's sandbox.
printf 'fan_on = 50\nfan_off = 46\n' >/etc/hatmon.conf
systemctl restart hatmon
running_with_frame && ok "thresholds 50/46: running, frame sent" || bad "thresholds 50/46: no frame"
fan_port "thresholds 50/46 at 45.0 C: fan off, bit 0 set" 0xa5
eq "thresholds 50/46: nothing said" "$expect_start" "$(lines_of "$PID")"
poll 5 status_is "Temp 45.0 C, fan off; panel ok, expander ok; fan 50/46 C"
eq "thresholds 50/46: systemctl status shows them" "Temp 45.0 C, fan off; panel ok, expander ok; fan 50/46 C" "$(status_text)"
# The README's edit of the file as shipped, and the same lines below the
# shipped ones uncommented: the later line wins, and the journal says so at
# warning priority.
cp /tmp/hatmon.conf.shipped /etc/hatmon.conf
printf 'fan_on = 37\nfan_off = 36\nfan_on = 50\n' >>/etc/hatmon.conf
shipped_lines=$(wc -l </tmp/hatmon.conf.shipped)
systemctl restart hatmon
running_with_frame && ok "a key given twice: running, frame sent" || bad "a key given twice: no frame"
fan_port "a key given twice: the later fan_on = 50 at 45.0 C, fan off" 0xa5
eq "a key given twice: one line in the journal" \
  "/etc/hatmon.conf:$((shipped_lines + 3)): fan_on = 50 overrides line $((shipped_lines + 1))"$'\n'"$expect_start" \
  "$(lines_of "$PID")"
eq "a key given twice: that line at warning priority (4), the others at info (6)" "4 6 6 6" \
  "$(journalctl -o export --no-pager _SYSTEMD_UNIT=hatmon.service _PID="$PID" | sed -n 's/^PRIORITY=//p' | tr '\n' ' ' | sed 's/ $//')"
printf 'fan_on = 50\nfan_off = 55\n' >/etc/hatmon.conf
systemctl restart hatmon
running_with_frame && ok "refused thresholds: running, frame sent" || bad "refused thresholds: no frame"
fan_port "refused thresholds at 45.0 C: the defaults, fan on" 0xa4
eq "refused thresholds: one line in the journal, before the start-up's" \
  "/etc/hatmon.conf:2: fan_off = 55 is not below fan_on = 50; using fan_on = 37, fan_off = 36"$'\n'"$expect_start" \
  "$(lines_of "$PID")"
eq "refused thresholds: the line at warning priority" 4 \
  "$(journalctl -o export --no-pager _SYSTEMD_UNIT=hatmon.service _PID="$PID" | sed -n 's/^PRIORITY=//p' | head -n 1)"
poll 5 status_is "Temp 45.0 C, fan on; panel ok, expander ok; fan 37/36 C, the defaults: /etc/hatmon.conf:2: fan_off = 55 is not below fan_on = 50"
eq "refused thresholds: systemctl status says the defaults and why" \
  "Temp 45.0 C, fan on; panel ok, expander ok; fan 37/36 C, the defaults: /etc/hatmon.conf:2: fan_off = 55 is not below fan_on = 50" "$(status_text)"
cp /tmp/hatmon.conf.shipped /etc/hatmon.conf
systemctl restart hatmon
running_with_frame && ok "thresholds back to the defaults" || bad "defaults again: no frame"

stage "a dark night: panel = off"
# The display goes off by its own command (the stub's register 0 holds the
# last command byte), no frame comes, and the fan is switched each cycle as
# the temperature says, under the unit's watchdog.
# The stub is primed while no service runs, so that the display-off seen is
# this start's.
systemctl stop hatmon
prime_stub
cp /tmp/hatmon.conf.shipped /etc/hatmon.conf
echo 'panel = off' >>/etc/hatmon.conf
systemctl start hatmon
poll 60 active && ok "panel = off: running" || bad "panel = off: not running"
DARK_PID=$(main_pid)
last_command_off() { [ "$(reg 0x3c 0x00)" = 0xae ]; }
poll 10 last_command_off && ok "panel = off: the display-off (0xAE) was the last command" ||
  bad "panel = off: last command $(reg 0x3c 0x00), not 0xae"
i2cset -y 1 0x3c 0x40 0x5a
sleep 3
eq "panel = off: no frame in three cycles" 0x5a "$(reg 0x3c 0x40)"
fan_port "panel = off at 45.0 C: fan on" 0xa4
echo 30000 >/sys/class/thermal/thermal_zone0/temp
fan_port "panel = off at 30.0 C: fan off" 0xa5
echo 45000 >/sys/class/thermal/thermal_zone0/temp
fan_port "panel = off at 45.0 C again: fan on" 0xa4
sleep 6
eq "panel = off: the same process after the watchdog's 5 s" "$DARK_PID" "$(main_pid)"
eq "panel = off: nothing said" "$expect_start" "$(lines_of "$DARK_PID")"
eq "panel = off: still no frame" 0x5a "$(reg 0x3c 0x40)"
cp /tmp/hatmon.conf.shipped /etc/hatmon.conf
systemctl restart hatmon
running_with_frame && ok "panel on again: frame sent" || bad "panel on again: no frame"

stage "metrics for Prometheus: node_exporter's textfile collector"
# Debian's prometheus-node-exporter, installed in the image, serves the
# textfile folder's *.prom files; it is read over HTTP as Prometheus would.
NE=/var/lib/prometheus/node-exporter
scrape() {
  exec 3<>/dev/tcp/127.0.0.1/9100 || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  tr -d '\r' <&3
  exec 3<&-
}
series() { scrape | awk -v s="$1" '$1 == s { print $2 }'; }
exporter_up() { [ "$(series node_textfile_scrape_error)" = 0 ]; }
poll 120 exporter_up && ok "node_exporter answers on 127.0.0.1:9100" || bad "node_exporter: no page on 127.0.0.1:9100"
eq "metrics off: no hatmon series, no file" "0 no" \
  "$(scrape | grep -c '^hatmon_') $([ -e $NE/hatmon.prom ] && echo yes || echo no)"
security() { systemd-analyze security hatmon --no-pager 2>&1 | tail -n 1; }
security_off=$(security)
# The owner's steps, as hatmon(8) gives them.
dpkg-statoverride --update --add root hatmon 1775 $NE
mkdir -p /etc/systemd/system/hatmon.service.d
ln -s /usr/share/hatmon/metrics.conf /etc/systemd/system/hatmon.service.d/
echo "metrics = $NE" >>/etc/hatmon.conf
systemctl daemon-reload
systemctl restart hatmon
running_with_frame && ok "metrics on: running, frame sent" || bad "metrics on: no frame"
eq "metrics on: systemd-analyze security as without the drop-in" "$security_off" "$(security)"
echo "    | $security_off"
hatmon_served() { [ -n "$(series hatmon_fan_running)" ]; }
poll 20 hatmon_served && ok "node_exporter serves hatmon's series" || bad "node_exporter: no hatmon series"
page=$(scrape)
scrape | grep -E '^(hatmon_|node_textfile)' | sed 's/^/    | /'
fan_port "metrics on, 45.0 C: fan on, bit 0 low" 0xa4
value() { echo "$page" | awk -v s="$1" '$1 == s { print $2 }'; }
eq "hatmon_cpu_temperature_celsius: the thermal zone's 45000" 45 "$(value hatmon_cpu_temperature_celsius)"
eq "hatmon_fan_running: the expander's bit 0 low" 1 "$(value hatmon_fan_running)"
eq "the thresholds in force" "37 36" \
  "$(value hatmon_fan_on_threshold_celsius) $(value hatmon_fan_off_threshold_celsius)"
eq "both devices answered" "1 1" \
  "$(value 'hatmon_device_answered{device="panel"}') $(value 'hatmon_device_answered{device="expander"}')"
eq "no write retried, given up, no bus open failed" "0 0 0 0 0" "$(value 'hatmon_i2c_writes_retried_total{device="panel"}') $(value 'hatmon_i2c_writes_retried_total{device="expander"}') $(value 'hatmon_i2c_writes_given_up_total{device="panel"}') $(value 'hatmon_i2c_writes_given_up_total{device="expander"}') $(value hatmon_i2c_bus_open_failures_total)"
eq "hatmon_build_info: the package's version" 1 \
  "$(value "hatmon_build_info{version=\"$(dpkg-query -W -f='${Version}' hatmon)\"}")"
# Printed as Go prints a float (1.7e+09): awk reads it.
ago=$(value hatmon_start_time_seconds | awk -v now="$(date +%s)" '{ printf "%d", now - $1 }')
check "hatmon_start_time_seconds: this process's start, ${ago:-?} s ago" \
  test "${ago:--1}" -ge 0 -a "${ago:--1}" -lt 120
eq "node_textfile_scrape_error 0" 0 "$(value node_textfile_scrape_error)"
check "node_exporter read hatmon.prom" sh -c "echo \"\$1\" | grep -q '^node_textfile_mtime_seconds{file=\".*hatmon.prom\"}'" _ "$page"
eq "hatmon.prom: hatmon's, readable by node_exporter's user" "hatmon 644" "$(stat -c '%U %a' $NE/hatmon.prom)"
# The file is replaced whole each cycle: a reader never finds a part of one.
reads=0 partial=0
while [ $reads -lt 300 ]; do
  text=$(cat $NE/hatmon.prom)
  reads=$((reads + 1))
  case $text in
    "# HELP hatmon_cpu_temperature_celsius "*'hatmon_build_info{version="'*'"} 1') ;;
    *) partial=$((partial + 1)) ;;
  esac
done
eq "a reader in a loop: $reads whole files" "$reads 0" "$reads $partial"
# A change across a threshold: the fan series follows the cycle that
# switched the fan, as read from the expander, within 2 s: in the file that
# node_exporter serves at the next scrape, and then in a scrape (whose own
# time under emulation is node_exporter's, not the service's).
fan_change() { # temperature port-after series-after
  local t0 t1 t2 want=$2
  port_now() { [ "$(port)" = "$want" ]; }
  in_file() { grep -qx "hatmon_fan_running $1" $NE/hatmon.prom; }
  served() { [ "$(series hatmon_fan_running)" = "$1" ]; }
  echo "$1" >/sys/class/thermal/thermal_zone0/temp
  if ! poll -i 0 10 port_now; then
    bad "at $1: the expander did not go to $want"
    return
  fi
  now
  t0=$NOW
  if ! poll -i 0 10 in_file "$3"; then
    bad "at $1: hatmon_fan_running not $3 in the file within 10 s"
    return
  fi
  now
  t1=$NOW
  if poll -i 0 10 served "$3"; then
    now
    t2=$NOW
    check "at $1: hatmon_fan_running $3 written $(((t1 - t0) * 10)) ms after the switch, served $(((t2 - t0) * 10)) ms after it" \
      test $((t1 - t0)) -le 200
  else
    bad "at $1: hatmon_fan_running $3 in the file but not served within 10 s"
  fi
}
fan_change 30000 0xa5 0
eq "at 30.0 C: hatmon_cpu_temperature_celsius 30" 30 "$(series hatmon_cpu_temperature_celsius)"
fan_change 45000 0xa4 1
# A folder the service may not write: one line, one more when it can again.
chmod 0755 $NE
failing_line="metrics: cannot create $NE/hatmon.prom.tmp: Permission denied; tried again each cycle"
said() { lines_of "$PID" | grep -qxF "$1"; }
poll 10 said "$failing_line" && ok "folder not writable: the journal says so" || bad "folder not writable: no line '$failing_line'"
sleep 3
eq "folder not writable: one line, not one a cycle" 1 "$(lines_of "$PID" | grep -c '^metrics: ')"
eq "folder not writable: still active, the last file still served" "active 0 1" \
  "$(systemctl is-active hatmon) $(series node_textfile_scrape_error) $(series hatmon_fan_running)"
chmod 1775 $NE
poll 10 said "metrics: $NE/hatmon.prom written again" && ok "folder writable again: the journal says so" || bad "folder writable again: no line"
eq "folder writable again: the same process" "$PID" "$(main_pid)"
# Off again for the stages after this one; the folder's override stays, for
# the purge to undo.
rm /etc/systemd/system/hatmon.service.d/metrics.conf
rmdir /etc/systemd/system/hatmon.service.d
cp /tmp/hatmon.conf.shipped /etc/hatmon.conf
rm -f $NE/hatmon.prom
systemctl daemon-reload
systemctl restart hatmon
running_with_frame && ok "metrics off again" || bad "metrics off again: no frame"

stage "the sandbox, probed under the unit's own settings"
mkdir -p /usr/local/libexec /run/systemd/system/hatmon.service.d
cp /test/sandboxprobe /usr/local/libexec/hatmon-sandboxprobe
# /dev/mem and /etc/issue are closed to hatmon by their modes already; a node
# of the same device and a file that their modes open to everybody show what
# the sandbox itself refuses.
mknod -m 0666 /dev/hatmon-mem c 1 1
install -m 0666 /dev/null /etc/hatmon-writable
cat >/run/systemd/system/hatmon.service.d/probe.conf <<UNIT
[Service]
Type=exec
WatchdogSec=0
ExecStart=
ExecStart=/usr/local/libexec/hatmon-sandboxprobe rw:/dev/$CHIP r:/dev/hatmon-mem w:/etc/hatmon-writable
UNIT
systemctl daemon-reload
systemctl restart hatmon
poll 30 sh -c '[ "$(systemctl is-active hatmon)" != active ] && [ "$(systemctl is-active hatmon)" != activating ]'
probe_out=$(lines_of "$(prop ExecMainPID)")
echo "$probe_out" | sed 's/^/REPORT: /'
want() { # description expected-line
  if echo "$probe_out" | grep -qx -- "$2"; then ok "sandbox: $1 ($2)"; else bad "sandbox: $1: no line '$2'"; fi
}
want "opens the bus" "open /dev/i2c-1: OK"
want "opens the GPIO chip" "open /dev/$CHIP (rw): OK"
want "another bus refused by the device policy" "open /dev/i2c-0: EPERM"
want "/dev/mem refused (by its mode first)" "open /dev/mem: EACCES"
want "/dev/mem refused by the device policy where its mode allows it" "open /dev/hatmon-mem (r): EPERM"
want "/etc/issue not writable (by its mode first)" "write /etc/issue: EACCES"
want "/etc read-only where a file's mode allows writing" "open /etc/hatmon-writable (w): EROFS"
want "nothing created under /etc" "create /etc/hatmon-probe: EROFS"
want "no AF_INET socket" "socket AF_INET: EAFNOSUPPORT"
want "its netlink socket" "socket AF_NETLINK: OK"
for c in CapInh CapPrm CapEff CapBnd CapAmb; do
  want "no capabilities: $c" "$c:	0000000000000000"
done
want "no new privileges" "NoNewPrivs:	1"
want "runs as hatmon" "Uid:	$huid	$huid	$huid	$huid"
rm -r /run/systemd/system/hatmon.service.d /dev/hatmon-mem /etc/hatmon-writable
systemctl daemon-reload
systemctl start hatmon
running_with_frame && ok "back to the service" || bad "no frame after the probe"

stage "the system call filter, a refused call fatal"
# The unit answers a refused call with EPERM, which a C library may take in
# its stride (a 32-bit one makes the 64-bit time calls first); here the
# filter kills instead, and the kernel logs the call.
mkdir -p /run/systemd/system/hatmon.service.d
printf '[Service]\nSystemCallErrorNumber=\n' >/run/systemd/system/hatmon.service.d/kill.conf
systemctl daemon-reload
dmesg -c >/dev/null
restarts=$(prop NRestarts)
systemctl restart hatmon
running_with_frame && ok "filter fatal: frames sent" || bad "filter fatal: no frame"
sleep 3
OLD=$PID
systemctl stop hatmon
eq "filter fatal: the process ran on and stopped with status 0" "$OLD $restarts 0 success" \
  "$OLD $(prop NRestarts) $(prop ExecMainStatus) $(prop Result)"
eq "filter fatal: its stop line" "Handler:exit" "$(lines_of "$OLD" | tail -n 1)"
refused=$(dmesg | grep 'type=1326' | grep -o 'exe="[^"]*" sig=[0-9]* arch=[0-9a-f]* syscall=[0-9]*' | sort -u || true)
eq "filter fatal: no call refused (kernel log)" "" "$refused"
rm -r /run/systemd/system/hatmon.service.d
systemctl daemon-reload
systemctl start hatmon
running_with_frame && ok "back to the service" || bad "no frame after the filter check"

stage "a Debian /etc/issue"
printf 'Debian GNU/Linux 12 \\n \\l\n\n' >/etc/issue
# An ARM guest has a device tree, but its model is not a Pi's.
check "Debian: no Pi's device-tree model either" \
  sh -c '! grep -qa "^Raspberry Pi" /sys/firmware/devicetree/base/model 2>/dev/null'
# Stopped first, then the stub primed with the fan on: the fan step after
# the exit 1 must leave it so, as the service itself does.
systemctl stop hatmon
prime_stub
i2cset -y 1 0x20 0xa4
systemctl start hatmon
failed() { [ "$(systemctl is-active hatmon)" = failed ]; }
poll 30 failed
restarts=$(prop NRestarts)
eq "Debian: failed" failed "$(systemctl is-active hatmon)"
eq "Debian: status 1, result exit-code" "1 exit-code" "$(prop ExecMainStatus) $(prop Result)"
PID=$(prop ExecMainPID)
eq "Debian: its console lines" $'set wiringPi lib success  !!!\nCurrent environment: Debian\nDevice read failed or unrecognized!!!' "$(lines_of "$PID")"
eq "Debian: no panel transaction, also by the fan step (register 0x40 as primed)" 0x5a "$(reg 0x3c 0x40)"
eq "Debian: no expander transaction by the fan step (the port as primed, fan on)" 0xa4 "$(port)"
sleep 8 # longer than RestartSec
eq "Debian: not restarted after RestartSec" "failed $restarts" "$(systemctl is-active hatmon) $(prop NRestarts)"

stage "a Debian /etc/issue and a Pi's device-tree model (64-bit Raspberry Pi OS)"
# A tmpfs over /sys/firmware holds the model as a Pi's kernel gives it
# (mode 0444, NUL-terminated); the unit's sandbox must let hatmon read it.
mount -t tmpfs -o mode=0755 hatmon-model /sys/firmware
mkdir -p /sys/firmware/devicetree/base
printf 'Raspberry Pi 4 Model B Rev 1.4\000' >/sys/firmware/devicetree/base/model
chmod 0444 /sys/firmware/devicetree/base/model
systemctl reset-failed hatmon
systemctl start hatmon
running_with_frame && ok "Pi model: the unit runs, a frame reached the panel" || bad "Pi model: no frame"
eq "Pi model: its console lines" $'set wiringPi lib success  !!!\nCurrent environment: Debian\nWIRINGPI I2C Device' "$(lines_of "$(main_pid)")"
systemctl stop hatmon
eq "Pi model: stopped with status 0" "inactive 0" "$(systemctl is-active hatmon) $(prop ExecMainStatus)"
umount /sys/firmware
printf 'Raspbian GNU/Linux 12 \\n \\l\n\n' >/etc/issue
systemctl reset-failed hatmon

stage "a bus that comes late"
systemctl stop hatmon
rmmod i2c-dev
udevadm settle
check "no /dev/i2c-1 without i2c-dev" test ! -e /dev/i2c-1
systemctl start hatmon
bus_failed_line() { lines_of "$(main_pid)" | grep -qx 'I2C bus open failed !!!'; }
poll 30 bus_failed_line && ok "late bus: the journal says the bus cannot be opened" || bad "late bus: no line that the bus cannot be opened"
PID=$(main_pid)
restarts=$(prop NRestarts)
sleep 3
eq "late bus: still active" active "$(systemctl is-active hatmon)"
eq "late bus: one line, not one a byte" 1 "$(lines_of "$PID" | grep -c 'I2C bus')"
no_bus_status="Temp 45.0 C; /dev/i2c-1 cannot be opened: switch I2C on with sudo raspi-config, Interface Options, I2C; fan 37/36 C"
eq "late bus: the unit's status names the fix" "$no_bus_status" "$(status_text)"
check "late bus: systemctl status shows it" sh -c "systemctl status hatmon --no-pager | grep -qF 'sudo raspi-config, Interface Options, I2C'"
modprobe i2c-dev
udevadm settle
eq "late bus: the new /dev/i2c-1 gets group i2c from the rule" "i2c 660" "$(stat -c '%G %a' /dev/i2c-1)"
prime_stub
poll 60 frame_sent && ok "late bus: the panel came alive" || bad "late bus: no frame after i2c-dev was loaded"
bus_back_line() { lines_of "$PID" | grep -qx 'I2C bus open success !!!'; }
poll 30 bus_back_line && ok "late bus: the journal says the bus is back" || bad "late bus: no line that the bus is back"
eq "late bus: same process, no restart" "$PID $restarts" "$(main_pid) $(prop NRestarts)"
lines_of "$PID" | sed 's/^/    | /'
fan_port "late bus: expander at 45.0 C: fan on" 0xa4

stage "apt remove, apt purge"
# The user's own thresholds outlive the removal; the purge takes them.
echo "fan_on = 60" >/etc/hatmon.conf
apt remove -y hatmon >/tmp/apt.log 2>&1
rc=$?
eq "apt remove exits 0" 0 $rc
eq "apt remove: the stop line ends its journal" "Handler:exit" "$(lines_of "$PID" | tail -n 1)"
eq "apt remove: fan off" 0xa5 "$(port)"
check "apt remove: no hatmon process" sh -c '! pgrep -x hatmon >/dev/null'
check "apt remove: program gone" test ! -e /usr/sbin/hatmon
check "apt remove: the unit is not masked" test ! -L /etc/systemd/system/hatmon.service
check "apt remove: the user stays until purge" sh -c 'getent passwd hatmon >/dev/null'
eq "apt remove: a changed /etc/hatmon.conf stays" "fan_on = 60" "$(cat /etc/hatmon.conf)"
apt purge -y hatmon >/tmp/apt.log 2>&1
rc=$?
eq "apt purge exits 0" 0 $rc
check "apt purge: user hatmon gone" sh -c '! getent passwd hatmon >/dev/null'
check "apt purge: /etc/hatmon.conf gone" test ! -e /etc/hatmon.conf
check "apt purge: group hatmon gone" sh -c '! getent group hatmon >/dev/null'
check "apt purge: groups i2c and gpio stay" sh -c 'getent group i2c >/dev/null && getent group gpio >/dev/null'
check "apt purge: the udev rule gone" test ! -e /usr/lib/udev/rules.d/60-hatmon.rules
eq "apt purge: the metrics folder's override gone, the folder root's again" "root root 755" "$(dpkg-statoverride --list $NE)$(stat -c '%U %G %a' $NE)"

stage "installed again, then poweroff"
# After the purge, as on a first install: systemd-sysusers makes the same
# user again (the package depends on it: no second way in the postinst).
dpkg -i /test/hatmon.deb >/tmp/dpkg.log 2>&1
rc=$?
sed 's/^/    | /' /tmp/dpkg.log
eq "dpkg -i again exits 0" 0 $rc
IFS=: read -r _ _ _ _ hgecos2 hhome2 hshell2 <<<"$(getent passwd hatmon)"
eq "the user again: home, shell and description as the sysusers entry has them" \
  "/nonexistent /usr/sbin/nologin hatmon status service" "$hhome2 $hshell2 $hgecos2"
check "the user again in i2c and gpio ($(id -nG hatmon))" has_words "$(id -nG hatmon)" i2c gpio
running_with_frame && ok "running again" || bad "not running after the second install"
fan_port "expander at 45.0 C: fan on before the poweroff" 0xa4
# Ordered before hatmon, so stopped after it at shutdown: what it reports is
# the state hatmon left.
printf '#!/bin/sh\nexec >%s 2>&1\n' "$GUEST_REPORT" >/usr/local/libexec/hatmon-fan-report
cat >>/usr/local/libexec/hatmon-fan-report <<'EOS'
p() { systemctl show -p "$1" --value hatmon; }
echo "POWEROFF: hatmon ActiveState=$(p ActiveState) Result=$(p Result) ExecMainStatus=$(p ExecMainStatus)"
echo "POWEROFF: journal: $(journalctl -o cat --no-pager -n 1 _SYSTEMD_UNIT=hatmon.service _PID="$(p ExecMainPID)" | tr -d '\r')"
echo "POWEROFF: expander $(i2cget -y 1 0x20)"
EOS
chmod 755 /usr/local/libexec/hatmon-fan-report
cat >/etc/systemd/system/hatmon-fan-report.service <<'UNIT'
[Unit]
Description=report the fan after hatmon stopped
Before=hatmon.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
ExecStop=/usr/local/libexec/hatmon-fan-report
UNIT
systemctl daemon-reload
systemctl start hatmon-fan-report
echo "@@GUEST-DONE $pass $fail@@"
