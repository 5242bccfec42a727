// hatmon-sim: the service on the virtual board. The service takes no
// arguments; the board is set up from BOARD_* variables (board/env.cpp).
// This checks the command line before either starts: --help describes the
// variables, anything else is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "env.h"

namespace {

void usage(FILE *to)
{
    std::fputs("usage: hatmon-sim\n"
               "Runs the hatmon service on the virtual board: the Pi's kernel interfaces and\n"
               "the board's panel and fan, emulated in process. It takes no arguments.\n"
               "Ctrl-C (SIGINT) stops it as on the Pi: the fan off, status 0.\n\n",
               to);
    std::fputs(vboard::env_help().c_str(), to);
}

// glibc hands a constructor the program's arguments. Priority 101 runs it
// before the board's own configuration, which may already refuse a variable.
__attribute__((constructor(101))) void check_arguments(int argc, char **argv, char **)
{
    // Started by hand in a terminal, it shows the panel there.
    if (isatty(STDERR_FILENO)) setenv("BOARD_PANEL", "terminal", 0);
    if (argc <= 1) return;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        std::exit(0);
    }
    std::fprintf(
        stderr,
        "hatmon-sim: unexpected argument '%s' (it takes none; the board is set up from BOARD_* variables, see --help)\n",
        argv[1]);
    std::exit(2);
}

}  // namespace
