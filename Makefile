# Everyday commands. CMake does the building; this file does the set-up first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps test release run bench soak fuzz deps-fuzz clean install uninstall deb cross cross-arm64 cross-armhf deps-deb deps-cross deps-repo repo

all: release

deps:
	@scripts/deps.sh

# The tests on the virtual board (the guests in qemu are .ci/run's), built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# A million status cycles of the service under random faults (tools/soak),
# from a seed drawn and printed at the start; SOAK_SEED and SOAK_CYCLES
# choose others.
SOAK_CYCLES ?= 1000000
soak: release
	build/release/bin/hatmon-soak --cycles $(SOAK_CYCLES) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

# Every fuzz target (tests/fuzz: clang's libFuzzer with ASan and UBSan) for
# FUZZ_TIME seconds each; fails on any finding, saved in build/fuzz/fuzz/findings.
FUZZ_TIME ?= 60
fuzz: deps-fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	tests/fuzz/run.sh build/fuzz $(FUZZ_TIME)

deps-fuzz:
	@scripts/deps.sh clang-14 libclang-rt-14-dev

# The live demo: the service on the virtual board, panel drawn in the terminal.
# Only hatmon-sim is built, and quietly: nothing is printed when nothing
# changed, CMake's progress lines and the compilers' messages when something
# did, so the panel is drawn on the screen the user just typed into.
run: deps
	@test -f build/release/CMakeCache.txt || { out=$$(cmake --preset release 2>&1) || { echo "$$out"; exit 1; }; }
	@bash -o pipefail -c 'cmake --build --preset release -j $(JOBS) --target hatmon-sim -- --no-print-directory 2>&1 | \
	  { grep --line-buffered -v -e "Built target" -e "Scanning dependencies" -e "Consolidate compiler" -e "^-- " || true; }'
	@scripts/run-sim.sh build/release/bin/hatmon-sim

# The cost figures: our own instructions per status cycle and per frame under
# callgrind; heap allocations, descriptors, OS calls.
bench: release
	@scripts/deps.sh valgrind
	cmake --preset release-nolto
	cmake --build --preset release-nolto -j $(JOBS) --target cycle_cost
	@scripts/bench.sh build/release build/release-nolto

# The pictures of README.md and docs/: hatmon-demo's, then the last panel and the animation
# of a minute of hatmon-sim on the virtual clock, the thermal model switching
# the fan off and on.
pictures: release
	build/release/bin/hatmon-demo docs
	BOARD_CLOCK=virtual BOARD_THERMAL=model:38000 BOARD_IFACES=eth0=192.168.1.20 BOARD_PANEL=none \
	  BOARD_RAISE_AT_SLEEP=62 BOARD_PNG=docs/status-sim.png BOARD_ANIMATION=docs/status-run.png \
	  build/release/bin/hatmon-sim >/dev/null
	@echo docs/status-sim.png; echo docs/status-run.png

# The service alone, with its systemd unit, sysusers.d entry, manual page and
# /etc/hatmon.conf (kept when there already is one):
#   sudo make install                 under /usr/local, built as you in build/install
#   make install PREFIX=/usr DESTDIR=$(pwd)/stage
#   sudo make uninstall               what make install installed, but a changed /etc/hatmon.conf
PREFIX ?= /usr/local
DESTDIR ?=
install: deps
	@DESTDIR="$(DESTDIR)" scripts/install.sh install build/install "$(PREFIX)" "$(JOBS)"

uninstall:
	@DESTDIR="$(DESTDIR)" scripts/install.sh uninstall build/install

# Debian packages into build/deb, built by dpkg-buildpackage from debian/
# (scripts/deb.sh): this machine's architecture natively, the Pi's as cross
# builds. VERSION=... builds them with another version than
# scripts/version.sh gives.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
DEB_ARCHES ?= $(if $(filter amd64,$(NATIVE_ARCH)),amd64 arm64 armhf,$(NATIVE_ARCH))
VERSION ?=
# Debian builds its cross compilers for a PC: on an arm64 or armhf machine
# its own g++ answers to its triplet's name (aarch64-linux-gnu-g++), and apt
# has no cross package of that name.
NATIVE_GXX = $(if $(filter arm64,$(NATIVE_ARCH)),g++-aarch64-linux-gnu,$(if $(filter armhf,$(NATIVE_ARCH)),g++-arm-linux-gnueabihf))
CROSS_PKGS = qemu-user qemu-user-binfmt googletest \
  $(filter-out $(NATIVE_GXX),g++-aarch64-linux-gnu g++-arm-linux-gnueabihf) \
  libpng-dev:arm64 libstdc++6:arm64 libpng-dev:armhf libstdc++6:armhf
# A cross package's compiler, and the libraries dpkg-shlibdeps looks its
# programs' dependencies up in.
deb_cross_pkgs = $(if $(filter arm64,$(1)),g++-aarch64-linux-gnu,g++-arm-linux-gnueabihf) libstdc++6:$(1)

deps-deb: $(addprefix deps-deb-,$(DEB_ARCHES))

# Only what building the package needs (no test or benchmark libraries):
# dpkg-dev, a compiler, then debian/control's Build-Depends.
deps-deb-%:
	@scripts/deps.sh --only dpkg-dev $(if $(filter $*,$(NATIVE_ARCH)),build-essential,make $(call deb_cross_pkgs,$*))
	@scripts/deps.sh --build-deps $*

deps-cross:
	@scripts/deps.sh $(CROSS_PKGS)

deb: $(addprefix deb-,$(DEB_ARCHES))

deb-%: deps-deb-%
	@scripts/deb.sh $* $(JOBS) $(VERSION)

# A signed apt repository in DIR, the packages of make deb added to it:
#   make repo DIR=/srv/hatmon [KEY=you@example.org] [VERSION=...]
# KEY: the gpg key that signs (gpg's default key when not given).
KEY ?=
# Where make deb leaves the packages (scripts/deb.sh reads HATMON_DEB_DIR too).
DEB_DIR = $(or $(HATMON_DEB_DIR),build/deb)
deps-repo:
	@scripts/deps.sh --only apt-utils gnupg

repo: deps-repo deb
	@test -n "$(DIR)" || { echo "make repo DIR=folder: the folder of the repository" >&2; exit 2; }
	@scripts/repo.sh "$(DIR)" "$(KEY)" $(foreach a,$(DEB_ARCHES),"$(DEB_DIR)"/hatmon_*_$(a).deb)

# The whole test suite built for the Pi and run under qemu user-mode emulation.
cross: cross-arm64 cross-armhf

cross-arm64 cross-armhf: cross-%: deps-cross
	scripts/qemu-binfmt.sh $(if $(filter arm64,$*),aarch64,arm)
	cmake --preset cross-$*
	cmake --build --preset cross-$* -j $(JOBS)
	ctest --preset cross-$* -j $(JOBS)

clean:
	rm -rf build
