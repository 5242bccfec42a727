// The soak engine's inside, shared by its parts: the runner (runner.cpp:
// the service's runs, its console, signals and exit), the oracle (oracle.cpp:
// the checks after every cycle and stop), the twin (twin.cpp: the same
// service on a board without faults, in a child process) and the effects of
// the kinds of event (effects.cpp). Not for other modules.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "paths.h"
#include "soak.h"

namespace soak {

constexpr uint8_t PANEL_ADDR = vboard::PANEL_ADDR, EXPANDER_ADDR = vboard::EXPANDER_ADDR;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t PULSE_NS = 20 * NS_PER_MS;  // the start-up's fan pulse
constexpr int64_t CYCLE_PAUSE_NS = 1000 * NS_PER_MS;
// The fan's thresholds in whole degrees without a setting file: on at or
// above, off below.
constexpr int FAN_ON = 37, FAN_OFF = 36;
// A kill -9 at an OS call: the soak's own signal, whose handler ends the run
// at the next call, as the kernel ends a killed process.
constexpr int KILL_SIGNAL = SIGUSR2;

// The service's console lines at start-up, in order.
constexpr int START_LINE_COUNT = 3;
extern const char *const START_LINES[START_LINE_COUNT];
// The most lines a run may print: its start-up, a cut line and the stop's two.
constexpr size_t RUN_LINES_MAX = START_LINE_COUNT + 3;

constexpr int FRAME_BYTES = vboard::PANEL_WIDTH * vboard::PANEL_HEIGHT / 8;
struct Frame {
    uint8_t bits[FRAME_BYTES];
};
Frame pack(const vboard::PanelImage &img);

// What the main run tells the twin before each cycle.
constexpr int TWIN_EVENTS_MAX = 16;
struct TwinMsg {
    uint8_t restart;  // the main run stopped in the cycle before: stop and start again
    uint8_t end;      // the soak is over: stop
    uint8_t count;
    Event events[TWIN_EVENTS_MAX];
};

struct Engine {
    Options opt;
    bool twin = false;
    int to_twin = -1, from_twin = -1;  // main: write, read; twin: read, write
    pid_t twin_pid = -1;
    Generator gen{1};
    size_t schedule_pos = 0;
    std::vector<Event> pending;  // this cycle's events

    // The run in progress.
    bool in_run = false, started = false, final_stop = false;
    int64_t last_slept = 0;
    int exit_status = -1;
    bool exited = false;
    bool killed = false;
    std::vector<std::string> lines;
    std::string partial;

    long cycle = 1;            // the cycle to run next or running now
    long panel_touched = 0;    // the last cycle a fault touched the panel
    int outstanding_base = 0;  // interface lists not freed when the run started
    int descriptors = -1;      // at a cycle's end, from the first on

    // The oracle's readings: what the thermal file holds now.
    bool reading_failed = false;
    int temp = 36500;  // the last TEMP
    int reading = 36500;
    bool fan_on = false;                           // the hysteresis rule's state
    int config_on = FAN_ON, config_off = FAN_OFF;  // the setting file's now
    int run_on = FAN_ON, run_off = FAN_OFF;        // as the run read it at its start

    vboard::Ssd1306 replay;  // the panel the trace is replayed onto
    long transactions_seen = 0;
    struct Glitch {
        long at;  // the bus transaction it comes before, counted from the start
        int addr;
    };
    std::vector<Glitch> glitches;  // planted, still to come
    std::vector<uint8_t> scratch;

    long heap_base = -1, rss_base = -1;
    Outcome out;
    bool done = false;

    void fail(Invariant inv, const std::string &detail)
    {
        if (out.failed != NONE) return;
        out.failed = inv;
        out.cycle = cycle;
        out.detail = detail;
    }
};

// ---- effects.cpp: each kind's effect on the board and the oracle's state
void apply(Engine &g, const Event &e);  // counts it, then its row's effect
void effect_temp(Engine &g, const Event &e);
void effect_thermal(Engine &g, const Event &e);
void effect_ifaces(Engine &g, const Event &e);
void effect_ifaces_fail(Engine &g, const Event &e);
void effect_nack(Engine &g, const Event &e);
void effect_unplug(Engine &g, const Event &e);
void effect_replug(Engine &g, const Event &e);
void effect_glitch(Engine &g, const Event &e);
void effect_low(Engine &g, const Event &e);
void effect_signal_call(Engine &g, const Event &e);
void effect_signal_sleep(Engine &g, const Event &e);
void effect_config(Engine &g, const Event &e);
// The interface list the run starts with.
const std::vector<vboard::Interface> &first_interfaces();

// ---- oracle.cpp: the checks
void cycle_end(Engine &g);   // after a cycle's pause: its checks, then the next cycle's events
void after_stop(Engine &g);  // after a main run's end, and the unit's fan step
// The next cycle's events applied (and sent to the twin), from the schedule
// or the seed.
void next_events(Engine &g, bool restart);

// ---- twin.cpp
bool start_twin(Engine &g);  // false: no pipe or process for it
void send_to_twin(Engine &g, const TwinMsg &m);
bool frame_from_twin(Engine &g, Frame *f);
void twin_cycle_end(Engine &g);  // in the twin, after a cycle's pause
void end_twin(Engine &g);

// ---- runner.cpp
// One run of the service from start to stop; false when it could not be run.
bool service_run(Engine &g, std::string *err);
// A program of the board from its start to its end, as a process of its own.
bool run_program(Engine &g, const std::string &path, const char *entry_name, int *status,
                 std::string *err);
std::string beside_program(const std::string &given, const char *name);

}  // namespace soak
