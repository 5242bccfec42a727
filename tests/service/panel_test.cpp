// The panel's own settings end to end: hatmon-sim on the virtual clock with
// /etc/hatmon.conf and the board's local time set. Without them every byte is
// as today; with them, each puts its own bytes on the bus, the picture walks
// against burn-in, and a dark night keeps the fan control going.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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

const std::string STOP_LINE = "\r\nHandler:exit\r\n";

Env With(Env env, const Env &more)
{
    for (const auto &[k, v] : more) env[k] = v;
    return env;
}

// Start-up and n status cycles, then SIGINT in the n-th cycle's pause.
Env Cycles(int n, const Env &more = {})
{
    return With(With(BaseEnv(), {{"BOARD_RAISE_AT_SLEEP", std::to_string(n + 1)}}), more);
}

vboard::Transaction Parse(const std::string &line)
{
    vboard::Transaction t;
    EXPECT_TRUE(vboard::parse_transaction(line, &t)) << line;
    return t;
}

// The one byte of a panel command (control byte 0x00), or -1.
int Command(const vboard::Transaction &t)
{
    if (t.addr != 0x3C || t.msgs.size() != 1 || t.msgs[0].data.size() != 2 ||
        t.msgs[0].data[0] != 0x00)
        return -1;
    return t.msgs[0].data[1];
}
bool Data(const vboard::Transaction &t)
{
    return t.addr == 0x3C && t.msgs.size() == 1 && t.msgs[0].data.size() == 2 &&
           t.msgs[0].data[0] == 0x40;
}
bool ExpanderWrite(const vboard::Transaction &t)
{
    return t.addr == 0x20 && t.msgs.size() == 1 && !t.msgs[0].read;
}

// The run as the panel lived it, one character for each stretch between two
// writes to the expander (start-up, the fan pulse's two, then one a cycle,
// the stop's last): 'I' start-up lit, 'i' start-up dark, 'F' a frame sent,
// 'D' the display-off sent, '.' nothing for the panel. A frame after a dark
// stretch must light the glass only after it: its stretch ends with the
// display-on, and no display-on comes before its data.
std::string Timeline(const Result &r)
{
    std::string line;
    bool first = true, dark = false;
    std::vector<vboard::Transaction> stretch;
    auto end_stretch = [&] {
        int data = 0, off = 0, on_at = -1, last_data = -1;
        for (size_t i = 0; i < stretch.size(); i++) {
            if (Data(stretch[i])) {
                data++;
                last_data = static_cast<int>(i);
            }
            if (Command(stretch[i]) == 0xAE) off++;
            if (Command(stretch[i]) == 0xAF) on_at = static_cast<int>(i);
        }
        char c = '.';
        if (first) {
            c = on_at >= 0 ? 'I' : 'i';
            dark = on_at < 0;
        } else if (data >= 512) {
            c = 'F';
            if (dark) {
                EXPECT_GT(on_at, last_data) << "lit before its frame, at stretch " << line.size();
                int last_panel = -1;
                for (size_t i = 0; i < stretch.size(); i++)
                    if (stretch[i].addr == 0x3C) last_panel = static_cast<int>(i);
                EXPECT_EQ(on_at, last_panel) << "the display-on is the last write";
            }
            dark = false;
        } else if (off > 0) {
            c = 'D';
            dark = true;
        }
        line += c;
        first = false;
        stretch.clear();
    };
    for (const std::string &l : r.trace) {
        vboard::Transaction t = Parse(l);
        if (ExpanderWrite(t)) {
            end_stretch();
            continue;
        }
        stretch.push_back(t);
    }
    end_stretch();
    return line;
}

std::string Turned(const std::string &panel)
{
    const bool ended = !panel.empty() && panel.back() == '\n';
    std::string t(panel.rbegin() + (ended ? 1 : 0), panel.rend());
    return ended ? t + "\n" : t;
}

