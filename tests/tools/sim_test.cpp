// hatmon-sim as a user meets it: its command line, the board's variables
// (a typo or a value out of range refused before the service starts), the
// clock it runs on, the trace file, the panel on a terminal of a given size,
// and the animation of a run; make run's script on a terminal; hatmon-demo's command line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apng.h"
#include "scratch.h"
#include "service/sim.h"

namespace {

using simrun::BaseEnv;
using simrun::Env;
using simrun::ReportValue;
using simrun::Result;
using simrun::RunAll;
using simrun::RunSim;

Env With(Env env, const Env &more)
{
    for (const auto &[k, v] : more) env[k] = v;
    return env;
}

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Scratch(const std::string &name)
{
    return scratch::path(name);
}

// A program with exactly the variables given (no trace or report of the
// runner's own), with arguments, or on a terminal of a given size.
simrun::Launch Args(const std::vector<std::string> &args, const char *program = nullptr)
{
    simrun::Launch how;
    how.program = program;
    how.args = args;
    how.board_files = false;
    return how;
}

simrun::Launch Terminal(int columns, int rows)
{
    simrun::Launch how = Args({});
    how.columns = columns;
    how.rows = rows;
    return how;
}

// What a terminal of `columns` shows after the bytes: the cursor movements
// the panel drawing uses (up, down, erase to the end of the line, carriage
// return, newline) and automatic wrapping at the right edge.
std::vector<std::string> Screen(const std::string &bytes, int columns)
{
    std::vector<std::vector<std::string>> cells(1);
    size_t row = 0;
    int col = 0;
    auto line = [&]() -> std::vector<std::string> & {
        while (cells.size() <= row) cells.emplace_back();
        return cells[row];
    };
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            size_t j = i + 2;
            int n = 0;
            bool has_n = false;
            while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j]))) {
                n = n * 10 + (bytes[j++] - '0');
                has_n = true;
            }
            if (!has_n) n = 1;
            const char op = j < bytes.size() ? bytes[j] : '?';
            if (op == 'A') row = row >= static_cast<size_t>(n) ? row - n : 0;
            if (op == 'B') row += static_cast<size_t>(n);
            if (op == 'K' && static_cast<size_t>(col) < line().size())
                line().resize(static_cast<size_t>(col));
            i = j + 1;
            continue;
        }
        if (c == '\r') {
            col = 0;
            ++i;
            continue;
        }
        if (c == '\n') {
            ++row;
            ++i;
            continue;
        }
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (col == columns) {
            ++row;
            col = 0;
        }
        std::vector<std::string> &l = line();
        if (l.size() <= static_cast<size_t>(col)) l.resize(static_cast<size_t>(col) + 1, " ");
        l[static_cast<size_t>(col++)] = bytes.substr(i, len);
        i += len;
    }
    std::vector<std::string> out;
    for (size_t r = 0; r < cells.size(); ++r) {
        std::string s;
        for (const std::string &cell : cells[r]) s += cell;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out.push_back(s);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

bool StartsWith(const std::string &s, const std::string &prefix)
{
    return s.rfind(prefix, 0) == 0;
}
bool EndsWith(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- the command line ----

TEST(SimCommandLine, HelpDescribesTheVariablesAndStartsNothing)
{
    const std::string trace = Scratch("help.trace" + std::to_string(getpid()));
    std::remove(trace.c_str());
    for (const char *flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        Result r = RunSim({{"BOARD_TRACE", trace}}, Args({flag}));
        EXPECT_TRUE(r.exited(0)) << r.err;
        EXPECT_TRUE(
            StartsWith(r.out, "usage: hatmon-sim [--help | --version | --check-config [FILE]]\n"))
            << r.out;
        for (const char *name :
             {"BOARD_CLOCK",          "BOARD_TEMP=",         "BOARD_TEMP_SCRIPT",
              "BOARD_THERMAL=",       "BOARD_THERMAL_FILE",  "BOARD_ISSUE",
              "BOARD_IFACES",         "BOARD_GPIOCHIP",      "BOARD_NACK",
              "BOARD_UNPLUG",         "BOARD_EXPANDER_LOW",  "BOARD_RAISE_AT_TRANSACTION",
              "BOARD_RAISE_AT_SLEEP", "BOARD_PANEL",         "BOARD_PNG",
              "BOARD_ANIMATION",      "BOARD_TRACE",         "BOARD_REPORT",
              "BOARD_MODEL",          "BOARD_RAISE_AT_CALL", "BOARD_CALLS"})
            EXPECT_NE(r.out.find(name), std::string::npos) << name;
        // Read in a terminal of 80 columns, no line wraps.
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
        EXPECT_EQ(r.out.find("wiringPi"), std::string::npos) << "the service started";
        EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(access(trace.c_str(), F_OK), 0) << "the board was set up";
}

// One line naming the first argument it does not take, the usage, status 2,
// and the service not started.
TEST(SimCommandLine, AnyOtherArgumentIsNamedWithTheUsage)
{
    const struct {
        std::vector<std::string> args;
        const char *named;
    } CASES[] = {
        {{"--verbose"}, "--verbose"},
        {{"run"}, "run"},
        {{"--help", "x"}, "x"},
        {{"--version", "--help"}, "--help"},
        {{"--check-config", "a.conf", "b.conf"}, "b.conf"},
        {{"--check-config", "--version"}, "--version"},
        {{"--check-config=/etc/hatmon.conf"}, "--check-config=/etc/hatmon.conf"},
        {{""}, ""},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.named);
        simrun::Launch how = Args(c.args);
        how.board_files = true;
        Result r = RunSim(BaseEnv(), how);
        EXPECT_TRUE(r.exited(2)) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(StartsWith(r.err, "hatmon-sim: unknown argument '" + std::string(c.named) +
                                          "'\nusage: hatmon-sim [--help | --version | "
                                          "--check-config [FILE]]\n"))
            << r.err;
        EXPECT_EQ(ReportValue(r.report, "i2c_opens"), "0");
        EXPECT_EQ(ReportValue(r.report, "os_calls"), "0");
    }
}

// ---- the variables ----

struct Refused {
    const char *var, *value;
    const char *says;  // on standard error, in the line that names the variable
};

const Refused REFUSED[] = {
    {"BOARD_TEMPS", "40000", "BOARD_TEMPS: no such variable"},
    {"BOARD_PANNEL", "none", "BOARD_PANNEL: no such variable"},
    {"BOARD_IFACES", "eth0=999.1.1.1",
     "BOARD_IFACES: bad value 'eth0=999.1.1.1': '999.1.1.1' is not an IPv4 address"},
    {"BOARD_IFACES", "eth0=inet6:zz",
     "BOARD_IFACES: bad value 'eth0=inet6:zz': 'zz' is not an IPv6 address"},
    {"BOARD_IFACES", "eth0=192.168.1", "'192.168.1' is not an IPv4 address"},
    {"BOARD_IFACES", "interfacenamelong=10.0.0.1",
     "'interfacenamelong' is longer than 15 characters"},
    {"BOARD_IFACES", "eth0", "'eth0' is not name=entry"},
    {"BOARD_EXPANDER_LOW", "1", "BOARD_EXPANDER_LOW: bad value '1': bit 0 is the fan's pin"},
    {"BOARD_EXPANDER_LOW", "0x1ff", "'0x1ff' is out of range (0 to 255)"},
    {"BOARD_TEMP", "4295004296",
     "BOARD_TEMP: bad value '4295004296': '4295004296' is out of range (-2147483648 to 2147483647)"},
    {"BOARD_TEMP", "4294967296", "'4294967296' is out of range"},
    {"BOARD_TEMP", "2147483648", "'2147483648' is out of range"},
    {"BOARD_TEMP", "-2147483649", "'-2147483649' is out of range"},
    {"BOARD_TEMP", "99999999999999999999", "'99999999999999999999' is out of range"},
    {"BOARD_TEMP", "45.5", "'45.5' is not a number"},
    {"BOARD_TEMP_SCRIPT", "35000,4295004296",
     "BOARD_TEMP_SCRIPT: bad value '35000,4295004296': '4295004296' is out of range"},
    {"BOARD_TEMP_SCRIPT", "35000,,36000", "'' is not a number"},
    {"BOARD_THERMAL", "model:4295004296",
     "BOARD_THERMAL: bad value 'model:4295004296': '4295004296' is out of range (30000 to 70000)"},
    {"BOARD_THERMAL", "model:29999", "'29999' is out of range (30000 to 70000)"},
    {"BOARD_THERMAL", "model:70001", "'70001' is out of range (30000 to 70000)"},
    {"BOARD_THERMAL", "linear", "not model or model:start"},
    {"BOARD_CLOCK", "fast", "BOARD_CLOCK: bad value 'fast': not real or virtual"},
    {"BOARD_PANEL", "tty", "not terminal or none"},
    {"BOARD_NACK", "3c:0", "'0' is out of range (1 to 2147483647)"},
    {"BOARD_NACK", "3c:4294967297", "'4294967297' is out of range (1 to 2147483647)"},
    {"BOARD_NACK", "80:1", "'80' is not a 7-bit address"},
    {"BOARD_UNPLUG", "3c,zz", "'zz' is not a 7-bit address"},
    {"BOARD_RAISE_AT_SLEEP", "0", "'0' is out of range"},
    {"BOARD_RAISE_AT_SLEEP", "2:65", "'65' is out of range"},
    {"BOARD_RAISE_AT_TRANSACTION", "99999999999999999999", "is out of range"},
    {"BOARD_TRACE", "/nonexistent-dir/run.trace",
     "BOARD_TRACE: /nonexistent-dir/run.trace: No such file or directory"},
    {"BOARD_CALLS", "/nonexistent-dir/run.calls",
     "BOARD_CALLS: /nonexistent-dir/run.calls: No such file or directory"},
    {"BOARD_ANIMATION", "/nonexistent-dir/run.png",
     "BOARD_ANIMATION: /nonexistent-dir/run.png: No such file or directory"},
    {"BOARD_PNG", "/nonexistent-dir/last.png",
     "BOARD_PNG: /nonexistent-dir/last.png: No such file or directory"},
    {"BOARD_REPORT", "/nonexistent-dir/run.report",
     "BOARD_REPORT: /nonexistent-dir/run.report: No such file or directory"},
    // A signal the service ignores would never stop a run on the virtual clock.
    {"BOARD_RAISE_AT_SLEEP", "5:13",
     "BOARD_RAISE_AT_SLEEP: bad value '5:13': signal 13 (Broken pipe) is ignored by the service"},
    {"BOARD_RAISE_AT_CALL", "5:25", "signal 25 (File size limit exceeded) is ignored"},
    {"BOARD_RAISE_AT_TRANSACTION", "1:17", "signal 17 (Child exited) is ignored"},
    {"BOARD_RAISE_AT_SLEEP", "1:28", "signal 28 (Window changed) is ignored"},
    {"BOARD_RAISE_AT_CALL", "2:23", "signal 23 (Urgent I/O condition) is ignored"},
    {"BOARD_RAISE_AT_SLEEP", "3:18", "signal 18 (Continued) is ignored"},
    // Set and empty: a mistake, not the default.
    {"BOARD_TEMP", "", "BOARD_TEMP: bad value '': empty"},
    {"BOARD_RAISE_AT_SLEEP", "", "BOARD_RAISE_AT_SLEEP: bad value '': empty"},
    {"BOARD_CLOCK", "", "BOARD_CLOCK: bad value '': empty"},
    {"BOARD_PNG", "", "BOARD_PNG: bad value '': empty"},
};

TEST(SimVariables, TyposAndValuesThatDoNotFitEndWithStatusTwoAndSayWhy)
{
    std::vector<Env> envs;
    for (const Refused &c : REFUSED)
        envs.push_back(With(With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", "2"}}), {{c.var, c.value}}));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const Refused &c = REFUSED[i];
        const Result &r = results[i];
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        EXPECT_TRUE(r.exited(2)) << r.describe();
        EXPECT_EQ(r.out, "") << "the service started";
        EXPECT_EQ(r.err.rfind(std::string("hatmon-board: ") + c.var + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(SimVariables, ValuesAtTheEdgesOfTheirRangesAreTaken)
{
    const Env TAKEN[] = {
        {{"BOARD_TEMP", "2147483647"}},
        {{"BOARD_TEMP", "-2147483648"}},
        {{"BOARD_TEMP_SCRIPT", "-2147483648,2147483647"}},
        {{"BOARD_THERMAL", "model:30000"}},
        {{"BOARD_THERMAL", "model:70000"}},
        {{"BOARD_EXPANDER_LOW", "0xfe"}},
        {{"BOARD_IFACES",
          "eth0=10.0.0.1,wlan0=,eth0=inet6:fe80::1,lo=packet,interfacename15=1.2.3.4"}},
        {{"BOARD_NACK", "0x3c:2147483647"}},
        {{"BOARD_PANEL", "none"}},
    };
    std::vector<Env> envs;
    for (const Env &e : TAKEN)
        envs.push_back(With(With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", "2"}}), e));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(TAKEN[i].begin()->first + "=" + TAKEN[i].begin()->second);
        EXPECT_TRUE(results[i].exited(0)) << results[i].describe();
        EXPECT_NE(results[i].out.find("Handler:exit"), std::string::npos);
    }
}

// Started by hand, without BOARD_CLOCK, it runs in real time: a virtual
// clock with nothing to stop it would spin for ever.
TEST(SimVariables, RealClockUnlessVirtualIsAsked)
{
    Env real = BaseEnv();
    real.erase("BOARD_CLOCK");
    real["BOARD_RAISE_AT_SLEEP"] = "2";  // after the start-up's 20 ms pause
    std::vector<Result> results = RunAll(
        {real, With(real, {{"BOARD_CLOCK", "real"}}), With(real, {{"BOARD_CLOCK", "virtual"}})});
    for (size_t i = 0; i < results.size(); ++i)
        ASSERT_TRUE(results[i].exited(0)) << results[i].describe();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ReportValue(results[i].report, "slept_ns"), "20000000");
        EXPECT_GT(std::stoll(ReportValue(results[i].report, "time_ns")), 20000000LL)
            << "the start-up took no real time: not the real clock";
    }
    EXPECT_EQ(ReportValue(results[2].report, "time_ns"), "20000000");
}

// Nothing is lost silently: a file that fills up ends the run with status 2
// and a line naming the setting and the error, after the stop, and a status
// of the service's own that is not 0 is kept.
TEST(SimVariables, AFileThatCannotBeWrittenEndsTheRunWithStatusTwo)
{
    // Not recognised as a Pi, the service itself ends with status 1, before
    // any bus transaction: the trace then has nothing to write.
    const Env NOT_A_PI = {{"BOARD_ISSUE", "Debian GNU/Linux 12 \\n \\l"}, {"BOARD_MODEL", "none"}};
    const struct {
        const char *var;
        bool service_fails;
        int status;
        bool said;
    } CASES[] = {
        {"BOARD_TRACE", false, 2, true},    {"BOARD_CALLS", false, 2, true},
        {"BOARD_REPORT", false, 2, true},   {"BOARD_ANIMATION", false, 2, true},
        {"BOARD_PNG", false, 2, true},      {"BOARD_TRACE", true, 1, false},
        {"BOARD_CALLS", true, 1, true},     {"BOARD_REPORT", true, 1, true},
        {"BOARD_ANIMATION", true, 1, true}, {"BOARD_PNG", true, 1, true},
    };
    std::vector<Env> envs;
    for (const auto &c : CASES)
        envs.push_back(
            With(With(BaseEnv(), c.service_fails ? NOT_A_PI : Env{{"BOARD_RAISE_AT_SLEEP", "3"}}),
                 {{c.var, "/dev/full"}}));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const auto &c = CASES[i];
        const Result &r = results[i];
        SCOPED_TRACE(std::string(c.var) + (c.service_fails ? ", the service ending with 1" : ""));
        EXPECT_TRUE(r.exited(c.status)) << r.describe();
        EXPECT_NE(r.out.find(c.service_fails ? "Device read failed" : "Handler:exit"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.err, c.said ? "hatmon-board: " + std::string(c.var) +
                                      ": /dev/full: No space left on device\n"
                                : "");
    }
}

// A run refused for a misspelt name (or a value) opens none of its files:
// the last run's trace, calls and report are there as it left them.
TEST(SimVariables, ARefusedRunLeavesTheLastRunsFilesAsTheyWere)
{
    const struct {
        const char *why;
        Env more;
    } cases[] = {
        {"a misspelt name", {{"BOARD_TRACEE", "x"}}},
        {"a misspelt name that sorts first", {{"BOARD_AAA", "1"}}},
        {"a bad value", {{"BOARD_TEMP", "hot"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Env e = With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", "3"}});
        std::vector<std::string> files;
        for (const char *var : {"BOARD_TRACE", "BOARD_CALLS", "BOARD_REPORT"}) {
            files.push_back(Scratch(std::string(var) + ".kept" + std::to_string(getpid())));
            std::ofstream(files.back()) << "the last run's\n";
            e[var] = files.back();
        }
        simrun::Launch own;
        own.board_files = false;
        Result r = RunSim(With(e, c.more), own);
        EXPECT_TRUE(r.exited(2)) << r.describe();
        for (const std::string &f : files) {
            EXPECT_EQ(Slurp(f), "the last run's\n") << f;
            std::remove(f.c_str());
        }
    }
}

TEST(SimVariables, TheTraceAndCallFilesStartEmptyEachRun)
{
    for (const char *var : {"BOARD_TRACE", "BOARD_CALLS"}) {
        SCOPED_TRACE(var);
        const std::string file = Scratch(std::string(var) + ".twice" + std::to_string(getpid()));
        Env e = With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", "3"}, {var, file}});
        ASSERT_TRUE(RunSim(e).exited(0));
        const std::string first = Slurp(file);
        ASSERT_GT(first.size(), 0u);
        ASSERT_TRUE(RunSim(e).exited(0));
        EXPECT_EQ(Slurp(file), first) << "the second run appended to the first";
        std::remove(file.c_str());
    }
}

// ---- the panel on a terminal ----

const std::vector<std::string> START_LINES = {
    "set wiringPi lib success  !!!", "Current environment: Raspbian", "WIRINGPI I2C Device"};

// The panel is redrawn in place after each sleep and once more at exit (the
// fan then off); the service's stop line, printed between the last two
// drawings, stays below the panel.
TEST(SimOnATerminal, TheLastPanelOnceAndTheStopLineBelowIt)
{
    Env e = BaseEnv();
    e.erase("BOARD_PANEL");  // drawn because standard error is a terminal
    e["BOARD_RAISE_AT_SLEEP"] = "4";
    Result r = RunSim(e, Terminal(100, 40));
    ASSERT_TRUE(r.exited(0)) << r.out;
    const std::vector<std::string> screen = Screen(r.out, 100);
    ASSERT_EQ(screen.size(), 3u + 10u + 2u) << r.out;
    EXPECT_EQ(std::vector<std::string>(screen.begin(), screen.begin() + 3), START_LINES);
    EXPECT_TRUE(StartsWith(screen[3], "\u250c")) << screen[3];
    EXPECT_TRUE(EndsWith(screen[4], "\u2502 fan stopped")) << "the exit's drawing: " << screen[4];
    for (int i = 5; i < 12; ++i) EXPECT_TRUE(StartsWith(screen[i], "\u2502")) << screen[i];
    EXPECT_TRUE(StartsWith(screen[12], "\u2514")) << screen[12];
    EXPECT_EQ(screen[13], "");
    EXPECT_EQ(screen[14], "Handler:exit");
}

// Under 78 columns the lines would wrap and every redraw leave a copy: it
// says so once and draws nothing until the terminal is wide enough.
TEST(SimOnATerminal, TooNarrowSaysSoOnceAndDrawsNothing)
{
    Env e = With(BaseEnv(), {{"BOARD_PANEL", "terminal"}, {"BOARD_RAISE_AT_SLEEP", "4"}});
    for (int columns : {77, 40}) {
        SCOPED_TRACE(columns);
        Result r = RunSim(e, Terminal(columns, 40));
        ASSERT_TRUE(r.exited(0)) << r.out;
        const std::vector<std::string> screen = Screen(r.out, columns);
        std::string all;
        for (const std::string &l : screen) all += l;
        const std::string notice =
            "hatmon-board: the panel needs 78 columns, the terminal has " + std::to_string(columns);
        EXPECT_NE(all.find(notice), std::string::npos) << all;
        EXPECT_EQ(all.find(notice), all.rfind(notice)) << "said more than once";
        EXPECT_EQ(all.find("\u2502"), std::string::npos) << "drawn all the same";
        EXPECT_EQ(screen.back(), "Handler:exit");
    }
    Result wide = RunSim(e, Terminal(78, 40));
    ASSERT_TRUE(wide.exited(0));
    EXPECT_EQ(Screen(wide.out, 78).size(), 15u) << "78 columns are enough";
}

// make run on a terminal, as a shell starts it, whatever the redirections:
// Ctrl-C typed there stops the service, and make ends with the service's
// status, 0, with nothing left running. The terminal sends its SIGINT to the
// foreground's whole process group, so make would end by it (130), and a
// tee after it, if the service were not a job of its own there; and with
// bash's job control taken from standard error, a service run with it
// redirected was left running in the background.
struct MakeRun {
    const char *why;
    const char *redirect;  // after "make run"
    bool panel;            // standard error on the terminal
};

const MakeRun MAKE_RUNS[] = {
    {"all on the terminal", "", true},
    {"standard error to /dev/null", " 2>/dev/null", false},
    {"standard error to a file", " 2>ERRFILE", false},
    {"standard output through tee", " | tee LOGFILE", true},
    {"standard input not a terminal", " </dev/null", true},
};

// Processes of the session whose leader was `sid`.
std::vector<pid_t> SessionMembers(pid_t sid)
{
    std::vector<pid_t> found;
    std::unique_ptr<FILE, int (*)(FILE *)> ps(popen("ps -e -o pid= -o sid=", "r"), pclose);
    long pid = 0, s = 0;
    while (ps && fscanf(ps.get(), "%ld %ld", &pid, &s) == 2)
        if (s == sid) found.push_back(static_cast<pid_t>(pid));
    return found;
}

std::string Replace(std::string s, const std::string &what, const std::string &with)
{
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
    return s;
}

TEST(RunScriptOnATerminal, CtrlCEndsMakeWithTheServicesStatusWhateverTheRedirections)
{
    const std::string tag = Scratch("run-sim" + std::to_string(getpid()));
    const std::string png = tag + ".png", makefile = tag + ".mk", errfile = tag + ".err",
                      logfile = tag + ".log";
    {
        std::ofstream mk(makefile);
        mk << "run:\n\t@bash " << HATMON_RUN_SIM_PATH << " " << HATMON_SIM_PATH << "\n";
    }
    // The saved line names the PNG's path whole: the terminal is as wide as
    // it needs, so that no temporary folder's length wraps it.
    const std::string saved = "run-sim: the last panel is saved in " + png;
    const unsigned short columns =
        static_cast<unsigned short>(std::max<size_t>(100, saved.size() + 1));
    for (const MakeRun &c : MAKE_RUNS) {
        SCOPED_TRACE(c.why);
        const std::string redirect =
            Replace(Replace(c.redirect, "ERRFILE", errfile), "LOGFILE", logfile);
        const std::string status =
            redirect.find('|') != std::string::npos ? "${PIPESTATUS[0]}" : "$?";
        const std::string line = "make -s -f " + makefile + " run" + redirect +
                                 "; echo \"make ended with " + status + "\"";
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        winsize ws{};
        ws.ws_col = columns;
        ws.ws_row = 40;
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
        const std::string slave = ptsname(master);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A session of its own whose controlling terminal is the pty, the
            // command line in its foreground, like a shell's job.
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0) _exit(126);
            for (int i = 0; i < 3; ++i) dup2(fd, i);
            close(master);
            setenv("HATMON_PNG", png.c_str(), 1);
            execlp("bash", "bash", "-c", line.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        std::string out;
        bool sent = false;
        char buf[4096];
        // Once make has ended, what is still running would keep the pty open.
        for (;;) {
            const bool ended = out.find("make ended with") != std::string::npos;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, ended ? 500 : 30000) <= 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            // Once the service has drawn (or, without the panel, printed its
            // start-up) it has its handler.
            if (!sent &&
                out.find(c.panel ? "\u2518" : "WIRINGPI I2C Device") != std::string::npos) {
                usleep(c.panel ? 0 : 200000);
                const char ctrl_c = 0x03;
                ASSERT_EQ(write(master, &ctrl_c, 1), 1);
                sent = true;
            }
        }
        const std::vector<pid_t> left = SessionMembers(pid);
        for (pid_t p : left)
            if (p != pid) kill(p, SIGKILL);
        int wait_status = -1;
        waitpid(pid, &wait_status, 0);
        close(master);
        ASSERT_TRUE(sent) << out;
        EXPECT_TRUE(left.empty() || (left.size() == 1 && left[0] == pid))
            << left.size() << " processes left running after make ended";
        const std::vector<std::string> screen = Screen(out, columns);
        auto has = [&](const std::string &l) {
            return std::find(screen.begin(), screen.end(), l) != screen.end();
        };
        EXPECT_TRUE(has("make ended with 0")) << out;
        EXPECT_TRUE(has("Handler:exit")) << out;
        EXPECT_TRUE(has(saved)) << out;
        if (c.panel) {
            // The last panel whole: its frame from top to bottom, not drawn
            // over the stop line nor under it.
            size_t bottom = screen.size();
            while (bottom > 0 && !StartsWith(screen[bottom - 1], "\u2514")) --bottom;
            ASSERT_GE(bottom, 10u) << out;
            EXPECT_TRUE(StartsWith(screen[bottom - 10], "\u250c")) << screen[bottom - 10];
            for (size_t i = bottom - 9; i < bottom - 1; ++i)
                EXPECT_TRUE(StartsWith(screen[i], "\u2502")) << screen[i];
            EXPECT_TRUE(EndsWith(screen[bottom - 9], "\u2502 fan stopped")) << screen[bottom - 9];
        }
        if (redirect.find(errfile) != std::string::npos) {
            EXPECT_EQ(Slurp(errfile).find("\x1b["), std::string::npos)
                << "a panel drawn into the file";
        }
        if (redirect.find(logfile) != std::string::npos) {
            const std::string log = Slurp(logfile);
            EXPECT_NE(log.find("Handler:exit"), std::string::npos) << log;
        }
    }
    for (const std::string &f : {png, makefile, errfile, logfile}) std::remove(f.c_str());
}

// ---- the animation ----

TEST(SimAnimation, OneFramePerSleepShownForItsTimeThenTheExit)
{
    const std::string path = Scratch("run.png" + std::to_string(getpid()));
    Result r = RunSim(With(BaseEnv(), {{"BOARD_THERMAL", "model:38000"},
                                       {"BOARD_RAISE_AT_SLEEP", "6"},
                                       {"BOARD_ANIMATION", path}}));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    apng::File f = apng::Read(path);
    std::remove(path.c_str());
    // The start-up's 20 ms pause, four status cycles, and the panel at exit.
    ASSERT_EQ(f.num_frames, 6u);
    ASSERT_EQ(f.frames.size(), 6u);
    EXPECT_EQ(f.num_plays, 0u);
    const double DELAYS[] = {20, 1000, 1000, 1000, 1000, 1000};
    uint32_t sequence = 0;
    for (size_t i = 0; i < f.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_DOUBLE_EQ(f.frames[i].delay_ms(), DELAYS[i]);
        EXPECT_EQ(f.frames[i].sequence, sequence) << "fcTL and fdAT share one sequence";
        sequence += i == 0 ? 1 : 2;
    }
    EXPECT_EQ(f.chunks.front().type, "IHDR");
    EXPECT_EQ(f.chunks.back().type, "IEND");
    EXPECT_EQ(f.width, 576u);
    EXPECT_EQ(f.height, 144u);
    EXPECT_EQ(f.frames[0].width, f.width) << "the first frame is whole";
    const std::vector<std::vector<uint8_t>> frames = apng::Compose(f);
    EXPECT_NE(frames[1], frames[0]) << "the start-up's panel and the first status screen";
    EXPECT_NE(frames[5], frames[4]) << "the exit frame carries its label";
}

// ---- hatmon-demo ----

TEST(DemoCommandLine, SavesIntoAFolderItCreatesAndNamesWhatItSaved)
{
    const std::string dir = Scratch("demo" + std::to_string(getpid())) + "/pictures/new";
    Result r = RunSim({}, Args({dir}, HATMON_DEMO_PATH));
    ASSERT_TRUE(r.exited(0)) << r.err;
    std::string expected;
    for (const char *name : {"font8", "font12", "font16", "font20", "font24", "shapes", "status"})
        expected += dir + "/" + name + ".png\n";
    EXPECT_EQ(r.out, expected) << "only the files saved, not the service's start-up lines";
    EXPECT_EQ(r.err, "");
    for (const char *name : {"font8", "shapes", "status"})
        EXPECT_EQ(Slurp(dir + "/" + name + ".png").substr(1, 3), "PNG") << name;
    EXPECT_EQ(std::system(("rm -rf " + Scratch("demo" + std::to_string(getpid()))).c_str()), 0);
}

TEST(DemoCommandLine, HelpAndOptionsItDoesNotKnow)
{
    const struct {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;
    } cases[] = {{{"--help"}, 0, true},
                 {{"-h"}, 0, true},
                 {{"--verbose"}, 2, false},
                 {{"a", "b"}, 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = RunSim({}, Args(c.args, HATMON_DEMO_PATH));
        EXPECT_TRUE(r.exited(c.status)) << r.err;
        EXPECT_TRUE(StartsWith(c.usage_on_stdout ? r.out : r.err, "usage: hatmon-demo [DIR]\n"));
        EXPECT_EQ(c.usage_on_stdout ? r.err : r.out, "");
    }
    EXPECT_NE(access("--help", F_OK), 0) << "--help taken for a folder";
}

}  // namespace
