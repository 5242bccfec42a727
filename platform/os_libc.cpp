// The OS seam on the real system: each call goes straight to libc, after the
// registered check.
#include "os.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Null until OS_Set_Check stores a routine, so the calls work without one.
void (*os_check)(void) = nullptr;

// The registered routine may end the process and not return. The wrappers therefore run it before
// the system call, while there is no new descriptor or partial result to lose.
inline void Check()
{
    if (os_check != nullptr) os_check();
}

// Signed, so that a difference of two times can go below zero; 1 s and 500000000 ns give
// 1500000000.
long long Ns(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

extern "C" {

void OS_Set_Check(void (*check)(void))
{
    os_check = check;
}

int OS_Open(const char *path, int flags)
{
    Check();
    return open(path, flags);
}
int OS_Close(int fd)
{
    Check();
    return close(fd);
}
ssize_t OS_Read(int fd, void *buf, size_t len)
{
    Check();
    return read(fd, buf, len);
}
ssize_t OS_Write(int fd, const void *buf, size_t len)
{
    Check();
    return write(fd, buf, len);
}
int OS_Ioctl(int fd, unsigned long request, void *arg)
{
    Check();
    return ioctl(fd, request, arg);
}

int OS_Create(const char *path, int flags, mode_t mode)
{
    Check();
    // O_CREAT is added here, so open reads its third argument whatever flags the caller gave.
    return open(path, flags | O_CREAT, mode);
}
int OS_Fchmod(int fd, mode_t mode)
{
    Check();
    return fchmod(fd, mode);
}
int OS_Rename(const char *from, const char *to)
{
    Check();
    return rename(from, to);
}
int OS_Unlink(const char *path)
{
    Check();
    return unlink(path);
}
int OS_Fstat(int fd, struct stat *st)
{
    Check();
    return fstat(fd, st);
}
int OS_Flock(int fd, int operation)
{
    Check();
    return flock(fd, operation);
}
int OS_Mkdir(const char *path, mode_t mode)
{
    Check();
    return mkdir(path, mode);
}

int OS_GetIfAddrs(struct ifaddrs **list)
{
    Check();
    return getifaddrs(list);
}
void OS_FreeIfAddrs(struct ifaddrs *list)
{
    Check();
    freeifaddrs(list);
}

int OS_Sleep(const struct timespec *req, struct timespec *rem)
{
    Check();
    return nanosleep(req, rem);
}

int OS_Pause(const struct timespec *req, struct timespec *rem, const sigset_t *mask)
{
    Check();
    timespec start;
    // The start is noted before the sleep so that the rest can be worked out afterwards. The
    // monotonic clock does not jump when the time of day is set.
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (ppoll(nullptr, 0, req, mask) >= 0) return 0;
    // Kept at once, because the clock call below may change errno before the caller sees it.
    int err = errno;
    if (err == EINTR && rem != nullptr) {
        // glibc's ppoll keeps the kernel's remaining time to itself.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Example: a request of 2 s broken off after 0.5 s leaves 1500000000, stored as 1 s and
        // 500000000 ns.
        long long left = Ns(*req) - (Ns(now) - Ns(start));
        // A signal can arrive as the time runs out; a negative rest would be an invalid timespec
        // for the next sleep.
        if (left < 0) left = 0;
        rem->tv_sec = static_cast<time_t>(left / 1000000000LL);
        rem->tv_nsec = static_cast<long>(left % 1000000000LL);
    }
    errno = err;
    return -1;
}

int OS_Clock(struct timespec *now)
{
    Check();
    return clock_gettime(CLOCK_MONOTONIC, now);
}

int OS_Time(struct timespec *now)
{
    Check();
    return clock_gettime(CLOCK_REALTIME, now);
}

int OS_LocalTime(struct tm *now)
{
    Check();
    timespec t;
    if (clock_gettime(CLOCK_REALTIME, &t) != 0) return -1;
    // localtime_r alone keeps the zone it first read; tzset reads TZ, or
    // /etc/localtime when that file has changed.
    tzset();
    const time_t seconds = t.tv_sec;
    return localtime_r(&seconds, now) != nullptr ? 0 : -1;
}

int OS_Notify(const char *state)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return 0;
    Check();
    // A path, or an abstract name written with a leading '@'.
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const size_t len = strlen(name);
    // A name that fills sun_path completely is refused too, which leaves room for a zero byte
    // after a path.
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof addr.sun_path) {
        errno = EINVAL;
        return -1;
    }
    memcpy(addr.sun_path, name, len);
    if (name[0] == '@') addr.sun_path[0] = '\0';
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    // In an abstract name all bytes within the length count, zeros included, so the length must
    // end with the name: "@abc" gives the offset of sun_path plus 4.
    const socklen_t addr_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + len);
    ssize_t sent = sendto(sock, state, strlen(state), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&addr), addr_len);
    // close may change errno, so the result of sendto is kept across it.
    int err = errno;
    close(sock);
    if (sent < 0) {
        errno = err;
        return -1;
    }
    return 1;
}
}
