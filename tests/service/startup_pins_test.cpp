// The service's start-up in-process on the virtual board, for what only the
// board's own interface shows: the state of the GPIO lines. The entry point is
// main.cpp built under another name; it runs in a forked child, which ends
// through the service's own stop, and reports the board back at exit.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DEV_Config.h"
#include "board.h"

int SERVICE_Main(int argc, char **argv);

namespace {

using vboard::board;

int g_report_fd = -1;

// At exit of the child, after the stop: line 4 as the kernel sees it, and
// how far the bus got.
void ReportBoard()
{
    const vboard::GpioLine &l = board().line(4);
    std::string s = "int_pin " + std::to_string(INT_PIN) + " requested " +
                    std::to_string(l.requested) + " output " + std::to_string(l.output) + " bias " +
                    std::to_string(l.bias) + " transactions " +
                    std::to_string(board().trace().size()) + "\n";
    ssize_t n = write(g_report_fd, s.data(), s.size());
    (void)n;
}

struct ChildRun {
    int status = -1;
    std::string report;
};

// SIGINT at the first bus transaction: the pins are as start-up left them
// before any traffic.
ChildRun StartUntilFirstTransaction()
{
    ChildRun r;
    int p[2];
    if (pipe(p) != 0) return r;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        FILE *quiet = freopen("/dev/null", "w", stdout);
        (void)quiet;
        board().reset();
        board().raise_at_transaction(1, SIGINT);
        g_report_fd = p[1];
        atexit(ReportBoard);
        char name[] = "hatmon";
        char *argv[] = {name, nullptr};
        SERVICE_Main(1, argv);
        _exit(99);
    }
    close(p[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.report.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

TEST(ServiceStartUp, Gpio4IsAnInputWithPullUpBeforeAnyBusTraffic)
{
    ChildRun r = StartUntilFirstTransaction();
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
    // Transaction 1 completes, then the stop's read and write of the expander.
    EXPECT_EQ(r.report, "int_pin 4 requested 1 output 0 bias " +
                            std::to_string(vboard::GpioLine::PULL_UP) + " transactions 3\n");
}

}  // namespace
