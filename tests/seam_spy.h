// A spy on the OS seam for programs that must see every call the modules and
// the pin library make: each seam function is linked with --wrap
// (hatmon_spy_on_seam in tests/CMakeLists.txt, which reads SEAM_FUNCTIONS
// below for the symbols), so that the call is counted, and a program's hook
// runs, before it reaches the backend. Used by the stop sweep and the
// benchmarks; tests/seam_spy.cpp holds the wrappers.
#pragma once

#include <signal.h>
#include <sys/types.h>

struct ifaddrs;
struct stat;
struct timespec;
struct tm;

// One line per seam function: its name (OS_<Name>), its name in counters,
// its return type, parameters and arguments. hatmon_spy_on_seam wraps each.
// clang-format off
#define SEAM_FUNCTIONS(F)                                                                       \
    F(Open, "open", int, (const char *path, int flags), (path, flags))                                   \
    F(Close, "close", int, (int fd), (fd))                                                                \
    F(Read, "read", ssize_t, (int fd, void *buf, size_t len), (fd, buf, len))                            \
    F(Write, "write", ssize_t, (int fd, const void *buf, size_t len), (fd, buf, len))                     \
    F(Ioctl, "ioctl", int, (int fd, unsigned long request, void *arg), (fd, request, arg))               \
    F(Create, "create", int, (const char *path, int flags, mode_t mode), (path, flags, mode))            \
    F(Fchmod, "fchmod", int, (int fd, mode_t mode), (fd, mode))                                          \
    F(Rename, "rename", int, (const char *from, const char *to), (from, to))                             \
    F(Unlink, "unlink", int, (const char *path), (path))                                                  \
    F(Fstat, "fstat", int, (int fd, struct stat *st), (fd, st))                                           \
    F(Flock, "flock", int, (int fd, int operation), (fd, operation))                                      \
    F(Mkdir, "mkdir", int, (const char *path, mode_t mode), (path, mode))                                 \
    F(GetIfAddrs, "getifaddrs", int, (struct ifaddrs **list), (list))                                          \
    F(FreeIfAddrs, "freeifaddrs", void, (struct ifaddrs *list), (list))                                         \
    F(Sleep, "sleep", int, (const struct timespec *req, struct timespec *rem), (req, rem))                \
    F(Pause, "pause", int, (const struct timespec *req, struct timespec *rem, const sigset_t *mask),      \
      (req, rem, mask))                                                                          \
    F(Clock, "clock", int, (struct timespec *now), (now))                                              \
    F(Time, "time", int, (struct timespec *now), (now))                                                \
    F(LocalTime, "localtime", int, (struct tm *now), (now))
// clang-format on

namespace seamspy {

#define SEAM_SPY_ENUM(name, text, ret, params, args) name,
enum Call { SEAM_FUNCTIONS(SEAM_SPY_ENUM) CALLS };
#undef SEAM_SPY_ENUM

extern const char *const NAME[CALLS];  // "open", "getifaddrs", ...
extern long counts[CALLS];             // calls made so far, by function
extern int in_progress;                // seam calls under way (nested in a hook's calls)
// Runs at the start of every seam call, before it is counted; nullptr: none.
extern void (*before_call)(Call);

}  // namespace seamspy
