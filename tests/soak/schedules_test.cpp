// Faults together, in the orders a field year brings them, each a short
// schedule as hatmon-soak prints a shrunk one: every promise must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "soak.h"

namespace {

using soak::Event;
using soak::Kind;

// Bus addresses of the two devices. UNPLUG, REPLUG, NACK and GLITCH events carry one of them as
// their third value, while other kinds use that place for something else, such as a temperature or
// a signal's position.
constexpr int PANEL = 0x3C, EXPANDER = 0x20;

// One schedule and its length. The name goes into the failure messages, so it has to tell which
// combination of faults broke.
struct Case {
    const char *name;
    long cycles;
    std::vector<Event> events;
};

// Events stand in ascending order of their first number, the cycle. Each case runs at least 3
// cycles past its last event (14 against 11 in the second), which leaves time for a recovery to
// show; keep that margin when adding events.
const Case CASES[] = {
    {"a NACK burst on the re-init after the panel comes back",
     24,
     {{2, Kind::UNPLUG, PANEL, 0}, {5, Kind::REPLUG, PANEL, 0}, {5, Kind::NACK, PANEL, 20}}},
    {"the expander gone while the reading crosses both thresholds",
     14,
     {{1, Kind::TEMP, 35500, 0},
      {3, Kind::UNPLUG, EXPANDER, 0},
      {4, Kind::TEMP, 37200, 0},
      {6, Kind::REPLUG, EXPANDER, 0},
      {7, Kind::TEMP, 36500, 0},
      {9, Kind::TEMP, 35900, 0},
      {11, Kind::TEMP, 36999, 0}}},
    {"a signal in the pause of a retry to the expander",
     8,
     {{3, Kind::NACK, EXPANDER, 3}, {3, Kind::SIGNAL_SLEEP, 1, SIGINT}}},
    {"a signal in the cycle's pause while the fan runs",
     6,
     {{1, Kind::TEMP, 39000, 0}, {3, Kind::SIGNAL_SLEEP, 1, SIGINT}}},
    {"a kill -9 in a cycle while the fan runs, and one in a start-up",
     8,
     {{1, Kind::TEMP, 39000, 0},
      {3, Kind::SIGNAL_CALL, 700, SIGKILL},
      {4, Kind::SIGNAL_CALL, 30, SIGKILL}}},
    {"a signal in the start-up's panel set-up while the panel refuses",
     16,
     {{1, Kind::NACK, PANEL, 10}, {1, Kind::SIGNAL_CALL, 300, SIGINT}}},
    {"both devices gone, and a restart before they are back",
     30,
     {{2, Kind::UNPLUG, PANEL, 0},
      {2, Kind::UNPLUG, EXPANDER, 0},
      {4, Kind::SIGNAL_CALL, 40, SIGINT},
      {9, Kind::REPLUG, PANEL, 0},
      {9, Kind::REPLUG, EXPANDER, 0}}},
    {"the thermal file gone, back with text, failing, back; no interfaces, then IPv6 only",
     16,
     {{1, Kind::TEMP, 37500, 0},
      {2, Kind::THERMAL, soak::FILE_GONE, 0},
      {4, Kind::THERMAL, soak::TEXT, 1},
      {5, Kind::IFACES, 4, 0},
      {6, Kind::THERMAL, soak::READ_FAILS, 0},
      {7, Kind::IFACES_FAIL, 0, 0},
      {8, Kind::TEMP, 35000, 0},
      {9, Kind::IFACES, 3, 0},
      {10, Kind::LOW, 0xFE, 0},
      {11, Kind::GLITCH, EXPANDER, 0}}},
};

TEST(SoakSchedules, EveryPromiseHolds)
{
    // Both checks are EXPECT, so a broken schedule is reported and the later ones still run.
    for (const Case &c : CASES) {
        // Fresh options for each case, so no setting carries over from the schedule before.
        soak::Options o;
        o.use_schedule = true;
        o.schedule = c.events;
        o.cycles = c.cycles;
        o.module = SOAK_MODULE;
        o.fan_off_module = SOAK_FAN_OFF_MODULE;
        soak::Outcome r = soak::run(o);
        EXPECT_EQ(r.failed, soak::NONE)
            << c.name << ": invariant (" << r.failed << ") " << soak::invariant_name(r.failed)
            << " at cycle " << r.cycle << ": " << r.detail;
        // Each planted signal, SIGINT or SIGKILL, must end one run and so lead to another: the
        // kill -9 case has two and expects 3 runs, a schedule without signals expects 1. Without
        // this check, a signal set for a moment the run never reaches would go unnoticed, and the
        // case would pass without testing what its name says.
        EXPECT_EQ(r.figures.runs,
                  1 + static_cast<long>(std::count_if(c.events.begin(), c.events.end(),
                                                      [](const Event &e) {
                                                          return e.kind == Kind::SIGNAL_CALL ||
                                                                 e.kind == Kind::SIGNAL_SLEEP;
                                                      })))
            << c.name << ": a planted signal did not stop the run";
    }
}

}  // namespace
