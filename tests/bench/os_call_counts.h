// Counting wrappers for every OS seam function, for a benchmark program
// linked with --wrap for each of them (HATMON_BENCH_OS_WRAP in this
// directory's CMakeLists.txt). Each call the modules and the pin library make
// to the OS is counted here before it reaches the board.
//
// The wrappers are definitions: include this header from one source file of
// the program only.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "os.h"

namespace {

enum OsCall {
    OPEN,
    CLOSE,
    READ,
    WRITE,
    IOCTL,
    GETIFADDRS,
    FREEIFADDRS,
    SLEEP,
    PAUSE,
    CLOCK,
    OS_CALLS
};
[[maybe_unused]] const char *const OS_CALL_NAME[OS_CALLS] = {
    "open",       "close",       "read",  "write", "ioctl",
    "getifaddrs", "freeifaddrs", "sleep", "pause", "clock"};

long g_os_calls[OS_CALLS];  // calls made so far, by function
int g_in_os;                // depth of OS calls in progress

struct InOs {
    explicit InOs(OsCall c)
    {
        g_os_calls[c]++;
        g_in_os++;
    }
    ~InOs() { g_in_os--; }
};

}  // namespace

extern "C" {

int __real_OS_Open(const char *path, int flags);
int __real_OS_Close(int fd);
ssize_t __real_OS_Read(int fd, void *buf, size_t len);
ssize_t __real_OS_Write(int fd, const void *buf, size_t len);
int __real_OS_Ioctl(int fd, unsigned long request, void *arg);
int __real_OS_GetIfAddrs(struct ifaddrs **list);
void __real_OS_FreeIfAddrs(struct ifaddrs *list);
int __real_OS_Sleep(const struct timespec *req, struct timespec *rem);
int __real_OS_Pause(const struct timespec *req, struct timespec *rem, const sigset_t *mask);
int __real_OS_Clock(struct timespec *now);

int __wrap_OS_Open(const char *path, int flags)
{
    InOs in(OPEN);
    return __real_OS_Open(path, flags);
}
int __wrap_OS_Close(int fd)
{
    InOs in(CLOSE);
    return __real_OS_Close(fd);
}
ssize_t __wrap_OS_Read(int fd, void *buf, size_t len)
{
    InOs in(READ);
    return __real_OS_Read(fd, buf, len);
}
ssize_t __wrap_OS_Write(int fd, const void *buf, size_t len)
{
    InOs in(WRITE);
    return __real_OS_Write(fd, buf, len);
}
int __wrap_OS_Ioctl(int fd, unsigned long request, void *arg)
{
    InOs in(IOCTL);
    return __real_OS_Ioctl(fd, request, arg);
}
int __wrap_OS_GetIfAddrs(struct ifaddrs **list)
{
    InOs in(GETIFADDRS);
    return __real_OS_GetIfAddrs(list);
}
void __wrap_OS_FreeIfAddrs(struct ifaddrs *list)
{
    InOs in(FREEIFADDRS);
    __real_OS_FreeIfAddrs(list);
}
int __wrap_OS_Sleep(const struct timespec *req, struct timespec *rem)
{
    InOs in(SLEEP);
    return __real_OS_Sleep(req, rem);
}
int __wrap_OS_Pause(const struct timespec *req, struct timespec *rem, const sigset_t *mask)
{
    InOs in(PAUSE);
    return __real_OS_Pause(req, rem, mask);
}
int __wrap_OS_Clock(struct timespec *now)
{
    InOs in(CLOCK);
    return __real_OS_Clock(now);
}

}  // extern "C"
