#!/usr/bin/env bash
# make install and make uninstall: the service alone, its systemd unit,
# sysusers.d entry, manual page and /etc/hatmon.conf.
#
#   scripts/install.sh install BUILD_DIR PREFIX JOBS   (DESTDIR is honoured)
#   scripts/install.sh uninstall BUILD_DIR             (the same DESTDIR as the install)
#
# Run through sudo from a user's clone, it builds as that user, so that the
# clone holds nothing of root's but the install manifest's copy in BUILD_DIR;
# only the installation itself runs as root. Uninstall removes the files the
# manifest lists, except an /etc/hatmon.conf that differs from the one this
# tree ships (the user's own thresholds).
set -euo pipefail
cd "$(dirname "$0")/.."

conf_src=packaging/hatmon.conf
say() { echo "hatmon: $*"; }

# The user sudo was run by, when it was; nothing otherwise.
sudo_user=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
  sudo_user=$SUDO_UID
fi
as_user() {
  if [ -n "$sudo_user" ]; then
    local home
    home=$(getent passwd "$sudo_user" | cut -d: -f6)
    HOME=${home:-/nonexistent} setpriv --reuid="$sudo_user" --regid="${SUDO_GID:-$sudo_user}" \
      --init-groups -- "$@"
  else
    "$@"
  fi
}

# A folder of the tree root already owns (an install before this script, or
# a build run as root) cannot be written as the user: say how to mend it.
owned_by_user() {
  local d=$1
  [ -z "$sudo_user" ] || [ ! -e "$d" ] || [ "$(stat -c %u "$d")" = "$sudo_user" ] || {
    say "$d belongs to $(stat -c %U "$d"), not to you: remove it first (sudo rm -rf $d)" >&2
    exit 1
  }
}

do_install() {
  local build=$1 prefix=$2 jobs=$3
  owned_by_user build
  owned_by_user "$build"
  as_user mkdir -p "$build"
  as_user cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DHATMON_TESTS=OFF -DHATMON_SIM=OFF -DHATMON_BENCHMARKS=OFF
  as_user cmake --build "$build" -j "$jobs"
  # The folders this installation makes, so that uninstall removes them
  # again when they are empty: the install staged first where nothing is
  # there names every folder it needs; those missing here are made now. A
  # folder an earlier install made stays in the list.
  local root=${DESTDIR:-} dirs=$build/install_dirs.txt staged d
  staged=$(mktemp -d)
  DESTDIR="$staged" cmake --install "$build" >/dev/null
  {
    [ ! -f "$dirs" ] || cat "$dirs"
    (cd "$staged" && find . -mindepth 1 -type d | sed 's|^\.||') | while IFS= read -r d; do
      [ -e "$root$d" ] || printf '%s\n' "$d"
    done
  } | sort -u >"$staged.dirs"
  rm -rf "$staged"
  DESTDIR="$root" cmake --install "$build"
  mv "$staged.dirs" "$dirs"
  [ -z "$sudo_user" ] || chown -h "$sudo_user:${SUDO_GID:-$sudo_user}" "$dirs"
  # The manifest, written by root, stays the user's to rewrite next time.
  if [ -n "$sudo_user" ] && [ -f "$build/install_manifest.txt" ]; then
    chown -h "$sudo_user:${SUDO_GID:-$sudo_user}" "$build/install_manifest.txt"
  fi
}

do_uninstall() {
  local build=$1
  local manifest=$build/install_manifest.txt
  if [ ! -f "$manifest" ]; then
    say "nothing to uninstall: $manifest is missing (make install writes it)" >&2
    exit 1
  fi
  # The manifest names the files without DESTDIR.
  local root=${DESTDIR:-} unit="" path
  while IFS= read -r path || [ -n "$path" ]; do
    case $path in */systemd/system/hatmon.service) unit=$path ;; esac
  done <"$manifest"
  # The running service is stopped as systemd stops it (SIGINT: the fan off)
  # and disabled, when it is the unit this installation put there.
  local systemd=""
  if [ -z "$root" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
    systemd=yes
    if [ -n "$unit" ] && [ "$(systemctl show -p FragmentPath --value hatmon 2>/dev/null)" = "$unit" ]; then
      systemctl disable --now hatmon
    fi
  fi
  while IFS= read -r path || [ -n "$path" ]; do
    [ -n "$path" ] || continue
    path=$root$path
    if [ ! -e "$path" ] && [ ! -L "$path" ]; then
      continue
    fi
    case $path in
      */etc/hatmon.conf)
        if ! cmp -s "$path" "$conf_src"; then
          say "kept $path: it holds your own settings (remove it by hand when no longer wanted)"
          continue
        fi
        ;;
    esac
    echo "-- Removing: $path"
    rm -f -- "$path"
    # The folders named after the service go when they are empty.
    local dir
    dir=$(dirname -- "$path")
    if [ "$(basename -- "$dir")" = hatmon ]; then
      rmdir -- "$dir" 2>/dev/null || true
    fi
  done <"$manifest"
  # A changed file is not in the manifest of an install that found it there.
  if ! grep -qx /etc/hatmon.conf "$manifest" && [ -f "$root/etc/hatmon.conf" ] &&
    ! cmp -s "$root/etc/hatmon.conf" "$conf_src"; then
    say "kept $root/etc/hatmon.conf: it holds your own settings (remove it by hand when no longer wanted)"
  fi
  rm -f -- "$manifest"
  # The folders the installs made, the deepest first, where they are empty.
  if [ -f "$build/install_dirs.txt" ]; then
    sort -r "$build/install_dirs.txt" | while IFS= read -r path; do
      [ -z "$path" ] || rmdir -- "$root$path" 2>/dev/null || true
    done
    rm -f -- "$build/install_dirs.txt"
  fi
  if [ -n "$systemd" ] && [ -n "$unit" ]; then
    systemctl daemon-reload
  fi
  if getent passwd hatmon >/dev/null; then
    say "the system user hatmon stays (sudo userdel hatmon removes it)"
  fi
}

case "${1:-}" in
  install)
    [ $# -eq 4 ] || {
      echo "usage: $0 install BUILD_DIR PREFIX JOBS" >&2
      exit 2
    }
    do_install "$2" "$3" "$4"
    ;;
  uninstall)
    [ $# -eq 2 ] || {
      echo "usage: $0 uninstall BUILD_DIR" >&2
      exit 2
    }
    do_uninstall "$2"
    ;;
  *)
    echo "usage: $0 install BUILD_DIR PREFIX JOBS | uninstall BUILD_DIR" >&2
    exit 2
    ;;
esac
