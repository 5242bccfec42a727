// The metrics file, in-process on the virtual board: what the service writes
// for what the board shows, that it is whole at every OS call, nothing at all
// while metrics are off, and the console's two lines around a folder that
// cannot be written.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Cycle.h"
#include "OLED_Driver.h"
#include "board.h"
#include "fresh.h"
#include "hatmon_version.h"
#include "prom_text.h"
#include "seam_spy.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vboard::board;

const std::string CONF = "/etc/hatmon.conf";
const std::string DIR = "/var/lib/prometheus/node-exporter";
const std::string PROM = DIR + "/hatmon.prom";
const std::string TEMP = DIR + "/hatmon.prom.tmp";
const std::string METRICS_ON = "metrics = " + DIR + "\n";

// Start-up and `cycles` cycles; what they printed.
std::string RunService(int cycles, const std::function<void()> &before_cycles = {})
{
    CaptureStdout();
    SERVICE_Start();
    if (before_cycles) before_cycles();
    for (int i = 0; i < cycles; i++) SERVICE_Cycle();
    return GetCapturedStdout();
}

void Fresh(const std::string &conf)
{
    FreshStart();
    if (!conf.empty()) board().set_file(CONF, conf);
}

struct ValueCase {
    const char *why;
    std::string conf;  // besides metrics
    std::function<void()> before_start, before_cycles;
    std::vector<std::pair<std::string, double>> want;  // NaN: NaN
};

const ValueCase VALUE_CASES[] = {
    {"a Pi at 36.789 degrees, fan off, every device answering",
     "",
     [] { board().set_temperature(36789); },
     {},
     {{"hatmon_cpu_temperature_celsius", 36.789},
      {"hatmon_fan_running", 0},
      {"hatmon_fan_on_threshold_celsius", 37},
      {"hatmon_fan_off_threshold_celsius", 36},
      {"hatmon_device_answered{device=\"panel\"}", 1},
      {"hatmon_device_answered{device=\"expander\"}", 1},
      {"hatmon_i2c_writes_retried_total{device=\"panel\"}", 0},
      {"hatmon_i2c_writes_retried_total{device=\"expander\"}", 0},
      {"hatmon_i2c_writes_given_up_total{device=\"panel\"}", 0},
      {"hatmon_i2c_writes_given_up_total{device=\"expander\"}", 0},
      {"hatmon_i2c_bus_open_failures_total", 0},
      {"hatmon_start_time_seconds", static_cast<double>(vboard::VIRTUAL_EPOCH_S)},
      {"hatmon_build_info{version=\"" HATMON_VERSION "\"}", 1}}},
    {"the thresholds of the setting file, the fan on above them",
     "fan_on = 50\nfan_off = 40\n",
     [] { board().set_temperature(52000); },
     {},
     {{"hatmon_cpu_temperature_celsius", 52.0},
      {"hatmon_fan_running", 1},
      {"hatmon_fan_on_threshold_celsius", 50},
      {"hatmon_fan_off_threshold_celsius", 40}}},
    {"a thermal zone whose read fails: NaN, and the fan on",
     "",
     [] { board().fail_read(vboard::THERMAL_PATH, EIO); },
     {},
     {{"hatmon_cpu_temperature_celsius", NAN}, {"hatmon_fan_running", 1}}},
    {"the expander refuses one write of the cycle's fan switch: retried, taken",
     "",
     {},
     [] { board().nack_writes(vboard::EXPANDER_ADDR, 1); },
     {{"hatmon_i2c_writes_retried_total{device=\"expander\"}", 1},
      {"hatmon_i2c_writes_given_up_total{device=\"expander\"}", 0},
      {"hatmon_device_answered{device=\"expander\"}", 1},
      {"hatmon_i2c_writes_retried_total{device=\"panel\"}", 0}}},
    {"the expander refuses every try of the fan switch's write: given up",
     "",
     {},
     [] { board().nack_writes(vboard::EXPANDER_ADDR, I2C_WRITE_ATTEMPTS); },
     {{"hatmon_i2c_writes_retried_total{device=\"expander\"}", 1},
      {"hatmon_i2c_writes_given_up_total{device=\"expander\"}", 1},
      {"hatmon_device_answered{device=\"expander\"}", 0},
      {"hatmon_device_answered{device=\"panel\"}", 1}}},
    {"the panel pulled after start-up: its writes given up until it is taken as gone",
     "",
     {},
     [] { board().unplug(vboard::PANEL_ADDR); },
     {{"hatmon_i2c_writes_retried_total{device=\"panel\"}", OLED_GONE_AFTER},
      {"hatmon_i2c_writes_given_up_total{device=\"panel\"}", OLED_GONE_AFTER},
      {"hatmon_device_answered{device=\"panel\"}", 0},
      {"hatmon_device_answered{device=\"expander\"}", 1},
      {"hatmon_i2c_writes_retried_total{device=\"expander\"}", 0}}},
};

