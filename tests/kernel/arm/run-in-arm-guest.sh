#!/usr/bin/env bash
# run-in-arm-guest.sh: runs DIR/test.sh inside an arm64 qemu guest (virt
# machine, Cortex-A72 like the Pi 4's, TCG) booting Debian's own arm64 kernel,
# the counterpart of the x86 guest runner beside the repository.
#
# The guest has:
#   * i2c-stub with chips at RIG_I2C_ADDRS (0x3c,0x20) as /dev/i2c-1: the device
#     tree names an (absent) i2c0, as the Pi's does, so the stub is adapter 1
#   * gpio-sim: one chip of RIG_GPIO_LINES (54) lines labelled RIG_GPIO_LABEL
#     (pinctrl-bcm2711), sysfs GPIO numbers from RIG_GPIO_BASE (512). The virt
#     machine's own 8-line PL061 is gpiochip0, so the simulated chip is
#     /dev/gpiochip1: programs must find the header chip by its label, as on
#     the Pi 5, whose header chip is not gpiochip0 either
#   * a tmpfs over /sys/class/thermal with thermal_zone0/{temp,type} (writable)
#   * a writable /etc/issue
#   * busybox, i2c-tools and libgpiod tools, all from Debian's arm64 packages
# Debian's arm64 kernel has neither i2c-stub nor gpio-sim: both are built out of
# tree from linux-source against its arm64 headers with the cross compiler.
# DIR is copied to /test; test.sh runs there with busybox sh as root. ELF files
# in DIR may be arm64 or armhf (32-bit, run through the kernel's compat layer);
# the loader and libraries they need are copied in. stdout and stderr of
# test.sh come back on a virtio console and are printed here; the exit status
# is test.sh's. 124: the guest did not finish in time; 125: setup failed.
set -euo pipefail

usage() {
	cat <<'EOF'
Usage: run-in-arm-guest.sh [-v] DIR
Environment (defaults in brackets):
  RIG_ARM_CACHE      downloads and builds, keyed by package versions
                     [/var/tmp/hatmon-arm-rig-cache]
  RIG_TEST_TIMEOUT   seconds test.sh may run in the guest [300]
  RIG_BOOT_MARGIN    extra seconds for boot and setup [180]
  RIG_MEM / RIG_SMP  guest memory in MiB / CPUs [512 / 1]
  RIG_I2C_ADDRS      i2c-stub chip addresses [0x3c,0x20]
  RIG_GPIO_LINES     lines of the simulated chip [54]
  RIG_GPIO_LABEL     label of the simulated chip [pinctrl-bcm2711]
  RIG_GPIO_BASE      sysfs GPIO number of line 0; -1 = kernel's choice [512]
  RIG_THERMAL_TEMP   initial thermal_zone0/temp [45000]
  RIG_ISSUE          initial first line of /etc/issue [Debian GNU/Linux 12 \n \l]
  RIG_KERNEL_PKG     Debian arm64 kernel package [the one linux-image-arm64 depends on]
  RIG_EXTRA_DEBS     more Debian packages whose programs go into the guest,
                     e.g. "strace:armhf" [none]
  RIG_VERBOSE        1 = also print the guest kernel console [0] (same as -v)
EOF
}

log() { printf 'run-in-arm-guest: %s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 125; }

VERBOSE=${RIG_VERBOSE:-0}
while [ $# -gt 0 ]; do
	case $1 in
	-v) VERBOSE=1; shift ;;
	-h|--help) usage; exit 0 ;;
	--) shift; break ;;
	-*) usage >&2; exit 125 ;;
	*) break ;;
	esac
