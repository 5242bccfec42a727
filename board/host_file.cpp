/*
 * Creates or empties a file and wraps its descriptor in a stdio stream, first moving it clear of
 * the standard ones.
 */
#include "host_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vboard {

std::FILE *host_create(const char *path, const char *mode)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    if (fd <= STDERR_FILENO) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        // close() may change errno, so fcntl's error is saved for the caller.
        int err = errno;
        ::close(fd);
        if (high < 0) {
            errno = err;
            return nullptr;
        }
        fd = high;
    }
    std::FILE *f = fdopen(fd, mode);
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

}  // namespace vboard
