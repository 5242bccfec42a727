#!/bin/sh
# Runs inside the qemu guest (busybox ash, as root, in the test directory):
# our pin library, the sysfs GPIO and direct I2C modules and the hatmon
# service against the real kernel's i2c-dev (i2c-stub at 0x3c and 0x20 on
# /dev/i2c-1), gpio-sim (RIG_GPIO_CHIP, sysfs base 0) and sysfs. Each result
# is checked from outside the program: i2c-tools, gpio-sim's files, gpioinfo.
# The check helpers (ok, eq, poll, ...) are the rig's, beside this script.
. ./rig-guest.sh

S=$RIG_GPIO_SIM_DIR
sim() { cat "$S/sim_gpio$1/$2"; }
CHIP=${RIG_GPIO_CHIP##*/}
line_info() { gpioinfo "$CHIP" | grep "line *$1:"; }
# No line of any other chip taken by the pin library (consumer "hatmon"); the
# ARM guest has a second chip.
other_chips_untouched() {
  for c in $(gpiodetect | cut -d' ' -f1); do
    [ "$c" = "$CHIP" ] && continue
    gpioinfo "$c" | grep -q '"hatmon"' && {
      echo "    $c: $(gpioinfo "$c" | grep '"hatmon"')"
      return 1
    }
  done
  return 0
}
echo "kernel $(uname -r); $(env | grep '^RIG_' | sort | tr '\n' ' ')"

# The pause's system calls for the programs' architecture (the rig's in_pause).
pause_calls ./hatmon
echo "programs: $PAUSE_ARCH on a $(uname -m) kernel; GPIO chips: $(gpiodetect | tr '\n' ' ')"
check "the programs' architecture is one the test knows ($PAUSE_ARCH)" test -n "$PAUSE_CALLS"
# strace: a copy in the test directory, else the guest's own.
STRACE=./strace
[ -x $STRACE ] || STRACE=$(command -v strace || true)

# A probe reads commands on fd 3 and answers on fd 4; ask sets R to the text
# after "= " and echoes every other line the program printed.
start_probe() { # program
  rm -f ./probe.in ./probe.out
  mkfifo ./probe.in ./probe.out
  "./$1" <./probe.in >./probe.out 2>&1 &
  PROBE=$!
  exec 3>./probe.in 4<./probe.out
}
ask() {
  echo "$*" >&3
  R="(no answer)"
  # shellcheck disable=SC3045 # busybox ash, the guest's shell, has read -t
  while IFS= read -r -t 30 l <&4; do
    case $l in "= "*)
      R=${l#= }
      return 0
      ;;
    *) echo "    | $l" ;; esac
  done
  return 1
}
stop_probe() { # -> exit status of the probe
  exec 3>&-
  # shellcheck disable=SC3045 # busybox ash, the guest's shell, has read -t
  while IFS= read -r -t 30 l <&4; do echo "    | $l"; done
  exec 4<&-
  wait $PROBE
}

echo "== pin library: GPIO"
start_probe pinprobe
ask setup
eq "wiringPiSetupGpio finds the chip" 0 "$R"
ask mode 4 0
ask pud 4 2
eq "GPIO 4 input with pull-up: gpio-sim pull" pull-up "$(sim 4 pull)"
eq "GPIO 4 input with pull-up: gpio-sim value" 1 "$(sim 4 value)"
ask read 4
eq "digitalRead(4) with pull-up" 1 "$R"
L=$(line_info 4)
echo "    $L"
check "gpioinfo: line 4 input, used, pull-up" matches "$L" 'input.*\[used pull-up\]'
echo pull-down >"$S/sim_gpio4/pull"
ask read 4
eq "digitalRead(4) follows the line (simulated pull-down)" 0 "$R"
echo pull-up >"$S/sim_gpio4/pull"
ask read 4
eq "digitalRead(4) follows the line (simulated pull-up)" 1 "$R"
ask pud 4 1
eq "pullUpDnControl(4, down): gpio-sim pull" pull-down "$(sim 4 pull)"
ask read 4
eq "digitalRead(4) with pull-down" 0 "$R"
ask pud 4 2
eq "pullUpDnControl(4, up) again: gpio-sim pull" pull-up "$(sim 4 pull)"
ask read 4
eq "digitalRead(4) with pull-up again" 1 "$R"