TEST(MetricsFile, ValuesTheBoardImplies)
{
    for (const ValueCase &c : VALUE_CASES) {
        SCOPED_TRACE(c.why);
        Fresh(c.conf + METRICS_ON);
        if (c.before_start) c.before_start();
        int held = -1;  // the bus handle, the GPIO chip and its line request
        RunService(1, [&] {
            held = board().open_descriptors();
            if (c.before_cycles) c.before_cycles();
        });
        ASSERT_TRUE(board().has_file(PROM));
        const prom::Parsed p = prom::Parse(board().file(PROM));
        EXPECT_TRUE(p.errors.empty()) << prom::Errors(p) << board().file(PROM);
        EXPECT_EQ(p.samples.size(), 13u) << "every series in every file";
        for (const auto &[series, want] : c.want) {
            SCOPED_TRACE(series);
            ASSERT_TRUE(p.has(series));
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(p.value(series))) << p.value(series);
            else
                EXPECT_DOUBLE_EQ(p.value(series), want);
        }
        EXPECT_EQ(board().file_mode(PROM), 0644u) << "readable by node_exporter's user";
        EXPECT_FALSE(board().has_file(TEMP));
        EXPECT_EQ(board().open_descriptors(), held) << "none of the file's left open";
    }
}

TEST(MetricsFile, NoBusIsCountedAndNothingAnswers)
{
    Fresh(METRICS_ON);
    board().fail_open("/dev/i2c-1", ENOENT);
    RunService(2);
    const prom::Parsed p = prom::Parse(board().file(PROM));
    ASSERT_TRUE(p.errors.empty()) << prom::Errors(p);
    EXPECT_GT(p.value("hatmon_i2c_bus_open_failures_total"), 2.0) << "every open counted";
    EXPECT_EQ(p.value("hatmon_device_answered{device=\"panel\"}"), 0);
    EXPECT_EQ(p.value("hatmon_device_answered{device=\"expander\"}"), 0);
}

// The cycle after a fan change has the new state, and each cycle its own reading.
TEST(MetricsFile, EachCycleWritesItsOwnState)
{
    Fresh(METRICS_ON);
    board().script_temperatures({36000, 37000, 35000});
    CaptureStdout();
    SERVICE_Start();
    std::vector<std::pair<double, double>> seen;
    for (int i = 0; i < 3; i++) {
        SERVICE_Cycle();
        const prom::Parsed p = prom::Parse(board().file(PROM));
        ASSERT_TRUE(p.errors.empty()) << prom::Errors(p);
        seen.push_back({p.value("hatmon_cpu_temperature_celsius"), p.value("hatmon_fan_running")});
        EXPECT_EQ(p.value("hatmon_fan_running"), board().expander().fan_running() ? 1 : 0)
            << "as the expander's bit 0 has it";
    }
    GetCapturedStdout();
    const std::vector<std::pair<double, double>> want = {{36, 0}, {37, 1}, {35, 0}};
    EXPECT_EQ(seen, want);
}

// A reader at any moment finds the last whole file or the next, never a part:
// the file is looked at before every OS call of start-up and three cycles.
TEST(MetricsFile, WholeAtEveryOsCall)
{
    Fresh(METRICS_ON);
    static long looks, whole;
    static std::string problem;
    looks = whole = 0;
    problem.clear();
    seamspy::before_call = [](seamspy::Call) {
        looks++;
        if (!board().has_file(PROM)) return;
        const prom::Parsed p = prom::Parse(board().file(PROM));
        if (p.errors.empty() && p.samples.size() == 13)
            whole++;
        else if (problem.empty())
            problem = prom::Errors(p) + board().file(PROM);
    };
    board().log_calls(true);
    RunService(3);
    seamspy::before_call = nullptr;
    EXPECT_EQ(problem, "");
    EXPECT_GT(whole, 3 * 500) << "looked at from the first file on, " << looks << " calls";
    // The steps of one write, in order.
    std::vector<std::string> steps;
    for (const std::string &l : board().call_log()) {
        if (l.find("hatmon.prom") != std::string::npos || l.rfind("fchmod", 0) == 0)
            steps.push_back(l.substr(0, l.find(' ')));
    }
    const std::vector<std::string> one = {"create", "fchmod", "rename"};
    ASSERT_EQ(steps.size(), 9u);
    for (size_t i = 0; i < steps.size(); i++) EXPECT_EQ(steps[i], one[i % 3]) << i;
    EXPECT_FALSE(board().has_file(TEMP));
}

