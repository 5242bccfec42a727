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

enum class Kind : uint8_t {
    TEMP,          // a: the thermal file's reading from now on, millidegrees
    THERMAL,       // a: ThermalFault, b: index into THERMAL_TEXTS for TEXT
    IFACES,        // a: index into the interface lists (IFACE_LISTS)
    IFACES_FAIL,   // the interface list refused (ENOMEM) until the next IFACES
    NACK,          // a: address, b: the next b writes to it are not acknowledged
    UNPLUG,        // a: address: the device leaves the bus
    REPLUG,        // a: address: back, at its power-on state
    GLITCH,        // a: address: back at its power-on state without a refusal, b
                   // transactions from now (0: at once)
    LOW,           // a: expander pins held low from outside (bits 1-7)
    SIGNAL_CALL,   // a: at the a-th OS call from now, b: the signal (SIGKILL: the run ends there)
    SIGNAL_SLEEP,  // a: at the a-th sleep or pause from now, b: the signal
    CONFIG,  // /etc/hatmon.conf with fan_on = a, fan_off = b (a = 0: no file), read at a start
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
// on the seed and the cycles before it.
class Generator {
public:
    explicit Generator(uint64_t seed);
    void events(long cycle, std::vector<Event> *out);

private:
    uint64_t next();
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(int per_10000) { return below(10000) < per_10000; }

    uint64_t state_;
    int temp_ = 36500;
    long replug_at_[2] = {0, 0};  // panel, expander; 0 = plugged
};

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
