// The service end to end: hatmon-sim as a subprocess on the virtual clock,
// stopped by signals the board raises at chosen bus transactions and sleeps.
// What a user or a service manager would see is checked: the console bytes,
// the exit status, the bus trace and the board's report.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch.h"
#include "sim.h"
#include "trace.h"

namespace {

using simrun::BaseEnv;
using simrun::Env;
using simrun::ReportPanel;
using simrun::ReportValue;
using simrun::Result;
using simrun::RunAll;
using simrun::RunSim;

const std::string START_LINES = "set wiringPi lib success  !!! \r\n"
                                "Current environment: Raspbian\r\n"
                                "WIRINGPI I2C Device\r\n";
const std::string STOP_LINE = "\r\nHandler:exit\r\n";
const std::string UNRECOGNISED = "Device read failed or unrecognized!!!\r\n";

// Bus transactions of start-up before the fan pulse: the panel's
// initialisation sequence and its clear, every byte its own write.
constexpr size_t PANEL_START_WRITES = 547;
// The pulse: read and write for on, read and write for off.
constexpr size_t PULSE = 4;

// Outside pull-downs on the expander's pins 1-7, so the port reads 0xA7 with
// the fan stopped: bits 1-7 written back "as read" are not all ones.
const char *const EXPANDER_LOW = "0x58";
constexpr unsigned PORT_BITS_1_TO_7 = 0xA6;

std::string Str(long n)
{
    return std::to_string(n);
}

Env With(Env env, const Env &more)
{
    for (const auto &[k, v] : more) env[k] = v;
    return env;
}

// A SIGINT at the third sleep, the pause of the second cycle: start-up and
// two whole cycles, then the stop.
Env Reference()
{
    return With(BaseEnv(), {{"BOARD_EXPANDER_LOW", EXPANDER_LOW}, {"BOARD_RAISE_AT_SLEEP", "3"}});
}

vboard::Transaction Parse(const std::string &line)
{
    vboard::Transaction t;
    EXPECT_TRUE(vboard::parse_transaction(line, &t)) << line;
    return t;
}

bool IsPanelByte(const std::string &line)
{
    vboard::Transaction t = Parse(line);
    return t.addr == 0x3C && t.ok && t.msgs.size() == 1 && !t.msgs[0].read &&
           t.msgs[0].data.size() == 2 && (t.msgs[0].data[0] == 0x00 || t.msgs[0].data[0] == 0x40);
}

// An expander transfer: "r" a one-byte read, "w" a one-byte write; the byte.
bool IsExpander(const std::string &line, char kind, unsigned *byte)
{
    vboard::Transaction t = Parse(line);
    if (t.addr != 0x20 || !t.ok || t.msgs.size() != 1 || t.msgs[0].data.size() != 1) return false;
    if (t.msgs[0].read != (kind == 'r')) return false;
    *byte = t.msgs[0].data[0];
    return true;
}

// The stop's own fan switch-off at the end of a trace: a read of the port and
// the write-back with bit 0 set and bits 1-7 as read, nothing after it.
void ExpectStopSwitchOff(const Result &r, size_t stop_at)
{
    ASSERT_EQ(r.trace.size(), stop_at + 2) << "traffic other than the stop's after the stop point";
    unsigned read = 0, written = 0;
    ASSERT_TRUE(IsExpander(r.trace[stop_at], 'r', &read)) << r.trace[stop_at];
    ASSERT_TRUE(IsExpander(r.trace[stop_at + 1], 'w', &written)) << r.trace[stop_at + 1];
    EXPECT_EQ(written, read | 0x01);
    EXPECT_EQ(written & 0xFE, PORT_BITS_1_TO_7);
    std::string writes = ReportValue(r.report, "expander_writes");
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(std::stoul(writes.substr(writes.size() - 2), nullptr, 16), written)
        << "the stop's write is not the last one the expander received";
    EXPECT_EQ(ReportValue(r.report, "fan_running"), "0");
}

class Service : public ::testing::Test {
protected:
    // One reference run shared by the tests of this file.
    static const Result &Ref()
    {
        static const Result ref = RunSim(Reference());
        return ref;
    }
    // Transactions of start-up (up to the pulse's pause: 1st sleep), and of
    // one cycle; the 2nd and 3rd sleeps are the first two cycles' pauses.
    static size_t CycleLength()
    {
        return (Ref().trace.size() - 2 - PANEL_START_WRITES - PULSE) / 2;
    }
    static size_t BeforeSleep(int k)
    {
        size_t n = PANEL_START_WRITES + 2;
        if (k >= 2) n += 2 + CycleLength();
        if (k >= 3) n += CycleLength();
        return n;
    }
};

TEST_F(Service, StartUpConsoleAndCycleForRaspbian)
{
    Result r =
        RunSim(With(Reference(), {{"BOARD_ISSUE", "Raspbian GNU/Linux 11 \\\\n \\\\l\\n\\n"}}));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.out, START_LINES + STOP_LINE);
    EXPECT_EQ(r.trace, Ref().trace) << "the first word alone decides";
    EXPECT_EQ(ReportValue(r.report, "panel_on"), "1");
    // Two cycles at 45.0 degC: the fan on from the first status screen on.
    EXPECT_EQ(ReportValue(r.report, "expander_writes"), "a6 a7 a6 a6 a7");
    EXPECT_EQ(ReportValue(r.report, "time_ns"), "1020000000");
}