done
[ $# -eq 1 ] || { usage >&2; exit 125; }
TESTDIR=$1
[ -f "$TESTDIR/test.sh" ] || die "no test.sh in $TESTDIR"
TESTDIR=$(cd "$TESTDIR" && pwd)

CACHE=${RIG_ARM_CACHE:-/var/tmp/hatmon-arm-rig-cache}
TEST_TIMEOUT=${RIG_TEST_TIMEOUT:-300}
BOOT_MARGIN=${RIG_BOOT_MARGIN:-180}
MEM=${RIG_MEM:-512}
SMP=${RIG_SMP:-1}
I2C_ADDRS=${RIG_I2C_ADDRS:-0x3c,0x20}
I2C_BUS=1
GPIO_LINES=${RIG_GPIO_LINES:-54}
GPIO_LABEL=${RIG_GPIO_LABEL:-pinctrl-bcm2711}
GPIO_BASE=${RIG_GPIO_BASE:-512}
THERMAL_TEMP=${RIG_THERMAL_TEMP:-45000}
ISSUE=${RIG_ISSUE:-'Debian GNU/Linux 12 \n \l'}
KPKG=${RIG_KERNEL_PKG:-}
read -r -a EXTRA_DEBS <<<"${RIG_EXTRA_DEBS:-}"

num() { [[ $2 =~ ^-?[0-9]+$ ]] || die "$1 must be a number, got '$2'"; }
num RIG_TEST_TIMEOUT "$TEST_TIMEOUT"; num RIG_BOOT_MARGIN "$BOOT_MARGIN"; num RIG_MEM "$MEM"
num RIG_SMP "$SMP"; num RIG_GPIO_LINES "$GPIO_LINES"; num RIG_GPIO_BASE "$GPIO_BASE"
num RIG_THERMAL_TEMP "$THERMAL_TEMP"
[[ $I2C_ADDRS =~ ^0x[0-7][0-9a-fA-F](,0x[0-7][0-9a-fA-F])*$ ]] || die "RIG_I2C_ADDRS must look like 0x3c,0x20"
[[ $GPIO_LABEL =~ ^[A-Za-z0-9_.:-]+$ ]] || die "RIG_GPIO_LABEL may hold only [A-Za-z0-9_.:-]"

W=$(mktemp -d -t run-in-arm-guest.XXXXXX)
QJOB=
cleanup() {
	local p i
	if [ -n "$QJOB" ] && kill -0 "$QJOB" 2>/dev/null; then
		# Only our own qemu: its command line names our work directory.
		for i in 1 2 3 4; do
			p=$(cat "$W/qemu.pid" 2>/dev/null || true)
			[ -n "$p" ] && break
			sleep 0.5
		done
		if [ -n "$p" ] && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$W/"; then
			kill "$p" 2>/dev/null || true
		fi
		wait "$QJOB" 2>/dev/null || true
	fi
	rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- host tools
APT_UPDATED=0
apt_update() {
	[ "$APT_UPDATED" = 1 ] && return 0
	[ "$(id -u)" = 0 ] || die "apt-get update needs root"
	log "apt-get update"
	apt-get update >"$W/apt-update.log" 2>&1 || { cat "$W/apt-update.log" >&2; die "apt-get update failed"; }
	APT_UPDATED=1
}
apt_install() {
	[ "$(id -u)" = 0 ] || die "missing host packages ($*); install them or run as root"
	log "apt-get install $*"
	if ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >"$W/apt.log" 2>&1; then
		apt_update
		DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" >"$W/apt.log" 2>&1 ||
			{ tail -n 20 "$W/apt.log" >&2; die "apt-get install $* failed"; }
	fi
}
# apt fetches another architecture's packages only once dpkg knows it.
need_arch() { # debian-arch
	[ "$1" = "$(dpkg --print-architecture)" ] && return 0
	dpkg --print-foreign-architectures | grep -qx "$1" && return 0
	[ "$(id -u)" = 0 ] || die "dpkg does not know the architecture $1; run as root"
	log "dpkg --add-architecture $1"
	dpkg --add-architecture "$1"
	APT_UPDATED=0
	apt_update
}

PATH=$PATH:/usr/sbin:/sbin
CROSS=aarch64-linux-gnu-
missing=()
for pair in qemu-system-aarch64:qemu-system-arm dtc:device-tree-compiler cpio:cpio xz:xz-utils gzip:gzip \
	make:make readelf:binutils timeout:coreutils dpkg-deb:dpkg \
	${CROSS}gcc:gcc-aarch64-linux-gnu ${CROSS}strip:binutils-aarch64-linux-gnu ${CROSS}objcopy:binutils-aarch64-linux-gnu; do
	command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
	# shellcheck disable=SC2207
	missing=($(printf '%s\n' "${missing[@]}" | sort -u))
	apt_install "${missing[@]}"
fi
qemu-system-aarch64 -version >/dev/null 2>&1 || die "qemu-system-aarch64 does not run here"
need_arch arm64

# The architectures of the test's own programs: each needs its loader and libc.
elf_arch() { # file -> arm64 | armhf | nothing
	[ "$(head -c 4 "$1" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || return 0
	case $(od -An -tu2 -j18 -N2 "$1" | tr -d ' ') in
	183) echo arm64 ;;
	40) echo armhf ;;
	*) echo other ;;
	esac
}
triplet() { case $1 in arm64) echo aarch64-linux-gnu ;; armhf) echo arm-linux-gnueabihf ;; esac; }
mapfile -t test_elves < <(find "$TESTDIR" -type f -print | while read -r f; do [ -n "$(elf_arch "$f")" ] && echo "$f"; done)
arches=(arm64)
for f in "${test_elves[@]}"; do
	a=$(elf_arch "$f")
	case $a in
	arm64) ;;
	armhf) [[ " ${arches[*]} " == *" armhf "* ]] || arches+=(armhf) ;;
	*) die "$f is not an arm64 or armhf program" ;;
	esac
