// The service as a service manager runs it for months: started with a
// standard descriptor closed, told to report to systemd, a panel whose
// supply dips, and the unit's fan step after any end (hatmon-fan-off).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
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

const std::string STATUS_OK =
    "STATUS=Temp 45.0 C, fan on; panel ok, expander ok; fan 37/36 C\\nWATCHDOG=1";

std::string Str(long n)
{
    return std::to_string(n);
}

Env With(Env env, const Env &more)
{
    for (const auto &[k, v] : more) env[k] = v;
    return env;
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// ---- no console line on the bus ----

// Started with standard output closed, the first open would get descriptor 1,
// and the bus node with it, so console lines would be written onto the bus.
// /dev/null takes it first; every other open gets 3 or more. With 0-2 all
// open, the probe that shows it (descriptor 3) is closed at once. So for the
// service and for the unit's fan step.
TEST(ClosedStdout, NoDescriptorOf0To2GoesToAnythingButDevNull)
{
    const struct {
        const char *why;
        const char *program;  // nullptr: hatmon-sim
        simrun::Console console;
        std::vector<std::string> first_calls;
        int bus_opens_at_least;
    } cases[] = {
        {"the service, standard output closed",
         nullptr,
         simrun::Console::Closed,
         {"open /dev/null = 1", "open /dev/null = 3", "close 3 = 0"},
         500},
        {"the service, all three open",
         nullptr,
         simrun::Console::File,
         {"open /dev/null = 3", "close 3 = 0"},
         500},
        {"the fan step, standard output closed",
         HATMON_FAN_OFF_SIM_PATH,
         simrun::Console::Closed,
         {"open /dev/null = 1", "open /dev/null = 3", "close 3 = 0"},
         1},
        {"the fan step, all three open",
         HATMON_FAN_OFF_SIM_PATH,
         simrun::Console::File,
         {"open /dev/null = 3", "close 3 = 0"},
         1},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string calls = scratch::dir() + "/closed" + Str(n++) + ".calls";
        Env env = With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_CALLS", calls}});
        simrun::Launch how;
        how.program = c.program;
        how.console = c.console;
        std::vector<Result> r = RunAll({env}, 1, how);
        ASSERT_TRUE(r[0].exited(0)) << r[0].describe();
        std::vector<std::string> log = ReadLines(calls);
        ASSERT_GE(log.size(), c.first_calls.size());
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + c.first_calls.size()),
                  c.first_calls);
        int bus_opens = 0;
        for (const std::string &line : log) {
            char path[128];
            int got = -1;
            if (std::sscanf(line.c_str(), "open %127s = %d", path, &got) != 2) continue;
            if (std::string(path) == "/dev/i2c-1") bus_opens++;
            if (std::string(path) != "/dev/null") {
                EXPECT_TRUE(got < 0 || got > 2) << line;
            }
        }
        EXPECT_GE(bus_opens, c.bus_opens_at_least);
        EXPECT_EQ(ReportValue(r[0].report, "fan_running"), "0");
        if (c.program == nullptr) {
            EXPECT_EQ(ReportValue(r[0].report, "panel_on"), "1");
        }
    }
}

// ---- systemd's view ----

struct NotifyCase {
    const char *why;
    Env more;
    long notifications;  // -1: two or more (retries' pauses count as sleeps)
    const char *first, *last;
};