TEST_F(Service, StartUpOrderOnTheBus)
{
    const std::vector<std::string> &t = Ref().trace;
    ASSERT_TRUE(Ref().exited(0)) << Ref().describe();
    ASSERT_GT(t.size(), PANEL_START_WRITES + PULSE);
    for (size_t i = 0; i < PANEL_START_WRITES; i++) {
        ASSERT_TRUE(IsPanelByte(t[i])) << "transaction " << i + 1 << ": " << t[i];
    }
    unsigned on_read = 0, on_write = 0, off_read = 0, off_write = 0;
    ASSERT_TRUE(IsExpander(t[PANEL_START_WRITES], 'r', &on_read)) << t[PANEL_START_WRITES];
    ASSERT_TRUE(IsExpander(t[PANEL_START_WRITES + 1], 'w', &on_write));
    ASSERT_TRUE(IsExpander(t[PANEL_START_WRITES + 2], 'r', &off_read));
    ASSERT_TRUE(IsExpander(t[PANEL_START_WRITES + 3], 'w', &off_write));
    EXPECT_EQ(on_read, 0xA7u);
    EXPECT_EQ(on_write, 0xA6u) << "fan on clears bit 0 only";
    EXPECT_EQ(off_read, 0xA6u);
    EXPECT_EQ(off_write, 0xA7u) << "fan off sets bit 0 only";
    // The first cycle begins with the status screen's fan switch.
    unsigned b = 0;
    EXPECT_TRUE(IsExpander(t[PANEL_START_WRITES + PULSE], 'r', &b));
    // The pulse lasts 20 ms of the virtual clock.
    EXPECT_NE(Ref().report.find("\nfan 0 on\nfan 20000000 off\n"), std::string::npos)
        << Ref().report;
}

TEST_F(Service, OneCycleIsTheFanSwitchThenOneFrame)
{
    size_t start = PANEL_START_WRITES + PULSE;
    size_t len = CycleLength();
    const std::vector<std::string> &t = Ref().trace;
    for (size_t c = 0; c < 2; c++) {
        size_t at = start + c * len;
        unsigned read = 0, written = 0;
        ASSERT_TRUE(IsExpander(t[at], 'r', &read)) << t[at];
        ASSERT_TRUE(IsExpander(t[at + 1], 'w', &written)) << t[at + 1];
        EXPECT_EQ(written, 0xA6u) << "45.0 degC: fan on";
        size_t data = 0;
        for (size_t i = at + 2; i < at + len; i++) {
            ASSERT_TRUE(IsPanelByte(t[i])) << t[i];
            data += Parse(t[i]).msgs[0].data[0] == 0x40;
        }
        EXPECT_EQ(data, 512u) << "one whole frame per cycle";
    }
}

struct IssueCase {
    const char *why;
    const char *issue;  // BOARD_ISSUE value; nullptr: no such file
    std::string out;
    int status;
};

