#!/usr/bin/env bash
# The host side of the rig, sourced by every runner (bash): messages and the
# one table of exit codes, skips that fail in CI, the ELF architecture of a
# program, apt with one update when needed, caches filled atomically under a
# lock, the guest folder, and the qemu process's life and clean-up.
#
#   . tests/rig/host.sh
#   rig_init NAME          before anything else: closes inherited descriptors,
#                          makes $RIG_WORK (removed at exit), sets the traps
#
# Exit codes of a runner (rig_meaning prints the text of each):
#   0 passed; 77 skipped (never in CI); 124 the guest did not finish in time;
#   125 the guest could not be set up; 137 the guest script was killed by its
#   timeout; any other: the guest script's own failing status.

RIG_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RIG_CACHE_ROOT=${HATMON_RIG_CACHE:-/var/tmp/hatmon-rig-cache}
export PATH=$PATH:/usr/sbin:/sbin

RIG_SKIP=77
# shellcheck disable=SC2034 # for the runners that source this file
RIG_TIMEOUT=124
RIG_SETUP=125
# shellcheck disable=SC2034 # for the runners that source this file
RIG_KILLED=137

rig_meaning() { # status
  case $1 in
    0) echo "passed" ;;
    77) echo "skipped: the guest cannot run here" ;;
    124) echo "the guest did not finish in time" ;;
    125) echo "the guest could not be set up" ;;
    137) echo "the guest script was killed by its timeout" ;;
    *) echo "the guest script exited with $1" ;;
  esac
}

rig_log() { printf '%s: %s\n' "${RIG_NAME:-rig}" "$*" >&2; }
rig_die() {
  rig_log "ERROR: $*"
  exit "$RIG_SETUP"
}
# The guest cannot run on this machine. Outside CI that is a skip (77), which
# CTest shows as such; in CI it fails, so that a missing install step shows.
rig_skip() {
  if [ -n "${CI:-}" ]; then
    echo "${RIG_NAME:-rig} FAILED: the guest cannot run here: $*"
    exit 1
  fi
  echo "${RIG_NAME:-rig} SKIPPED: $*"
  exit "$RIG_SKIP"
}
# The runner's verdict on a status, one line, and the status kept for exit.
rig_report() { # status
  if [ "$1" -eq 0 ]; then
    echo "${RIG_NAME:-rig} passed"
  else
    echo "${RIG_NAME:-rig} FAILED: $(rig_meaning "$1")"
  fi
  return "$1"
}

# ---- start-up and clean-up
RIG_QEMU_JOB=
rig_cleanup() {
  local p _
  # The job may be gone with qemu still running: a TERM to the runner's
  # process group (.ci/run's stop) ends the job too, but not qemu, which its
  # timeout keeps in a group of its own.
  if [ -n "$RIG_QEMU_JOB" ]; then
    # Only our own qemu: its command line names our work folder.
    p=
    for _ in 1 2 3 4; do
      p=$(cat "$RIG_WORK/qemu.pid" 2>/dev/null || true)
      [ -n "$p" ] && break
      sleep 0.5
    done
    if [ -n "$p" ] && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -F "$RIG_WORK/" >/dev/null; then
      kill "$p" 2>/dev/null || true
    fi
    wait "$RIG_QEMU_JOB" 2>/dev/null || true
  fi
  [ -z "${RIG_WORK:-}" ] || rm -rf --one-file-system "$RIG_WORK"
}

# Descriptors above 2 that the caller left open (a CI driver's pipes, a
# lock) would reach every program the runner starts; mmdebstrap picks a free
# one for its hooks by number, and dash cannot parse a redirection to one
# above 9 (`cat >&11` fails with "Bad fd number" from a shell holding 3-10).
rig_close_fds() {
  local fd
  for fd in /proc/$$/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] 2>/dev/null || continue
    eval "exec $fd>&-" 2>/dev/null || true
  done
}