P5=$(sim 5 pull)
ask read 5
eq "digitalRead(5) of a pin never configured reads the line" "$(sim 5 value)" "$R"
eq "... and leaves its pull as it was" "$P5" "$(sim 5 pull)"

ask mode 17 1
L=$(line_info 17)
echo "    $L"
check "gpioinfo: line 17 output, used" matches "$L" 'output.*\[used'
check "no line of another GPIO chip taken" other_chips_untouched
ask write 17 1
eq "digitalWrite(17, 1): gpio-sim value" 1 "$(sim 17 value)"
ask read 17
eq "digitalRead(17) of the output" 1 "$R"
ask write 17 0
eq "digitalWrite(17, 0): gpio-sim value" 0 "$(sim 17 value)"
ask read 17
eq "digitalRead(17) of the output after 0" 0 "$R"

ask delay 100
check "delay(100) held the caller at least 100 ms ($R ms)" test "$R" -ge 100
ask delay 0
check "delay(0) returns ($R ms)" nonneg "$R"

echo "== pin library: I2C on /dev/i2c-1"
ask i2c-setup 0x3c
fd1=$R
check "wiringPiI2CSetup(0x3c) gives a handle ($R)" nonneg "$R"
ask i2c-wreg8 0x10 0xab
eq "wiringPiI2CWriteReg8(0x10, 0xab)" 0 "$R"
eq "i2cget sees register 0x10 = 0xab" 0xab "$(reg 0x3c 0x10)"
ask i2c-rreg8 0x10
eq "wiringPiI2CReadReg8(0x10)" 0xab "$R"
ask i2c-wreg8 0x11 0x56
eq "wiringPiI2CWriteReg8(0x11, 0x56)" 0 "$R"
ask i2c-rreg16 0x10
eq "wiringPiI2CReadReg16(0x10): high byte of the word untouched" 0x00ab "$R"
i2cset -y 1 0x3c 0x20 0x1234 w
ask i2c-rreg16 0x20
eq "wiringPiI2CReadReg16(0x20) after i2cset word 0x1234 (low byte first on the wire)" 0x1234 "$R"
ask i2c-write 0x10
eq "wiringPiI2CWrite(0x10) (send byte: moves the stub's pointer)" 0 "$R"
ask i2c-read
eq "wiringPiI2CRead: register 0x10" 0xab "$R"
ask i2c-read
eq "wiringPiI2CRead again: register 0x11" 0x56 "$R"
ask i2c-setup 0x3c
check "a second wiringPiI2CSetup(0x3c) gives a new handle ($fd1, then $R)" test "$R" != "$fd1"
ask i2c-close
eq "the handle closes with close()" 0 "$R"

ask i2c-setup 0x20
check "wiringPiI2CSetup(0x20) gives a handle ($R)" nonneg "$R"
ask i2c-wreg8 0xa5 0xa5
ask i2c-write 0xa5
eq "expander: wiringPiI2CWrite(0xa5)" 0 "$R"
ask i2c-read
eq "expander: wiringPiI2CRead returns the port byte" 0xa5 "$R"
ask i2c-close

ask i2c-setup 0x50
check "wiringPiI2CSetup(0x50), no chip: I2C_SLAVE only stores the address ($R)" nonneg "$R"
ask i2c-wreg8 0 1
errno_is "no chip: wiringPiI2CWriteReg8 fails" ENODEV "$R"
ask i2c-rreg8 0
errno_is "no chip: wiringPiI2CReadReg8 fails" ENODEV "$R"
ask i2c-rreg16 0
errno_is "no chip: wiringPiI2CReadReg16 fails" ENODEV "$R"
ask i2c-write 1
errno_is "no chip: wiringPiI2CWrite fails" ENODEV "$R"
ask i2c-read
errno_is "no chip: wiringPiI2CRead fails" ENODEV "$R"
ask i2c-close
stop_probe
eq "pinprobe exits 0" 0 $?
L=$(line_info 4)
echo "    $L"
check "line 4 released when the process ends" matches "$L" unused

