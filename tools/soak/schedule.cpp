#include <csignal>
#include <cstdio>
#include <string>

#include "soak.h"

namespace soak {

namespace {

constexpr int PANEL_AT = 0x3C, EXPANDER_AT = 0x20;

// A field of hot days: the reading walks across both of the fan's
// thresholds and back.
constexpr int WALK_LOW = 33000, WALK_HIGH = 40000, WALK_STEP = 700;

// Chances per cycle, in 1/10000.
constexpr int P_TEMP = 5000, P_THERMAL = 100, P_IFACES = 200, P_IFACES_FAIL = 40;
constexpr int P_NACK = 150, P_UNPLUG = 60, P_GLITCH = 40, P_LOW = 100;
constexpr int P_SIGNAL_CALL = 80, P_SIGNAL_SLEEP = 30, P_CONFIG = 20;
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

}  // namespace

const char *const THERMAL_TEXTS[] = {
    "",             // empty: no digits, 0
    "-5000\n",      // below zero: no digits, 0
    "abc\n",        // not a number: 0
    "999999999\n",  // nine digits: the largest a reading is read whole
    "100500\n",     // above 99.999 degrees
    "0\n",          // the coldest reading
    " 48000\n",     // a leading space ends the text at once: 0
    "37000",        // no line feed
};
const int THERMAL_TEXT_COUNT = sizeof THERMAL_TEXTS / sizeof THERMAL_TEXTS[0];

const char *kind_name(Kind k)
{
    static const char *const names[] = {"TEMP", "THERMAL",     "IFACES",       "IFACES_FAIL",
                                        "NACK", "UNPLUG",      "REPLUG",       "GLITCH",
                                        "LOW",  "SIGNAL_CALL", "SIGNAL_SLEEP", "CONFIG"};
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Kind::COUNT),
                  "a name for each kind");
    return names[static_cast<int>(k)];
}

const char *invariant_name(int i)
{
    static const char *const names[] = {"none",          "fan",  "panel", "resources",
                                        "console lines", "stop", "replay"};
    return names[i];
}

Generator::Generator(uint64_t seed) : state_(seed)
{
}

// splitmix64: the same numbers from a seed on every machine and library.
uint64_t Generator::next()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void Generator::events(long cycle, std::vector<Event> *out)
{
    auto add = [&](Kind k, int a, int b) { out->push_back({cycle, k, a, b}); };
    for (int i = 0; i < 2; i++) {
        if (replug_at_[i] == cycle) {
            add(Kind::REPLUG, i == 0 ? PANEL_AT : EXPANDER_AT, 0);
            replug_at_[i] = 0;
        }
    }
    if (chance(P_TEMP)) {
        temp_ += below(2 * WALK_STEP + 1) - WALK_STEP;
        if (temp_ < WALK_LOW) temp_ = 2 * WALK_LOW - temp_;
        if (temp_ > WALK_HIGH) temp_ = 2 * WALK_HIGH - temp_;
        add(Kind::TEMP, temp_, 0);
    }
    if (chance(P_THERMAL)) add(Kind::THERMAL, below(THERMAL_FAULTS), below(THERMAL_TEXT_COUNT));
    if (chance(P_IFACES)) add(Kind::IFACES, below(IFACE_LIST_COUNT), 0);
    if (chance(P_IFACES_FAIL)) add(Kind::IFACES_FAIL, 0, 0);
    if (chance(P_NACK)) {
        // Mostly short bursts that a retry rides out, some that outlast the
        // six tries, a few that outlast a whole frame's writes.
        int n = chance(7000) ? 1 + below(6) : chance(8000) ? 6 + below(30) : 30 + below(600);
        add(Kind::NACK, chance(5000) ? PANEL_AT : EXPANDER_AT, n);
    }
    if (chance(P_UNPLUG)) {
        int which = below(3);  // panel, expander, both
        for (int i = 0; i < 2; i++) {
            if ((which == 2 || which == i) && replug_at_[i] == 0) {
                add(Kind::UNPLUG, i == 0 ? PANEL_AT : EXPANDER_AT, 0);
                replug_at_[i] = cycle + 1 + below(15);
            }
        }
    }
    // A supply dip between two cycles or at any transaction of the next.
    if (chance(P_GLITCH))
        add(Kind::GLITCH, chance(5000) ? PANEL_AT : EXPANDER_AT,
            chance(2000) ? 0 : 1 + below(GLITCH_SPAN));
    if (chance(P_LOW)) add(Kind::LOW, below(128) << 1, 0);
    if (chance(P_SIGNAL_CALL))
        add(Kind::SIGNAL_CALL, 1 + below(SIGNAL_CALL_SPAN), STOP_SIGNALS[below(5)]);
    if (chance(P_SIGNAL_SLEEP)) add(Kind::SIGNAL_SLEEP, 1 + below(3), STOP_SIGNALS[below(4)]);
    if (chance(P_CONFIG)) {
        const int *c = CONFIGS[below(sizeof CONFIGS / sizeof CONFIGS[0])];
        add(Kind::CONFIG, c[0], c[1]);
    }
}

std::string event_code(const Event &e)
{
    bool hex = e.kind == Kind::NACK || e.kind == Kind::UNPLUG || e.kind == Kind::REPLUG ||
               e.kind == Kind::GLITCH || e.kind == Kind::LOW;
    char a[16];
    std::snprintf(a, sizeof a, hex ? "0x%02x" : "%d", e.a);
    return "{" + std::to_string(e.cycle) + ", soak::Kind::" + kind_name(e.kind) + ", " + a + ", " +
           std::to_string(e.b) + "}";
}

}  // namespace soak
