// hatmon-soak's engine: the service on the virtual board in virtual time,
// a schedule of faults applied between its cycles, and the checks of what
// the service promises after every cycle and every stop.
//
// A schedule is a list of events, each applied just before the cycle it
// names starts (cycles are counted over the whole soak, restarts included).
// The same seed gives the same schedule, and the same schedule the same run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// The kinds of event, in the order of their rows in KINDS (kinds.cpp), where
// each says what its arguments hold and what it does.
enum class Kind : uint8_t {
    TEMP,
    THERMAL,
    IFACES,
    IFACES_FAIL,
    NACK,
    UNPLUG,
    REPLUG,
    GLITCH,
    LOW,
    SIGNAL_CALL,
    SIGNAL_SLEEP,
    CONFIG,
    COUNT
};
const char *kind_name(Kind k);

// A THERMAL event until the next TEMP.
enum ThermalFault { READ_FAILS, OPEN_FAILS, FILE_GONE, TEXT, THERMAL_FAULTS };
extern const char *const THERMAL_TEXTS[];
extern const int THERMAL_TEXT_COUNT;
extern const int IFACE_LIST_COUNT;

struct Event {
    long cycle;
    Kind kind;
    int a;
    int b;
};

// The schedule a seed gives, cycle by cycle; each cycle's events depend only
// on the seed and the cycles before it. Each kind's row draws its own events
// (KindRow::draw) with the helpers below.
class Generator {
public:
    explicit Generator(uint64_t seed);
    void events(long cycle, std::vector<Event> *out);

    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(int per_10000) { return below(10000) < per_10000; }
    // An event an earlier one brings about later (a replug after its unplug),
    // and whether one of that kind and address is still to come.
    void later(const Event &e) { later_.push_back(e); }
    bool waiting(Kind k, int a) const;

    int temp = 36500;  // the reading's walk

private:
    uint64_t next();

    uint64_t state_;
    std::vector<Event> later_;
};

struct Engine;

// A kind of event: one row of KINDS, which the generator, the shrinker, the
// twin, the event printer and docs/soak-and-fuzz.md read. A new kind is a
// Kind, a row and its effect (effects.cpp); tests/soak/kinds_test.cpp fails
// until every reader knows it.
struct KindRow {
    Kind kind;
    const char *name;
    int chance;  // per cycle, in 1/10000; 0: brought about by another kind only
    // Draws the event's arguments and adds it (with what it brings later).
    void (*draw)(Generator &g, long cycle, std::vector<Event> *out);
    const char *argument;  // what a and b hold
    bool hex;              // a is printed in hexadecimal (an address, pins)
    bool to_twin;          // the twin gets it too: a reading, addresses or the setting file
    // Carried into a shrunk tail: of the events that set one state (`state`,
    // per address where `per_address`), the last before the tail is put at its
    // start when it is of a carried kind. COUNT: it sets no lasting state.
    bool carried;
    Kind state;
    bool per_address;
    Kind clears;  // a state it ends (COUNT: none)
    // The kind that ends it later (COUNT: none): the shrinker drops the two
    // together and keeps them a cycle apart.
    Kind paired;
    void (*effect)(Engine &g, const Event &e);  // what it does to the board and the oracle
    const char *does;                           // the effect in words, for the docs
};
extern const KindRow KINDS[static_cast<size_t>(Kind::COUNT)];
const KindRow &row(Kind k);

// The shrinker's parts (shrink.cpp). What the events before cycle `from`
// leave in place, as events at cycle 1: the last of each carried state.
std::vector<Event> state_at(const std::vector<Event> &events, long from);
// Every paired event at least a cycle after the event it ends, so that the
// service meets the state before it is over.
bool pairs_apart(const std::vector<Event> &events);
// The events without the one at i and the paired event that ends it.
std::vector<Event> without(const std::vector<Event> &events, size_t i);

// The invariants, numbered as docs/soak-and-fuzz.md lists them.
enum Invariant { NONE, FAN, PANEL, RESOURCES, CONSOLE, STOP, REPLAY, INVARIANTS };
const char *invariant_name(int i);

struct Options {
    uint64_t seed = 1;
    long cycles = 1000;
    bool use_schedule = false;  // run `schedule` instead of the seed's
    std::vector<Event> schedule;
    std::string module;          // the service module; "" = beside the program
    std::string fan_off_module;  // the unit's fan step after every end; the same
};

struct Figures {
    long cycles = 0;  // completed
    long runs = 0;
    long events[static_cast<int>(Kind::COUNT)] = {};
    long checks[INVARIANTS] = {};
    long transactions = 0;
    long heap_growth = 0;    // bytes, from the first sample to the largest
    long rss_growth_kb = 0;  // peak RSS, the same way
};

struct Outcome {
    Invariant failed = NONE;
    long cycle = 0;  // the cycle in which (or after which, for a stop) it failed
    std::string detail;
    Figures figures;
};

Outcome run(const Options &options);
// Ctrl-C or a kill from outside came: the run ends after its cycle.
bool outside_stop_requested();

// C++ that constructs the event, for a schedule pasted into a test.
std::string event_code(const Event &e);

}  // namespace soak