done
for d in "${EXTRA_DEBS[@]}"; do
	case $d in *:armhf) [[ " ${arches[*]} " == *" armhf "* ]] || arches+=(armhf) ;; esac
done
for a in "${arches[@]}"; do need_arch "$a"; done

# ---------------------------------------------------------------- versions
# One apt-cache call (each costs about a second) names the kernel and the
# versions of every package the guest takes; they key the cache.
user_pkgs=(busybox-static:arm64 i2c-tools:arm64 libi2c0:arm64 gpiod:arm64 libgpiod2:arm64)
for a in "${arches[@]}"; do user_pkgs+=("libc6:$a"); done
user_pkgs+=("${EXTRA_DEBS[@]}")
query() {
	apt-cache show --no-all-versions ${KPKG:+"$KPKG:arm64"} linux-image-arm64:arm64 "${user_pkgs[@]}" 2>/dev/null |
		awk '/^Package:/ {p=$2} /^Architecture:/ {a=$2} /^Version:/ {v=$2}
			/^Depends:/ {d=$0}
			/^$/ { if (p != "") print p, a, v, d; p=""; a=""; v=""; d="" }
			END { if (p != "") print p, a, v, d }' >"$W/versions" || true
}
query
grep -q '^linux-image-arm64 ' "$W/versions" || { apt_update; query; }
if [ -z "$KPKG" ]; then
	read -r KPKG KVER < <(sed -n 's/^linux-image-arm64 .*Depends: //p' "$W/versions" | tr ',' '\n' |
		sed -nE 's/^ *(linux-image-[^ ]+) \(= ([^)]+)\).*/\1 \2/p' | head -n 1) || true
else
	KVER=$(awk -v p="$KPKG" '$1 == p {print $3; exit}' "$W/versions")
fi
[ -n "${KPKG:-}" ] && [ -n "${KVER:-}" ] || die "cannot resolve the arm64 kernel package in apt (linux-image-arm64 / RIG_KERNEL_PKG)"
KREL=${KPKG#linux-image-}
KREL=${KREL%-unsigned}
KDIR=$CACHE/kernel-$KREL-$KVER

# Download a package (arch-qualified, optionally =version) into $2; prints the .deb path.
apt_download() { # pkg[:arch][=ver] dir
	local want=$1 dir=$2 name f
	( cd "$dir" && apt-get download "$want" >"$W/apt-dl.log" 2>&1 ) || {
		apt_update
		( cd "$dir" && apt-get download "$want" >"$W/apt-dl.log" 2>&1 ) || { cat "$W/apt-dl.log" >&2; return 1; }
	}
	name=${want%%=*}; name=${name%%:*}
	f=$(ls -t "$dir/${name}"_*.deb 2>/dev/null | head -n 1)
	[ -n "$f" ] || return 1
	printf '%s\n' "$f"
}

# Print the value of FIELD from the .modinfo section of a module file.
modinfo_field() { # file field
	local f=$1 t=$W/modinfo
	case $f in
	*.xz) xz -dc "$f" >"$t.ko" ;;
	*.zst) zstd -dcq "$f" >"$t.ko" ;;
	*) cp "$f" "$t.ko" ;;
	esac
	"${CROSS}objcopy" -O binary --only-section=.modinfo "$t.ko" "$t.info" 2>/dev/null || true
	tr '\0' '\n' <"$t.info" 2>/dev/null | sed -n "s/^$2=//p"
	rm -f "$t.ko" "$t.info"
}
find_module() { # moddir name
	local n=$2
	find "$1" \( -name "$n.ko*" -o -name "${n//_/-}.ko*" -o -name "${n//-/_}.ko*" \) -print -quit
}