echo "== sysfs GPIO module (base $RIG_GPIO_BASE)"
eq "gpio-sim's sysfs base is 0" 0 "$RIG_GPIO_BASE"
G=/sys/class/gpio
check "the chip's sysfs directory is named after its base: gpiochip0" test -d $G/gpiochip0
cat $G/export 2>./err >/dev/null
eq "the kernel refuses to read the export file" "cat: can't open '$G/export': Permission denied" "$(cat ./err)"
start_probe devprobe
ask export 22
eq "SYSFS_GPIO_Export(22), a line nobody used" 0 "$R"
eq "gpio22 starts as input" in "$(cat $G/gpio22/direction)"
ask unexport 22
eq "SYSFS_GPIO_Unexport(22)" 0 "$R"
ask export 17
eq "SYSFS_GPIO_Export(17)" 0 "$R"
check "the kernel created gpio17" test -d $G/gpio17
eq "gpio17 keeps the output direction the pin library left it in" out "$(cat $G/gpio17/direction)"
ask direction 17 1
eq "SYSFS_GPIO_Direction(17, 1)" 0 "$R"
eq "direction file reads out" out "$(cat $G/gpio17/direction)"
eq "output starts low (gpio-sim value)" 0 "$(sim 17 value)"
ask write 17 1
eq "SYSFS_GPIO_Write(17, 1)" 0 "$R"
eq "gpio-sim value after write 1" 1 "$(sim 17 value)"
ask read 17
eq "SYSFS_GPIO_Read(17) of the output" 1 "$R"
ask write 17 0
eq "SYSFS_GPIO_Write(17, 0)" 0 "$R"
eq "gpio-sim value after write 0" 0 "$(sim 17 value)"
ask read 17
eq "SYSFS_GPIO_Read(17) after 0" 0 "$R"
ask write 17 2
eq "SYSFS_GPIO_Write(17, 2)" 0 "$R"
eq "gpio-sim value after write 2 (any non-zero is 1)" 1 "$(sim 17 value)"
ask direction 17 0
eq "SYSFS_GPIO_Direction(17, 0)" 0 "$R"
eq "direction file reads in" in "$(cat $G/gpio17/direction)"
echo pull-down >"$S/sim_gpio17/pull"
ask read 17
eq "SYSFS_GPIO_Read(17) of the input, simulated pull-down" 0 "$R"
echo pull-up >"$S/sim_gpio17/pull"
ask read 17
eq "SYSFS_GPIO_Read(17) of the input, simulated pull-up" 1 "$R"
ask write 17 0
errno_is "SYSFS_GPIO_Write to an input: the kernel refuses the write" EPERM "$R"
ask export 17
eq "SYSFS_GPIO_Export of an exported pin still gives 0" 0 "$R"
echo 17 >$G/export 2>./err
eq "the kernel's answer to that export" "sh: write error: Device or resource busy" "$(cat ./err)"
ask unexport 17
eq "SYSFS_GPIO_Unexport(17)" 0 "$R"
check "the kernel removed gpio17" test ! -e $G/gpio17
ask read 17
errno_is "SYSFS_GPIO_Read of an unexported pin" ENOENT "$R"
ask write 17 1
errno_is "SYSFS_GPIO_Write of an unexported pin" ENOENT "$R"
ask direction 17 1
errno_is "SYSFS_GPIO_Direction of an unexported pin" ENOENT "$R"
ask unexport 17
eq "SYSFS_GPIO_Unexport of a pin not exported gives 0" 0 "$R"
echo 17 >$G/unexport 2>./err
eq "the kernel's answer to that unexport" "sh: write error: Invalid argument" "$(cat ./err)"
ask export 60
eq "SYSFS_GPIO_Export(60), no such line, gives 0" 0 "$R"
check "the kernel refused pin 60: no gpio60" test ! -e $G/gpio60
echo 60 >$G/export 2>./err
eq "the kernel's answer to export 60" "sh: write error: Invalid argument" "$(cat ./err)"
ask direction 60 1
errno_is "SYSFS_GPIO_Direction(60)" ENOENT "$R"
ask direction -1 0
errno_is "SYSFS_GPIO_Direction(-1): no such directory" ENOENT "$R"

