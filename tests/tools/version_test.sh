#!/usr/bin/env bash
# scripts/version.sh in a repository of its own: the release's version at the
# commit that made the changelog's entry; after it VERSION+gitDATE.N.COMMIT
# from the commit alone (the same whatever the clock), sorting after the
# release, after the commit before it and before the next release, as dpkg
# orders versions; a later release's entry sorts after every build before it.
#
# Usage: version_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
command -v git >/dev/null && command -v dpkg >/dev/null || {
  echo "SKIPPED: needs git and dpkg"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
ok() { echo "ok: $*"; }
bad() {
  echo "FAILED: $*"
  fails=$((fails + 1))
}
eq() { if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: expected '$2', got '$3'"; fi; }
lt() { if dpkg --compare-versions "$2" lt "$3"; then ok "$1 ($2 < $3)"; else bad "$1: $2 is not before $3"; fi; }

repo=$work/repo
mkdir -p "$repo/debian" "$repo/scripts"
cp "$src/scripts/version.sh" "$repo/scripts/"
g() { git -C "$repo" -c user.name=t -c user.email=t@t.invalid "$@"; }
commit() { # message date
  GIT_COMMITTER_DATE="$2" GIT_AUTHOR_DATE="$2" g commit -q --allow-empty -m "$1"
}
entry() { # version
  printf 'hatmon (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- t <t@t.invalid>  Mon, 04 Jan 2027 10:00:00 +0000\n\n' "$1" "$1" |
    cat - "$repo/debian/changelog" >"$work/cl"
  mv "$work/cl" "$repo/debian/changelog"
  g add debian/changelog
}
v() { "$repo/scripts/version.sh" "$repo"; }

g init -q
: >"$repo/debian/changelog"
entry 0.2.0
g add scripts
commit "release 0.2.0" "2027-01-03T23:30:00+0100"
eq "at the release's commit: the release" 0.2.0 "$(v)"

echo change >"$repo/file"
g add file
commit "a change" "2027-01-04T00:30:00+0100"
one=$(TZ=Asia/Tokyo v)
sha=$(g rev-parse --short=7 HEAD)
eq "one commit after: the commit's date in UTC, the count, the commit" "0.2.0+git20270103.1.$sha" "$one"
eq "the same commit in another time zone: the same version" "$one" "$(TZ=America/New_York v)"
lt "after the release" 0.2.0 "$one"
lt "before the next release" "$one" 0.2.1

# Two commits on one day: the count orders them whatever their names.
commit "another" "2027-01-04T00:40:00+0100"
two=$(v)
lt "a later commit after an earlier one" "$one" "$two"
commit "a third, the next day" "2027-01-05T12:00:00+0000"
three=$(v)
lt "the next day after" "$two" "$three"

# A changed tree is still the commit's version (the commit names it).
echo more >>"$repo/file"
eq "uncommitted changes: the commit's version" "$three" "$(v)"
g checkout -q -- file

entry 0.2.1
commit "release 0.2.1" "2027-01-06T12:00:00+0000"
eq "at the next release's commit: that release" 0.2.1 "$(v)"
lt "the release after every build before it" "$three" 0.2.1

# A copy without git (a source package): the changelog's version alone.
mkdir "$work/copy"
cp -r "$repo/debian" "$repo/scripts" "$work/copy/"
eq "outside git: the changelog's first entry" 0.2.1 "$("$work/copy/scripts/version.sh" "$work/copy")"

[ "$fails" -eq 0 ]
