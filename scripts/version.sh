#!/bin/sh
# The package's version: the first entry of debian/changelog, which is where
# a release sets it. A git checkout past the commit that made that entry
# gets VERSION+gitDATE.N.COMMIT: the date of the commit (UTC), the number of
# commits since the release's and the commit's short name, so that it sorts
# after the release it follows and before the next one, and a later commit
# after an earlier one (dpkg --compare-versions). Nothing of the clock: the
# same commit always gets the same version.
#   scripts/version.sh [SOURCE_DIR]
set -eu
src=${1:-$(dirname "$0")/..}
top=$(sed -n '1s/^hatmon (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ -n "$top" ] || {
  echo "version.sh: no version in $src/debian/changelog" >&2
  exit 1
}
if command -v git >/dev/null 2>&1 && git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1 &&
  [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$src" && pwd -P)" ]; then
  release=$(git -C "$src" log -1 --format=%H -S"hatmon ($top) " -- debian/changelog)
  if [ -n "$release" ]; then
    n=$(git -C "$src" rev-list --count "$release..HEAD")
    if [ "$n" -gt 0 ]; then
      date=$(TZ=UTC git -C "$src" log -1 --format=%cd --date=format-local:%Y%m%d HEAD)
      top=$top+git$date.$n.$(git -C "$src" rev-parse --short=7 HEAD)
    fi
  fi
fi
echo "$top"
