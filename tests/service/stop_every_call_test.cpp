// The stop at every OS call: SIGINT raised by the board at the n-th OS call
// of start-up and of two status cycles, for every n. The signal comes during
// that call; the service must then make no further OS call of the work it
// was doing: the calls after it are the stop's own (re-selection of the
// expander, read, write-back with the fan off), the console shows nothing
// after the signal but the stop line, no time passes and the status is 0.
//
// The service runs in-process (main.cpp under another name) in forked
// children, several at a time; each reports the board at exit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "os.h"
#include "seam_spy.h"

int SERVICE_Main(int argc, char **argv);

namespace {

using vboard::board;

const std::string STOP_LINE = "\r\nHandler:exit\r\n";
// Outside pull-downs on the expander's pins 1-7: the port reads 0xA7 with the
// fan stopped, so bits 1-7 written back as read are not all ones.
constexpr uint8_t EXPANDER_LOW = 0x58;

// ---- the runs ----
//
// One driver child runs the service with no signal but at its third pause,
// which ends it: that is the reference, start-up and two cycles. At each OS
// call chosen, it forks before the call and goes on; the fork takes the
// board's fault "SIGINT at the next OS call" and runs to the stop. Each
// fork's console, board report and exit status land in files of a scratch
// directory; the driver reaps its forks before its own report.

struct ChildRun {
    int status = -1;        // raw wait status
    std::string out;        // standard output, from the start of the service
    long calls = 0;         // OS calls made
    long long raised = -1;  // clock when the signal was raised
    long long now = -1;     // clock at exit
    int fan = -1;           // running at exit
    long bad_closes = -1;
    int last_write = -1;  // last byte written to the expander
    std::vector<std::string>
        log;  // the call log from the chosen call on (all of it for the reference)
    bool exited0() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    std::string how() const
    {
        if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
        return "no status (" + std::to_string(status) + ")";
    }
};

enum class Role { Test, Driver, Fork };
Role g_role = Role::Test;
std::string g_dir;           // scratch directory of the runs
std::vector<long> g_chosen;  // calls to fork at, ascending
size_t g_next_chosen;
std::map<pid_t, long> g_forks;  // running forks of the driver, by the call they stop at
FILE *g_statuses;               // "<call> <wait status>" per fork
std::string g_report_path;
size_t g_log_from;
// The runs write the metrics file each cycle.
bool g_metrics = false;
const char *const METRICS_CONF = "metrics = /var/lib/prometheus/node-exporter\n";
constexpr size_t PARALLEL = 6;

std::string Slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

void ReapOne()
{
    int status = 0;
    pid_t pid = wait(&status);
    auto it = g_forks.find(pid);
    if (it == g_forks.end()) return;
    fprintf(g_statuses, "%ld %d\n", it->second, status);
    g_forks.erase(it);
}

void Report()
{
    if (g_role == Role::Driver) {
        while (!g_forks.empty()) ReapOne();
        fclose(g_statuses);
    }
    FILE *f = fopen(g_report_path.c_str(), "w");
    if (!f) return;
    const vboard::Board &b = board();
    const auto &writes = board().expander().writes();
    fprintf(f, "%ld %lld %lld %d %ld %d\n", b.os_calls(), static_cast<long long>(b.raised_ns()),
            static_cast<long long>(b.now_ns()), board().expander().fan_running() ? 1 : 0,
            b.bad_closes(), writes.empty() ? -1 : writes.back());
    for (size_t i = g_log_from; i < b.call_log().size(); i++)
        fprintf(f, "%s\n", b.call_log()[i].c_str());
    fclose(f);
}

// In the driver, before each OS call: fork here if this call is chosen.
void AtCall()
{
    if (g_role != Role::Driver || g_next_chosen >= g_chosen.size()) return;
    long n = board().os_calls() + 1;
    if (n != g_chosen[g_next_chosen]) return;
    g_next_chosen++;
    while (g_forks.size() >= PARALLEL) ReapOne();
    fflush(stdout);
    // The driver goes on printing: the fork takes the console as it is now.
    struct stat st;
    size_t printed = fstat(STDOUT_FILENO, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) g_forks[pid] = n;
        return;
    }
    g_role = Role::Fork;
    // The console so far, then the fork's own.
    std::string out = g_dir + "/" + std::to_string(n) + ".out";
    FILE *own = fopen(out.c_str(), "w");
    std::string before = Slurp(g_dir + "/ref.out").substr(0, printed);
    fwrite(before.data(), 1, before.size(), own);
    fflush(own);
    dup2(fileno(own), STDOUT_FILENO);
    fclose(own);
    g_report_path = g_dir + "/" + std::to_string(n) + ".report";
    g_log_from = board().call_log().size();
    board().raise_at_sleep(0, SIGINT);
    board().raise_at_call(1, SIGINT);
}