// The panel's 32 lines moved dx columns right and dy rows down.
std::string Moved(const std::string &panel, int dx, int dy)
{
    std::vector<std::string> rows;
    for (size_t at = 0; at < panel.size();) {
        size_t end = panel.find('\n', at);
        if (end == std::string::npos) end = panel.size();
        rows.push_back(panel.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> out(rows.size(), std::string(rows[0].size(), '.'));
    for (int y = 0; y < static_cast<int>(rows.size()); y++)
        for (int x = 0; x < static_cast<int>(rows[y].size()); x++)
            if (rows[y][x] == '#') {
                const int ny = y + dy, nx = x + dx;
                if (ny >= 0 && ny < static_cast<int>(out.size()) && nx >= 0 &&
                    nx < static_cast<int>(out[ny].size()))
                    out[ny][nx] = '#';
            }
    std::string s;
    for (size_t y = 0; y < out.size(); y++) s += (y ? "\n" : "") + out[y];
    return panel.back() == '\n' ? s + "\n" : s;
}

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long Lit(const std::string &panel)
{
    return std::count(panel.begin(), panel.end(), '#');
}

TEST(PanelOfTheService, WithNoneSetEveryByteIsAsToday)
{
    const std::vector<Result> r = RunAll({
        Cycles(9),
        Cycles(9, {{"BOARD_CONFIG", "# nothing set\n"}}),
        Cycles(9, {{"BOARD_CONFIG", "contrast = 255\nrotate = 0\nshift = off\npanel = on\n"}}),
    });
    for (const Result &one : r) ASSERT_TRUE(one.exited(0)) << one.describe();
    for (size_t i = 1; i < r.size(); i++) {
        SCOPED_TRACE(i == 1 ? "a file without settings" : "each at its default");
        EXPECT_EQ(r[i].trace, r[0].trace);
        EXPECT_EQ(r[i].out, r[0].out);
        EXPECT_EQ(ReportValue(r[i].report, "sleeps"), ReportValue(r[0].report, "sleeps"));
    }
    EXPECT_EQ(r[2].report, r[1].report) << "the same OS calls, sleeps and times";
    EXPECT_EQ(Timeline(r[0]), "I..FFFFFFFFF.");
}

// Each setting against the run without it: only its own bytes differ.
TEST(PanelOfTheService, EachSettingsBytesOnTheBus)
{
    const Result plain = RunSim(Cycles(9));
    ASSERT_TRUE(plain.exited(0)) << plain.describe();
    const struct {
        const char *conf;
        std::vector<std::pair<std::string, std::string>> changed;  // a line today, then
        const char *contrast;
        bool turned;
    } CASES[] = {
        {"contrast = 0\n", {{"3c w:00ff ok", "3c w:0000 ok"}}, "00", false},
        {"contrast = 128\n", {{"3c w:00ff ok", "3c w:0080 ok"}}, "80", false},
        {"rotate = 180\n",
         {{"3c w:00a1 ok", "3c w:00a0 ok"}, {"3c w:00c8 ok", "3c w:00c0 ok"}},
         "ff",
         true},
        {"shift = on\n", {}, "ff", false},
    };
    std::vector<Env> envs;
    for (const auto &c : CASES) envs.push_back(Cycles(9, {{"BOARD_CONFIG", c.conf}}));
    const std::vector<Result> r = RunAll(envs);
    for (size_t k = 0; k < r.size(); k++) {
        const auto &c = CASES[k];
        SCOPED_TRACE(c.conf);
        ASSERT_TRUE(r[k].exited(0)) << r[k].describe();
        EXPECT_EQ(r[k].out, plain.out);
        ASSERT_EQ(r[k].trace.size(), plain.trace.size());
        size_t differ = 0;
        for (size_t i = 0; i < plain.trace.size(); i++) {
            if (r[k].trace[i] == plain.trace[i]) continue;
            differ++;
            const std::pair<std::string, std::string> d{plain.trace[i], r[k].trace[i]};
            EXPECT_NE(std::find(c.changed.begin(), c.changed.end(), d), c.changed.end())
                << "transaction " << i << ": " << d.first << " became " << d.second;
        }
        // In the initialisation and the configuration of the 4th and 8th frames.
        EXPECT_EQ(differ, 3 * c.changed.size());
        EXPECT_EQ(ReportValue(r[k].report, "panel_contrast"), c.contrast);
        const std::string panel = ReportPanel(r[k].report);
        EXPECT_EQ(panel, c.turned ? Turned(ReportPanel(plain.report)) : ReportPanel(plain.report));
        EXPECT_EQ(ReportValue(r[k].report, "expander_writes"),
                  ReportValue(plain.report, "expander_writes"));
    }
}

// One pixel a step every 300 cycles round the 4 x 3 places, back home after
// an hour; every text is whole at each place.
TEST(PanelOfTheService, ThePictureWalksOnePixelEveryFiveMinutes)
{
    const struct {
        int cycles, dx, dy;
    } PLACES[] = {
        {300, 0, 0},   {301, 0, 1},  {601, -1, 1}, {901, -1, 0}, {1201, -1, -1},
        {2101, 2, -1}, {3301, 1, 0}, {3600, 1, 0}, {3601, 0, 0},
    };
    // No trace (an hour's would be large): the reports alone.
    std::vector<Env> envs;
    std::vector<std::string> reports;
    for (size_t k = 0; k <= std::size(PLACES); k++) {
        reports.push_back(scratch::path("walk-" + std::to_string(k) + ".report"));
        envs.push_back(k == 0 ? Cycles(3, {{"BOARD_REPORT", reports[k]}})
                              : Cycles(PLACES[k - 1].cycles, {{"BOARD_CONFIG", "shift = on"},
                                                              {"BOARD_REPORT", reports[k]}}));
    }
    simrun::Launch how;
    how.limit_s = 600;
    how.board_files = false;
    const std::vector<Result> r = RunAll(envs, 8, how);
    ASSERT_TRUE(r[0].exited(0)) << r[0].describe();
    const std::string home = ReportPanel(Slurp(reports[0]));
    for (size_t k = 0; k < std::size(PLACES); k++) {
        const auto &p = PLACES[k];
        SCOPED_TRACE("after " + std::to_string(p.cycles) + " cycles");
        ASSERT_TRUE(r[k + 1].exited(0)) << r[k + 1].describe();
        const std::string panel = ReportPanel(Slurp(reports[k + 1]));
        EXPECT_EQ(panel, Moved(home, p.dx, p.dy));
        EXPECT_EQ(Lit(panel), Lit(home)) << "no pixel lost at the edge";
    }
}

struct Night {
    const char *why;
    std::string conf, localtime;
    int cycles;
    std::string timeline;  // start-up, the pulse's two, each cycle, the stop
};

// Dark between two local times: off by the display's own command, lit again
// on a fresh frame; the fan switched every cycle all along, and every pause a
// whole second, none more.
TEST(PanelOfTheService, DarkAtNightWhateverTheClockDoes)
{
    const std::string NIGHT = "panel = 23:00-07:00\n";
    const Night NIGHTS[] = {
        {"off at 23:00", NIGHT, "2027-01-04T22:59:55+01:00", 8, "I..FFFFFD.."},
        {"through midnight", NIGHT, "2027-01-04T23:59:58+01:00", 5, "i..D...."},
        {"on again at 07:00", NIGHT, "2027-01-05T06:59:57+01:00", 6, "i..D..FFF"},
        {"a clock step forwards into the night", NIGHT,
         "2027-01-04T22:00:00+01:00,3=2027-01-04T23:30:00+01:00", 6, "I..FFFD.."},
        {"a clock step back out of it (NTP after a boot)", NIGHT,
         "2027-01-04T23:30:00+01:00,3=2027-01-04T22:00:00+01:00", 6, "i..D..FFF"},
        {"a clock step back into the night", NIGHT,
         "2027-01-05T07:00:00+01:00,3=2027-01-05T06:00:00+01:00", 6, "I..FFFD.."},
        {"a change of zone at the same instant", NIGHT,
         "2027-01-04T22:30:00+00:00,3=2027-01-04T23:30:03+01:00", 6, "I..FFFD.."},
        {"a daytime window", "panel = 9:00-17:00\n", "2027-01-04T16:59:58+01:00", 4, "i..D.FF"},
        {"always off", "panel = off\n", "2027-01-04T12:00:00+01:00", 4, "i..D..."},
        {"a night that does not come", NIGHT, "2027-01-04T12:00:00+01:00", 4, "I..FFFF"},
    };
    // Pulls on the expander's pins 1-7 make its bytes 0xA6 (fan on) and 0xA7;
    // the fan on at 45 degrees in the first cycle, off at 30 from the second.
    const Env weather = {{"BOARD_EXPANDER_LOW", "0x58"}, {"BOARD_TEMP_SCRIPT", "45000,30000"}};
    const Result plain = RunSim(Cycles(8, weather));
    ASSERT_TRUE(plain.exited(0)) << plain.describe();
    std::vector<Env> envs;
    for (const Night &n : NIGHTS)
        envs.push_back(With(Cycles(n.cycles, weather),
                            {{"BOARD_CONFIG", n.conf}, {"BOARD_LOCALTIME", n.localtime}}));
    const std::vector<Result> r = RunAll(envs);
    for (size_t k = 0; k < r.size(); k++) {
        const Night &n = NIGHTS[k];
        SCOPED_TRACE(n.why);
        ASSERT_TRUE(r[k].exited(0)) << r[k].describe();
        EXPECT_EQ(r[k].out, plain.out);
        EXPECT_EQ(Timeline(r[k]), n.timeline + ".");
        // The pulse's two, one a cycle, the stop's; on from 45 degrees, off at 30.
        std::string writes = "a6 a7 a6";
        for (int c = 1; c < n.cycles; c++) writes += " a7";
        EXPECT_EQ(ReportValue(r[k].report, "expander_writes"), writes + " a7");
        EXPECT_EQ(ReportValue(r[k].report, "sleeps"), std::to_string(n.cycles + 1));
        EXPECT_EQ(ReportValue(r[k].report, "slept_ns"),
                  std::to_string(20000000 + (n.cycles - 1) * 1000000000LL));
        const bool dark_at_end = n.timeline.back() == 'D' || n.timeline.back() == '.';
        EXPECT_EQ(ReportValue(r[k].report, "panel_on"), dark_at_end ? "0" : "1");
        if (!dark_at_end) {
            EXPECT_EQ(ReportPanel(r[k].report), ReportPanel(plain.report));
        }
    }
}

// Under a service manager the status line says the panel is dark, and lit
// again that it answers.
TEST(PanelOfTheService, TheStatusLineSaysThePanelIsDark)
{
    const Env managed = {{"BOARD_NOTIFY", "socket"}, {"BOARD_CONFIG", "panel = 23:00-07:00\n"}};
    const std::vector<Result> r =
        RunAll({Cycles(3, With(managed, {{"BOARD_LOCALTIME", "2027-01-05T02:00:00+01:00"}})),
                Cycles(3, With(managed, {{"BOARD_LOCALTIME", "2027-01-05T06:59:59+01:00"}}))});
    for (const Result &one : r) ASSERT_TRUE(one.exited(0)) << one.describe();
    EXPECT_EQ(ReportValue(r[0].report, "notify_last"),
              "STATUS=Temp 45.0 C, fan on; panel dark, expander ok; fan 37/36 C\\nWATCHDOG=1");
    EXPECT_EQ(ReportValue(r[1].report, "notify_last"),
              "STATUS=Temp 45.0 C, fan on; panel ok, expander ok; fan 37/36 C\\nWATCHDOG=1");
}

// The stop in the dark, by a signal in a pause or at the display-off itself:
// the fan still ends off, and the panel stays dark.
TEST(PanelOfTheService, AStopInTheDarkStillLeavesTheFanOff)
{
    const Env dark = {{"BOARD_CONFIG", "panel = 23:00-07:00\n"},
                      {"BOARD_LOCALTIME", "2027-01-05T02:00:00+01:00"},
                      {"BOARD_EXPANDER_LOW", "0x58"}};
    std::vector<Env> envs = {Cycles(5, dark),
                             With(Cycles(5, dark), {{"BOARD_RAISE_AT_SLEEP", "4:15"}})};
    // Start-up's dark sequence (22) and clear (524), the pulse (4), then the
    // first cycle: the expander's read and write, and the display-off. A
    // signal at the write takes effect at the next OS call, the display-off's.
    Env at_off = With(BaseEnv(), dark);
    at_off["BOARD_RAISE_AT_TRANSACTION"] = "552:15";
    envs.push_back(at_off);
    const std::vector<Result> r = RunAll(envs);
    ASSERT_GE(r[2].trace.size(), 553u);
    EXPECT_EQ(r[2].trace[551].substr(0, 2), "20") << "the signal came at the display-off";
    EXPECT_EQ(std::count(r[2].trace.begin(), r[2].trace.end(), "3c w:00ae ok"), 1)
        << "start-up's alone: the stop came before the cycle's";
    for (const Result &one : r) {
        ASSERT_TRUE(one.exited(0)) << one.describe();
        EXPECT_EQ(one.out.substr(one.out.size() - STOP_LINE.size()), STOP_LINE);
        EXPECT_EQ(ReportValue(one.report, "fan_running"), "0");
        const std::string writes = ReportValue(one.report, "expander_writes");
        EXPECT_EQ(writes.substr(writes.size() - 2), "a7") << "the stop's write is the last";
        EXPECT_NE(writes.find("a6 a7 a6"), std::string::npos) << "the fan ran in the dark";
        EXPECT_EQ(Lit(ReportPanel(one.report)), 0);
        EXPECT_EQ(ReportValue(one.report, "panel_on"), "0");
    }
}

// The figures of the docs: over a simulated week (a simulated hour in a
// sanitizer build, the same figures: the walk's period is an hour), today's
// screen keeps its pixels lit all the time; the walk leaves none lit more
// than 90 % of it.
TEST(PanelOfTheService, TheWearOverAWeekWithAndWithoutTheShift)
{
    // No trace: a week's would be gigabytes; the report alone.
    simrun::Launch how;
    how.limit_s = 1200;
    how.board_files = false;
    const std::string still_report = scratch::path("week-still.report");
    const std::string walking_report = scratch::path("week-walking.report");
    const std::vector<Result> r =
        RunAll({Cycles(PANEL_WEAR_CYCLES, {{"BOARD_REPORT", still_report}}),
                Cycles(PANEL_WEAR_CYCLES,
                       {{"BOARD_CONFIG", "shift = on"}, {"BOARD_REPORT", walking_report}})},
               2, how);
    for (const Result &one : r) ASSERT_TRUE(one.exited(0)) << one.describe();
    const std::string still = Slurp(still_report), walking = Slurp(walking_report);
    EXPECT_EQ(ReportValue(walking, "time_ns"),
              std::to_string(20000000 + (PANEL_WEAR_CYCLES - 1) * 1000000000LL));
    RecordProperty("wear_worst_still", ReportValue(still, "wear_worst"));
    RecordProperty("wear_worst_shift", ReportValue(walking, "wear_worst"));
    EXPECT_EQ(ReportValue(still, "wear_worst"), "1.0000");
    EXPECT_EQ(ReportValue(still, "wear_over_90"), std::to_string(Lit(ReportPanel(still))))
        << "every lit pixel of the screen";
    EXPECT_NEAR(std::stod(ReportValue(walking, "wear_worst")), 0.75, 0.001)
        << "nine of the twelve places at most";
    EXPECT_EQ(ReportValue(walking, "wear_over_90"), "0");
}

}  // namespace
