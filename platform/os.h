// The OS seam: every call the system makes to the operating system for files,
// device nodes, the interface list, sleeping and the clock goes through here.
// Two backends implement it and the link picks one: os_libc.cpp (a straight
// pass-through, for the Pi) and the virtual board (board/, for tests and the
// demo). Each function has the contract of the libc call it is named after:
// on failure it returns -1 with errno set.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

struct ifaddrs;

extern "C" {

int OS_Open(const char *path, int flags);
int OS_Close(int fd);
ssize_t OS_Read(int fd, void *buf, size_t len);
ssize_t OS_Write(int fd, const void *buf, size_t len);
int OS_Ioctl(int fd, unsigned long request, void *arg);

int OS_GetIfAddrs(struct ifaddrs **list);
void OS_FreeIfAddrs(struct ifaddrs *list);

// nanosleep(2): -1 with EINTR when a signal handler ran, *rem then holds the rest.
int OS_Sleep(const struct timespec *req, struct timespec *rem);
// clock_gettime(CLOCK_MONOTONIC).
int OS_Clock(struct timespec *now);

}
