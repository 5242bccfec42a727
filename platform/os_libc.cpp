// The OS seam on the real system: each call goes straight to libc.
#include "os.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {

int OS_Open(const char *path, int flags) { return open(path, flags); }
int OS_Close(int fd) { return close(fd); }
ssize_t OS_Read(int fd, void *buf, size_t len) { return read(fd, buf, len); }
ssize_t OS_Write(int fd, const void *buf, size_t len) { return write(fd, buf, len); }
int OS_Ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

int OS_GetIfAddrs(struct ifaddrs **list) { return getifaddrs(list); }
void OS_FreeIfAddrs(struct ifaddrs *list) { freeifaddrs(list); }

int OS_Sleep(const struct timespec *req, struct timespec *rem) { return nanosleep(req, rem); }
int OS_Clock(struct timespec *now) { return clock_gettime(CLOCK_MONOTONIC, now); }

}
