/*
 * Reads the CPU temperature from a sysfs file and collects the IPv4 addresses of network
 * interfaces by name prefix. The two probes are independent: they share no state and hand results
 * back through the caller's buffers. System access goes through the OS seam, and what is opened or
 * obtained there is released before returning.
 */
#include "CPU.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "os.h"

#define CPU_THERMAL_PATH "/sys/class/thermal/thermal_zone0/temp"
#define CPU_READING_MAX 2147483647

int32_t Get_CPU_Temperature(char *digits)
{
    char buf[CPU_DIGITS_SIZE];
    int fd_thermal = OS_Open(CPU_THERMAL_PATH, O_RDONLY);
    if (fd_thermal < 0) {
        return -1;
    }

    // The kernel's file is one short line; a longer one is cut at the buffer.
    int len = 0;
    while (len < CPU_DIGITS_SIZE) {
        char c;
        ssize_t got = OS_Read(fd_thermal, &c, 1);
        if (got < 0) {
            OS_Close(fd_thermal);
            return -1;
        }
        if (got == 0 || c == ' ' || c == '\0') {
            break;
        }
        buf[len++] = c;
    }

    int32_t value = 0;
    int n = 0;
    while (n < len && buf[n] >= '0' && buf[n] <= '9') {
        int32_t digit = buf[n] - '0';
        // Tests for overflow before multiplying. At 214748364 a next digit 7 still fits and gives
        // 2147483647, while 8 takes the cap; further digits then stay at the cap.
        if (value > (CPU_READING_MAX - digit) / 10) {
            value = CPU_READING_MAX;
        } else {
            value = value * 10 + digit;
        }
        digits[n] = buf[n];
        n++;
    }
    // Twenty digits fill the buffer and leave no room for the NUL.
    if (n > 0 && n < CPU_DIGITS_SIZE) {
        digits[n] = '\0';
    }

    OS_Close(fd_thermal);
    return value;
}

// Dotted decimal as inet_ntop writes it, each byte without leading zeros, into
// at least CPU_IP_TEXT_SIZE bytes; a few instructions where inet_ntop's
// sprintf costs a thousand.
static void CPU_IPv4_Text(const struct in_addr *addr, char *text)
{
    const uint8_t *bytes = (const uint8_t *)&addr->s_addr;  // network order, first byte first
    char *p = text;
    for (int i = 0; i < 4; i++) {
        unsigned v = bytes[i];
        if (v >= 100) {
            *p++ = (char)('0' + v / 100);
            v %= 100;
            *p++ = (char)('0' + v / 10);
        } else if (v >= 10) {
            *p++ = (char)('0' + v / 10);
        }
        *p++ = (char)('0' + v % 10);
        *p++ = '.';
    }
    p[-1] = '\0';
}

void Get_IP(char *wired, char *wireless)
{
    // Starts as NULL, so a failed call that leaves it alone gives an empty walk and nothing to
    // free.
    struct ifaddrs *list = NULL;
    OS_GetIfAddrs(&list);

    for (struct ifaddrs *ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before the
        // family.
        if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const struct sockaddr_in *in = (const struct sockaddr_in *)ifa->ifa_addr;
        if (strncmp(ifa->ifa_name, "et", 2) == 0) {
            CPU_IPv4_Text(&in->sin_addr, wired);
        } else if (strncmp(ifa->ifa_name, "wl", 2) == 0) {
            CPU_IPv4_Text(&in->sin_addr, wireless);
        }
    }

    if (list != NULL) {
        OS_FreeIfAddrs(list);
    }
}
