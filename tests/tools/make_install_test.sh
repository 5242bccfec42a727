#!/usr/bin/env bash
# sudo make install and sudo make uninstall in a user's clone, into a staging
# folder (DESTDIR): the clone holds nothing of root's afterwards, so the
# user's own builds still work there; uninstall removes what install put
# there, but a changed /etc/hatmon.conf; a second install keeps that file.
# Needs root (to be the user's sudo); 77 (skipped) otherwise, unless CI is set.
#
# Usage: make_install_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  [ -n "${CI:-}" ] && {
    echo "FAILED: needs root"
    exit 1
  }
  echo "SKIPPED: needs root"
  exit 77
fi
# The user: nobody, whose uid no file of the tree has.
uid=$(id -u nobody)
gid=$(id -g nobody)
work=$(mktemp -d /tmp/hatmon-make-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
clone=$work/clone stage=$work/stage
mkdir "$clone"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && xargs -0 cp --parents -t "$clone")
else
  (cd "$src" && tar --exclude=./build -cf - .) | tar -xf - -C "$clone"
fi
chown -R "$uid:$gid" "$clone"

fails=0
ok() { echo "ok: $*"; }
bad() {
  echo "FAILED: $*"
  fails=$((fails + 1))
}
as_root_by_sudo() { (cd "$clone" && env SUDO_UID="$uid" SUDO_GID="$gid" "$@"); }
as_user() { (cd "$clone" && setpriv --reuid="$uid" --regid="$gid" --clear-groups -- env HOME=/nonexistent "$@"); }
root_files() { find "$clone" -user 0 -print; }
files_in_stage() { (cd "$stage" && find . -type f | sort | tr '\n' ' '); }
dirs_in_stage() { (cd "$stage" && find . -mindepth 1 -type d | sort | tr '\n' ' '); }

INSTALLED="./etc/hatmon.conf ./usr/local/lib/systemd/system/hatmon.service ./usr/local/lib/sysusers.d/hatmon.conf ./usr/local/lib/udev/rules.d/60-hatmon.rules ./usr/local/libexec/hatmon/hatmon-fan-off ./usr/local/sbin/hatmon ./usr/local/share/doc/hatmon/changelog.gz ./usr/local/share/doc/hatmon/copyright ./usr/local/share/hatmon/metrics.conf ./usr/local/share/man/man8/hatmon.8.gz "

as_root_by_sudo make --no-print-directory install DESTDIR="$stage" JOBS=2 >"$work/install.log" 2>&1 ||
  {
    cat "$work/install.log"
    bad "sudo make install"
  }
[ "$(files_in_stage)" = "$INSTALLED" ] && ok "installed: $INSTALLED" ||
  bad "installed: $(files_in_stage)"
cmp -s "$stage/etc/hatmon.conf" "$clone/packaging/hatmon.conf" && ok "the thresholds as shipped" ||
  bad "/etc/hatmon.conf differs from packaging/hatmon.conf"
owned=$(root_files)
[ -z "$owned" ] && ok "nothing of root's in the clone" || bad "root's in the clone: $owned"
# The user's next build: a tree of its own beside build/install.
as_user cmake --preset release >"$work/configure.log" 2>&1 && ok "the user configures build/release" ||
  {
    cat "$work/configure.log"
    bad "the user cannot configure build/release"
  }

# The user's own thresholds: kept by the next install and by uninstall.
echo "fan_on = 60" >>"$stage/etc/hatmon.conf"
changed=$(cat "$stage/etc/hatmon.conf")
as_root_by_sudo make --no-print-directory install DESTDIR="$stage" JOBS=2 >"$work/install2.log" 2>&1 ||
  {
    cat "$work/install2.log"
    bad "the second sudo make install"
  }
[ "$(cat "$stage/etc/hatmon.conf")" = "$changed" ] && ok "a second install keeps a changed file" ||
  bad "a second install overwrote /etc/hatmon.conf"
as_root_by_sudo make --no-print-directory uninstall DESTDIR="$stage" >"$work/uninstall.log" 2>&1 ||
  {
    cat "$work/uninstall.log"
    bad "sudo make uninstall"
  }
[ "$(files_in_stage)" = "./etc/hatmon.conf " ] && ok "uninstall: only the changed thresholds left" ||
  bad "uninstall left: $(files_in_stage)"
[ "$(dirs_in_stage)" = "./etc " ] && ok "uninstall: the folders it made are gone, but the one the file keeps" ||
  bad "uninstall left the folders: $(dirs_in_stage)"
grep -q "kept $stage/etc/hatmon.conf" "$work/uninstall.log" && ok "uninstall says it kept the file" ||
  bad "uninstall did not say it kept the file: $(cat "$work/uninstall.log")"

# As shipped, the file goes with the rest, also when a second install found it there.
rm "$stage/etc/hatmon.conf"
for i in 1 2; do
  as_root_by_sudo make --no-print-directory install DESTDIR="$stage" JOBS=2 >"$work/install3.log" 2>&1 ||
    {
      cat "$work/install3.log"
      bad "install $i"
    }
done
as_root_by_sudo make --no-print-directory uninstall DESTDIR="$stage" >"$work/uninstall2.log" 2>&1 ||
  {
    cat "$work/uninstall2.log"
    bad "the second sudo make uninstall"
  }
[ -z "$(files_in_stage)" ] && ok "uninstall: nothing left" || bad "uninstall left: $(files_in_stage)"
# etc was there before these installs (the kept file's).
[ "$(dirs_in_stage)" = "./etc " ] && ok "uninstall: no folder it made left" ||
  bad "uninstall left the folders: $(dirs_in_stage)"
# A folder that was there before stays, empty or not.
mkdir -p "$stage/usr/local/share/man/man8"
as_root_by_sudo make --no-print-directory install DESTDIR="$stage" JOBS=2 >"$work/install4.log" 2>&1 ||
  {
    cat "$work/install4.log"
    bad "install into a stage with a man8 folder"
  }
as_root_by_sudo make --no-print-directory uninstall DESTDIR="$stage" >"$work/uninstall3.log" 2>&1 ||
  {
    cat "$work/uninstall3.log"
    bad "the third sudo make uninstall"
  }
[ "$(dirs_in_stage)" = "./etc ./usr ./usr/local ./usr/local/share ./usr/local/share/man ./usr/local/share/man/man8 " ] &&
  ok "uninstall: the folders that were there stay" || bad "uninstall left the folders: $(dirs_in_stage)"
owned=$(root_files)
[ -z "$owned" ] && ok "still nothing of root's in the clone" || bad "root's in the clone: $owned"

[ "$fails" -eq 0 ] || exit 1