const IssueCase ISSUE_CASES[] = {
    {"Debian: six letters, compared and refused", "Debian GNU/Linux 12 \\\\n \\\\l\\n",
     "Current environment: Debian\r\n" + UNRECOGNISED, 1},
    {"four letters", "Arch Linux\\n",
     "Current environment: Arch\r\nUnrecognizable\r\n" + UNRECOGNISED, 1},
    {"leading space", " Raspbian GNU/Linux 11",
     "Current environment: \r\nUnrecognizable\r\n" + UNRECOGNISED, 1},
    {"five matching letters", "Raspb ian", "Current environment: Raspb\r\n" + UNRECOGNISED, 1},
    {"missing file", nullptr, "Current environment: " + UNRECOGNISED, 1},
    {"no space at all, longer than the buffer", "DebianGNULinux12abcdefgh",
     "Current environment: DebianGNULinux12abcd\r\n" + UNRECOGNISED, 1},
    {"no space at all, short", "Arch",
     "Current environment: Arch\r\nUnrecognizable\r\n" + UNRECOGNISED, 1},
    {"empty file", "", "Current environment: \r\nUnrecognizable\r\n" + UNRECOGNISED, 1},
    {"case-sensitive", "raspbian GNU/Linux", "Current environment: raspbian\r\n" + UNRECOGNISED, 1},
    {"no space at all, Raspbian to the end of the file", "Raspbian",
     "Current environment: Raspbian\r\nWIRINGPI I2C Device\r\n" + STOP_LINE, 0},
    {"no space at all, the full buffer ends the word", "RaspbianGNULinux11abcdefgh",
     "Current environment: RaspbianGNULinux11ab\r\nWIRINGPI I2C Device\r\n" + STOP_LINE, 0},
    {"the first six letters suffice", "Raspbi x",
     "Current environment: Raspbi\r\nWIRINGPI I2C Device\r\n" + STOP_LINE, 0},
};

// On a machine that is not a Pi: no device tree.
TEST_F(Service, PlatformCheck)
{
    std::vector<Env> envs;
    for (const IssueCase &c : ISSUE_CASES) {
        Env e = Reference();
        e["BOARD_ISSUE"] = c.issue ? c.issue : "none";
        e["BOARD_MODEL"] = "none";
        envs.push_back(e);
    }
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const IssueCase &c = ISSUE_CASES[i];
        const Result &r = results[i];
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(r.exited(c.status)) << r.describe();
        EXPECT_EQ(r.out, "set wiringPi lib success  !!! \r\n" + c.out);
        if (c.status == 1) {
            EXPECT_TRUE(r.trace.empty()) << "panel traffic after an unrecognised platform";
            EXPECT_EQ(ReportValue(r.report, "i2c_opens"), "0");
            EXPECT_EQ(ReportValue(r.report, "panel_on"), "0");
            EXPECT_EQ(ReportValue(r.report, "expander_writes"), "");
        } else {
            EXPECT_EQ(r.trace, Ref().trace);
        }
    }
}

// When /etc/issue refuses, the device tree's model decides: a model text
// that begins "Raspberry Pi" and ends in its NUL inside a 64-byte buffer is a
// Pi, and start-up goes on as for Raspbian.
struct ModelCase {
    const char *why;
    const char *issue;  // BOARD_ISSUE value; nullptr: no such file
    const char *model;  // BOARD_MODEL value
    std::string out;    // after the pin library's line
    int status;
};

const std::string DEBIAN_ISSUE = "Debian GNU/Linux 12 \\\\n \\\\l\\n\\n";
const std::string DEBIAN_LINE = "Current environment: Debian\r\n";
const std::string RUN_LINES = "WIRINGPI I2C Device\r\n" + STOP_LINE;
// 62 characters and the NUL fill 63 of the 64 bytes; one more is too long.
const std::string LONGEST = "Raspberry Pi " + std::string(49, 'x') + "\\0";
const std::string TOO_LONG = "Raspberry Pi " + std::string(50, 'x') + "\\0";

