// hatmon-sim: the service on the virtual board. The service takes no
// arguments; the board is set up from BOARD_* variables (board/env.cpp).
//
// A run, from start to end, is main() below, in this order:
//   1. the command line: --help describes the variables and ends the run,
//      anything else is refused (status 2); the panel is asked for on the
//      terminal when standard error is one;
//   2. the board from the BOARD_* variables: a bad one is refused (status 2),
//      then every file the run writes is created, one that cannot be is
//      refused (status 2), and the panel's drawing and the animation's
//      frames are hooked after each sleep;
//   3. the end registered, to run when the service exits;
//   4. the service, which ends by exit(): its stop on SIGINT (0), or its
//      platform check (1);
//   5. the end (vboard::end_outputs_at_exit): the panel drawn once more, the
//      animation's last frame, the PNG and the report written, every file
//      flushed and closed; a file that failed is named on standard error and
//      the run ends with status 2, unless the service's own status was not 0.
// A run killed by a signal skips 5: its trace and call log are complete, the
// rest is not written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "env.h"
#include "env_outputs.h"

int SERVICE_Main(void);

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

void check_arguments(int argc, char **argv)
{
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

int main(int argc, char **argv)
{
    check_arguments(argc, argv);
    // Started by hand in a terminal, it shows the panel there.
    if (isatty(STDERR_FILENO)) setenv("BOARD_PANEL", "terminal", 0);
    vboard::configure_from_env();
    on_exit(vboard::end_outputs_at_exit, nullptr);
    return SERVICE_Main();
}
