#!/bin/sh
# shellcheck disable=SC3043 # local: busybox ash, dash and bash all have it
# The guest side of the rig, sourced by every guest script (busybox ash in the
# kernel guests, bash under systemd): the check helpers and the summary, the
# simulated board's registers and the service's pause. POSIX
# sh plus `local`, which ash, dash and bash all have. The host copies it into
# the guest folder as rig-guest.sh, beside the script.
#
# A check prints one line, "PASS: what" or "FAIL: what: why", and counts it in
# $pass or $fail; summary prints the counts and fails when one check did.
# A guest script that sets RIG_ON_FAIL to a command gets it run after every
# failing check's line, for what the line alone cannot say (a unit's state,
# its journal).

pass=0
fail=0
ok() {
  pass=$((pass + 1))
  echo "PASS: $*"
}
bad() {
  fail=$((fail + 1))
  echo "FAIL: $*"
  [ -z "${RIG_ON_FAIL:-}" ] || $RIG_ON_FAIL
}
eq() { # description expected actual
  if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: expected '$2', got '$3'"; fi
}
check() { # description command...
  local d=$1
  shift
  if "$@"; then ok "$d"; else bad "$d"; fi
}
# Bytes, not text: cmp shows the first difference, od both files whole.
same_bytes() { # description expected-file actual-file
  if cmp "$2" "$3"; then ok "$1"; else
    bad "$1"
    od -c "$2"
    od -c "$3"
  fi
}
errno_is() { # description errno-name answer: a failure result carrying that errno
  case $3 in
    -[0-9]*" $2") ok "$1 ($3)" ;;
    *) bad "$1: expected a negative result with $2, got '$3'" ;;
  esac
}
summary() {
  echo "$pass passed, $fail failed"
  [ "$fail" -eq 0 ]
}

# ---- predicates
matches() { echo "$1" | grep -q -- "$2"; } # text basic-regex
nonneg() { case $1 in '' | *[!0-9]*) return 1 ;; esac }
has_words() { # list word...: every word is in the space-separated list
  local list=" $1 " w
  shift
  for w in "$@"; do case $list in *" $w "*) ;; *) return 1 ;; esac done
}
# A process that has ended (or is a zombie) is not alive.
alive() {
  local l
  [ -r "/proc/$1/stat" ] && read -r l 2>/dev/null <"/proc/$1/stat" &&
    case ${l##*) } in Z*) false ;; *) true ;; esac
}

# ---- time
# Centiseconds since boot, in NOW.
now() {
  local u
  read -r u _ </proc/uptime
  NOW=${u%.*}${u#*.}
  # No leading zero, which arithmetic would take for octal.
  while case $NOW in 0?*) true ;; *) false ;; esac do NOW=${NOW#0}; done
}
# poll [-p PID] [-i INTERVAL] SECONDS COMMAND...: true once the command
# succeeds; false at the deadline, or as soon as PID has ended. INTERVAL is
# the sleep between tries (default 0.2 s; 0 polls without a pause, for a
# state that lasts only milliseconds).
poll() {
  local pid='' interval=0.2 end
  while :; do
    case $1 in
      -p)
        pid=$2
        shift 2
        ;;
      -i)
        interval=$2
        shift 2
        ;;
      *) break ;;
    esac
  done
  now
  end=$((NOW + $1 * 100))
  shift
  while :; do
    "$@" && return 0
    [ -z "$pid" ] || alive "$pid" || return 1
    now
    [ "$NOW" -lt "$end" ] || return 1
    [ "$interval" = 0 ] || sleep "$interval"
  done
}

# ---- load
# load_on N SECONDS: N busy loops, at the script's own priority, sharing the
# guest's CPUs with what is tested, as other work shares a slow Pi's; each
# ends after SECONDS at the latest, whatever becomes of the script.
# load_off ends them at once.
# Each loop also ends once its flag file is gone: a kill that reaches a
# timeout still starting its loop may leave the loop running (seen once in
# many runs on a loaded machine), holding the script's output open.
RIG_LOAD_PIDS=
RIG_LOAD_FLAG=
load_on() { # loops seconds
  local i=0
  [ -n "$RIG_LOAD_FLAG" ] || RIG_LOAD_FLAG=$(mktemp)
  while [ "$i" -lt "$1" ]; do
    # shellcheck disable=SC2016 # the loop's own $0
    timeout "$2" sh -c 'while [ -e "$0" ]; do :; done' "$RIG_LOAD_FLAG" &
    RIG_LOAD_PIDS="$RIG_LOAD_PIDS $!"
    i=$((i + 1))
  done
}
load_off() {
  [ -n "$RIG_LOAD_PIDS" ] || return 0
  rm -f "$RIG_LOAD_FLAG"
  RIG_LOAD_FLAG=
  # shellcheck disable=SC2086 # one pid a word
  kill $RIG_LOAD_PIDS 2>/dev/null
  # shellcheck disable=SC2086
  wait $RIG_LOAD_PIDS 2>/dev/null
  RIG_LOAD_PIDS=
}

# ---- programs
# The ELF machine (e_machine) of a program, in decimal: 62 x86-64, 183
# aarch64, 40 32-bit ARM; nothing when the file is not ELF.
elf_machine() {
  [ "$(head -c 4 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || return 0
  od -An -tu2 -j18 -N2 "$1" | tr -d ' \n'
  echo
}

# ---- the simulated board: i2c-stub at 0x3c (the panel) and 0x20 (the
# expander) on /dev/i2c-1
reg() { i2cget -y 1 "$1" "$2"; } # address register
# The expander's port byte as the service left it: the stub's receive byte
# gives the register its pointer names and moves the pointer, so put it back.
port() {
  local v
  v=$(i2cget -y 1 0x20)
  i2cset -y 1 0x20 "$v"
  echo "$v"
}
# Registers the service overwrites, set first to what it never writes there,
# so that a check sees the service's own bytes: 0x5a in the panel's command
# and data registers; the port echoes what is written (register v holds v
# for the port values in play), its pointer left at the fan off.
prime_stub() {
  local v
  i2cset -y 1 0x3c 0x00 0x5a
  i2cset -y 1 0x3c 0x40 0x5a
  for v in 0xa4 0xa5 0xa6; do i2cset -y 1 0x20 $v $v; done
  i2cset -y 1 0x20 0xa5
}

# ---- the service's pause
# pause_calls PROGRAM: the pause's system call numbers for the program's
# architecture (ELF e_machine) in PAUSE_CALLS, and its name in PAUSE_ARCH:
# ppoll for the service's pause, nanosleep and clock_nanosleep for the pin
# library's delay; on 32-bit ARM also their time64 forms. PAUSE_CALLS is
# empty for another architecture.
pause_calls() {
  # shellcheck disable=SC2034 # PAUSE_ARCH is for the guest scripts' messages
  case $(elf_machine "$1") in
    62) PAUSE_ARCH=x86-64 PAUSE_CALLS="271 35 230" ;;
    183) PAUSE_ARCH=aarch64 PAUSE_CALLS="73 101 115" ;;
    40) PAUSE_ARCH="32-bit ARM" PAUSE_CALLS="336 414 162 265 407" ;;
    *) PAUSE_ARCH=unknown PAUSE_CALLS='' ;;
  esac
}
# in_pause PID: the process sits in one of the pause's system calls
# (pause_calls first).
in_pause() {
  local n
  alive "$1" && read -r n _ 2>/dev/null <"/proc/$1/syscall" &&
    case " $PAUSE_CALLS " in *" $n "*) true ;; *) false ;; esac
}
