# Cross build for 64-bit Raspberry Pi OS (arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu). Target libraries such as libpng come from Debian's
# multiarch packages (libpng-dev:arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Test programs, also those that gtest_discover_tests runs at build time, run
# under qemu's user-mode emulation with the target's multiarch loader and
# libraries. Without qemu the build still works, its tests cannot run.
find_program(HATMON_QEMU qemu-aarch64)
if(HATMON_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HATMON_QEMU})
endif()
