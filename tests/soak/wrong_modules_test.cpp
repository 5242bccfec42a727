// The soak's checks, each shown to catch what it is for: hatmon-soak run
// against a build of the service or of the fan step with one fault planted
// (tests/soak/CMakeLists.txt), from a fixed seed. It must report the
// invariant the fault breaks within the cycles given, and shrink the schedule
// to a short replay that still breaks it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace {

struct Fault {
    const char *name;
    const char *option;  // --service or --fan-off
    const char *module;
    int invariant;
    const char *invariant_name;
    long cycles;  // it must be found within these
};

const Fault FAULTS[] = {
    {"fan", "--service", WRONG_FAN_KEPT_OFF, 1, "fan", 100},
    {"panel", "--service", WRONG_CONFIG_EVERY_40, 2, "panel", 1000},
    {"resources", "--service", WRONG_THERMAL_LEFT_OPEN, 3, "resources", 100},
    {"stop", "--fan-off", WRONG_FAN_OFF_NO_WRITE, 5, "stop", 3000},
};

// A shrunk replay is short: a few events over a few cycles.
constexpr size_t SHRUNK_EVENTS_MAX = 3;
constexpr long SHRUNK_CYCLES_MAX = 30;

void PrintTo(const Fault &f, std::ostream *os)
{
    *os << f.name;
}

class WrongModule : public ::testing::TestWithParam<Fault> {};

TEST_P(WrongModule, TheSoakReportsItsInvariantAndShrinksItToAShortReplay)
{
    const Fault &f = GetParam();
    const std::string command = std::string("'") + HATMON_SOAK_PATH + "' --seed 1 --cycles " +
                                std::to_string(f.cycles) + " " + f.option + " '" + f.module +
                                "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << "no invariant broken in " << f.cycles << " cycles:\n"
        << out;

    long cycle = 0, runs = 0, at = 0;
    int inv = 0, again = 0;
    size_t events = 0;
    char name[32] = "", again_name[32] = "";
    const size_t failed = out.find("hatmon-soak: FAILED: ");
    ASSERT_NE(failed, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + failed,
                          "hatmon-soak: FAILED: seed 1, cycle %ld, invariant (%d) %31s", &cycle,
                          &inv, name),
              3)
        << out;
    EXPECT_EQ(inv, f.invariant) << out;
    EXPECT_EQ(std::string(name), std::string(f.invariant_name) + ":");
    EXPECT_LE(cycle, f.cycles);

    const size_t shrunk = out.find("\nshrunk in ");
    ASSERT_NE(shrunk, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + shrunk,
                          "\nshrunk in %ld runs to %zu events; fails (%d) %31s at cycle %ld", &runs,
                          &events, &again, again_name, &at),
              5)
        << out.substr(shrunk);
    EXPECT_EQ(again, f.invariant) << "the replay breaks another invariant:\n" << out.substr(shrunk);
    EXPECT_LE(events, SHRUNK_EVENTS_MAX) << out.substr(shrunk);
    EXPECT_LE(at, SHRUNK_CYCLES_MAX) << out.substr(shrunk);
    EXPECT_NE(out.find(std::string("replay: hatmon-soak --seed 1 --cycles ") +
                       std::to_string(cycle) + " " + f.option + " " + f.module + "\n"),
              std::string::npos)
        << "the replay's command line loads the same module";
}

INSTANTIATE_TEST_SUITE_P(Faults, WrongModule, ::testing::ValuesIn(FAULTS),
                         [](const ::testing::TestParamInfo<Fault> &i) { return i.param.name; });

}  // namespace