echo "== direct I2C device module"
ask hw-begin /dev/i2c-1
eq "DEV_HARDWARE_I2C_begin(/dev/i2c-1) returns" "done" "$R"
ask hw-fd
check "hardware_i2c.Fd holds a descriptor ($R)" nonneg "$R"
ask hw-addr 0x3c
eq "DEV_HARDWARE_I2C_setSlaveAddress(0x3c) returns" "done" "$R"
ask hw-write 0x00 0xae
eq "DEV_HARDWARE_I2C_write: status 0 though i2c-stub refuses plain write()" "0 EOPNOTSUPP" "$R"
ask hw-read 0x00 1
eq "DEV_HARDWARE_I2C_read: status 0 though refused" "0 EOPNOTSUPP" "$R"
ask hw-readnb 1
eq "DEV_HARDWARE_I2C_read_NB: status 0 though refused" "0 EOPNOTSUPP" "$R"
ask hw-end
eq "DEV_HARDWARE_I2C_end closes without complaint" "done OK" "$R"
stop_probe
eq "devprobe exits 0" 0 $?

echo hw-begin /dev/i2c-9 | ./devprobe >./o 2>./e
rc=$?
eq "begin on a missing path: exit status" 1 $rc
eq "begin on a missing path: standard output" "$(printf 'Failed to open i2c device\r')" "$(cat ./o)"
eq "begin on a missing path: standard error" "$(printf 'Failed to open i2c device.\n: No such file or directory')" "$(cat ./e)"
printf 'hw-begin /dev/i2c-1\nhw-addr 0x80\n' | ./devprobe >./o 2>./e
rc=$?
eq "slave address 0x80 (the kernel's EINVAL): exit status" 1 $rc
eq "slave address 0x80: standard output" "$(printf '= done\nFailed to access bus.')" "$(cat ./o)"
eq "slave address 0x80: nothing on standard error" "" "$(cat ./e)"

