# Cross build for 32-bit Raspberry Pi OS (armhf) with Debian's cross compiler
# (g++-arm-linux-gnueabihf). Debian's armhf is ARMv7: Pi 2 and later. The
# ARMv6 boards (Pi 1, Zero, Zero W) cannot run what it builds. Target libraries
# such as libpng come from Debian's multiarch packages (libpng-dev:armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Test programs, also those that gtest_discover_tests runs at build time, run
# under qemu's user-mode emulation with the target's multiarch loader and
# libraries. Without qemu the build still works, its tests cannot run.
find_program(HATMON_QEMU qemu-arm)
if(HATMON_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HATMON_QEMU})
endif()