ChildRun ReadRun(const std::string &stem, int status)
{
    ChildRun r;
    r.status = status;
    r.out = Slurp(stem + ".out");
    std::istringstream in(Slurp(stem + ".report"));
    std::string line;
    if (std::getline(in, line)) {
        sscanf(line.c_str(), "%ld %lld %lld %d %ld %d", &r.calls, &r.raised, &r.now, &r.fan,
               &r.bad_closes, &r.last_write);
    }
    while (std::getline(in, line)) r.log.push_back(line);
    return r;
}

// Runs the driver, forking at the chosen calls; the reference and one run per
// chosen call, in the order given.
std::pair<ChildRun, std::vector<ChildRun>> Drive(const std::vector<long> &chosen)
{
    std::string tmpl = ::testing::TempDir() + "hatmon-stop-XXXXXX";
    std::string dir = mkdtemp(tmpl.data()) ? tmpl : "";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        g_role = Role::Driver;
        g_dir = dir;
        g_chosen = chosen;
        g_next_chosen = 0;
        g_statuses = fopen((dir + "/statuses").c_str(), "w");
        // Unbuffered: a fork must not take a copy of lines still to be written.
        setvbuf(g_statuses, nullptr, _IONBF, 0);
        FILE *out = fopen((dir + "/ref.out").c_str(), "w");
        dup2(fileno(out), STDOUT_FILENO);
        fclose(out);
        g_report_path = dir + "/ref.report";
        g_log_from = 0;
        board().reset();
        if (g_metrics) board().set_file("/etc/hatmon.conf", METRICS_CONF);
        board().expander().drive_low(EXPANDER_LOW);
        board().log_calls(true);
        board().raise_at_sleep(3, SIGINT);
        atexit(Report);
        char name[] = "hatmon";
        char *argv[] = {name, nullptr};
        SERVICE_Main(1, argv);
        _exit(99);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ChildRun ref = ReadRun(dir + "/ref", status);
    std::map<long, int> statuses;
    std::istringstream in(Slurp(dir + "/statuses"));
    long n;
    int st;
    while (in >> n >> st) statuses[n] = st;
    std::vector<ChildRun> runs;
    for (long c : chosen) {
        std::string stem = dir + "/" + std::to_string(c);
        runs.push_back(ReadRun(stem, statuses.count(c) ? statuses[c] : -1));
        unlink((stem + ".out").c_str());
        unlink((stem + ".report").c_str());
    }
    for (const char *f : {"/ref.out", "/ref.report", "/statuses"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
    return {ref, runs};
}

// ---- the reference: start-up and two whole cycles, stopped in the third pause ----

struct Reference {
    ChildRun run;
    std::vector<size_t> pauses;  // 1-based call numbers of the pauses
};

bool StartsWith(const std::string &s, const std::string &p)
{
    return s.rfind(p, 0) == 0;
}

// The reference of the runs as g_metrics has them.
const Reference &Ref()
{
    static Reference refs[2];
    static bool made[2];
    Reference &r = refs[g_metrics ? 1 : 0];
    if (!made[g_metrics ? 1 : 0]) {
        made[g_metrics ? 1 : 0] = true;
        r.run = Drive({}).first;
        for (size_t i = 0; i < r.run.log.size(); i++)
            if (StartsWith(r.run.log[i], "pause ")) r.pauses.push_back(i + 1);
    }
    return r;
}

// The index (1-based) of the first call of the reference that starts with
// `what`, at or after `from`; 0 if none.
size_t Find(const std::string &what, size_t from = 1)
{
    const std::vector<std::string> &log = Ref().run.log;
    for (size_t i = from; i <= log.size(); i++)
        if (StartsWith(log[i - 1], what)) return i;
    return 0;
}

// The bus handle the device layer holds once call n has returned: bound by
// the I2C_SLAVE of the last re-selection (or of the first opening), none from
// a re-selection's close until the next one is bound. -1 for none.
int HeldHandle(size_t n)
{
    int held = -1;
    const std::vector<std::string> &log = Ref().run.log;
    for (size_t i = 0; i < n; i++) {
        int f = -1;
        if (StartsWith(log[i], "ioctl ") && log[i].find(" I2C_SLAVE ") != std::string::npos &&
            sscanf(log[i].c_str(), "ioctl %d", &f) == 1)
            held = f;
        else if (StartsWith(log[i], "close ") && sscanf(log[i].c_str(), "close %d", &f) == 1 &&
                 f == held)
            held = -1;
    }
    return held;
}

// What start-up prints, each piece with the number of OS calls made before
// it: a piece is on the console when the signal came at a later call.
std::vector<std::pair<size_t, std::string>> ConsolePieces()
{
    size_t issue = Find("open /etc/issue");
    int issue_fd = -1;
    sscanf(Ref().run.log[issue - 1].c_str(), "open /etc/issue = %d", &issue_fd);
    size_t closed = Find("close " + std::to_string(issue_fd) + " ", issue);
    std::vector<std::pair<size_t, std::string>> pieces = {
        {issue - 1, "set wiringPi lib success  !!! \r\n"},
        {issue, "Current environment: "},
    };
    const std::string word = "Raspbian";  // one read per byte
    for (size_t j = 0; j < word.size(); j++) pieces.push_back({issue + 1 + j, word.substr(j, 1)});
    pieces.push_back({closed, "\r\n"});
    pieces.push_back({Find("open /dev/i2c-1") - 1, "WIRINGPI I2C Device\r\n"});
    return pieces;
}

std::string ConsoleBefore(size_t n)
{
    std::string s;
    for (const auto &[after, text] : ConsolePieces())
        if (n > after) s += text;
    return s;
}

// Everything a stop at call n must show.
void ExpectStopAt(size_t n, const ChildRun &r)
{
    const Reference &ref = Ref();
    SCOPED_TRACE("SIGINT at OS call " + std::to_string(n) + ": " + ref.run.log[n - 1]);
    ASSERT_TRUE(r.exited0()) << r.how();
    ASSERT_GE(r.log.size(), 1u);
    // The interrupted call itself; a pause it cut ends at once (EINTR).
    const std::string &call = ref.run.log[n - 1];
    std::string asked = call.substr(0, call.rfind(" = "));
    EXPECT_EQ(r.log[0], StartsWith(call, "pause ") ? asked + " = -1" : call);
    std::vector<std::string> want;
    int held = HeldHandle(n);
    // The stop's handle takes the lowest free number: the held one when it
    // closes that first, else the one the reference opened next.
    if (held >= 0) want.push_back("close " + std::to_string(held) + " = 0");
    EXPECT_EQ(r.log.size(), 1 + (held >= 0 ? 1u : 0u) + 4)
        << "calls after the signal:\n"
        << [&] {
               std::string s;
               for (size_t i = 1; i < r.log.size(); i++) s += "  " + r.log[i] + "\n";
               return s;
           }();
    int bus = -1;
    size_t at = 1 + (held >= 0 ? 1 : 0);
    if (r.log.size() > at) sscanf(r.log[at].c_str(), "open /dev/i2c-1 = %d", &bus);
    EXPECT_GE(bus, 0) << "the stop opens the bus";
    std::string b = std::to_string(bus);
    for (const char *c : {"open /dev/i2c-1 = ", "ioctl # I2C_SLAVE 0x20 = 0",
                          "ioctl # I2C_SMBUS r byte = 0", "ioctl # I2C_SMBUS w byte = 0"}) {
        std::string s = c;
        size_t hash = s.find('#');
        if (hash != std::string::npos)
            s.replace(hash, 1, b);
        else
            s += b;
        want.push_back(s);
    }
    std::vector<std::string> got(r.log.begin() + 1, r.log.end());
    EXPECT_EQ(got, want) << "only the stop's calls follow the signal";
    EXPECT_EQ(r.fan, 0) << "fan off";
    EXPECT_EQ(r.last_write, 0xA7) << "bit 0 set, bits 1-7 as read";
    EXPECT_EQ(r.bad_closes, 0);
    EXPECT_EQ(r.out, ConsoleBefore(n) + STOP_LINE);
    EXPECT_EQ(r.now, r.raised) << "no time passed after the signal";
}

TEST(StopReference, StartUpAndTwoCyclesEndInTheThirdPause)
{
    const Reference &ref = Ref();
    ASSERT_TRUE(ref.run.exited0()) << ref.run.how();
    ASSERT_EQ(ref.pauses.size(), 3u) << "the pulse's pause and two cycles' pauses, then the stop";
    EXPECT_EQ(ref.run.now, 1020000000)
        << "20 ms and 1000 ms slept; the third pause cut before it began";
    EXPECT_EQ(ref.run.out, ConsoleBefore(ref.run.log.size()) + STOP_LINE);
    for (const char *call :
         {"open /dev/gpiochip0", "open /etc/issue", "getifaddrs", "open /sys/class/thermal"})
        EXPECT_NE(Find(call), 0u) << call;
}

// Named points of the sweep where a stop once went wrong: inside
// DEV_ModuleInit, which makes no bus transaction and no sleep; right after a
// re-selection's close, where a handle number no longer open must not be
// closed again; and in the pause between its last look at the request and the
// start of its sleep, which must then end at once.
TEST(StopAtNamedCalls, ModuleInitReselectionCloseAndThePausesWindow)
{
    const Reference &ref = Ref();
    ASSERT_EQ(ref.pauses.size(), 3u);
    // The close that the first re-selection makes, and the close of the fan
    // switch's re-selection in the first cycle (the one before its I2C_SLAVE 0x20).
    size_t panel_close = Find("close ", Find("open /dev/i2c-1") + 1);
    size_t fan_bind = Find("ioctl ", ref.pauses[0] + 1);
    while (fan_bind && ref.run.log[fan_bind - 1].find("I2C_SLAVE 0x20") == std::string::npos)
        fan_bind = Find("ioctl ", fan_bind + 1);
    size_t fan_close = fan_bind - 2;
    ASSERT_TRUE(StartsWith(ref.run.log[fan_close - 1], "close ")) << ref.run.log[fan_close - 1];
    struct Case {
        const char *why;
        size_t n;
        enum { MODULE_INIT, AFTER_CLOSE, PAUSE } kind;
    } cases[] = {
        {"inside DEV_ModuleInit: the open of the GPIO chip", Find("open /dev/gpiochip0"),
         Case::MODULE_INIT},
        {"inside DEV_ModuleInit: the open of /etc/issue", Find("open /etc/issue"),
         Case::MODULE_INIT},
        {"right after the close of the panel's first re-selection", panel_close, Case::AFTER_CLOSE},
        {"right after the close of the fan switch's re-selection", fan_close, Case::AFTER_CLOSE},
        {"between the last check and the sleep of the pulse's pause", ref.pauses[0], Case::PAUSE},
        {"between the last check and the sleep of a cycle's pause", ref.pauses[1], Case::PAUSE},
    };
    std::vector<long> chosen;
    for (const Case &c : cases) {
        ASSERT_GT(c.n, 0u) << c.why;
        chosen.push_back(static_cast<long>(c.n));
    }
    std::sort(chosen.begin(), chosen.end());
    std::vector<ChildRun> runs = Drive(chosen).second;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const ChildRun &r = runs[static_cast<size_t>(std::find(chosen.begin(), chosen.end(), c.n) -
                                                     chosen.begin())];
        ExpectStopAt(c.n, r);
        ASSERT_GE(r.log.size(), 2u);
        switch (c.kind) {
            case Case::MODULE_INIT:
                EXPECT_EQ(r.out.find("WIRINGPI I2C Device"), std::string::npos)
                    << "start-up went no further";
                break;
            case Case::AFTER_CLOSE:
                EXPECT_TRUE(StartsWith(r.log[1], "open /dev/i2c-1"))
                    << "the stop closes nothing: " << r.log[1];
                EXPECT_EQ(r.bad_closes, 0);
                break;
            case Case::PAUSE:
                EXPECT_EQ(r.log[0].substr(r.log[0].rfind(" = ")), " = -1")
                    << "the pause ended at once";
                EXPECT_EQ(r.now, r.raised) << "none of its time passed";
                break;
        }
    }
}

// The sweep, in three spans that each end with a pause: start-up to the
// pulse's pause, then each cycle (the pulse's switch-off counts with the
// first) to its pause.
class StopAtEveryCall : public ::testing::TestWithParam<int> {};

TEST_P(StopAtEveryCall, OnlyTheStopFollows)
{
    const Reference &ref = Ref();
    ASSERT_EQ(ref.pauses.size(), 3u);
    size_t first = GetParam() == 0 ? 1 : ref.pauses[static_cast<size_t>(GetParam()) - 1] + 1;
    size_t last = ref.pauses[static_cast<size_t>(GetParam())];
    std::vector<long> chosen;
    for (size_t n = first; n <= last; n++) chosen.push_back(static_cast<long>(n));
    std::vector<ChildRun> runs = Drive(chosen).second;
    for (size_t i = 0; i < runs.size(); i++) {
        ExpectStopAt(first + i, runs[i]);
        if (HasFailure()) break;
    }
}

std::string SpanName(const ::testing::TestParamInfo<int> &i)
{
    static const char *const NAMES[] = {"StartUp", "FirstCycle", "SecondCycle"};
    return NAMES[i.param];
}

INSTANTIATE_TEST_SUITE_P(Spans, StopAtEveryCall, ::testing::Values(0, 1, 2), SpanName);

// With metrics on: the start time's call, and every call of each cycle's
// write of the file, from the create of the temporary file to its rename.
TEST(StopWithMetrics, AtEveryCallOfTheFilesWrite)
{
    g_metrics = true;
    const Reference &ref = Ref();
    ASSERT_EQ(ref.pauses.size(), 3u);
    std::vector<long> chosen;
    const size_t time = Find("time");
    ASSERT_GT(time, 0u);
    ASSERT_LT(time, Find("open /dev/gpiochip0")) << "read at start, before the devices";
    chosen.push_back(static_cast<long>(time));
    size_t renames = 0;
    // The one-instance lock's create comes first, at start.
    const size_t lock = Find("create /run/hatmon/hatmon.lock");
    ASSERT_GT(lock, 0u);
    ASSERT_LT(lock, time) << "the lock before anything else of the start-up";
    for (size_t from = lock + 1; Find("create ", from) != 0;) {
        const size_t create = Find("create ", from);
        const size_t rename = Find("rename ", create);
        ASSERT_GT(rename, create);
        EXPECT_NE(ref.run.log[create - 1].find("/hatmon.prom.tmp = "), std::string::npos);
        for (size_t n = create; n <= rename; n++) chosen.push_back(static_cast<long>(n));
        renames++;
        from = rename + 1;
    }
    EXPECT_EQ(renames, 2u) << "one file each cycle";
    std::vector<ChildRun> runs = Drive(chosen).second;
    for (size_t i = 0; i < runs.size(); i++) {
        ExpectStopAt(static_cast<size_t>(chosen[i]), runs[i]);
        if (HasFailure()) break;
    }
    g_metrics = false;
}

}  // namespace

// A child ends through the service's exit() with the test's heap: the leak
// check at exit is the test's own to make, once.
extern "C" int __lsan_is_turned_off()
{
    return g_role != Role::Test ? 1 : 0;
}

// Every OS seam function passes AtCall first.
const bool AT_EVERY_CALL = (
    seamspy::before_call = [](seamspy::Call) { AtCall(); }, true);
