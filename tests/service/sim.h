// Runs hatmon-sim (or another of the tools) as a subprocess on the virtual
// board and collects what it leaves behind: standard output, the exit status,
// the bus trace and the board's report. The one spawner of the tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace simrun {

struct Result {
    int status = -1;                 // raw wait status
    std::string out;                 // standard output, byte for byte
    std::string err;                 // standard error
    std::vector<std::string> trace;  // BOARD_TRACE lines, in order
    std::string report;              // BOARD_REPORT text
    bool exited(int code) const;
    bool killed_by(int sig) const;
    std::string describe() const;  // status, stderr tail: for failure messages
};

using Env = std::map<std::string, std::string>;

// The settings every run starts from: virtual clock, fixed temperature, one
// wired address, panel not drawn; /etc/issue is the board's Raspbian one.
Env BaseEnv();

// Where the run's standard output goes: a file that is read back (Result::out),
// or one that fails every write: a pipe whose reader has gone (EPIPE), a full
// device (ENOSPC), a file already at the size limit set for the run (EFBIG);
// or none at all, descriptor 1 closed, as some supervisors and scripts start
// a daemon (`hatmon >&-`).
enum class Console { File, ClosedPipe, Full, SizeLimit, Closed };

// How a program is started. Its environment is the run's Env alone (with the
// sanitizers' settings of the test run); standard input is /dev/null.
struct Launch {
    const char *program = nullptr;  // nullptr: hatmon-sim
    std::vector<std::string> args;  // after argv[0]
    Console console = Console::File;
    // > 0: on a pseudo-terminal of this size, standard output and error both
    // on it as in a shell; Result::out is everything it showed, err is empty.
    int columns = 0, rows = 0;
    // BOARD_TRACE and BOARD_REPORT into files read back into Result (unless
    // the run names its own); false: only what the Env says.
    bool board_files = true;
    // > 0: the seconds a run may take before it is killed, in place of 30
    // (a simulated week).
    int limit_s = 0;
};

// Starts all runs, at most `parallel` at a time, and waits for each; a run
// that has not ended after 30 s (or how.limit_s) is killed (SIGKILL). No
// terminal here.
std::vector<Result> RunAll(const std::vector<Env> &envs, int parallel = 8,
                           const Launch &how = Launch());
Result RunSim(const Env &env, const Launch &how = Launch());

// The value of a "<key> <value>" line of the report; "" when absent.
std::string ReportValue(const std::string &report, const std::string &key);
// The 32 lines of the panel view in the report, joined with '\n'.
std::string ReportPanel(const std::string &report);

}  // namespace simrun