rig_init() { # name
  RIG_NAME=$1
  rig_close_fds
  RIG_WORK=$(mktemp -d -t "hatmon-${RIG_NAME// /-}.XXXXXX")
  trap rig_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

rig_need_root() { # what needs it
  [ "$(id -u)" -eq 0 ] || rig_skip "$1 needs root"
}

# ---- programs
# The Debian architecture of an ELF program: amd64, arm64, armhf, i386 or
# other; nothing when the file is not ELF.
rig_elf_arch() {
  [ "$(head -c 4 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || return 0
  case $(od -An -tu2 -j18 -N2 "$1" | tr -d ' \n') in
    62) echo amd64 ;;
    183) echo arm64 ;;
    40) echo armhf ;;
    3) echo i386 ;;
    *) echo other ;;
  esac
}
rig_triplet() { # debian-arch
  case $1 in
    amd64) echo x86_64-linux-gnu ;;
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    i386) echo i386-linux-gnu ;;
  esac
}

# ---- apt
RIG_APT_UPDATED=0
rig_apt_update() {
  [ "$RIG_APT_UPDATED" = 1 ] && return 0
  [ "$(id -u)" -eq 0 ] || rig_die "apt-get update needs root"
  rig_log "apt-get update"
  # An update beside this one (another stage, another clone's CI) holds the
  # lists' lock, which apt-get update does not wait for as install waits
  # for dpkg's: tried again for up to 10 minutes.
  local tries=0
  until apt-get -o DPkg::Lock::Timeout=600 update >"$RIG_WORK/apt-update.log" 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -ge 120 ] || ! grep -F 'Could not get lock' "$RIG_WORK/apt-update.log" >/dev/null; then
      cat "$RIG_WORK/apt-update.log" >&2
      rig_die "apt-get update failed"
    fi
    sleep 5
  done
  RIG_APT_UPDATED=1
}
rig_installed() { # package
  case $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) in *" installed") return 0 ;; esac
  return 1
}
# Installs the packages not yet installed; the lists are updated once, when
# an install from them failed.
rig_apt_install() { # package...
  local p missing=()
  for p in "$@"; do rig_installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$(id -u)" -eq 0 ] || rig_skip "installing ${missing[*]} needs root"
  for p in "${missing[@]}"; do
    case $p in *:*) rig_need_arch "${p##*:}" ;; esac
  done
  rig_log "apt-get install ${missing[*]}"
  if ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}" >"$RIG_WORK/apt.log" 2>&1; then
    rig_apt_update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
      --no-install-recommends "${missing[@]}" >"$RIG_WORK/apt.log" 2>&1 ||
      {
        tail -n 20 "$RIG_WORK/apt.log" >&2
        rig_die "apt-get install ${missing[*]} failed"
      }
  fi
}
# rig_need COMMAND:PACKAGE...: installs the package of each missing command.
rig_need() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
  done
  # shellcheck disable=SC2046 # one word a package
  [ ${#missing[@]} -eq 0 ] || rig_apt_install $(printf '%s\n' "${missing[@]}" | sort -u)
}
# Whether apt has a candidate for a package (after one update if the lists
# offer none). The answer is read whole: a `grep -q` on the pipe would leave at
# its first match, apt-cache die of SIGPIPE, and the pipeline fail under
# pipefail whatever apt offers.
rig_apt_offers() { # package
  local policy
  policy=$(apt-cache policy "$1" 2>/dev/null || true)
  if [[ $policy != *"Candidate: "[0-9]* ]] && [ "$(id -u)" -eq 0 ]; then
    rig_apt_update
    policy=$(apt-cache policy "$1" 2>/dev/null || true)
  fi
  [[ $policy == *"Candidate: "[0-9]* ]]
}
# apt fetches another architecture's packages only once dpkg knows it.
rig_need_arch() { # debian-arch
  [ "$1" = "$(dpkg --print-architecture)" ] && return 0
  [ "$1" = all ] && return 0
  dpkg --print-foreign-architectures | grep -x -- "$1" >/dev/null && return 0
  [ "$(id -u)" -eq 0 ] || rig_skip "dpkg does not know the architecture $1 and adding it needs root"
  rig_log "dpkg --add-architecture $1"
  dpkg --add-architecture "$1"
  RIG_APT_UPDATED=0
  rig_apt_update
}
# Downloads a package (NAME[:ARCH][=VERSION]) into DIR, not installed;
# prints the .deb's path.
rig_apt_download() { # package dir
  local want=$1 dir=$2 name f
  (cd "$dir" && apt-get download "$want" >"$RIG_WORK/apt-dl.log" 2>&1) || {
    rig_apt_update
    (cd "$dir" && apt-get download "$want" >"$RIG_WORK/apt-dl.log" 2>&1) ||
      {
        cat "$RIG_WORK/apt-dl.log" >&2
        return 1
      }
  }
  name=${want%%=*}
  name=${name%%:*}
  f=$(ls -t "$dir/${name}"_*.deb 2>/dev/null | sed -n 1p)
  [ -n "$f" ] || return 1
  printf '%s\n' "$f"
}

# ---- caches
# A cache entry is a folder named by its kind and a key that changes with
# whatever it is built from: $HATMON_RIG_CACHE (default /var/tmp/
# hatmon-rig-cache)/KIND/KEY. It is built in a folder of its own and renamed
# into place when complete, under a lock, so that two runs at once build it
# once and never see half of it.
rig_key() { # text... -> 16 hex digits
  printf '%s\n' "$@" | sha256sum | cut -c1-16
}
# rig_cache_fill DIR BUILDER [ARG...]: unless DIR/complete exists, runs
# BUILDER ARG... TMP to fill a new folder TMP, then renames it to DIR. The
# builder runs in a subshell under set -e (call rig_cache_fill as a command of
# its own, not in a condition, which would switch set -e off); a failing
# builder's status is returned and its folder removed.
rig_cache_fill() {
  local dir=$1 tmp lockfd rc=0 errexit=
  shift
  [ -f "$dir/complete" ] && return 0
  mkdir -p "$(dirname "$dir")"
  exec {lockfd}>"$dir.lock"
  flock -w 3600 "$lockfd" || rig_die "the cache $dir stayed locked for an hour"
  if [ ! -f "$dir/complete" ]; then
    tmp=$(mktemp -d "$dir.tmp.XXXXXX")
    rig_log "filling the cache $dir"
    [[ $- == *e* ]] && errexit=1
    set +e
    (
      set -e
      "$@" "$tmp"
    )
    rc=$?
    [ -z "$errexit" ] || set -e
    if [ "$rc" -eq 0 ]; then
      date -u >"$tmp/complete"
      rm -rf --one-file-system "$dir"
      mv "$tmp" "$dir"
    else
      rm -rf --one-file-system "$tmp"
    fi
  fi
  exec {lockfd}>&-
  return "$rc"
}

# ---- the guest folder
# $RIG_WORK/guest: the guest script as test.sh, the guest helpers as
# rig-guest.sh beside it, and whatever the runner adds.
rig_guest_dir() { # guest-script
  RIG_GUEST=$RIG_WORK/guest
  mkdir -p "$RIG_GUEST"
  cp "$1" "$RIG_GUEST/test.sh"
  cp "$RIG_DIR/guest.sh" "$RIG_GUEST/rig-guest.sh"
}

# ---- qemu
# rig_virt_dtb OUT QEMU-ARGS...: qemu's own device tree of the arm64 virt
# machine that QEMU-ARGS make, plus an i2c0 alias to a disabled node (the
# Pi's tree has one too): dynamic I2C adapter numbers then start at 1, and
# the stub becomes /dev/i2c-1.
rig_virt_dtb() {
  local out=$1 t=$RIG_WORK/virt
  shift
  qemu-system-aarch64 "$@" -machine dumpdtb="$t.dtb" >/dev/null 2>&1 ||
    rig_die "qemu-system-aarch64 cannot dump the virt machine's device tree"
  dtc -q -I dtb -O dts -o "$t.dts" "$t.dtb" || rig_die "dtc cannot read the virt device tree"
  sed -i '$d' "$t.dts"
  printf '\n\ti2c0 {\n\t\tstatus = "disabled";\n\t};\n\n\taliases {\n\t\ti2c0 = "/i2c0";\n\t};\n};\n' >>"$t.dts"
  dtc -q -I dts -O dtb -o "$out" "$t.dts" || rig_die "dtc cannot build the guest's device tree"
}
# -accel and -cpu for an x86-64 guest: KVM only where the CPU shows it (a host
# that is itself a VM may have /dev/kvm and no usable KVM), else TCG.
rig_x86_accel() { # auto|kvm|tcg -> RIG_ACCEL, RIG_ACCEL_ARGS
  RIG_ACCEL=${1:-auto}
  if [ "$RIG_ACCEL" = auto ]; then
    RIG_ACCEL=tcg
    if [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then RIG_ACCEL=kvm; fi
  fi
  # shellcheck disable=SC2034 # for the runners that source this file
  case $RIG_ACCEL in
    kvm) RIG_ACCEL_ARGS=(-accel kvm -cpu host) ;;
    tcg) RIG_ACCEL_ARGS=(-accel tcg -cpu max) ;;
    *) rig_die "the acceleration must be auto, kvm or tcg, not '$RIG_ACCEL'" ;;
  esac
}
# rig_qemu SECONDS OUTPUT QEMU ARG...: runs qemu with its pid file in the
# work folder, stdin closed, stderr in $RIG_WORK/qemu.err, and the chardev
# "rigout" (the guest's report) streamed to this script's stdout and into
# OUTPUT. It runs in the background and is waited for, so that a TERM or INT
# acts at once (bash defers traps while a foreground pipeline runs); the exit
# trap stops it. Sets RIG_QEMU_RC (124 or 137: out of time) and RIG_QEMU_SECONDS.
rig_qemu() {
  local limit=$1 out=$2 start
  shift 2
  start=$(date +%s.%N)
  (
    set +e
    timeout -k 10 "$limit" "$@" -pidfile "$RIG_WORK/qemu.pid" \
      -chardev stdio,id=rigout,signal=off </dev/null 2>"$RIG_WORK/qemu.err" |
      tr -d '\r' | tee "$out"
    echo "${PIPESTATUS[0]}" >"$RIG_WORK/qemu.rc"
  ) &
  RIG_QEMU_JOB=$!
  wait "$RIG_QEMU_JOB" || true
  RIG_QEMU_JOB=
  RIG_QEMU_RC=$(cat "$RIG_WORK/qemu.rc" 2>/dev/null || echo 125)
  # shellcheck disable=SC2034 # for the runners that source this file
  RIG_QEMU_SECONDS=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  if [ -s "$out" ] && [ -n "$(tail -c 1 "$out")" ]; then echo; fi
}
rig_qemu_timed_out() { [ "$RIG_QEMU_RC" = 124 ] || [ "$RIG_QEMU_RC" = 137 ]; }
# The end of a guest's console and qemu's own messages, for a guest that did
# not report.
rig_show_console() { # console-log [lines]
  rig_log "---- last lines of the guest console ----"
  tr -d '\r' <"$1" | tail -n "${2:-40}" >&2
  if [ -s "$RIG_WORK/qemu.err" ]; then
    rig_log "---- qemu ----"
    cat "$RIG_WORK/qemu.err" >&2
  fi
}

