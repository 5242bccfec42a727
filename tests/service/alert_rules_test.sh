#!/usr/bin/env bash
# The alert rules that docs/metrics.md gives, as Prometheus' own promtool
# reads them: valid, and firing for the cases they are written for and for no
# other (alert_rules_cases.yml). promtool comes from Debian's prometheus
# package, downloaded and unpacked into the rig's cache, not installed (the
# package would start a server). 77 (skipped) where it cannot be had; with
# CI set that fails instead.
#
# Usage: alert_rules_test.sh SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../rig/host.sh
. "$here/../rig/host.sh"
[ $# -eq 1 ] || {
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
}
src=$(cd "$1" && pwd)
rig_init "alert rules"

command -v apt-get >/dev/null || rig_skip "no apt-get to fetch promtool"
rig_apt_offers prometheus || rig_skip "apt offers no prometheus package"
ver=$(apt-cache policy prometheus | sed -n 's/^ *Candidate: //p')
dir=$RIG_CACHE_ROOT/promtool/$(rig_key "$ver" "$(dpkg --print-architecture)")
unpack_promtool() { # dir
  local deb
  mkdir -p "$1/debs"
  deb=$(rig_apt_download "prometheus=$ver" "$1/debs")
  dpkg -x "$deb" "$1/pkg"
  mv "$1/pkg/usr/bin/promtool" "$1/"
  rm -rf "$1/debs" "$1/pkg"
}
rig_cache_fill "$dir" unpack_promtool || rig_die "cannot fetch promtool from prometheus $ver"

# The rules: the block of docs/metrics.md from its "groups:" line on, as far
# as it is indented.
awk '/^    groups:$/ { on = 1 } on && !/^    / && !/^$/ { exit } on { sub(/^    /, ""); print }' \
  "$src/docs/metrics.md" >"$RIG_WORK/hatmon.rules.yml"
[ -s "$RIG_WORK/hatmon.rules.yml" ] || {
  echo "alert rules FAILED: no rules block in docs/metrics.md"
  exit 1
}
cp "$here/alert_rules_cases.yml" "$RIG_WORK/"
cd "$RIG_WORK"
fails=0
"$dir/promtool" check rules hatmon.rules.yml || fails=$((fails + 1))
"$dir/promtool" test rules alert_rules_cases.yml || fails=$((fails + 1))
echo "$((2 - fails)) passed, $fails failed"
[ "$fails" -eq 0 ]
