// System probes of the status service: the CPU temperature from the kernel's
// first thermal zone and the IPv4 addresses of the wired and the wireless
// interface. Both keep no state between calls and print nothing.
#pragma once

#include <stdint.h>

// Size of the digit buffer the temperature probe may fill, and of the read
// buffer it scans the thermal file with.
#define CPU_DIGITS_SIZE 20
// Room for a dotted-decimal IPv4 address and its terminating NUL.
#define CPU_IP_TEXT_SIZE 16

// Reads /sys/class/thermal/thermal_zone0/temp and returns the reading in
// millidegrees Celsius: the run of decimal digits the file begins with (the
// scan stops at a space, a NUL, end of file or after CPU_DIGITS_SIZE bytes).
// No sign: a leading minus or any other first character gives 0. A run too
// long for 32 bits gives 2147483647. The digits are copied to the start of
// `digits` (at least CPU_DIGITS_SIZE bytes), followed by a NUL where it fits;
// nothing is written when there are no digits. Returns -1, `digits`
// untouched, when the file cannot be opened or a read fails. The file is
// closed before returning.
int32_t Get_CPU_Temperature(char *digits);

// Walks the interface list and copies the IPv4 address text of every entry
// whose name begins with "et" into `wired` and with "wl" into `wireless`
// (each at least CPU_IP_TEXT_SIZE bytes); the last match wins. A buffer with
// no match in this pass keeps its contents. When the list cannot be obtained
// both stay as they are.
void Get_IP(char *wired, char *wireless);
