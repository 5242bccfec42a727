#!/bin/sh
# Installs the Debian packages the build needs, when any is missing.
# Usage: scripts/deps.sh [extra-package ...]
# An extra package may name a foreign architecture (libpng-dev:arm64); that
# architecture is then added to dpkg first, for the cross builds.
set -eu

# busybox-static: the rig's self-test runs the guest helpers under busybox ash,
# as the kernel guests do.
pkgs="cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpng-dev busybox-static $*"

missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "hatmon: installing the missing build packages:$missing"
if [ "$(id -u)" -eq 0 ]; then
  sudo=""
elif command -v sudo >/dev/null 2>&1; then
  sudo="sudo"
else
  echo "hatmon: these packages are missing and there is no sudo; install them as root:$missing" >&2
  exit 1
fi

native=$(dpkg --print-architecture)
for p in $missing; do
  case "$p" in
    *:*)
      arch=${p##*:}
      if [ "$arch" != "$native" ] && [ "$arch" != all ] &&
        ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "hatmon: adding the dpkg architecture $arch"
        $sudo dpkg --add-architecture "$arch"
      fi
      ;;
  esac
done

# Another install (a CI stage beside this one) may hold dpkg's lock a while.
lock="-o DPkg::Lock::Timeout=600"
# apt-get update does not wait for the lists' lock that another update holds
# (another clone's CI): tried again for up to 10 minutes.
err=$(mktemp)
tries=0
# shellcheck disable=SC2086
until $sudo apt-get $lock update -q 2>"$err"; do
  tries=$((tries + 1))
  if [ "$tries" -ge 120 ] || ! grep -F 'Could not get lock' "$err" >/dev/null; then
    cat "$err" >&2
    break
  fi
  sleep 5
done
rm -f "$err"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get $lock install -y -q --no-install-recommends $missing
