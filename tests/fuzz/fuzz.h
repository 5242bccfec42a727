// What the fuzz targets share: a check that stops the run with a message (a
// finding), standard output and error caught in memory, and exit() caught as
// a jump back into the target (targets linked with --wrap=exit).
#pragma once

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond);        \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

namespace fuzz {

// Runs fn with `stream` (stdout or stderr) going to memory; returns what was written.
template <class F> std::string Caught(FILE *&stream, F fn)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&buf, &size);
    FILE *saved = stream;
    stream = mem;
    fn();
    fflush(mem);
    stream = saved;
    fclose(mem);
    std::string out(buf, size);
    free(buf);
    return out;
}

}  // namespace fuzz

#ifdef FUZZ_CATCH_EXIT
namespace fuzz {
inline sigjmp_buf exit_jump;
inline bool catching_exit = false;
inline int exit_status = 0;

// Runs fn; true when it called exit(), with the status in *status.
template <class F> bool Exits(F fn, int *status)
{
    catching_exit = true;
    if (sigsetjmp(exit_jump, 0) == 0) {
        fn();
        catching_exit = false;
        return false;
    }
    catching_exit = false;
    *status = exit_status;
    return true;
}
}  // namespace fuzz

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (!fuzz::catching_exit) __real_exit(status);
    fuzz::exit_status = status;
    siglongjmp(fuzz::exit_jump, 1);
}
#endif