const ModelCase MODEL_CASES[] = {
    {"Debian, Pi 4", DEBIAN_ISSUE.c_str(), "Raspberry Pi 4 Model B Rev 1.4\\0",
     DEBIAN_LINE + RUN_LINES, 0},
    {"Debian, Pi 5", DEBIAN_ISSUE.c_str(), "Raspberry Pi 5 Model B Rev 1.0\\0",
     DEBIAN_LINE + RUN_LINES, 0},
    {"Debian, Zero 2 W", DEBIAN_ISSUE.c_str(), "Raspberry Pi Zero 2 W Rev 1.0\\0",
     DEBIAN_LINE + RUN_LINES, 0},
    {"Debian, the longest model the buffer holds", DEBIAN_ISSUE.c_str(), LONGEST.c_str(),
     DEBIAN_LINE + RUN_LINES, 0},
    {"Debian, no device tree", DEBIAN_ISSUE.c_str(), "none", DEBIAN_LINE + UNRECOGNISED, 1},
    {"Debian, qemu's arm64 virt machine", DEBIAN_ISSUE.c_str(), "linux,dummy-virt\\0",
     DEBIAN_LINE + UNRECOGNISED, 1},
    {"Debian, Raspberry alone", DEBIAN_ISSUE.c_str(), "Raspberry\\0", DEBIAN_LINE + UNRECOGNISED,
     1},
    {"Debian, empty model file", DEBIAN_ISSUE.c_str(), "", DEBIAN_LINE + UNRECOGNISED, 1},
    {"Debian, a model without its NUL", DEBIAN_ISSUE.c_str(), "Raspberry Pi 4 Model B Rev 1.4",
     DEBIAN_LINE + UNRECOGNISED, 1},
    {"Debian, a model longer than the buffer", DEBIAN_ISSUE.c_str(), TOO_LONG.c_str(),
     DEBIAN_LINE + UNRECOGNISED, 1},
    {"no /etc/issue, Pi 4: the open line is ended", nullptr, "Raspberry Pi 4 Model B Rev 1.4\\0",
     "Current environment: \r\n" + RUN_LINES, 0},
    {"too short a first word, Compute Module 4: no \"Unrecognizable\", it runs", "Arch Linux\\n",
     "Raspberry Pi Compute Module 4 Rev 1.1\\0", "Current environment: Arch\r\n" + RUN_LINES, 0},
    {"too short a first word, no device tree: \"Unrecognizable\", it ends", "Arch Linux\\n", "none",
     "Current environment: Arch\r\nUnrecognizable\r\n" + UNRECOGNISED, 1},
    {"Raspbian, no device tree: as before", "Raspbian GNU/Linux 11 \\\\n \\\\l\\n\\n", "none",
     "Current environment: Raspbian\r\n" + RUN_LINES, 0},
};

TEST_F(Service, PlatformCheckFallsBackToTheDeviceTreeModel)
{
    std::vector<Env> envs;
    for (const ModelCase &c : MODEL_CASES) {
        Env e = Reference();
        e["BOARD_ISSUE"] = c.issue ? c.issue : "none";
        e["BOARD_MODEL"] = c.model;
        envs.push_back(e);
    }
    Env not_a_pi = With(Reference(), {{"BOARD_ISSUE", DEBIAN_ISSUE}, {"BOARD_MODEL", "none"}});
    envs.push_back(not_a_pi);
    std::vector<Result> results = RunAll(envs);
    const Result &refused = results.back();
    ASSERT_TRUE(refused.exited(1)) << refused.describe();
    for (size_t i = 0; i < std::size(MODEL_CASES); i++) {
        const ModelCase &c = MODEL_CASES[i];
        const Result &r = results[i];
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(r.exited(c.status)) << r.describe();
        EXPECT_EQ(r.out, "set wiringPi lib success  !!! \r\n" + c.out);
        if (c.status == 1) {
            EXPECT_TRUE(r.trace.empty()) << "panel traffic after an unrecognised platform";
            EXPECT_EQ(ReportValue(r.report, "i2c_opens"), "0");
            EXPECT_EQ(ReportValue(r.report, "panel_on"), "0");
            EXPECT_EQ(ReportValue(r.report, "open_descriptors"),
                      ReportValue(refused.report, "open_descriptors"))
                << "the model file left open";
        } else {
            // Pin 4, the bus handle on the panel, the pulse and two cycles: as on Raspbian.
            EXPECT_EQ(r.trace, Ref().trace);
            EXPECT_EQ(ReportPanel(r.report), ReportPanel(Ref().report));
            EXPECT_EQ(ReportValue(r.report, "open_descriptors"),
                      ReportValue(Ref().report, "open_descriptors"))
                << "the model file left open";
            EXPECT_EQ(ReportValue(r.report, "fan_running"), "0");
        }
    }
}

