#!/bin/sh
# Runs every fuzz target of a fuzz build for a given time each and fails on
# any finding (a crash, a failed check, a sanitizer report, a leak, a timeout).
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET ...]
# New inputs go to BUILD_DIR/fuzz/corpus/TARGET (the seeds in
# tests/fuzz/corpus/TARGET are read, never written), each run's log to
# BUILD_DIR/fuzz/logs/; a finding is saved in BUILD_DIR/fuzz/findings/ and the
# run goes on with the next target.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=$2
shift 2
if [ $# -eq 0 ]; then
  for f in "$build"/fuzz/fuzz_*; do
    [ -f "$f" ] && [ -x "$f" ] && set -- "$@" "$(basename "$f")"
  done
fi
targets=$*
findings="$build/fuzz/findings"
logs="$build/fuzz/logs"
mkdir -p "$findings" "$logs"
failed=""
for t in $targets; do
  corpus="$build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  asan="abort_on_error=1"
  echo "== $t: $seconds s"
  if ASAN_OPTIONS=$asan UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/$t-" "$corpus" "$here/corpus/$t" >"$logs/$t.log" 2>&1; then
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)|cov: " "$logs/$t.log" |
      tail -4
  else
    echo "hatmon: $t found something; its log: $logs/$t.log" >&2
    grep -E "fuzz check failed|ERROR|SUMMARY|runtime error|Test unit written" "$logs/$t.log" | head -20 >&2
    failed="$failed $t"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzzing failed:$failed" >&2
  exit 1
fi
echo "fuzzing: no finding in$(echo " $targets" | tr '\n' ' ')"
