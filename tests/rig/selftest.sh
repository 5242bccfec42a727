#!/usr/bin/env bash
# The rig's own test, without qemu: the exit-code table, the ELF test on the
# project's own binaries, the guest helpers' summary of a failing and of a
# passing guest script under busybox ash and dash (a failing check's hook, the
# load's loops started, stopped and ending by themselves), a skip that fails
# in CI, inherited descriptors closed, a cache filled once by two runs at
# once, and .ci/run's timing table whole when a stage fails.
#
# Usage: selftest.sh PROGRAM...   (the project's binaries, any architecture)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pass=0
fail=0
ok() {
  pass=$((pass + 1))
  echo "PASS: $*"
}
bad() {
  fail=$((fail + 1))
  echo "FAIL: $*"
}
eq() { if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: expected '$2', got '$3'"; fi; }

work=$(mktemp -d -t hatmon-rig-selftest.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A library call in a script of its own, as a runner makes it.
lib() { HATMON_RIG_CACHE=$work/cache bash -c '. "$0"/host.sh; "$@"' "$here" "$@"; }

echo "== the exit-code table"
while read -r code text; do
  eq "status $code" "$text" "$(lib rig_meaning "$code")"
done <<'EOF'
0 passed
1 the guest script exited with 1
77 skipped: the guest cannot run here
124 the guest did not finish in time
125 the guest could not be set up
137 the guest script was killed by its timeout
EOF
for code in 0 1 124 125 137; do
  lib rig_report "$code" >/dev/null
  eq "rig_report keeps status $code" "$code" "$?"
done

echo "== a guest that cannot run"
out=$(env -u CI bash -c '. "$0"/host.sh; RIG_NAME=probe; rig_skip "no qemu"' "$here")
eq "outside CI: skipped (77)" "77 probe SKIPPED: no qemu" "$? $out"
out=$(CI=true bash -c '. "$0"/host.sh; RIG_NAME=probe; rig_skip "no qemu"' "$here")
eq "in CI: failed with the reason" "1 probe FAILED: the guest cannot run here: no qemu" "$? $out"

echo "== the ELF architecture of the project's programs"
[ $# -gt 0 ] || bad "no programs given"
for f in "$@"; do
  want=
  case $(LC_ALL=C readelf -h "$f" 2>/dev/null | sed -n 's/^ *Machine: *//p') in
    *X86-64*) want=amd64 ;;
    *AArch64*) want=arm64 ;;
    ARM) want=armhf ;;
  esac
  [ -n "$want" ] || {
    bad "$f: readelf names no machine the rig knows"
    continue
  }
  eq "$(basename "$f") is $want (readelf)" "$want" "$(lib rig_elf_arch "$f")"
  guest_machine=$(sh -c '. "$0"/guest.sh; elf_machine "$1"' "$here" "$f")
  case $want in amd64) m=62 ;; arm64) m=183 ;; armhf) m=40 ;; esac
  eq "$(basename "$f"): the guest helper's e_machine" "$m" "$guest_machine"
done
eq "a script is no ELF program" "" "$(lib rig_elf_arch "$here/selftest.sh")"

echo "== the guest helpers' summary"
cp "$here/guest.sh" "$work/rig-guest.sh"
cat >"$work/passing.sh" <<'EOF'
. ./rig-guest.sh
eq "equal" a a
check "true" true
matches "-x foo" "-x f" && ok "matches a pattern that starts with a dash"
has_words "i2c gpio users" gpio i2c && ok "has_words"
i=0
third() { i=$((i + 1)); [ $i -ge 3 ]; }
poll -i 0 5 third && ok "poll: true once the command succeeds"
# This machine's sleep sits in one of the pause's calls for its architecture.
pause_calls /bin/sleep
/bin/sleep 30 &
p=$!
poll -i 0.1 10 in_pause $p && ok "in_pause: a sleeping process"
kill $p
in_pause $$ || ok "in_pause: not a shell reading a file"
running() {
  n=0
  for p in $1; do if alive "$p"; then n=$((n + 1)); fi; done
  echo $n
}
load_on 2 60
loops=$RIG_LOAD_PIDS
eq "load_on: two loops" 2 "$(running "$loops")"
load_off
eq "load_off: none left" 0 "$(running "$loops")"
load_on 1 1
loops=$RIG_LOAD_PIDS
gone() { [ "$(running "$loops")" = 0 ]; }
poll 10 gone && ok "a loop ends by itself after its seconds"
summary
EOF
cat >"$work/failing.sh" <<'EOF'
. ./rig-guest.sh
eq "equal" a a
diagnose() { echo "after the failing check: $fail failed"; }
RIG_ON_FAIL=diagnose
eq "planted" a b
RIG_ON_FAIL=
sleep 0.2 & p=$!
poll -p $p 30 false || ok "poll -p gives up once the process ended"
summary
EOF
shells=()
for s in "busybox sh" dash bash; do
  command -v "${s%% *}" >/dev/null 2>&1 && shells+=("$s")