TEST_F(Service, PinLibraryFailureStillRunsPanelAndCycle)
{
    Result r = RunSim(With(Reference(), {{"BOARD_GPIOCHIP", "none"}}));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.out, "set wiringPi lib failed\t!!! \r\n" + STOP_LINE);
    EXPECT_EQ(r.trace, Ref().trace)
        << "panel initialisation, pulse and two cycles as on a good start";
    EXPECT_EQ(ReportPanel(r.report), ReportPanel(Ref().report));
    // No DEV_I2C_Init: the first re-selection is the first open.
    EXPECT_EQ(std::stol(ReportValue(r.report, "i2c_opens")),
              std::stol(ReportValue(Ref().report, "i2c_opens")) - 1);
    EXPECT_EQ(ReportValue(r.report, "bad_closes"), "0");
}

// ---- the stop ----

struct StopSpan {
    const char *name;
    size_t first, last;  // 1-based transaction numbers, inclusive
};

class StopAtTransaction : public Service, public ::testing::WithParamInterface<int> {};

// SIGINT at the start of every bus transaction of start-up and of the first
// two cycles. The interrupted transfer completes, then only the stop's
// switch-off follows.
TEST_P(StopAtTransaction, EndsWithStatusZeroAndTheFanOff)
{
    const std::vector<std::string> &ref = Ref().trace;
    ASSERT_TRUE(Ref().exited(0)) << Ref().describe();
    size_t startup = PANEL_START_WRITES + PULSE;
    StopSpan spans[] = {
        {"start-up", 1, startup},
        {"first cycle", startup + 1, startup + CycleLength()},
        {"second cycle", startup + CycleLength() + 1, startup + 2 * CycleLength()},
    };
    const StopSpan &span = spans[GetParam()];
    std::vector<Env> envs;
    for (size_t n = span.first; n <= span.last; n++) {
        Env e = With(BaseEnv(), {{"BOARD_EXPANDER_LOW", EXPANDER_LOW},
                                 {"BOARD_RAISE_AT_TRANSACTION", Str(static_cast<long>(n))}});
        envs.push_back(e);
    }
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        size_t n = span.first + i;
        const Result &r = results[i];
        SCOPED_TRACE(std::string(span.name) + ": SIGINT at transaction " +
                     Str(static_cast<long>(n)));
        ASSERT_TRUE(r.exited(0)) << r.describe();
        ASSERT_EQ(r.out, START_LINES + STOP_LINE);
        ASSERT_GE(r.trace.size(), n);
        ASSERT_TRUE(std::equal(r.trace.begin(), r.trace.begin() + n, ref.begin()))
            << "the run before the stop differs from the reference";
        ExpectStopSwitchOff(r, n);
        if (::testing::Test::HasFailure()) break;
    }
}

std::string SpanName(const ::testing::TestParamInfo<int> &i)
{
    static const char *const NAMES[] = {"StartUp", "FirstCycle", "SecondCycle"};
    return NAMES[i.param];
}

INSTANTIATE_TEST_SUITE_P(Spans, StopAtTransaction, ::testing::Values(0, 1, 2), SpanName);

// SIGINT in each of the first three pauses: the pulse's 20 ms and the two
// cycles' 1000 ms. The clock shows none of the interrupted pause.
TEST_F(Service, StopDuringThePauseEndsItAtOnce)
{
    const long SLEPT_BEFORE[] = {0, 20000000, 1020000000};
    std::vector<Env> envs;
    for (int k = 1; k <= 3; k++) {
        envs.push_back(With(
            BaseEnv(), {{"BOARD_EXPANDER_LOW", EXPANDER_LOW}, {"BOARD_RAISE_AT_SLEEP", Str(k)}}));
    }
    // A second SIGINT at the stop's own read changes nothing.
    envs.push_back(With(
        envs[1], {{"BOARD_RAISE_AT_TRANSACTION", Str(static_cast<long>(BeforeSleep(2) + 1))}}));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        int k = i < 3 ? static_cast<int>(i) + 1 : 2;
        const Result &r = results[i];
        SCOPED_TRACE("SIGINT at sleep " + Str(k) + (i == 3 ? " and again during the stop" : ""));
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.out, START_LINES + STOP_LINE);
        EXPECT_EQ(ReportValue(r.report, "sleeps"), Str(k));
        EXPECT_EQ(ReportValue(r.report, "slept_ns"), Str(SLEPT_BEFORE[k - 1]));
        EXPECT_EQ(ReportValue(r.report, "time_ns"), Str(SLEPT_BEFORE[k - 1]));
        size_t before = BeforeSleep(k);
        ASSERT_GE(r.trace.size(), before);
        EXPECT_TRUE(std::equal(r.trace.begin(), r.trace.begin() + before, Ref().trace.begin()));
        ExpectStopSwitchOff(r, before);
    }
}

