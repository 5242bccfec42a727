// The fan's thresholds end to end: hatmon-sim on the virtual clock with a
// scripted temperature, one reading a cycle, and /etc/hatmon.conf as the
// board gives it (BOARD_CONFIG). The fan's state each cycle is read from the
// bytes the service wrote to the expander.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/sim.h"

namespace {

using simrun::BaseEnv;
using simrun::Env;
using simrun::ReportValue;
using simrun::Result;
using simrun::RunAll;

const std::string DEFAULTS_USED = "; using fan_on = 37, fan_off = 36\r\n";

// Readings on each side of each threshold, in an order that passes through
// the band in between both ways.
const std::string READINGS = "35999,36000,36999,37000,36500,36000,35999,49999,50000,45000,44999";
constexpr int CYCLES = 11;

struct FanCase {
    const char *why;
    const char *config;  // BOARD_CONFIG; nullptr: not set (no file)
    // The fan each cycle: '+' running, '.' stopped.
    const char *fan;
    // The console lines before the start-up's, "" for none; a refusal's
    // ends with DEFAULTS_USED.
    std::string said;
};

const std::string WARNING = "<4>/etc/hatmon.conf";

const FanCase CASES[] = {
    // 37 and 36: the thresholds the README, the man page and the package
    // promise when nothing is set. A changed default fails here.
    {"no file: on at 37, off below 36", nullptr, "...+++.++++", ""},
    {"the file as shipped", "# thresholds\\n#fan_on = 37\\n#fan_off = 36\\n", "...+++.++++", ""},
    {"the README's two lines added to the file as shipped",
     "# thresholds\\n#fan_on = 37\\n#fan_off = 36\\nfan_on = 50\\nfan_off = 45\\n", "........++.",
     ""},
    {"the same two added below the shipped lines uncommented: the later lines win",
     "fan_on = 37\\nfan_off = 36\\nfan_on = 50\\nfan_off = 45\\n", "........++.",
     WARNING + ":3: fan_on = 50 overrides line 1\r\n" + WARNING +
         ":4: fan_off = 45 overrides line 2\r\n"},
    {"an empty file", "", "...+++.++++", ""},
    {"on at 50, off below 45", "fan_on = 50\\nfan_off = 45\\n", "........++.", ""},
    {"on at 45, off below 36: the band between the two keeps the state",
     "fan_on = 45\\nfan_off = 36\\n", ".......++++", ""},
    {"only fan_off: on at the default 37", "fan_off = 30\\n", "...++++++++", ""},
    // Refused: one line naming the file, the line and the problem; the
    // defaults hold.
    {"a malformed line", "fan_on: 50\\n", "...+++.++++",
     WARNING + ":1: not a line of the form key = value" + DEFAULTS_USED},
    {"an unknown key", "fan_on = 50\\nfan = 45\\n", "...+++.++++",
     WARNING +
         ":2: unknown key 'fan' (only fan_on, fan_off, metrics, contrast, rotate, shift and panel)" +
         DEFAULTS_USED},
    {"a value above 90", "fan_on = 95\\n", "...+++.++++",
     WARNING + ":1: fan_on = 95 is outside 20 to 90 degrees" + DEFAULTS_USED},
    {"a value below 20", "fan_off = 5\\n", "...+++.++++",
     WARNING + ":1: fan_off = 5 is outside 20 to 90 degrees" + DEFAULTS_USED},
    {"fan_off not below fan_on", "fan_on = 50\\nfan_off = 50\\n", "...+++.++++",
     WARNING + ":2: fan_off = 50 is not below fan_on = 50" + DEFAULTS_USED},
};

std::string FanEachCycle(const std::string &report)
{
    // The start-up's pulse writes twice, the stop once at the end; one write
    // a cycle between them, bit 0 low while the fan runs.
    std::istringstream in(ReportValue(report, "expander_writes"));
    std::string fan, byte;
    while (in >> byte) fan += (std::stoi(byte, nullptr, 16) & 1) == 0 ? '+' : '.';
    if (fan.size() < 3 || fan.substr(0, 2) != "+." || fan.back() != '.') return "?" + fan;
    return fan.substr(2, fan.size() - 3);
}

TEST(FanThresholds, ReadingsOnEachSideOfEachThreshold)
{
    std::vector<Env> envs;
    for (const FanCase &c : CASES) {
        Env e = BaseEnv();
        e["BOARD_TEMP_SCRIPT"] = READINGS;
        // The stop in the pause after the last cycle; the first pause is the
        // start-up's pulse.
        e["BOARD_RAISE_AT_SLEEP"] = std::to_string(CYCLES + 1);
        if (c.config) e["BOARD_CONFIG"] = c.config;
        envs.push_back(e);
    }
    std::vector<Result> results = RunAll(envs);
    for (size_t i = 0; i < results.size(); i++) {
        const FanCase &c = CASES[i];
        const Result &r = results[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_EQ(FanEachCycle(r.report), c.fan);
        const std::string &said = c.said;
        EXPECT_EQ(r.out.substr(0, said.size()), said) << r.out;
        EXPECT_EQ(r.out.find("hatmon.conf", said.size()), std::string::npos)
            << "said more than once: " << r.out;
        EXPECT_NE(r.out.find("set wiringPi lib success", said.size()), std::string::npos)
            << "the start-up after it: " << r.out;
    }
}

}  // namespace
