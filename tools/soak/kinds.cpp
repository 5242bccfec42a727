// The soak's kinds of event, one row each: how the generator draws it, what
// its arguments hold, whether the twin and a shrunk tail get it, what ends
// it, and its effect (effects.cpp).
#include <csignal>
#include <vector>

#include "engine.h"
#include "soak.h"

namespace soak {

namespace {

constexpr int PANEL_AT = 0x3C, EXPANDER_AT = 0x20;

// A field of hot days: the reading walks across both of the fan's
// thresholds and back.
constexpr int WALK_LOW = 33000, WALK_HIGH = 40000, WALK_STEP = 700;
// Fan thresholds (on, off) of a setting file, all within the walk; 0: none.
constexpr int CONFIGS[][2] = {{0, 0}, {37, 36}, {38, 35}, {36, 34}, {39, 37}, {35, 33}};
// A cycle of the service makes about 2100 OS calls, its start-up about as
// many: a signal that far ahead falls anywhere in either.
constexpr int SIGNAL_CALL_SPAN = 2500;
// A cycle's bus transactions, a few more than its frame's 525.
constexpr int GLITCH_SPAN = 560;
// The service's stop signals, as systemd and a terminal send them, and a
// kill -9 at an OS call.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL};

// A call, not a braced list: the arguments are drawn in the order the
// schedules of earlier seeds were drawn in.
void add(std::vector<Event> *out, long cycle, Kind k, int a, int b)
{
    out->push_back({cycle, k, a, b});
}

void draw_temp(Generator &g, long cycle, std::vector<Event> *out)
{
    g.temp += g.below(2 * WALK_STEP + 1) - WALK_STEP;
    if (g.temp < WALK_LOW) g.temp = 2 * WALK_LOW - g.temp;
    if (g.temp > WALK_HIGH) g.temp = 2 * WALK_HIGH - g.temp;
    add(out, cycle, Kind::TEMP, g.temp, 0);
}

void draw_thermal(Generator &g, long cycle, std::vector<Event> *out)
{
    add(out, cycle, Kind::THERMAL, g.below(THERMAL_FAULTS), g.below(THERMAL_TEXT_COUNT));
}

void draw_ifaces(Generator &g, long cycle, std::vector<Event> *out)
{
    add(out, cycle, Kind::IFACES, g.below(IFACE_LIST_COUNT), 0);
}

void draw_ifaces_fail(Generator &, long cycle, std::vector<Event> *out)
{
    add(out, cycle, Kind::IFACES_FAIL, 0, 0);
}

// Mostly short bursts that a retry rides out, some that outlast the six
// tries, a few that outlast a whole frame's writes.
void draw_nack(Generator &g, long cycle, std::vector<Event> *out)
{
    int n = g.chance(7000) ? 1 + g.below(6) : g.chance(8000) ? 6 + g.below(30) : 30 + g.below(600);
    add(out, cycle, Kind::NACK, g.chance(5000) ? PANEL_AT : EXPANDER_AT, n);
}

// The panel, the expander or both, each back 1 to 15 cycles later.
void draw_unplug(Generator &g, long cycle, std::vector<Event> *out)
{
    int which = g.below(3);
    for (int i = 0; i < 2; i++) {
        int addr = i == 0 ? PANEL_AT : EXPANDER_AT;
        if ((which == 2 || which == i) && !g.waiting(Kind::REPLUG, addr)) {
            add(out, cycle, Kind::UNPLUG, addr, 0);
            g.later({cycle + 1 + g.below(15), Kind::REPLUG, addr, 0});
        }
    }
}

// A supply dip between two cycles or at any transaction of the next.
void draw_glitch(Generator &g, long cycle, std::vector<Event> *out)
{
    add(out, cycle, Kind::GLITCH, g.chance(5000) ? PANEL_AT : EXPANDER_AT,
        g.chance(2000) ? 0 : 1 + g.below(GLITCH_SPAN));
}

void draw_low(Generator &g, long cycle, std::vector<Event> *out)
{
    add(out, cycle, Kind::LOW, g.below(128) << 1, 0);
}

void draw_signal_call(Generator &g, long cycle, std::vector<Event> *out)
{
    add(out, cycle, Kind::SIGNAL_CALL, 1 + g.below(SIGNAL_CALL_SPAN), STOP_SIGNALS[g.below(5)]);
}

void draw_signal_sleep(Generator &g, long cycle, std::vector<Event> *out)
{
    add(out, cycle, Kind::SIGNAL_SLEEP, 1 + g.below(3), STOP_SIGNALS[g.below(4)]);
}

void draw_config(Generator &g, long cycle, std::vector<Event> *out)
{
    const int *c = CONFIGS[g.below(sizeof CONFIGS / sizeof CONFIGS[0])];
    add(out, cycle, Kind::CONFIG, c[0], c[1]);
}

constexpr Kind NO = Kind::COUNT;

}  // namespace

// clang-format off
const KindRow KINDS[] = {
    // kind, name, chance, draw, argument, hex, to twin,
    //   carried, state, per address, clears, paired, effect, does
    {Kind::TEMP, "TEMP", 5000, draw_temp, "a: the reading, millidegrees", false, true,
     true, Kind::TEMP, false, Kind::THERMAL, NO, effect_temp,
     "the thermal file holds the reading from now on; a thermal fault ends"},
    {Kind::THERMAL, "THERMAL", 100, draw_thermal,
     "a: the fault (read fails, open fails, file gone, text); b: the text (THERMAL_TEXTS)", false, true,
     true, Kind::THERMAL, false, NO, NO, effect_thermal,
     "the thermal file fails to read or open, is gone, or holds a text, until the next TEMP"},
    {Kind::IFACES, "IFACES", 200, draw_ifaces, "a: the interface list (IFACE_LISTS)", false, true,
     true, Kind::IFACES, false, NO, NO, effect_ifaces,
     "the interfaces are one of the lists: IPv4, IPv6 only, none, odd names"},
    {Kind::IFACES_FAIL, "IFACES_FAIL", 40, draw_ifaces_fail, "none", false, true,
     true, Kind::IFACES, false, NO, NO, effect_ifaces_fail,
     "the interface list is refused (ENOMEM) until the next IFACES"},
    {Kind::NACK, "NACK", 150, draw_nack, "a: the address; b: the writes", true, false,
     false, NO, false, NO, NO, effect_nack,
     "the next b writes to the device are not acknowledged"},
    {Kind::UNPLUG, "UNPLUG", 60, draw_unplug, "a: the address", true, false,
     true, Kind::UNPLUG, true, NO, Kind::REPLUG, effect_unplug,
     "the device leaves the bus"},
    {Kind::REPLUG, "REPLUG", 0, nullptr, "a: the address", true, false,
     false, Kind::UNPLUG, true, NO, NO, effect_replug,
     "the device is back on the bus, at its power-on state"},
    {Kind::GLITCH, "GLITCH", 40, draw_glitch, "a: the address; b: transactions from now (0: at once)",
     true, false, false, NO, false, NO, NO, effect_glitch,
     "the device is back at its power-on state without a refusal: a supply dip"},
    {Kind::LOW, "LOW", 100, draw_low, "a: the pins (bits 1-7)", true, false,
     true, Kind::LOW, false, NO, NO, effect_low,
     "the expander's pins are held low from outside"},
    {Kind::SIGNAL_CALL, "SIGNAL_CALL", 80, draw_signal_call, "a: the OS call from now; b: the signal",
     false, false, false, NO, false, NO, NO, effect_signal_call,
     "the signal at that OS call (SIGKILL: the run ends there)"},
    {Kind::SIGNAL_SLEEP, "SIGNAL_SLEEP", 30, draw_signal_sleep,
     "a: the sleep or pause from now; b: the signal", false, false,
     false, NO, false, NO, NO, effect_signal_sleep,
     "the signal at that sleep or pause"},
    {Kind::CONFIG, "CONFIG", 20, draw_config, "a: fan_on (0: no file); b: fan_off", false, true,
     true, Kind::CONFIG, false, NO, NO, effect_config,
     "/etc/hatmon.conf with these thresholds, or none, read at the next start"},
};
// clang-format on
static_assert(sizeof KINDS / sizeof KINDS[0] == static_cast<size_t>(Kind::COUNT),
              "a row for each kind");

const KindRow &row(Kind k)
{
    return KINDS[static_cast<int>(k)];
}

const char *kind_name(Kind k)
{
    return row(k).name;
}

}  // namespace soak