// A console that fails every write, from the first start-up line on, changes
// nothing: the run and its stop are the reference's, the exit status is 0 and
// the fan is left off, whether the stop comes in a pause or in a frame.
TEST_F(Service, AConsoleThatFailsCutsNothingShort)
{
    const struct {
        const char *why;
        simrun::Console console;
    } consoles[] = {
        {"a pipe whose reader has gone", simrun::Console::ClosedPipe},
        {"a full device", simrun::Console::Full},
        {"a file at its size limit", simrun::Console::SizeLimit},
    };
    const size_t in_frame = BeforeSleep(1) + 2 + 2 + 100;
    const struct {
        const char *why;
        const char *var;
        size_t at, stop_at;
    } stops[] = {
        {"SIGINT in the first cycle's pause", "BOARD_RAISE_AT_SLEEP", 2, BeforeSleep(2)},
        {"SIGINT during the first frame", "BOARD_RAISE_AT_TRANSACTION", in_frame, in_frame},
    };
    std::vector<Env> envs;
    for (const auto &s : stops) {
        envs.push_back(With(BaseEnv(), {{"BOARD_EXPANDER_LOW", EXPANDER_LOW},
                                        {s.var, Str(static_cast<long>(s.at))}}));
    }
    for (const auto &c : consoles) {
        simrun::Launch how;
        how.console = c.console;
        std::vector<Result> results = RunAll(envs, 8, how);
        for (size_t i = 0; i < results.size(); i++) {
            const Result &r = results[i];
            SCOPED_TRACE(std::string(c.why) + ", " + stops[i].why);
            if (!r.exited(0)) {
                ADD_FAILURE() << r.describe();
                continue;
            }
            ASSERT_GE(r.trace.size(), stops[i].stop_at);
            EXPECT_TRUE(std::equal(r.trace.begin(), r.trace.begin() + stops[i].stop_at,
                                   Ref().trace.begin()));
            ExpectStopSwitchOff(r, stops[i].stop_at);
        }
    }
}

// SIGTERM (kill, systemctl kill), SIGHUP (the ssh session gone) and SIGQUIT
// stop the service exactly as SIGINT does: the same line, the fan off, status
// 0, from a pause at once and from a frame before its next transaction.
TEST_F(Service, EveryStopSignalRunsTheStop)
{
    const size_t in_frame = BeforeSleep(1) + 2 + 2 + 10;
    const struct {
        const char *why;
        const char *var;
        size_t at, stop_at;
    } points[] = {
        {"in the first cycle's pause", "BOARD_RAISE_AT_SLEEP", 2, BeforeSleep(2)},
        {"during the first frame", "BOARD_RAISE_AT_TRANSACTION", in_frame, in_frame},
    };
    const struct {
        const char *name;
        int sig;
    } signals[] = {
        {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
    std::vector<Env> envs;
    for (const auto &sg : signals)
        for (const auto &p : points)
            envs.push_back(
                With(BaseEnv(), {{"BOARD_EXPANDER_LOW", EXPANDER_LOW},
                                 {p.var, Str(static_cast<long>(p.at)) + ":" + Str(sg.sig)}}));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const auto &sg = signals[i / std::size(points)];
        const auto &p = points[i % std::size(points)];
        const Result &r = results[i];
        SCOPED_TRACE(std::string(sg.name) + " " + p.why);
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.out, START_LINES + STOP_LINE);
        ASSERT_GE(r.trace.size(), p.stop_at);
        EXPECT_TRUE(std::equal(r.trace.begin(), r.trace.begin() + p.stop_at, Ref().trace.begin()));
        ExpectStopSwitchOff(r, p.stop_at);
        if (p.var == std::string("BOARD_RAISE_AT_SLEEP")) {
            EXPECT_EQ(ReportValue(r.report, "time_ns"), Str(20000000)) << "the pause ended at once";
        }
    }
}

