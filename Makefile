# Everyday commands. CMake does the building; this file does the set-up first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps test release run clean

all: release

deps:
	@scripts/deps.sh

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The live demo: the service on the virtual board, panel drawn in the terminal.
run: release
	@scripts/run-sim.sh build/release/hatmon-sim

clean:
	rm -rf build
