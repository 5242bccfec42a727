// The OS seam: every call the system makes to the operating system for files,
// device nodes, the interface list, sleeping and the clock goes through here.
// Two backends implement it and the link picks one: os_libc.cpp (a straight
// pass-through, for the Pi) and the virtual board (board/, for tests and the
// demo). Each function has the contract of the libc call it is named after:
// on failure it returns -1 with errno set.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

struct ifaddrs;

extern "C" {

int OS_Open(const char *path, int flags);
int OS_Close(int fd);
ssize_t OS_Read(int fd, void *buf, size_t len);
ssize_t OS_Write(int fd, const void *buf, size_t len);
int OS_Ioctl(int fd, unsigned long request, void *arg);
// open(2) of a file to write, created with `mode` when it is not there (the
// process's umask applies): flags other than O_CREAT and the access mode,
// such as O_TRUNC or O_NOFOLLOW, as open(2) takes them.
int OS_Create(const char *path, int flags, mode_t mode);
// fchmod(2): the mode whole, whatever the umask took from it at creation.
int OS_Fchmod(int fd, mode_t mode);
// rename(2): `to` replaced in one step, so a reader sees the old file or the
// new one, never a part of either.
int OS_Rename(const char *from, const char *to);
int OS_Unlink(const char *path);
int OS_Fstat(int fd, struct stat *st);
// flock(2): LOCK_EX, LOCK_NB, LOCK_UN; the lock goes with the last descriptor
// of the open file, so with the process however it ends.
int OS_Flock(int fd, int operation);
int OS_Mkdir(const char *path, mode_t mode);

int OS_GetIfAddrs(struct ifaddrs **list);
void OS_FreeIfAddrs(struct ifaddrs *list);

// nanosleep(2): -1 with EINTR when a signal handler ran, *rem then holds the rest.
int OS_Sleep(const struct timespec *req, struct timespec *rem);
// ppoll(2) with no descriptors: sleeps with the signal mask replaced by *mask
// for the sleep only, so a signal that *mask lets through ends it at once, also
// one that was already pending. 0 when the time has passed; -1 with EINTR when
// a signal handler ran, *rem then holds the rest.
int OS_Pause(const struct timespec *req, struct timespec *rem, const sigset_t *mask);
// clock_gettime(CLOCK_MONOTONIC).
int OS_Clock(struct timespec *now);
// clock_gettime(CLOCK_REALTIME): the time of day, since 1970 in UTC.
int OS_Time(struct timespec *now);
// localtime_r(3) of clock_gettime(CLOCK_REALTIME): the wall clock's time of
// day in the system's zone, the zone looked up again at every call (tzset), so
// that a step of the clock or a change of zone counts from the next call.
int OS_LocalTime(struct tm *now);

// sd_notify(3): one datagram of newline-separated KEY=value lines to the
// service manager's socket, the one NOTIFY_SOCKET names. Positive when sent;
// 0 when there is no such socket (not run by a service manager), and then no
// call is made at all: nothing is checked, counted or sent.
int OS_Notify(const char *state);

// A check that runs at the start of every call above, before the call does
// anything; nullptr for none. It may end the process, and the call is then
// never made. The device layer registers its stop with it.
void OS_Set_Check(void (*check)(void));
}
