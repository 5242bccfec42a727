// Runs hatmon-sim as a subprocess on the virtual board and collects what it
// leaves behind: standard output, the exit status, the bus trace and the
// board's report.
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
// device (ENOSPC), a file already at the size limit set for the run (EFBIG).
enum class Console { File, ClosedPipe, Full, SizeLimit };

// Starts all runs, at most `parallel` at a time, and waits for each.
std::vector<Result> RunAll(const std::vector<Env> &envs, int parallel = 8,
                           Console console = Console::File);
Result RunSim(const Env &env);

// The value of a "<key> <value>" line of the report; "" when absent.
std::string ReportValue(const std::string &report, const std::string &key);
// The 32 lines of the panel view in the report, joined with '\n'.
std::string ReportPanel(const std::string &report);

}  // namespace simrun
