// The service's options on the virtual board (hatmon-sim, which takes the
// same): each answers and ends the run, and none of them opens the bus or the
// GPIO chip, takes the lock or notifies; --check-config reads the board's
// file as the service would.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "hatmon_version.h"
#include "scratch.h"
#include "service/sim.h"

namespace {

using simrun::BaseEnv;
using simrun::Env;
using simrun::ReportValue;
using simrun::Result;
using simrun::RunSim;

// Runs the simulator once per case through RunSim and compares its exit status, its exact output
// and the log of OS calls it leaves. Watched builds the environment and names the log file, the
// run fills that file, and OnlyTheFile reads it back through ReadLines together with the counters
// in the run's report. Each run needs a log path of its own, so that the calls checked are those
// of that run alone. ReadLines gives an empty list both for an empty log and for one that cannot
// be opened.
std::vector<std::string> ReadLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A service manager listening and the lock held by another process: an
// option that notified or looked at the lock would show it.
Env Watched(const std::string &calls)
{
    Env e = BaseEnv();
    e["BOARD_NOTIFY"] = "socket";
    e["BOARD_CALLS"] = calls;
    return e;
}

// Every OS call of the run is about `path`, the file --check-config reads,
// none about a device.
void OnlyTheFile(const Result &r, const std::string &calls, const std::string &path)
{
    EXPECT_EQ(ReportValue(r.report, "i2c_opens"), "0");
    EXPECT_EQ(ReportValue(r.report, "notifications"), "0");
    // The descriptor of the latest open, kept as text because it is only compared with the digits
    // in later log lines. It stays empty until an open has been seen.
    std::string fd;
    for (const std::string &call : ReadLines(calls)) {
        SCOPED_TRACE(call);
        if (call.rfind("open ", 0) == 0) {
            // A call of rfind with position 0 tests for a prefix. The " = " after the path makes
            // the whole path match, so a longer path that merely begins the same way fails.
            EXPECT_EQ(call.rfind("open " + path + " = ", 0), 0u);
            // The result of the open is whatever follows the last space: "open /etc/hatmon.conf =
            // 3" gives "3".
            fd = call.substr(call.rfind(' ') + 1);
            continue;
        }
        // A failed ASSERT leaves this helper only; the calling test goes on with its next case.
        ASSERT_FALSE(fd.empty()) << "a call before the file's open";
        std::smatch m;
        // Only these three calls may follow the open. Any other name in the log, such as an ioctl
        // or a write, fails the match, and m[2] would then hold nothing to compare.
        ASSERT_TRUE(std::regex_match(call, m, std::regex("(fstat|read|close) (\\d+).*")));
        EXPECT_EQ(m[2], fd);
    }
}

TEST(CommandLine, VersionNamesTheProgramTheVersionAndTheCommitAndTouchesNothing)
{
    const std::string calls = scratch::dir() + "/version.calls";
    Result r = RunSim(Watched(calls), {nullptr, {"--version"}});
    ASSERT_TRUE(r.exited(0)) << r.describe();
    // The version macro is joined to its neighbours as adjacent string literals, so it must itself
    // be a string literal.
    const std::string named = "hatmon-sim " HATMON_VERSION " (commit ";
    // This has to be fatal: with output shorter than the expected start, the substr below would
    // throw for a position past the end.
    ASSERT_EQ(r.out.substr(0, named.size()), named);
    // What remains must match as a whole: twelve lower-case hex digits, with "-modified" allowed
    // after them, or the word "unknown", then the bracket and one newline. Any further output
    // fails.
    EXPECT_TRUE(std::regex_match(r.out.substr(named.size()),
                                 std::regex("([0-9a-f]{12}(-modified)?|unknown)\\)\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadLines(calls), std::vector<std::string>{});
    // The count is checked beside the log because a log that was never written also reads as an
    // empty list.
    EXPECT_EQ(ReportValue(r.report, "os_calls"), "0");
}

// One run of --check-config with the file's text and everything expected on standard output. In
// most rows the text has a backslash and an n for each line end, and the line numbers in the
// output count those as line ends.
struct CheckCase {
    const char *why;
    const char *config;  // BOARD_CONFIG; nullptr: no file
    std::vector<std::string> args;
    int status;
    std::string out;
};

TEST(CommandLine, CheckConfigPrintsEachSettingAndWhereItCameFrom)
{
    const CheckCase CASES[] = {
        {"no file: the defaults",
         nullptr,
         {"--check-config"},
         0,
         "fan_on = 37  # default, there is no /etc/hatmon.conf\n"
         "fan_off = 36  # default, there is no /etc/hatmon.conf\n"
         "#metrics =  # default, off, there is no /etc/hatmon.conf\n"
         "contrast = 255  # default, there is no /etc/hatmon.conf\n"
         "rotate = 0  # default, there is no /etc/hatmon.conf\n"
         "shift = off  # default, there is no /etc/hatmon.conf\n"
         "panel = on  # default, there is no /etc/hatmon.conf\n"},
        {"the file as shipped: the defaults",
         "# thresholds\\n#fan_on = 37\\n#fan_off = 36\\n",
         {"--check-config"},
         0,
         "fan_on = 37  # default\nfan_off = 36  # default\n#metrics =  # default, off\n"
         "contrast = 255  # default\n"
         "rotate = 0  # default\n"
         "shift = off  # default\n"
         "panel = on  # default\n"},
        {"one key set, with the line it is on",
         "# thresholds\\n\\nfan_on = 60\\n",
         {"--check-config"},
         0,
         "fan_on = 60  # /etc/hatmon.conf:3\nfan_off = 36  # default\n#metrics =  # default, off\n"
         "contrast = 255  # default\n"
         "rotate = 0  # default\n"
         "shift = off  # default\n"
         "panel = on  # default\n"},
        {"the file named, the same as the default",
         "fan_off = 30\\n",
         {"--check-config", "/etc/hatmon.conf"},
         0,
         "fan_on = 37  # default\nfan_off = 30  # /etc/hatmon.conf:1\n#metrics =  # default, off\n"
         "contrast = 255  # default\n"
         "rotate = 0  # default\n"
         "shift = off  # default\n"
         "panel = on  # default\n"},
        {"another file named, which is not there",
         "fan_off = 30\\n",
         {"--check-config", "/etc/hatmon.d/other.conf"},
         0,
         "fan_on = 37  # default, there is no /etc/hatmon.d/other.conf\n"
         "fan_off = 36  # default, there is no /etc/hatmon.d/other.conf\n"
         "#metrics =  # default, off, there is no /etc/hatmon.d/other.conf\n"
         "contrast = 255  # default, there is no /etc/hatmon.d/other.conf\n"
         "rotate = 0  # default, there is no /etc/hatmon.d/other.conf\n"
         "shift = off  # default, there is no /etc/hatmon.d/other.conf\n"
         "panel = on  # default, there is no /etc/hatmon.d/other.conf\n"},
        {"a key given twice: the override said, the later line in force",
         "fan_on = 37\\nfan_off = 36\\nfan_on = 60\\nfan_off = 50\\n",
         {"--check-config"},
         0,
         "/etc/hatmon.conf:3: fan_on = 60 overrides line 1\r\n"
         "/etc/hatmon.conf:4: fan_off = 50 overrides line 2\r\n"
         "fan_on = 60  # /etc/hatmon.conf:3\nfan_off = 50  # /etc/hatmon.conf:4\n"
         "#metrics =  # default, off\n"
         "contrast = 255  # default\n"
         "rotate = 0  # default\n"
         "shift = off  # default\n"
         "panel = on  # default\n"},
        {"metrics set: the folder and its line",
         "metrics = /var/lib/prometheus/node-exporter/\n",
         {"--check-config"},
         0,
         "fan_on = 37  # default\nfan_off = 36  # default\n"
         "metrics = /var/lib/prometheus/node-exporter  # /etc/hatmon.conf:1\n"
         "contrast = 255  # default\n"
         "rotate = 0  # default\n"
         "shift = off  # default\n"
         "panel = on  # default\n"},
        {"the panel's keys: each as the file writes it, one refused alone, status 1",
         "contrast = 40\\npanel = 23:00-7:00\\nrotate = 90\\nshift = on\\n",
         {"--check-config"},
         1,
         "/etc/hatmon.conf:3: rotate = 90 is not 0 or 180; using rotate = 0\r\n"
         "fan_on = 37  # default\nfan_off = 36  # default\n#metrics =  # default, off\n"
         "contrast = 40  # /etc/hatmon.conf:1\n"
         "rotate = 0  # default\n"
         "shift = on  # /etc/hatmon.conf:4\n"
         "panel = 23:00-07:00  # /etc/hatmon.conf:2\n"},
        {"refused: the service's line, no settings, status 1",
         "fan_on = 60\\nfan_off = 65\\n",
         {"--check-config"},
         1,
         "/etc/hatmon.conf:2: fan_off = 65 is not below fan_on = 60; using fan_on = 37, fan_off = "
         "36\r\n"},
        {"a later line out of range: refused, no override",
         "fan_on = 60\\nfan_on = 5\\n",
         {"--check-config"},
         1,
         "/etc/hatmon.conf:2: fan_on = 5 is outside 20 to 90 degrees; using fan_on = 37, fan_off = "
         "36\r\n"},
    };
    int n = 0;
    for (const CheckCase &c : CASES) {
        SCOPED_TRACE(c.why);
        // The counter gives each row its own log, check0.calls, check1.calls and so on, so no row
        // reads the calls of the one before.
        const std::string calls = scratch::dir() + "/check" + std::to_string(n++) + ".calls";
        Env e = Watched(calls);
        if (c.config) e["BOARD_CONFIG"] = c.config;
        Result r = RunSim(e, {nullptr, c.args});
        // A wrong status ends the whole test, so the rows after it are not run.
        ASSERT_TRUE(r.exited(c.status)) << r.describe();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // A second argument is the path that must be opened; without one it is the default path.
        // In the row naming other.conf, the board's file still holds fan_off = 30, which must
        // neither be opened nor show in the output.
        OnlyTheFile(r, calls, c.args.size() > 1 ? c.args[1] : "/etc/hatmon.conf");
    }
}

// What is no plain file is refused at once, as the service refuses it.
TEST(CommandLine, CheckConfigOfAFifoOrAnEndlessDeviceEndsAtOnce)
{
    // Each kind of special file the board can put at the path, with the words the refusal must use
    // for it.
    const struct {
        const char *kind, *says;
    } CASES[] = {
        {"fifo", "a FIFO"},
        {"zero", "a character device"},
        {"folder", "a directory"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.kind);
        const std::string calls = scratch::dir() + "/" + c.kind + ".calls";
        Env e = Watched(calls);
        e["BOARD_CONFIG_FILE"] = c.kind;
        Result r = RunSim(e, {nullptr, {"--check-config"}});
        ASSERT_TRUE(r.exited(1)) << r.describe();
        // The first piece is made a std::string so that + joins text instead of adding pointers.
        // No line number follows the path, since the file is refused as a whole, and no settings
        // are listed.
        EXPECT_EQ(r.out, std::string("/etc/hatmon.conf: ") + c.says +
                             ", not a plain file; using fan_on = 37, fan_off = 36\r\n");
        OnlyTheFile(r, calls, "/etc/hatmon.conf");
    }
}

}  // namespace
