#!/usr/bin/env bash
# make deb-ARCH: the Debian package of ARCH built by dpkg-buildpackage from
# debian/, natively or as a cross build (-Pcross,nocheck), in a copy of the
# tree of its own under build/deb/ARCH (so that the architectures build side
# by side and nothing of a build lands in the tree), then copied to
# build/deb/. The tree's tests are make test's, so the package is built
# with nocheck. In a git checkout the copy holds what git would commit
# (tracked and untracked files, not the ignored ones), and a version
# between releases gets an entry of its own at the top of the copy's
# debian/changelog (scripts/version.sh); VERSION sets another.
# HATMON_DEB_DIR: another folder than build/deb.
#   scripts/deb.sh ARCH JOBS [VERSION]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || {
  echo "usage: $0 ARCH JOBS [VERSION]" >&2
  exit 2
}
arch=$1 jobs=$2 version=${3:-}
native=$(dpkg --print-architecture)
top=$(sed -n '1s/^hatmon (\([^)]*\)).*/\1/p' debian/changelog)
[ -n "$version" ] || version=$(scripts/version.sh .)
case $version in
  [0-9]*) ;;
  *)
    echo "deb.sh: '$version' is not a Debian version (it must start with a digit)" >&2
    exit 2
    ;;
esac

out=${HATMON_DEB_DIR:-build/deb}
work=$out/$arch
src=$work/hatmon-$version
rm -rf "$work"
mkdir -p "$src"
if git rev-parse --verify -q HEAD >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel)" = "$(pwd -P)" ]; then
  # Deleted files are still in the index: tar passes over them.
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$src"
fi

if [ "$version" != "$top" ]; then
  # The entry's date is the commit's, so that two builds of one commit are
  # the same package (dpkg-buildpackage takes SOURCE_DATE_EPOCH from it).
  if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
    what="Built from commit $(git rev-parse --short=7 HEAD), after $top."
    date=$(TZ=UTC git log -1 --date=format-local:'%a, %d %b %Y %H:%M:%S +0000' --format=%cd)
  else
    what="Built as $version, after $top."
    date=$(sed -n '0,/^ -- /s/^ -- .*  //p' debian/changelog)
  fi
  maint=$(sed -n '0,/^ -- /s/^ -- \(.*\)  .*/\1/p' debian/changelog)
  {
    printf 'hatmon (%s) unstable; urgency=medium\n\n  * %s\n\n -- %s  %s\n\n' \
      "$version" "$what" "$maint" "$date"
    cat debian/changelog
  } >"$src/debian/changelog"
fi

# Every file of the copy gets the time of the changelog's entry, as a source
# tarball of the commit carries it: dpkg-deb keeps a file time older than
# SOURCE_DATE_EPOCH, and a checkout's are the time of the checkout.
epoch=$(cd "$src" && dpkg-parsechangelog -STimestamp)
find "$src" -exec touch -h -d "@$epoch" {} +

opts=(-us -uc -b)
if [ "$arch" != "$native" ]; then
  # shellcheck disable=SC2054 # dpkg-buildpackage's profiles are comma-separated
  opts+=(--host-arch "$arch" -Pcross,nocheck)
else
  opts+=(-Pnocheck)
fi
# hatmon --version names the commit; the copy has no git to ask.
commit=
if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  commit=$(git rev-parse --short=12 HEAD)
  git diff --quiet HEAD -- || commit=$commit-modified
fi
echo "hatmon: dpkg-buildpackage ${opts[*]} of hatmon $version in $src"
(cd "$src" && HATMON_COMMIT=$commit DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" dpkg-buildpackage "${opts[@]}")
rm -f "$out"/hatmon_*_"$arch".deb
cp "$work"/hatmon_*_"$arch".deb "$out/"
ls "$out"/hatmon_*_"$arch".deb