# i2c-stub (when the kernel lacks it) and gpio-sim (always: it gets a 'base'
# parameter), cross-built from linux-source against the arm64 headers.
build_modules() { # kdir-under-construction
	local out=$1 b=$W/modbuild hdrdeb dep f hdir mm srcdeb cfg=$1/config want_stub=0 cc
	mkdir -p "$b/root" "$b/mod" "$W/debs"
	grep -qE '^CONFIG_I2C_STUB=[ym]' "$cfg" || want_stub=1
	log "building gpio-sim$([ $want_stub = 1 ] && echo ' and i2c-stub') for $KREL with ${CROSS}gcc"
	hdrdeb=$(apt_download "linux-headers-$KREL:arm64=$KVER" "$W/debs") || die "no linux-headers-$KREL:arm64=$KVER"
	dpkg -x "$hdrdeb" "$b/root"
	# The common headers are for all architectures; kbuild's programs run on
	# this machine, so they come in its own architecture.
	for dep in $(dpkg-deb -f "$hdrdeb" Depends | tr ',' '\n' | awk '{print $1}' | grep -E '^linux-(headers|kbuild)-'); do
		f=$(apt_download "$dep=$KVER" "$W/debs") || f=$(apt_download "$dep" "$W/debs") || die "cannot get $dep"
		dpkg -x "$f" "$b/root"
	done
	hdir=$b/root/usr/src/linux-headers-$KREL
	[ -f "$hdir/Makefile" ] || die "unexpected layout of linux-headers-$KREL"
	sed -i -E "s|^include /usr/src/|include $b/root/usr/src/|" "$hdir/Makefile"
	cc=$(grep -oE 'gcc-[0-9]+' "$hdir/.kernelvariables" 2>/dev/null | head -n 1 || true)
	if [ -n "$cc" ] && ! command -v "$CROSS$cc" >/dev/null 2>&1; then
		apt_install "$cc-aarch64-linux-gnu"
	fi
	mm=$(printf '%s\n' "$KVER" | grep -oE '^[0-9]+\.[0-9]+')
	srcdeb=$(apt_download "linux-source-$mm=$KVER" "$W/debs") || srcdeb=$(apt_download "linux-source-$mm" "$W/debs") ||
		die "no linux-source-$mm"
	dpkg-deb --fsys-tarfile "$srcdeb" | tar -xO "./usr/src/linux-source-$mm.tar.xz" | xz -dc -T0 |
		tar -x -C "$b" "linux-source-$mm/drivers/gpio/gpio-sim.c" "linux-source-$mm/drivers/gpio/gpiolib.h" \
			"linux-source-$mm/kernel/irq/irq_sim.c" "linux-source-$mm/drivers/i2c/i2c-stub.c" ||
		die "cannot extract the module sources from linux-source-$mm"
	rm -f "$srcdeb"
	local s=$b/linux-source-$mm
	cp "$s/drivers/gpio/gpio-sim.c" "$b/mod/gpio-sim-core.c"
	cp "$s/drivers/gpio/gpiolib.h" "$b/mod/"
	# Module parameter 'base': the sysfs GPIO number of line 0 (-1: dynamic).
	grep -q $'^\tgc->base = -1;' "$b/mod/gpio-sim-core.c" || die "gpio-sim.c: cannot add the 'base' parameter"
	sed -i $'s/^\tgc->base = -1;/\tgc->base = rig_gpio_base;/' "$b/mod/gpio-sim-core.c"
	sed -i '0,/^static int gpio_sim_add_bank/s//static int rig_gpio_base = -1;\nmodule_param_named(base, rig_gpio_base, int, 0644);\nMODULE_PARM_DESC(base, "GPIO number of line 0 of each chip (-1: dynamic)");\n\nstatic int gpio_sim_add_bank/' "$b/mod/gpio-sim-core.c"
	if grep -q '^CONFIG_IRQ_SIM=y' "$cfg"; then
		printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o\n' >"$b/mod/Kbuild"
	else
		# gpio-sim needs the irq simulator, which the kernel lacks: build it in.
		cp "$s/kernel/irq/irq_sim.c" "$b/mod/"
		if ! grep -qw irq_to_desc "$hdir/Module.symvers"; then
			sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq_safe(irqnum);/' "$b/mod/irq_sim.c"
		fi
		printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o irq_sim.o\n' >"$b/mod/Kbuild"
	fi
	if [ $want_stub = 1 ]; then
		cp "$s/drivers/i2c/i2c-stub.c" "$b/mod/"
		echo 'obj-m += i2c-stub.o' >>"$b/mod/Kbuild"
	fi
	make -C "$hdir" M="$b/mod" ARCH=arm64 CROSS_COMPILE="$CROSS" -j 8 modules >"$b/build.log" 2>&1 ||
		{ tail -n 30 "$b/build.log" >&2; die "module build failed"; }
	"${CROSS}strip" --strip-debug -o "$out/mods/gpio-sim.ko" "$b/mod/gpio-sim.ko"
	[ $want_stub = 0 ] || "${CROSS}strip" --strip-debug -o "$out/mods/i2c-stub.ko" "$b/mod/i2c-stub.ko"
	rm -rf "$b"
}

