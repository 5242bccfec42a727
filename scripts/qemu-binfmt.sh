#!/bin/sh
# Lets the kernel start arm64 and armhf programs through qemu's user-mode
# emulation: the cross-built tests start helper programs (hatmon-sim,
# hatmon-replay) themselves, which the emulator of ctest alone does not cover.
# Registers the entries of Debian's qemu-user-binfmt where no running systemd
# has done so (CI, containers, chroots).
# Usage: scripts/qemu-binfmt.sh aarch64 arm
set -eu

dir=/proc/sys/fs/binfmt_misc
if [ "$(id -u)" -eq 0 ]; then
  sudo=""
else
  sudo="sudo"
fi

# Two builds (cross-arm64 and cross-armhf, or two clones' CI) may get here
# at once: the loser of a race finds the winner's mount or entry, and that is
# success.
if [ ! -e "$dir/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || [ -e "$dir/register" ] ||
    $sudo mount -t binfmt_misc binfmt_misc "$dir"
fi
# The machine's own programs need no emulator (qemu-user-binfmt has no entry
# for them).
case $(uname -m) in
  aarch64 | arm64) own=aarch64 ;;
  arm*) own=arm ;;
  *) own=$(uname -m) ;;
esac
for cpu in "$@"; do
  if [ "$cpu" = "$own" ] || [ -e "$dir/qemu-$cpu" ]; then
    continue
  fi
  conf=/usr/lib/binfmt.d/qemu-$cpu.conf
  if [ ! -r "$conf" ]; then
    echo "hatmon: $conf is missing (package qemu-user-binfmt)" >&2
    exit 1
  fi
  if grep -v '^[#;]' "$conf" | $sudo tee "$dir/register" >/dev/null 2>&1; then
    echo "hatmon: registered qemu-$cpu with binfmt_misc"
  elif [ ! -e "$dir/qemu-$cpu" ]; then
    echo "hatmon: qemu-$cpu could not be registered with binfmt_misc" >&2
    exit 1
  fi
done