# ---- Debian roots
# The host's Debian entries for a suite (and its -updates and -security), as
# one-line sources.list entries; $HATMON_RIG_MIRRORS (one a line) instead when
# set; deb.debian.org when the host has none.
rig_debian_mirrors() { # [suite]
  local suite=${1:-bookworm} f
  if [ -n "${HATMON_RIG_MIRRORS:-}" ]; then
    printf '%s\n' "$HATMON_RIG_MIRRORS"
    return 0
  fi
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && grep -E '^deb[[:space:]]' "$f" | awk -v s="$suite" '$3 == s || $3 == s "-updates" || $3 == s "-security"'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v s="$suite" 'function flush(  n, m, i, j, x, u) {
				if (types ~ /(^| )deb( |$)/) {
					n = split(suites, x, " "); m = split(uris, u, " ")
					for (i = 1; i <= n; i++) if (x[i] == s || x[i] == s "-updates" || x[i] == s "-security")
						for (j = 1; j <= m; j++) print "deb " u[j] " " x[i] " " comps
				}
				types = uris = suites = comps = ""
			}
			/^[[:space:]]*$/ { flush(); next }
			/^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
			/^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
			/^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
			/^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
			END { flush() }' "$f"
    done
  } | grep . || echo "deb http://deb.debian.org/debian $suite main"
}