prepare_kernel() {
	local t=$CACHE/.tmp-$KREL-$$ deb root mdir img cfg m opt
	rm -rf "$t"; mkdir -p "$t/mods" "$t/pkg" "$W/debs"
	log "fetching $KPKG:arm64=$KVER"
	deb=$(apt_download "$KPKG:arm64=$KVER" "$W/debs") || die "apt-get download $KPKG:arm64=$KVER failed"
	dpkg -x "$deb" "$t/pkg"
	rm -f "$W"/debs/*.deb
	root=$t/pkg
	img=$(ls "$root/boot/vmlinuz-$KREL" 2>/dev/null | head -n 1 || true)
	cfg=$(ls "$root/boot/config-$KREL" 2>/dev/null | head -n 1 || true)
	mdir=$(ls -d "$root/lib/modules/$KREL" "$root/usr/lib/modules/$KREL" 2>/dev/null | head -n 1 || true)
	[ -n "$img" ] && [ -n "$cfg" ] && [ -n "$mdir" ] || die "unexpected layout of $KPKG"
	# arm64 images are plain or gzip-compressed Image files; qemu boots either,
	# the plain one without a decompression step.
	if [ "$(head -c 2 "$img" | od -An -tx1 | tr -d ' ')" = 1f8b ]; then gzip -dc "$img" >"$t/Image"; else cp "$img" "$t/Image"; fi
	cp "$cfg" "$t/config"
	# 32-bit programs need CONFIG_COMPAT; the rest is the simulated board.
	for opt in CONFIG_COMPAT CONFIG_I2C_CHARDEV CONFIG_CONFIGFS_FS CONFIG_GPIO_SYSFS CONFIG_GPIO_CDEV \
		CONFIG_VIRTIO_MMIO CONFIG_VIRTIO_CONSOLE CONFIG_OF; do
		grep -qE "^$opt=[ym]" "$t/config" || die "$KPKG lacks $opt"
	done
	: >"$t/mods/order"
	add_mod() { # name
		local n=$1 f dep base
		f=$(find_module "$mdir" "$n")
		[ -n "$f" ] || return 1
		base=$(basename "$f"); base=${base%%.ko*}
		grep -qx "$base.ko" "$t/mods/order" && return 0
		for dep in $(modinfo_field "$f" depends | tr ',' ' '); do add_mod "$dep" || die "module $dep (needed by $n) not found"; done
		case $f in
		*.xz) xz -dc "$f" >"$t/mods/$base.ko" ;;
		*.zst) zstd -dcq "$f" >"$t/mods/$base.ko" ;;
		*) cp "$f" "$t/mods/$base.ko" ;;
		esac
		echo "$base.ko" >>"$t/mods/order"
	}
	# The virtio console first: it carries test.sh's output.
	for m in virtio_mmio virtio_console configfs i2c-dev; do
		grep -q "/$m.ko" "$mdir/modules.builtin" 2>/dev/null && continue
		add_mod "$m" || die "module $m not found in $KPKG"
	done
	build_modules "$t"
	if [ -f "$t/mods/i2c-stub.ko" ]; then echo i2c-stub.ko >>"$t/mods/order"; else add_mod i2c-stub || die "no i2c-stub"; fi
	echo gpio-sim.ko >>"$t/mods/order"
	rm -rf "$t/pkg"
	echo "$KPKG $KVER" >"$t/complete"
	rm -rf "$KDIR"; mv "$t" "$KDIR"
}

# Userland: Debian's arm64 busybox and tools, the libc of each architecture
# in play and any extra packages, unpacked (not installed) into one tree.
prepare_user() { # dir
	local t=$1.tmp-$$ f
	rm -rf "$t"; mkdir -p "$t/root" "$W/udebs"
	log "fetching ${user_pkgs[*]}"
	# One apt-get call for all of them: each call costs about a second.
	( cd "$W/udebs" && apt-get download "${user_pkgs[@]}" >"$W/apt-dl.log" 2>&1 ) || {
		apt_update
		( cd "$W/udebs" && apt-get download "${user_pkgs[@]}" >"$W/apt-dl.log" 2>&1 ) ||
			{ cat "$W/apt-dl.log" >&2; die "apt-get download ${user_pkgs[*]} failed"; }
	}
	for f in "$W"/udebs/*.deb; do dpkg -x "$f" "$t/root"; done
	rm -rf "$W/udebs"
	rm -rf "$t/root/usr/share"
	sort "$W/user-key" >"$t/complete"
	rm -rf "$1"; mv "$t" "$1"
}
: >"$W/user-key"
for p in "${user_pkgs[@]}"; do
	n=${p%%:*}; a=${p#*:}
	v=$(awk -v n="$n" -v a="$a" '$1 == n && ($2 == a || $2 == "all") {print $3; exit}' "$W/versions")
	[ -n "$v" ] || die "apt knows no package $p"
	echo "$p=$v" >>"$W/user-key"
done
UDIR=$CACHE/user-$(sort "$W/user-key" | sha256sum | cut -c1-16)
mkdir -p "$CACHE"
[ -f "$KDIR/complete" ] || prepare_kernel
[ -f "$UDIR/complete" ] || prepare_user "$UDIR"
U=$UDIR/root

# ---------------------------------------------------------------- initramfs
R=$W/root
mkdir -p "$R/bin" "$R/etc" "$R/rig/modules" "$R/test" "$R/root" "$R/usr/bin" "$R/usr/sbin"
cp "$U/bin/busybox" "$R/bin/busybox"
cp "$KDIR"/mods/*.ko "$KDIR/mods/order" "$R/rig/modules/"
cp -a "$TESTDIR/." "$R/test/"
printf '%s\n\n' "$ISSUE" >"$R/etc/issue"
tools=()
for f in "$U"/usr/bin/* "$U"/usr/sbin/*; do
	[ -f "$f" ] && [ -n "$(elf_arch "$f")" ] || continue
	rel=${f#"$U"}
	[ -e "$R$rel" ] && continue
	cp "$f" "$R$rel"; tools+=("$R$rel")
done

# The loader and libraries of an ELF file, from the unpacked packages first,
# then from this machine's multiarch directories (where the cross builds'
# libraries are).
find_lib() { # triplet name
	local d
	for d in "$U/lib/$1" "$U/usr/lib/$1" "/lib/$1" "/usr/lib/$1" "/usr/$1/lib"; do
		[ -e "$d/$2" ] && { echo "$d/$2"; return 0; }
	done
	return 1
}
copy_libs() { # elf files...
	local f a t interp l src
	for f in "$@"; do
		a=$(elf_arch "$f"); t=$(triplet "$a")
		[ -n "$t" ] || continue
		interp=$(readelf -l "$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
		if [ -n "$interp" ] && [ ! -e "$R$interp" ]; then
			src=$(find_lib "$t" "$(basename "$interp")") || die "no loader $interp for $f"
			mkdir -p "$R$(dirname "$interp")"; cp -L "$src" "$R$interp"
		fi
		for l in $(readelf -d "$f" 2>/dev/null | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
			[ -e "$R/lib/$t/$l" ] && continue
			src=$(find_lib "$t" "$l") || die "no $a library $l for $f"
			mkdir -p "$R/lib/$t"; cp -L "$src" "$R/lib/$t/$l"
			copy_libs "$R/lib/$t/$l"
		done
	done
}
mapfile -t elves < <(find "$R/test" -type f -print | while read -r f; do [ -n "$(elf_arch "$f")" ] && echo "$f"; done)
copy_libs "${tools[@]}" "${elves[@]}"

cat >"$R/etc/rig.conf" <<EOF
TEST_TIMEOUT=$TEST_TIMEOUT
I2C_ADDRS=$I2C_ADDRS
I2C_BUS=$I2C_BUS
GPIO_LINES=$GPIO_LINES
GPIO_LABEL=$GPIO_LABEL
GPIO_BASE=$GPIO_BASE
THERMAL_TEMP=$THERMAL_TEMP
EOF

cat >"$R/init" <<'EOF'
#!/bin/busybox sh
# Guest init: set up the simulated board, run /test/test.sh, report, power off.
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox mkdir -p /proc /sys /tmp /run /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /dev/pts /dev/shm && mount -t devpts devpts /dev/pts && mount -t tmpfs tmpfs /dev/shm
. /etc/rig.conf
echo "init started at $(cut -d' ' -f1 /proc/uptime)s"
OUT=/dev/hvc0
fail() {
	echo "run-in-arm-guest setup failed: $*"
	[ -c $OUT ] && { echo "run-in-arm-guest setup failed: $*" >$OUT; echo "@@RIG-SETUP-FAILED@@" >$OUT; }
	sync; poweroff -f; sleep 10
}

while read -r m; do
	case $m in
	i2c-stub.ko) insmod /rig/modules/$m chip_addr=$I2C_ADDRS || fail "insmod $m" ;;
	gpio-sim.ko) if [ "$GPIO_BASE" -ge 0 ]; then insmod /rig/modules/$m base=$GPIO_BASE; else insmod /rig/modules/$m; fi || fail "insmod $m" ;;
	*) insmod /rig/modules/$m || fail "insmod $m" ;;
	esac
	if [ $m = virtio_console.ko ]; then
		i=0; while [ ! -c $OUT ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
		[ -c $OUT ] || fail "no $OUT"
		stty -F $OUT raw -echo 2>/dev/null
	fi
done </rig/modules/order
grep -q configfs /proc/mounts || mount -t configfs configfs /sys/kernel/config || fail "mount configfs"

# I2C: the stub's adapter must be /dev/i2c-$I2C_BUS.
STUB=
for a in /sys/bus/i2c/devices/i2c-*; do
	[ "$(cat $a/name)" = "SMBus stub driver" ] && STUB=${a##*/i2c-}