echo "== hatmon"
not_in_pause() { alive "$1" && ! in_pause "$1"; }
# After a frame the panel's data register holds the frame's last byte (page 3,
# column 127, dark on the status screen) and the clear's 0xff is gone.
after_frame() { in_pause "$1" && [ "$(reg 0x3c 0x40)" = 0x00 ]; }
# The panel's data and command registers, read in one pause: in the pause
# before the reads and after them, with no context switch in between (a
# loaded guest can let the next cycle's frame start between two reads).
switches() { grep -s '^voluntary_ctxt_switches' /proc/"$1"/status; }
regs_in_pause() { # pid -> REG40 REG00
  in_pause "$1" || return 1
  before=$(switches "$1")
  REG40=$(reg 0x3c 0x40)
  REG00=$(reg 0x3c 0x00)
  in_pause "$1" && [ "$(switches "$1")" = "$before" ]
}
# The bus is re-opened before every byte, so during the work a count can fall
# between a close and its open (a slow guest showed it): count in a pause.
i2c_fds_in_pause() { # pid -> I2C_FDS
  in_pause "$1" || return 1
  # shellcheck disable=SC2010 # the count is of the links' targets, which ls -l prints
  I2C_FDS=$(ls -l /proc/$1/fd | grep -c 'i2c-1')
  in_pause "$1"
}
next_pause() { # pid: the pause that follows the next piece of work
  poll -p "$1" -i 0 10 not_in_pause "$1" && poll -p "$1" -i 0 10 in_pause "$1"
}
# A new temperature, written at the start of a pause so that the next cycle
# reads it: written during the work, the cycle under way may already have
# read the old one (a slower guest showed it).
set_temp() { # millidegrees
  next_pause $HP
  echo "$1" >"$RIG_THERMAL_FILE"
}
cpu_ticks() {
  read -r l </proc/$1/stat
  set -- ${l##*) }
  echo $((${12} + ${13}))
}
start_hatmon() {
  prime_stub
  ./hatmon >./hat.out 2>./hat.err &
  HP=$!
  if poll -p $HP -i 0 30 after_frame $HP; then return 0; fi
  if alive $HP; then
    bad "no first frame from hatmon within 30 s"
    kill -KILL $HP
    wait $HP
  else
    wait $HP
    bad "hatmon ended early with status $?"
  fi
  cat ./hat.out ./hat.err
  return 1
}
measure_cycle() {
  next_pause $HP
  now
  t0=$NOW
  c0=$(cpu_ticks $HP)
  sleep 12
  next_pause $HP || {
    bad "hatmon stopped cycling"
    return 1
  }
  now
  t1=$NOW
  c1=$(cpu_ticks $HP)
  dcpu=$((c1 - c0))
  dwall=$((t1 - t0))
  # The pause is 1000 ms and the work is CPU-bound: wall = cycles * 1 s + CPU.
  cycles=$(((dwall - dcpu + 50) / 100))
  if [ $cycles -gt 0 ]; then
    t=$((dcpu * 100 / cycles))
    echo "FIGURE: CPU time per status cycle: $((t / 10)).$((t % 10)) ms (user+system, $dcpu ticks of 10 ms over $cycles cycles in $((dwall * 10)) ms wall; qemu TCG, not a Pi)"
  else
    bad "no cycle measured ($dwall cs wall, $dcpu ticks)"
  fi
  if [ -z "$STRACE" ]; then
    echo "note: no strace; system calls not counted"
    return 0
  fi
  next_pause $HP
  "$STRACE" -e raw=ioctl -o ./trace.txt -p $HP 2>./strace.err &
  SP=$!
  # Under strace a cycle takes seconds: stop once two pauses have begun.
  two_pauses() {
    sleep 0.5
    [ "$(grep -cE '^ppoll(_time64)?\(' ./trace.txt)" -ge 2 ]
  }
  poll -p $HP -i 0 90 two_pauses $HP
  kill -TERM $SP
  wait $SP 2>/dev/null
  # The calls from the end of one pause to the end of the next: one whole
  # cycle (strace may attach in the middle of a pause).
  awk '
		/^ppoll(_time64)?\(/ { n++; if (n == 2) { s = $0; sub(/\(.*/, "", s); c[s]++; t++; exit } next }
		n == 1 && /^[a-z_0-9]+\(/ {
			s = $0; sub(/\(.*/, "", s)
			if (s == "ioctl") {
				r = $0; sub(/^ioctl\([^,]*, /, "", r); sub(/[,)].*/, "", r)
				s = s " " (r == "0x703" ? "I2C_SLAVE" : r == "0x720" ? "I2C_SMBUS" : r)
			}
			c[s]++; t++
		}
		END { for (k in c) printf "%6d %s\n", c[k], k; if (n == 2) printf "%6d total\n", t }
	' ./trace.txt | sort -k2 >./counts.txt
  check "strace saw a whole cycle" grep -q total ./counts.txt
  echo "FIGURE: system calls of one status cycle (strace):"
  sed 's/^/FIGURE:   /' ./counts.txt
}
printf 'set wiringPi lib success  !!! \r\nCurrent environment: Raspbian\r\nWIRINGPI I2C Device\r\n\r\nHandler:exit\r\n' >./expect.run
printf 'set wiringPi lib success  !!! \r\nCurrent environment: Debian\r\nDevice read failed or unrecognized!!!\r\n' >./expect.debian

run_and_stop_in_pause() {
  printf 'Raspbian GNU/Linux 11 \\n \\l\n\n' >/etc/issue
  echo 45000 >"$RIG_THERMAL_FILE"
  start_hatmon || return 1
  ok "hatmon sent its first frame and paused"
  poll -p $HP -i 0 10 regs_in_pause $HP
  eq "after the first frame: register 0x40 = the frame's last data byte" 0x00 "$REG40"
  eq "after the first frame: register 0x00 = the last command byte (column high nibble)" 0x10 "$REG00"
  eq "expander at 45.0 C: fan on, bit 0 low, bits 1-7 as read" 0xa4 "$(port)"
  eq "GPIO 4 of hatmon: gpio-sim pull" pull-up "$(sim 4 pull)"
  eq "GPIO 4 of hatmon: gpio-sim value" 1 "$(sim 4 value)"
  L=$(line_info 4)
  echo "    $L"
  check "gpioinfo: hatmon holds line 4 as input with pull-up" matches "$L" 'input.*\[used pull-up\]'
  check "hatmon takes no line of another GPIO chip" other_chips_untouched
  poll -p $HP -i 0 10 i2c_fds_in_pause $HP
  eq "hatmon keeps exactly one /dev/i2c-1 descriptor open" 1 "$I2C_FDS"
  set_temp 30000
  next_pause $HP
  eq "expander at 30.0 C: fan off, bit 0 high" 0xa5 "$(port)"

  echo "-- one status cycle, measured"
  measure_cycle

  set_temp 45000
  next_pause $HP
  eq "expander at 45.0 C again: fan on" 0xa4 "$(port)"
  check "signal goes in during the pause" in_pause $HP
  now
  t0=$NOW
  kill -INT $HP
  wait $HP
  rc=$?
  now
  t1=$NOW
  eq "SIGINT during the pause: exit status" 0 $rc
  check "SIGINT during the pause: ended within a second ($(((t1 - t0) * 10)) ms)" test $((t1 - t0)) -lt 100
  eq "stop: fan off" 0xa5 "$(port)"
  same_bytes "console: start-up lines and the stop line, exactly" ./expect.run ./hat.out
  eq "nothing on standard error" "" "$(cat ./hat.err)"
}
run_and_stop_in_pause

echo "-- SIGINT during the work of a cycle"
stop_in_work() {
  start_hatmon || return 1
  poll -p $HP -i 0 10 not_in_pause $HP
  read -r where _ </proc/$HP/syscall
  now
  t0=$NOW
  kill -INT $HP
  wait $HP
  rc=$?
  now
  t1=$NOW
  echo "    the signal came while hatmon was at: $where (syscall number, or running)"
  eq "SIGINT during the work: exit status" 0 $rc
  check "SIGINT during the work: ended within a second ($(((t1 - t0) * 10)) ms)" test $((t1 - t0)) -lt 100
  eq "stop during the work: fan off" 0xa5 "$(port)"
  same_bytes "console: start-up lines and the stop line" ./expect.run ./hat.out
}
stop_in_work

echo "-- SIGINT at chosen points of the pause, timed"
if [ -x ./pausewake ]; then
  prime_stub
  ./pausewake -n 8 ./hatmon >./wake.out 2>./wake.err
  rc=$?
  cat ./wake.out ./wake.err
  eq "every run stopped in its pause with status 0 and the stop line" 0 $rc
else
  echo "note: no pausewake; the stop in the pause is not timed"
fi

echo "-- a Debian /etc/issue on a Pi: the device tree's model"
# 64-bit Raspberry Pi OS says Debian in /etc/issue; the Pi is known by its
# device tree. The x86 guest has none and the ARM guest the virt machine's, so
# a tmpfs over /sys/firmware holds a Pi 4's model, as the kernel gives it: mode
# 0444, the text and its NUL.
model() { if [ -e /sys/firmware/devicetree/base/model ]; then tr -d '\000' </sys/firmware/devicetree/base/model; else echo none; fi; }
own_model=$(model)
echo "    the kernel's own device tree model: $own_model"
printf 'set wiringPi lib success  !!! \r\nCurrent environment: Debian\r\nWIRINGPI I2C Device\r\n\r\nHandler:exit\r\n' >./expect.pi
place_model() {
  mount -t tmpfs -o mode=0755 tmpfs /sys/firmware &&
    mkdir -p /sys/firmware/devicetree/base &&
    printf 'Raspberry Pi 4 Model B Rev 1.4\000' >/sys/firmware/devicetree/base/model &&
    chmod 0444 /sys/firmware/devicetree/base/model
}
stop_pi_run() { # description
  now
  t0=$NOW
  kill -INT $HP
  wait $HP
  rc=$?
  now
  t1=$NOW
  eq "$1: SIGINT in the pause, exit status" 0 $rc
  eq "$1: stop: fan off" 0xa5 "$(port)"
  same_bytes "$1: console, whole lines, exactly" ./expect.pi ./hat.out
  eq "$1: nothing on standard error" "" "$(cat ./hat.err)"
}
pi_by_model() {
  printf 'Debian GNU/Linux 12 \\n \\l\n\n' >/etc/issue
  place_model || {
    bad "could not place the model file under /sys/firmware"
    return 1
  }
  eq "the model file reads back" "Raspberry Pi 4 Model B Rev 1.4" "$(tr -d '\000' </sys/firmware/devicetree/base/model)"
  start_hatmon || return 1
  # start_hatmon saw the frame's last byte on the panel during a pause; the
  # next frame may already be under way, so the registers are not read again.
  ok "Debian issue and a Pi model: hatmon sent its first frame and paused"
  eq "expander at 45.0 C: fan on" 0xa4 "$(port)"
  L=$(line_info 4)
  echo "    $L"
  check "gpioinfo: hatmon holds line 4 as input with pull-up" matches "$L" 'input.*\[used pull-up\]'
  check "no descriptor of the model file left open" sh -c "! ls -l /proc/$HP/fd | grep -q model"
  stop_pi_run "Pi by model"

  # Under the unit's sandbox as far as it bears on the read: /sys and
  # /sys/firmware read-only in a mount namespace of its own (as
  # ProtectKernelTunables makes them), and not root but a user that may use
  # the bus and the GPIO chip (as the unit's groups allow).
  grep -qs '^hatmon:' /etc/passwd || echo 'hatmon:x:997:997::/:/bin/sh' >>/etc/passwd
  grep -qs '^hatmon:' /etc/group || echo 'hatmon:x:997:' >>/etc/group
  modes=$(stat -c %a /dev/i2c-1 "$RIG_GPIO_CHIP" .)
  chmod 0666 /dev/i2c-1 "$RIG_GPIO_CHIP"
  chmod 0755 .
  # The lock's folder the user's, as the unit's RuntimeDirectory= makes it.
  mkdir -p /run/hatmon
  chown -R hatmon:hatmon /run/hatmon
  prime_stub
  unshare -m sh -c 'mount -o remount,bind,ro /sys && mount -o remount,bind,ro /sys/firmware &&
		! mkdir /sys/firmware/rw 2>/dev/null && exec su -s /bin/sh hatmon -c "exec ./hatmon"' >./hat.out 2>./hat.err &
  HP=$!
  if poll -p $HP -i 0 30 after_frame $HP; then
    ok "sandboxed (read-only /sys, not root): hatmon sent its first frame"
    eq "sandboxed: hatmon runs as the unprivileged user" 997 "$(awk '/^Uid:/ { print $2 }' /proc/$HP/status)"
    L=$(line_info 4)
    echo "    $L"
    check "sandboxed: hatmon holds line 4 of the header chip with pull-up" matches "$L" 'input.*\[used pull-up\]'
    check "sandboxed: hatmon takes no line of another GPIO chip" other_chips_untouched
    stop_pi_run "sandboxed"
  else
    bad "sandboxed: no first frame within 30 s"
    kill -KILL $HP 2>/dev/null
    wait $HP
    cat ./hat.out ./hat.err
  fi
  set -- $modes
  chmod "$1" /dev/i2c-1
  chmod "$2" "$RIG_GPIO_CHIP"
  chmod "$3" .
  umount /sys/firmware
}
pi_by_model

echo "-- the header chip refused to the user, every other chip allowed"
# On a kernel with more than one chip (the ARM guest) gpiochip0 is another
# controller: the pin library must not take it instead.
refused_header_chip() {
  grep -qs '^hatmon:' /etc/passwd || echo 'hatmon:x:997:997::/:/bin/sh' >>/etc/passwd
  grep -qs '^hatmon:' /etc/group || echo 'hatmon:x:997:' >>/etc/group
  saved=
  for c in /dev/gpiochip*; do
    saved="$saved $c:$(stat -c %a "$c")"
    chmod 0666 "$c"
  done
  chmod 0600 "$RIG_GPIO_CHIP"
  d=$(stat -c %a .)
  chmod 0755 .
  echo setup | su -s /bin/sh hatmon -c ./pinprobe >./o 2>&1
  eq "wiringPiSetupGpio without the header chip ($(ls /dev/gpiochip* | wc -l) chips) fails, taking no other" "= -1 EACCES" "$(cat ./o)"
  for c in $saved; do chmod "${c#*:}" "${c%:*}"; done
  chmod "$d" .
}
refused_header_chip
eq "the tmpfs is gone: the kernel's own device tree is back (none on a PC)" "$own_model" "$(model)"

echo "-- a Debian /etc/issue"
printf 'Debian GNU/Linux 12 \\n \\l\n\n' >/etc/issue
prime_stub
if [ -n "$STRACE" ]; then
  timeout 30 "$STRACE" -f -e trace=open,openat -o ./open.txt ./hatmon >./hat.out 2>./hat.err
  rc=$?
  check "no bus opened on Debian" sh -c "! grep -q i2c ./open.txt"
  check "Debian: the device tree's model was looked for" grep -q 'devicetree/base/model.*O_RDONLY' ./open.txt
else
  timeout 30 ./hatmon >./hat.out 2>./hat.err
  rc=$?
fi
eq "Debian: exit status" 1 $rc
same_bytes "Debian: console" ./expect.debian ./hat.out
eq "Debian: no panel traffic (register 0x00)" 0x5a "$(reg 0x3c 0x00)"
eq "Debian: no panel traffic (register 0x40)" 0x5a "$(reg 0x3c 0x40)"
eq "Debian: no expander traffic" 0xa5 "$(port)"

summary