rig_qemu_cpu() { # debian-arch -> qemu's name of the CPU
  case $1 in
    arm64) echo aarch64 ;;
    armhf | armel) echo arm ;;
    amd64) echo x86_64 ;;
    i386) echo i386 ;;
    *) echo "$1" ;;
  esac
}
# Programs of a foreign architecture run through qemu's user-mode emulation:
# Debian's qemu-user-binfmt registered with binfmt_misc (as
# scripts/qemu-binfmt.sh does where no systemd did), and qemu-user-static's
# emulator, unpacked into the cache (not installed: it conflicts with
# qemu-user-binfmt, which the cross builds use). Prints the static emulator.
rig_foreign_exec() { # debian-arch
  local cpu deb ver dir
  cpu=$(rig_qemu_cpu "$1")
  # arch-test: mmdebstrap's check that the emulation works.
  rig_apt_install qemu-user qemu-user-binfmt arch-test
  "$RIG_DIR/../../scripts/qemu-binfmt.sh" "$cpu" >&2 || rig_die "cannot register qemu-$cpu with binfmt_misc"
  ver=$(dpkg-query -W -f='${Version}' qemu-user)
  dir=$RIG_CACHE_ROOT/qemu-user-static/$(rig_key "$ver")
  _rig_unpack_qemu() { # dir
    mkdir -p "$1/debs"
    deb=$(rig_apt_download "qemu-user-static=$ver" "$1/debs") || rig_die "cannot download qemu-user-static=$ver"
    dpkg -x "$deb" "$1/pkg"
    mv "$1"/pkg/usr/bin/qemu-*-static "$1/"
    rm -rf "$1/debs" "$1/pkg"
  }
  rig_cache_fill "$dir" _rig_unpack_qemu
  [ -f "$dir/complete" ] || return 1
  [ -x "$dir/qemu-$cpu-static" ] || rig_die "qemu-user-static has no qemu-$cpu-static"
  echo "$dir/qemu-$cpu-static"
}
# rig_debian_root ARCH SUITE PACKAGES [HOOK]: a Debian root of ARCH made by
# mmdebstrap (variant apt plus PACKAGES, comma-separated), cached; sets
# RIG_ROOT to it. HOOK, a program, runs as mmdebstrap's customize hook with the
# root as its argument (on the host, as root); its content is part of the
# key, with the architecture, suite, packages and mirrors. A foreign root
# holds qemu's static emulator where binfmt_misc looks for it, so that
# `chroot "$RIG_ROOT" ...` runs on this host. The cached root is shared:
# copy it (cp -a, or mke2fs -d for a disk) before changing anything in it.
rig_debian_root() {
  local arch=$1 suite=$2 pkgs=$3 hook=${4:-} key emu='' mirrors
  rig_need mmdebstrap:mmdebstrap
  mapfile -t mirrors < <(rig_debian_mirrors "$suite")
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    emu=$(rig_foreign_exec "$arch")
  fi
  key=$(rig_key "$arch" "$suite" "$pkgs" "${mirrors[@]}" "$([ -z "$hook" ] || sha256sum <"$hook")" \
    "$(declare -f rig_debian_root)")
  _rig_mmdebstrap() { # out
    local cpu args=() run=()
    cpu=$(rig_qemu_cpu "$arch")
    if [ -n "$emu" ]; then
      # Inside the root, where the binfmt_misc entry of qemu-user-binfmt
      # looks for the emulator when a program starts in a chroot.
      args+=(--setup-hook="mkdir -p \"\$1/usr/libexec/qemu-binfmt\" && cp '$emu' \"\$1/usr/libexec/qemu-binfmt/$cpu-binfmt-P\"")
      # mmdebstrap wants /usr/bin/qemu-CPU-static on the host: there, in
      # an overlay seen only by its own mount namespace.
      mkdir -p "$1/overlay/bin" "$1/overlay/work"
      cp "$emu" "$1/overlay/bin/"
      run=(unshare -m --propagation private sh -c 'mount -t overlay overlay \
				-o lowerdir=/usr/bin,upperdir="$1",workdir="$2" /usr/bin && shift 2 && exec "$@"'
        sh "$1/overlay/bin" "$1/overlay/work")
    fi
    [ -z "$hook" ] || args+=(--customize-hook="'$hook' \"\$1\"")
    rig_log "mmdebstrap $suite for $arch (${pkgs:-no extra packages})"
    "${run[@]}" mmdebstrap --mode=root --architectures="$arch" --variant=apt ${pkgs:+--include="$pkgs"} \
      "${args[@]}" "$suite" "$1/root" "${mirrors[@]}" >"$1/mmdebstrap.log" 2>&1 ||
      {
        tail -n 40 "$1/mmdebstrap.log" >&2
        return 1
      }
    rm -rf "$1/overlay"
  }
  RIG_ROOT=$RIG_CACHE_ROOT/root-$arch/$suite-$key
  rig_cache_fill "$RIG_ROOT" _rig_mmdebstrap
  [ -f "$RIG_ROOT/complete" ] || return 1
  RIG_ROOT=$RIG_ROOT/root
}