done
[ -n "$STUB" ] || fail "i2c-stub adapter not found"
i=0; while [ ! -c /dev/i2c-$STUB ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
if [ "$STUB" != "$I2C_BUS" ]; then
	rm -f /dev/i2c-$I2C_BUS
	mknod -m 600 /dev/i2c-$I2C_BUS c 89 $STUB || fail "mknod /dev/i2c-$I2C_BUS"
	echo "note: i2c-stub is adapter $STUB; /dev/i2c-$I2C_BUS is an alias node (89:$STUB)"
fi

# GPIO: one simulated chip.
G=/sys/kernel/config/gpio-sim/rig
mkdir $G $G/bank0 || fail "gpio-sim configfs"
echo $GPIO_LINES >$G/bank0/num_lines && echo "$GPIO_LABEL" >$G/bank0/label || fail "gpio-sim bank setup"
dirs=; i=0; while [ $i -lt $GPIO_LINES ]; do dirs="$dirs $G/bank0/line$i"; i=$((i+1)); done
mkdir $dirs || fail "gpio-sim line directories"
i=0; while [ $i -lt $GPIO_LINES ]; do echo GPIO$i >$G/bank0/line$i/name || fail "gpio-sim line $i"; i=$((i+1)); done
echo 1 >$G/live || fail "gpio-sim live"
CHIP=$(cat $G/bank0/chip_name)
SIMDIR=/sys/devices/platform/$(cat $G/dev_name)/$CHIP
i=0; while [ ! -c /dev/$CHIP ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
[ -c /dev/$CHIP ] || fail "/dev/$CHIP missing"
echo "GPIO chips: $(gpiodetect 2>/dev/null | tr '\n' ' ')"
BASE=-1
for b in /sys/class/gpio/gpiochip*; do [ "$(cat $b/label)" = "$GPIO_LABEL" ] && BASE=$(cat $b/base); done

# Thermal zone and /etc/issue (the initramfs root is writable tmpfs).
mount -t tmpfs -o mode=0755 tmpfs /sys/class/thermal || fail "tmpfs on /sys/class/thermal"
mkdir -p /sys/class/thermal/thermal_zone0
echo $THERMAL_TEMP >/sys/class/thermal/thermal_zone0/temp
echo cpu-thermal >/sys/class/thermal/thermal_zone0/type

export PATH=/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb
export RIG_I2C_BUS=$I2C_BUS RIG_I2C_ADAPTER=$STUB RIG_GPIO_CHIP=/dev/$CHIP RIG_GPIO_BASE=$BASE \
	RIG_GPIO_SIM_DIR=$SIMDIR RIG_THERMAL_FILE=/sys/class/thermal/thermal_zone0/temp
echo 3 >/proc/sys/kernel/printk
echo "guest ready after $(cut -d' ' -f1 /proc/uptime)s: i2c-stub adapter $STUB (/dev/i2c-$I2C_BUS), /dev/$CHIP base $BASE"
cd /test
timeout -s KILL $TEST_TIMEOUT sh ./test.sh </dev/null >$OUT 2>&1
rc=$?
echo "test.sh exited with $rc at $(cut -d' ' -f1 /proc/uptime)s"
echo "@@RIG-EXIT=$rc@@" >$OUT
sync
poweroff -f
sleep 10
EOF
chmod 755 "$R/init"
( cd "$R" && find . -print0 | cpio --null -o -H newc --quiet -R 0:0 ) | gzip -1 >"$W/initrd.gz"

# ---------------------------------------------------------------- device tree
QEMU_ARGS=(-M virt -accel tcg -cpu cortex-a72 -m "$MEM" -smp "$SMP" -nodefaults -display none -no-reboot
	-device virtio-serial-device -device virtconsole,chardev=rigout)
# qemu's own tree for this machine plus an i2c0 alias to a disabled node (the
# Pi's tree has one too): dynamic I2C adapter numbers then start at 1 and the
# stub becomes /dev/i2c-1.
qemu-system-aarch64 "${QEMU_ARGS[@]}" -chardev null,id=rigout -machine dumpdtb="$W/virt.dtb" >/dev/null 2>&1 ||
	die "qemu-system-aarch64 cannot dump the virt machine's device tree"
dtc -q -I dtb -O dts -o "$W/virt.dts" "$W/virt.dtb" || die "dtc cannot read the virt device tree"
sed -i '$d' "$W/virt.dts"
cat >>"$W/virt.dts" <<'EOF'

	i2c0 {
		status = "disabled";
	};

	aliases {
		i2c0 = "/i2c0";
	};
};
EOF
dtc -q -I dts -O dtb -o "$W/rig.dtb" "$W/virt.dts" || die "dtc cannot build the guest's device tree"

# ---------------------------------------------------------------- boot
HOST_TIMEOUT=$((TEST_TIMEOUT + BOOT_MARGIN))
log "booting $KPKG $KVER (virt, cortex-a72, tcg), test timeout ${TEST_TIMEOUT}s, overall ${HOST_TIMEOUT}s"
START=$(date +%s.%N)
(
	set +e
	timeout -k 10 "$HOST_TIMEOUT" qemu-system-aarch64 "${QEMU_ARGS[@]}" -pidfile "$W/qemu.pid" \
		-serial "file:$W/console.log" -chardev stdio,id=rigout,signal=off \
		-kernel "$KDIR/Image" -initrd "$W/initrd.gz" -dtb "$W/rig.dtb" \
		-append "console=ttyAMA0 panic=-1 quiet loglevel=4 ${RIG_APPEND:-}" \
		</dev/null 2>"$W/qemu.err" | tee "$W/output.log"
	echo "${PIPESTATUS[0]}" >"$W/qemu.rc"
) &
QJOB=$!
wait "$QJOB" || true
QJOB=
QRC=$(cat "$W/qemu.rc" 2>/dev/null || echo 125)
END=$(date +%s.%N)
ELAPSED=$(awk -v a="$START" -v b="$END" 'BEGIN { printf "%.1f", b - a }')
[ -s "$W/output.log" ] && [ -n "$(tail -c 1 "$W/output.log")" ] && echo
if [ "$VERBOSE" = 1 ]; then
	log "---- guest console ----"; tr -d '\r' <"$W/console.log" >&2; log "---- end of console ----"
fi
rc=$(grep -aoE '@@RIG-EXIT=[0-9]+@@' "$W/output.log" | tail -n 1 | grep -oE '[0-9]+' || true)
if [ -n "$rc" ]; then
	log "test.sh exited with $rc (qemu ran ${ELAPSED}s)"
	exit "$rc"
fi
[ "$VERBOSE" = 1 ] || { log "---- last lines of the guest console ----"; tr -d '\r' <"$W/console.log" | tail -n 40 >&2; }
[ -s "$W/qemu.err" ] && { log "qemu stderr:"; cat "$W/qemu.err" >&2; }
if [ "$QRC" = 124 ] || [ "$QRC" = 137 ]; then
	log "FAIL: guest did not finish within ${HOST_TIMEOUT}s"
	exit 124
fi
if grep -aq '@@RIG-SETUP-FAILED@@' "$W/output.log"; then
	log "FAIL: guest setup failed"
else
	log "FAIL: guest ended without reporting an exit code (qemu status $QRC)"
fi
exit 125
