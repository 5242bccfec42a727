// hatmon-sim: the service on the virtual board. It takes the service's
// options (hatmon --help); the board is set up from BOARD_* variables
// (board/env.cpp).
//
// A run, from start to end, is main() below, in this order:
//   1. the command line: --help prints the service's usage, then describes
//      the variables, and ends the run; the panel is asked for on the
//      terminal when standard error is one and the service is to run;
//   2. the board from the BOARD_* variables: a bad one is refused (status 2),
//      then every file the run writes is created, one that cannot be is
//      refused (status 2), and the panel's drawing and the animation's
//      frames are hooked after each sleep;
//   3. the end registered, to run when the service exits;
//   4. the service: its options on the board (--version, --check-config of
//      the board's /etc/hatmon.conf, an unknown argument: status 2), or the
//      service itself, which ends by exit(): its stop on SIGINT (0), or its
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

int SERVICE_Main(int argc, char **argv);

namespace {

// The service's usage (its own --help), then the board's part.
void help(int argc, char **argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0))
        return;
    const int status = SERVICE_Main(argc, argv);
    std::fputs("\nhatmon-sim runs the service on the virtual board: the Pi's kernel interfaces\n"
               "and the board's panel and fan, emulated in process. Ctrl-C (SIGINT) stops it\n"
               "as on the Pi: the fan off, status 0. The options read the board's files.\n\n",
               stdout);
    std::fputs(vboard::env_help().c_str(), stdout);
    std::exit(status);
}

}  // namespace

int main(int argc, char **argv)
{
    help(argc, argv);
    // Started by hand in a terminal to run, it shows the panel there.
    if (argc <= 1 && isatty(STDERR_FILENO)) setenv("BOARD_PANEL", "terminal", 0);
    vboard::configure_from_env();
    on_exit(vboard::end_outputs_at_exit, nullptr);
    return SERVICE_Main(argc, argv);
}