// With a notification socket: ready once start-up is done, then one status
// line and a watchdog ping each cycle. Without one, nothing. A device that
// does not answer stretches a run's sleeps with its retry pauses, so those
// runs go on to a later sleep.
TEST(Notify, ReadyAfterStartUpThenAStatusLineAndAPingEachCycle)
{
    const std::string BUS_MISSING =
        "STATUS=Temp 45.0 C; /dev/i2c-1 cannot be opened: switch I2C on with sudo raspi-config, "
        "Interface Options, I2C; fan 37/36 C\\nWATCHDOG=1";
    const Env SOCKET = {{"BOARD_NOTIFY", "socket"}};
    const NotifyCase cases[] = {
        {"a healthy run, two cycles", With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "3"}}), 3, "READY=1",
         STATUS_OK.c_str()},
        {"stopped in start-up's pause: not ready yet",
         With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "1"}}), 0, "", ""},
        {"stopped in the first cycle's pause", With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "2"}}), 2,
         "READY=1", STATUS_OK.c_str()},
        {"cool: the fan off",
         With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_TEMP", "30000"}}), 3, "READY=1",
         "STATUS=Temp 30.0 C, fan off; panel ok, expander ok; fan 37/36 C\\nWATCHDOG=1"},
        {"no reading",
         With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_THERMAL_FILE", "none"}}), 3,
         "READY=1", "STATUS=Temp --.- C, fan on; panel ok, expander ok; fan 37/36 C\\nWATCHDOG=1"},
        {"the panel gone", With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "80"}, {"BOARD_UNPLUG", "3c"}}),
         -1, "READY=1",
         "STATUS=Temp 45.0 C, fan on; panel not answering, expander ok; fan 37/36 C\\nWATCHDOG=1"},
        {"the expander gone",
         With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "80"}, {"BOARD_UNPLUG", "20"}}), -1, "READY=1",
         "STATUS=Temp 45.0 C, fan on; panel ok, expander not answering; fan 37/36 C\\nWATCHDOG=1"},
        {"no /dev/i2c-1: how to switch I2C on",
         With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "80"}, {"BOARD_I2C_BUS", "none"}}), -1, "READY=1",
         BUS_MISSING.c_str()},
        {"the file's thresholds",
         With(SOCKET,
              {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_CONFIG", "fan_on = 60\\nfan_off = 50\\n"}}),
         3, "READY=1",
         "STATUS=Temp 45.0 C, fan off; panel ok, expander ok; fan 60/50 C\\nWATCHDOG=1"},
        {"the file refused: the defaults, and why",
         With(SOCKET,
              {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_CONFIG", "fan_on = 60\\nfan_on = 95\\n"}}),
         3, "READY=1",
         "STATUS=Temp 45.0 C, fan on; panel ok, expander ok; fan 37/36 C, the defaults: "
         "/etc/hatmon.conf:2: fan_on = 95 is outside 20 to 90 degrees\\nWATCHDOG=1"},
        {"the file a FIFO: the defaults, and why",
         With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_CONFIG_FILE", "fifo"}}), 3, "READY=1",
         "STATUS=Temp 45.0 C, fan on; panel ok, expander ok; fan 37/36 C, the defaults: "
         "/etc/hatmon.conf: a FIFO, not a plain file\\nWATCHDOG=1"},
        {"READY=1 fails to go: each cycle's status line and ping go all the same",
         With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_NOTIFY_FAIL", "1"}}), 2,
         STATUS_OK.c_str(), STATUS_OK.c_str()},
        {"the first cycle's status fails to go: the next one's goes",
         With(SOCKET, {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_NOTIFY_FAIL", "2"}}), 2, "READY=1",
         STATUS_OK.c_str()},
        {"no service manager: no message", {{"BOARD_RAISE_AT_SLEEP", "3"}}, 0, "", ""},
    };
    std::vector<Env> envs;
    for (const NotifyCase &c : cases) envs.push_back(With(BaseEnv(), c.more));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const NotifyCase &c = cases[i];
        const Result &r = results[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(r.exited(0)) << r.describe();
        if (c.notifications < 0) {
            EXPECT_GE(std::stol("0" + ReportValue(r.report, "notifications")), 2);
        } else {
            EXPECT_EQ(ReportValue(r.report, "notifications"), Str(c.notifications));
        }
        EXPECT_EQ(ReportValue(r.report, "notify_first"), c.first);
        EXPECT_EQ(ReportValue(r.report, "notify_last"), c.last);
    }
    // The socket changes nothing else: console, bus and the other OS calls.
    const Result &with = results[0], &without = results.back();
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.trace, without.trace);
    EXPECT_EQ(std::stol(ReportValue(with.report, "os_calls")),
              std::stol(ReportValue(without.report, "os_calls")) + 3);
}

// ---- one instance ----

// A second service finds the lock held: one line naming the holder, status
// 1 (the unit does not restart it), and nothing touched: no bus, no GPIO
// chip, no notification, not even the setting file. The first keeps the lock
// from before its first device to its end.
TEST(OneInstance, ASecondServiceNamesTheHolderAndTouchesNothing)
{
    const std::string calls = scratch::dir() + "/second.calls";
    Env env = With(BaseEnv(), {{"BOARD_LOCK", "held:1234"},
                               {"BOARD_NOTIFY", "socket"},
                               {"BOARD_CONFIG", "fan_on = 60\\nfan_on = 50\\n"},
                               {"BOARD_CALLS", calls}});
    Result r = RunSim(env);
    ASSERT_TRUE(r.exited(1)) << r.describe();
    EXPECT_EQ(r.out,
              "hatmon: /run/hatmon/hatmon.lock is held by process 1234, a hatmon running; not "
              "started\r\n");
    EXPECT_TRUE(r.trace.empty());
    EXPECT_EQ(ReportValue(r.report, "i2c_opens"), "0");
    EXPECT_EQ(ReportValue(r.report, "notifications"), "0");
    for (const std::string &line : ReadLines(calls)) {
        EXPECT_EQ(line.find("gpiochip"), std::string::npos) << line;
        EXPECT_EQ(line.find("hatmon.conf"), std::string::npos) << line;
    }
}

TEST(OneInstance, TheServiceHoldsTheLockBeforeItsFirstDeviceToItsEnd)
{
    const std::string calls = scratch::dir() + "/first.calls";
    Result r = RunSim(With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", "3"}, {"BOARD_CALLS", calls}}));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    const std::vector<std::string> log = ReadLines(calls);
    size_t lock = log.size(), first_device = log.size();
    std::string lock_fd;
    for (size_t i = 0; i < log.size(); i++) {
        const std::string &l = log[i];
        if (lock == log.size() && l.rfind("flock ", 0) == 0) {
            EXPECT_EQ(l.substr(l.rfind(' ')), " 0") << l;
            lock = i;
            lock_fd = l.substr(6, l.find(' ', 6) - 6);
        }
        if (first_device == log.size() &&
            (l.find("/dev/i2c-1") != std::string::npos || l.find("gpiochip") != std::string::npos))
            first_device = i;
        if (!lock_fd.empty()) {
            EXPECT_NE(l, "close " + lock_fd + " = 0") << "let go before the end";
        }
    }
    ASSERT_LT(lock, log.size()) << "no lock taken";
    EXPECT_LT(lock, first_device);
}

// ---- a reset panel comes back ----

constexpr size_t PANEL_START_WRITES = 547, PULSE = 4, CYCLE = 2 + 524, CONFIG = 22;
constexpr int CONFIG_EVERY = 4;

// The first transaction of cycle c (1-based): the configuration follows
// every fourth frame.
long CycleStart(int c)
{
    return static_cast<long>(PANEL_START_WRITES + PULSE + (c - 1) * CYCLE +
                             (c - 1) / CONFIG_EVERY * CONFIG + 1);
}

// A healthy run's bus traffic is what it always was, plus the configuration
// around every fourth frame: 22 writes in 4 cycles of 526, 1.05 % more.
TEST(PanelReset, AHealthyRunIsTodaysTrafficPlusTheConfigurationEveryFourthFrame)
{
    const int cycles = 3 * CONFIG_EVERY + 1;
    Result r = RunSim(With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", Str(cycles + 1)}}));
    ASSERT_TRUE(r.exited(0)) << r.describe();
    ASSERT_EQ(r.trace.size(), static_cast<size_t>(CycleStart(cycles + 1) - 1 + 2));
    // From the second cycle on the fan switch reads the port the first one
    // wrote; the frames are all alike.
    const std::vector<std::string> second(r.trace.begin() + CycleStart(2) - 1,
                                          r.trace.begin() + CycleStart(2) - 1 + CYCLE);
    for (int c = 1; c <= cycles; c++) {
        SCOPED_TRACE("cycle " + Str(c));
        auto at = r.trace.begin() + CycleStart(c) - 1;
        const size_t from = c == 1 ? 2 : 0;
        // The fan's read and write, then the sequence before the frame and
        // the display-on after it.
        const bool config = c % CONFIG_EVERY == 0;
        const size_t before = config ? CONFIG - 1 : 0;
        EXPECT_TRUE(std::equal(second.begin() + from, second.begin() + 2, at + from))
            << "the fan switch as today";
        EXPECT_TRUE(std::equal(second.begin() + 2, second.end(), at + 2 + before))
            << "the frame as today";
        if (!config) continue;
        std::string sent;
        for (auto t = at + 2; t != at + 2 + before; ++t) sent += t->substr(7, 2);
        sent += (at + CYCLE + before)->substr(7, 2);
        EXPECT_EQ(sent, "8d1440b0c881ffa1a6a81fd300d5f0d922da02db49af");
    }
}

// A dip at every transaction of the fourth cycle, its fan switch, its frame
// and the configuration after it (a quarter of them per case, which run side
// by side): the status screen is back on a lit panel well within 10 s of
// virtual time. Cycle c starts at 20 ms + (c - 1) s; a stop at sleep k comes
// at 20 ms + (k - 2) s, so a stop at sleep 12 is 8 s after the fourth cycle's
// end.
class PanelDip : public ::testing::TestWithParam<int> {};

TEST_P(PanelDip, AtEveryTransactionOfACycleHealsWithin10Seconds)
{
    static const Result ref = RunSim(With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", "3"}}));
    ASSERT_TRUE(ref.exited(0)) << ref.describe();
    const long first = CycleStart(CONFIG_EVERY), end = CycleStart(CONFIG_EVERY + 1);
    const long quarter = (end - first + 3) / 4;
    const long from = first + GetParam() * quarter, to = std::min(end, from + quarter);
    std::vector<Env> envs;
    for (long n = from; n < to; n++)
        envs.push_back(With(BaseEnv(), {{"BOARD_GLITCH", "3c@" + Str(n)},
                                        {"BOARD_RAISE_AT_SLEEP", "12"},
                                        {"BOARD_TRACE", "/dev/null"}}));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const Result &r = results[i];
        SCOPED_TRACE("panel's dip at transaction " + Str(from + static_cast<long>(i)));
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(ReportValue(r.report, "panel_on"), "1");
        EXPECT_EQ(ReportPanel(r.report), ReportPanel(ref.report));
        if (::testing::Test::HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Quarters, PanelDip, ::testing::Values(0, 1, 2, 3));

// The expander's dip leaves all its pins high, the fan stopped; the next fan
// switch, at most a cycle later, runs it again.
TEST(ExpanderDip, TheFanRunsAgainWithinACycle)
{
    const long c4 = CycleStart(CONFIG_EVERY);
    const struct {
        const char *why;
        long at;
    } dips[] = {
        {"at the fan switch's read", c4},
        {"at its write", c4 + 1},
        {"at the frame's first write", c4 + 2},
        {"in the middle of the frame", c4 + 2 + 260},
        {"in the configuration", c4 + static_cast<long>(CYCLE) + 10},
    };
    std::vector<Env> envs;
    for (const auto &d : dips)
        envs.push_back(With(BaseEnv(), {{"BOARD_GLITCH", "20@" + Str(d.at)},
                                        {"BOARD_RAISE_AT_SLEEP", Str(CONFIG_EVERY + 4)},
                                        {"BOARD_TRACE", "/dev/null"}}));
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const Result &r = results[i];
        SCOPED_TRACE(dips[i].why);
        ASSERT_TRUE(r.exited(0)) << r.describe();
        std::istringstream in(r.report);
        std::vector<std::pair<long long, std::string>> fan;
        for (std::string line; std::getline(in, line);) {
            long long t;
            char what[8];
            if (std::sscanf(line.c_str(), "fan %lld %7s", &t, what) == 2) fan.push_back({t, what});
        }
        // After the pulse (on, off at 20 ms) and the first screen's on: the
        // dip's off, on again within a cycle, and the stop's off.
        ASSERT_EQ(fan.size(), 6u);
        EXPECT_EQ(fan[3].second, "off");
        EXPECT_EQ(fan[4].second, "on");
        EXPECT_LE(fan[4].first - fan[3].first, 1'000'000'000LL);
        EXPECT_EQ(fan[5].second, "off");
    }
}

// ---- the unit's fan step after any end ----

struct FanOffCase {
    const char *why;
    Env more;
    int status;
    std::vector<std::string> trace;
    const char *out;
};

// hatmon-fan-off does the stop's fan step and nothing else: the port read,
// bit 0 set, bits 1-7 written back as read. A missing expander is tried once,
// at once; the panel is never touched.
TEST(FanOff, ThePortReadAndWrittenBackWithBit0SetAndNothingElse)
{
    const FanOffCase cases[] = {
        {"bits 1-7 held low from outside",
         {{"BOARD_EXPANDER_LOW", "0x58"}},
         0,
         {"20 r:a7 ok", "20 w:a7 ok"},
         ""},
        {"all pins high", {}, 0, {"20 r:ff ok", "20 w:ff ok"}, ""},
        {"the port read as 0x00 (the fan running, pins 1-7 low): an answer like any other",
         {{"BOARD_EXPANDER_LATCH", "0x00"}},
         0,
         {"20 r:00 ok", "20 w:01 ok"},
         ""},
        {"the fan running, pins 1-7 high",
         {{"BOARD_EXPANDER_LATCH", "0xfe"}},
         0,
         {"20 r:fe ok", "20 w:ff ok"},
         ""},
        {"the expander missing: one read, no write",
         {{"BOARD_UNPLUG", "20"}},
         1,
         {"20 r:00 nack"},
         "hatmon-fan-off: the expander at 0x20 does not answer\r\n"},
        {"writes refused: given up as the stop's are",
         {{"BOARD_NACK", "20:6"}},
         1,
         {"20 r:ff ok", "20 w:ff nack", "20 w:ff nack", "20 w:ff nack", "20 w:ff nack",
          "20 w:ff nack", "20 w:ff nack"},
         "hatmon-fan-off: the expander at 0x20 refused the write\r\n"},
        {"no /dev/i2c-1",
         {{"BOARD_I2C_BUS", "none"}},
         1,
         {},
         "I2C bus open failed !!!\r\nhatmon-fan-off: the bus /dev/i2c-1 cannot be opened\r\n"},
        // Where the service would not have touched the bus, neither does it.
        {"a PC: Debian's issue file, no device-tree model; silent",
         {{"BOARD_ISSUE", "Debian GNU/Linux 12 \\n \\l\\n\\n"}, {"BOARD_MODEL", "none"}},
         0,
         {},
         ""},
        {"64-bit Raspberry Pi OS: Debian's issue file and a Pi's model",
         {{"BOARD_ISSUE", "Debian GNU/Linux 12 \\n \\l\\n\\n"}},
         0,
         {"20 r:ff ok", "20 w:ff ok"},
         ""},
        {"under systemd after the service's exit 1",
         {{"EXIT_CODE", "exited"}, {"EXIT_STATUS", "1"}},
         0,
         {},
         "hatmon-fan-off: hatmon exited with status 1, before the bus: the bus is left alone\r\n"},
        {"under systemd after an exit 0",
         {{"EXIT_CODE", "exited"}, {"EXIT_STATUS", "0"}},
         0,
         {"20 r:ff ok", "20 w:ff ok"},
         ""},
        {"under systemd after kill -9",
         {{"EXIT_CODE", "killed"}, {"EXIT_STATUS", "KILL"}},
         0,
         {"20 r:ff ok", "20 w:ff ok"},
         ""},
        {"under systemd after a crash with status 1's signal number",
         {{"EXIT_CODE", "killed"}, {"EXIT_STATUS", "1"}},
         0,
         {"20 r:ff ok", "20 w:ff ok"},
         ""},
        {"a service holding the lock: the fan left to it, at once",
         {{"BOARD_LOCK", "held:1234"}},
         1,
         {},
         "hatmon-fan-off: /run/hatmon/hatmon.lock is held by process 1234, a hatmon running; the "
         "fan is left to it\r\n"},
    };
    std::vector<Env> envs;
    for (const FanOffCase &c : cases) envs.push_back(With(BaseEnv(), c.more));
    simrun::Launch fan_off;
    fan_off.program = HATMON_FAN_OFF_SIM_PATH;
    std::vector<Result> results = RunAll(envs, 8, fan_off);
    for (size_t i = 0; i < results.size(); i++) {
        const FanOffCase &c = cases[i];
        const Result &r = results[i];
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(r.exited(c.status)) << r.describe();
        EXPECT_EQ(r.trace, c.trace);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(ReportValue(r.report, "transactions 3c"), "") << "the panel untouched";
        if (c.trace.empty() && !c.more.count("BOARD_I2C_BUS")) {
            EXPECT_EQ(ReportValue(r.report, "i2c_opens"), "0") << "the bus not even opened";
        }
        EXPECT_EQ(ReportValue(r.report, "fan_running"), "0");
        if (c.status == 1 && c.trace.size() <= 1) {
            EXPECT_EQ(ReportValue(r.report, "time_ns"), "0") << "no pause: one attempt, at once";
        }
    }
}

}  // namespace