// Each stop signal arriving at the start of the first cycle's pause call,
// after the pause's last look at the request and before its sleep: held until
// the sleep lets it in, it ends the pause at once (the run ends 20 ms in, not
// a second later).
TEST_F(Service, EveryStopSignalAtThePausesCallEndsItAtOnce)
{
    const std::string calls = scratch::path("pause.calls");
    Result ref = RunSim(With(Reference(), {{"BOARD_CALLS", calls}}));
    ASSERT_TRUE(ref.exited(0)) << ref.describe();
    std::vector<long> pauses;
    {
        std::ifstream in(calls);
        long n = 0;
        for (std::string line; std::getline(in, line);)
            if (++n, line.rfind("pause ", 0) == 0) pauses.push_back(n);
    }
    ASSERT_EQ(pauses.size(), 3u) << "the pulse's and two cycles' pauses";
    const struct {
        const char *name;
        int sig;
    } signals[] = {
        {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
    const struct {
        const char *why;
        int sleep;      // the pause's number among the sleeps
        long ended_ns;  // the clock at the end: none of the pause slept
    } points[] = {
        {"the first cycle's pause", 2, 20000000},
        {"the pulse's pause", 1, 0},
    };
    std::vector<Env> envs;
    for (const auto &p : points)
        for (const auto &sg : signals)
            envs.push_back(With(BaseEnv(), {{"BOARD_EXPANDER_LOW", EXPANDER_LOW},
                                            {"BOARD_RAISE_AT_CALL",
                                             Str(pauses[p.sleep - 1]) + ":" + Str(sg.sig)}}));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const Result &r = results[i];
        const auto &p = points[i / std::size(signals)];
        SCOPED_TRACE(std::string(signals[i % std::size(signals)].name) + " at " + p.why);
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(r.out, START_LINES + STOP_LINE);
        EXPECT_EQ(ReportValue(r.report, "time_ns"), Str(p.ended_ns)) << "the pause ended at once";
        const size_t before = BeforeSleep(p.sleep);
        ASSERT_GE(r.trace.size(), before);
        EXPECT_TRUE(std::equal(r.trace.begin(), r.trace.begin() + before, Ref().trace.begin()));
        ExpectStopSwitchOff(r, before);
    }
}

// Any other signal ends the process by its default action: no stop line, no
// switch-off, the fan as the last screen set it (the unit's ExecStopPost then
// switches it off). The start-up lines are there all the same: standard output
// is line-buffered, so nothing waits in a buffer that the signal would throw away.
TEST_F(Service, OtherSignalsEndByTheirDefaultAction)
{
    struct Case {
        const char *why;
        const char *var;
        long at;
        int sig;
        size_t trace_len;
    } cases[] = {
        {"SIGUSR1 in the first cycle's pause", "BOARD_RAISE_AT_SLEEP", 2, SIGUSR1, BeforeSleep(2)},
        {"SIGALRM in the first cycle's pause", "BOARD_RAISE_AT_SLEEP", 2, SIGALRM, BeforeSleep(2)},
        {"SIGUSR2 at a transaction of the first frame", "BOARD_RAISE_AT_TRANSACTION",
         static_cast<long>(BeforeSleep(1) + 2 + 10), SIGUSR2, BeforeSleep(1) + 2 + 9},
    };
    std::vector<Env> envs;
    for (const Case &c : cases) {
        envs.push_back(With(BaseEnv(), {{"BOARD_EXPANDER_LOW", EXPANDER_LOW},
                                        {c.var, Str(c.at) + ":" + Str(c.sig)}}));
    }
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const Case &c = cases[i];
        const Result &r = results[i];
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(r.killed_by(c.sig)) << r.describe();
        EXPECT_EQ(r.out, START_LINES);
        ASSERT_EQ(r.trace.size(), c.trace_len);
        EXPECT_TRUE(std::equal(r.trace.begin(), r.trace.end(), Ref().trace.begin()));
        EXPECT_EQ(r.trace[BeforeSleep(1) + 3], "20 w:a6 ok")
            << "the first screen switched the fan on";
        EXPECT_EQ(r.report, "") << "killed processes write no report";
    }
}

}  // namespace
