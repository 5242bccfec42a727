#!/bin/sh
# Installs the Debian packages the build needs, when any is missing.
# Usage: scripts/deps.sh [extra-package ...]
#        scripts/deps.sh --only package ...      these alone
#        scripts/deps.sh --build-deps ARCH       the Build-Depends of debian/control
#                                                for the package of ARCH (make deb)
# A package may name a foreign architecture (libpng-dev:arm64); that
# architecture is then added to dpkg first, for the cross builds.
set -eu

build_deps=""
case "${1:-}" in
  --only)
    shift
    pkgs="$*"
    ;;
  --build-deps)
    [ $# -eq 2 ] || {
      echo "usage: $0 --build-deps ARCH" >&2
      exit 2
    }
    cd "$(dirname "$0")/.."
    # What dpkg-buildpackage will ask for: nocheck, as make deb builds;
    # cross where ARCH is not this machine's.
    if [ "$2" = "$(dpkg --print-architecture)" ]; then
      build_deps="-P nocheck"
    else
      build_deps="--host-architecture $2 -P cross,nocheck"
    fi
    # shellcheck disable=SC2046 # the options, one word each
    dpkg-checkbuilddeps $(echo "$build_deps" | sed 's/--host-architecture/-a/') 2>/dev/null && exit 0
    pkgs=""
    ;;
  *)
    # busybox-static: the rig's self-test runs the guest helpers under busybox
    # ash, as the kernel guests do.
    pkgs="cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libpng-dev busybox-static $*"
    ;;
esac

missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && [ -z "$build_deps" ] && exit 0

if [ -n "$build_deps" ]; then
  echo "hatmon: installing the package's missing build dependencies (debian/control)"
else
  echo "hatmon: installing the missing build packages:$missing"
fi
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
if [ -n "$build_deps" ]; then
  # shellcheck disable=SC2086 # sudo, the lock option and the packages: one word each
  DEBIAN_FRONTEND=noninteractive $sudo apt-get $lock build-dep -y -q --no-install-recommends $build_deps "$PWD"
else
  # shellcheck disable=SC2086 # sudo, the lock option and the packages: one word each
  DEBIAN_FRONTEND=noninteractive $sudo apt-get $lock install -y -q --no-install-recommends $missing
fi