TEST(MetricsFile, OffMakesNoCallAndNoFile)
{
    for (const char *conf : {"", "fan_on = 40\nfan_off = 30\n", "metrics = relative/path\n"}) {
        SCOPED_TRACE(conf);
        Fresh(conf);
        board().log_calls(true);
        RunService(2);
        for (const std::string &l : board().call_log()) {
            if (l.rfind("create /run/hatmon/hatmon.lock = ", 0) == 0)
                continue;  // the service's lock
            for (const char *call : {"create ", "fchmod ", "rename ", "unlink ", "time"})
                EXPECT_NE(l.rfind(call, 0), 0u) << l;
        }
        EXPECT_FALSE(board().has_file(PROM));
    }
}

struct FailCase {
    const char *why;
    std::function<void(bool)> fault;  // on, or cleared
    std::string line;
};

const FailCase FAIL_CASES[] = {
    {"the folder is missing", [](bool on) { board().fail_folder(DIR, on ? ENOENT : 0); },
     "metrics: cannot create " + TEMP + ": No such file or directory; tried again each cycle\r\n"},
    {"the file system is read-only", [](bool on) { board().fail_folder(DIR, on ? EROFS : 0); },
     "metrics: cannot create " + TEMP + ": Read-only file system; tried again each cycle\r\n"},
    {"the folder is not the service's to write",
     [](bool on) { board().fail_folder(DIR, on ? EACCES : 0); },
     "metrics: cannot create " + TEMP + ": Permission denied; tried again each cycle\r\n"},
    {"the disk is full: a part of the file fits",
     [](bool on) {
         board().folder_space(DIR, on ? static_cast<long>(board().file(PROM).size()) + 100 : -1);
     },
     "metrics: cannot write " + TEMP + ": No space left on device; tried again each cycle\r\n"},
    {"the disk is full: nothing fits",
     [](bool on) {
         board().folder_space(DIR, on ? static_cast<long>(board().file(PROM).size()) : -1);
     },
     "metrics: cannot write " + TEMP + ": No space left on device; tried again each cycle\r\n"},
};

// One line when the file starts failing, one when it is written again, none
// in between; the service goes on, the last whole file stays and no part of
// the new one is left.
TEST(MetricsFile, AFolderThatFailsIsOneLineEachWay)
{
    for (const FailCase &c : FAIL_CASES) {
        SCOPED_TRACE(c.why);
        Fresh(METRICS_ON);
        board().script_temperatures({40000, 41000, 42000, 43000, 44000, 45000});
        RunService(1);
        const int held = board().open_descriptors();
        const std::string before = board().file(PROM);
        ASSERT_FALSE(before.empty());
        c.fault(true);
        CaptureStdout();
        for (int i = 0; i < 3; i++) SERVICE_Cycle();
        EXPECT_EQ(GetCapturedStdout(), c.line);
        EXPECT_EQ(board().file(PROM), before) << "the last whole file";
        EXPECT_FALSE(board().has_file(TEMP)) << "no part left behind";
        EXPECT_EQ(board().open_descriptors(), held) << "none of the file's left open";
        EXPECT_EQ(board().sleeps(), 1 + 4) << "the cycles went on: the pulse's pause and theirs";
        c.fault(false);
        CaptureStdout();
        for (int i = 0; i < 2; i++) SERVICE_Cycle();
        EXPECT_EQ(GetCapturedStdout(), "metrics: " + PROM + " written again\r\n");
        const prom::Parsed p = prom::Parse(board().file(PROM));
        EXPECT_TRUE(p.errors.empty()) << prom::Errors(p);
        EXPECT_DOUBLE_EQ(p.value("hatmon_cpu_temperature_celsius"), 45.0) << "this cycle's";
    }
}

}  // namespace