done
for s in "${shells[@]}"; do
  out=$(cd "$work" && $s ./passing.sh)
  eq "$s: a passing script exits 0" 0 "$?"
  eq "$s: its summary" "10 passed, 0 failed" "$(echo "$out" | tail -n 1)"
  out=$(cd "$work" && $s ./failing.sh)
  eq "$s: a failing script exits 1" 1 "$?"
  eq "$s: the failing check's line" "FAIL: planted: expected 'a', got 'b'" "$(echo "$out" | grep '^FAIL')"
  eq "$s: RIG_ON_FAIL run right after it" "after the failing check: 1 failed" \
    "$(echo "$out" | grep -A1 '^FAIL' | tail -n 1)"
  eq "$s: its summary" "2 passed, 1 failed" "$(echo "$out" | tail -n 1)"
done
# busybox ash is the kernel guests' shell; the deps install it.
[[ " ${shells[*]} " == *" busybox sh "* ]] || bad "no busybox to run the guest helpers as the kernel guests do"

echo "== inherited descriptors"
open=$(bash -c '. "$0"/host.sh; rig_init probe; ls /proc/$$/fd | sort -n | tr "\n" " "' "$here" 7>/dev/null 11>/dev/null 3</dev/null)
eq "rig_init closes 3, 7 and 11 the caller left open" "0 1 2 " "$open"

echo "== a cache filled by two runs at once"
cat >"$work/fill.sh" <<'EOF'
. "$1"/host.sh
rig_init fill
build() { echo "$$" >>"$1/builds"; sleep 1; echo made >"$2/item"; }
rig_cache_fill "$RIG_CACHE_ROOT/kind/key" build "$RIG_CACHE_ROOT"
cat "$RIG_CACHE_ROOT/kind/key/item"
EOF
HATMON_RIG_CACHE=$work/cache bash "$work/fill.sh" "$here" >"$work/a" 2>/dev/null &
HATMON_RIG_CACHE=$work/cache bash "$work/fill.sh" "$here" >"$work/b" 2>/dev/null &
wait
eq "both runs see the entry" "made made" "$(cat "$work/a") $(cat "$work/b")"
eq "one of them built it" 1 "$(wc -l <"$work/cache/builds")"
eq "no half-built folder left" "" "$(ls -d "$work"/cache/kind/key.tmp.* 2>/dev/null)"
cat >"$work/broken.sh" <<'EOF'
. "$1"/host.sh
rig_init broken
build() { echo half >"$1/item"; false; echo never >"$1/item"; }
rig_cache_fill "$RIG_CACHE_ROOT/kind/broken" build
EOF
HATMON_RIG_CACHE=$work/cache bash "$work/broken.sh" "$here" 2>/dev/null
eq "a builder that fails midway fails the fill" 1 "$?"
# shellcheck disable=SC2010 # the names are the rig's own, without blanks
eq "... and leaves no entry" "" "$(ls -d "$work"/cache/kind/broken* 2>/dev/null | grep -v '\.lock$')"

echo "== .ci/run's timing table when a stage fails"
# The real .ci/run in a copy of the tree whose stage scripts are stubs, one of
# them failing, and a time program that writes as GNU time does (a line of
# its own before the figures when the command fails) with figures of its own:
# 12 s wall, 9.5 s user, 0.25 s system.
mkdir -p "$work/tree/.ci" "$work/bin"
cp "$here/../../.ci/run" "$work/tree/.ci/run"
for f in "$here"/../../.ci/*.sh; do
  cat >"$work/tree/.ci/${f##*/}" <<'EOF'
#!/bin/sh
name=${0##*/}
name=${name%.sh}${1:+-$1}
case " $PLANTED " in *" $name "*)
	echo "planted failure of $name"
	exit 3
	;;
esac
echo "$name ran"
EOF
  chmod 755 "$work/tree/.ci/${f##*/}"
done
cat >"$work/bin/time" <<'EOF'
#!/bin/bash
# time -f FORMAT -o FILE COMMAND...
fmt=$2 out=$4
shift 4
rc=0
"$@" || rc=$?
{
	[ $rc -eq 0 ] || echo "Command exited with non-zero status $rc"
	f=${fmt//%e/12.00}
	f=${f//%U/9.50}
	echo "${f//%S/0.25}"
} >"$out"
exit $rc
EOF
chmod 755 "$work/bin/time"
out=$(PATH=$work/bin:$PATH PLANTED=cross-arm64 CI_PARALLEL=2 "$work/tree/.ci/run" checks kernel-arm-arm64 2>&1)
eq "a run with a failing stage exits 1" 1 "$?"
has_line() { # description extended-regex
  if grep -Ex -- "$2" >/dev/null <<<"$out"; then ok "$1"; else bad "$1: no line /$2/ in:"$'\n'"$out"; fi
}
has_line "the failing stage's log printed" "planted failure of cross-arm64"
table=$(sed -n '/^ci: seconds per stage/,$p' <<<"$out")
eq "the table whole: every stage asked for, then the total" \
  "deps passed|checks passed|cross-arm64 failed|kernel-arm-arm64 not run|total" \
  "$(awk 'NR > 1 { s = $1; for (i = 4; i <= NF; i++) s = s " " $i; print s }' <<<"$table" | paste -sd'|')"
has_line "the failing stage's CPU seconds" "  cross-arm64 +[0-9]+ +9  failed"
has_line "... as a passing stage's" "  deps +[0-9]+ +9  passed"
has_line "the total's: the three stages run" "  total +[0-9]+ +27"
eq "no shell error in the run" "" "$(grep -E 'value too great|syntax error|line [0-9]+:' <<<"$out")"
eq "the table kept in build/ci/times.txt" "$table" "$(cat "$work/tree/build/ci/times.txt")"

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
