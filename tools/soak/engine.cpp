// The soak's engine. The service runs in a thread of its own, loaded anew
// for each run; the board calls back after every sleep or pause, and after a
// cycle's pause the engine checks that cycle and applies the next one's
// events. A run ends when the service calls exit(), which comes here (the
// module is linked with --wrap=exit) and ends the thread; the engine then does
// what the kernel does at a process's end (closes its descriptors), checks
// the stop and starts the service again, as systemd would.
//
// The twin: a child process running the same service on a board without
// faults, fed the same readings and addresses and restarted with the main
// run, which sends back its panel after every cycle. The oracle for the fan
// and the console is written here from the promises alone.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_impl.h"
#include "os.h"
#include "soak.h"

namespace soak {

namespace {

using vboard::board;
using vboard::Interface;

constexpr uint8_t PANEL_ADDR = vboard::PANEL_ADDR, EXPANDER_ADDR = vboard::EXPANDER_ADDR;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t PULSE_NS = 20 * NS_PER_MS;  // the start-up's fan pulse
constexpr int64_t CYCLE_PAUSE_NS = 1000 * NS_PER_MS;
// The fan's thresholds in whole degrees without a setting file: on at or
// above, off below.
constexpr int FAN_ON = 37, FAN_OFF = 36;
constexpr const char *CONFIG_PATH = "/etc/hatmon.conf";
// The panel is whole again this many cycles (seconds) after a fault on it.
constexpr long PANEL_SETTLE_CYCLES = 10;
constexpr long SAMPLE_EVERY = 1024;  // heap and RSS
// Heap and peak RSS may move this much over a run of any length.
constexpr long HEAP_SLACK = 256 * 1024, RSS_SLACK_KB = 4096;
// AddressSanitizer holds freed memory back (its quarantine) and answers
// mallinfo with zeros: there only the descriptors and lists are checked.
#ifdef __SANITIZE_ADDRESS__
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

const std::vector<std::vector<Interface>> IFACE_LISTS = {
    {{"eth0", AF_INET, "192.168.1.20"}},
    {{"wlan0", AF_INET, "10.0.0.7"}},
    {{"eth0", AF_INET, "192.168.1.20"}, {"wlan0", AF_INET, "10.0.0.7"}},
    {{"eth0", AF_INET6, "fe80::1"}, {"wlan0", AF_INET6, "fe80::2"}},  // IPv6 only
    {},                                                               // none
    {{"lo", AF_INET, "127.0.0.1"}, {"eth0", AF_PACKET, ""}, {"eth0", AF_INET, "172.16.254.254"}},
    {{"eth0", AF_INET, "255.255.255.255"}, {"wlan0", AF_INET, "1.2.3.4"}},
    {{"eth1", AF_INET, "10.1.1.1"}, {"wlp2s0", AF_INET, "192.168.100.100"}},
    {{"eth0", AF_INET, ""}, {"wlan0", AF_INET, "10.200.30.4"}},  // eth0 without an address
};

// The service's console lines at start-up, in order, and at its stop.
const char *const START_LINES[] = {
    "set wiringPi lib success  !!! \r",
    "Current environment: Raspbian\r",
    "WIRINGPI I2C Device\r",
};
constexpr int START_LINE_COUNT = 3;
const char *const STOP_LINE = "Handler:exit\r";
// A kill -9 at an OS call: the soak's own signal, whose handler ends the run
// at the next call, as the kernel ends a killed process.
constexpr int KILL_SIGNAL = SIGUSR2;
const char *const FAN_OFF_NO_ANSWER = "hatmon-fan-off: the expander at 0x20 does not answer\r";
const char *const FAN_OFF_REFUSED = "hatmon-fan-off: the expander at 0x20 refused the write\r";
const char *const CUT_LINE_HEAD = "Current environment: ";
const char *const ISSUE_WORD = "Raspbian";
// The most lines a run may print: its start-up, a cut line and the stop's two.
constexpr size_t RUN_LINES_MAX = START_LINE_COUNT + 3;

constexpr int FRAME_BYTES = vboard::PANEL_WIDTH * vboard::PANEL_HEIGHT / 8;
struct Frame {
    uint8_t bits[FRAME_BYTES];
};

Frame pack(const vboard::PanelImage &img)
{
    Frame f{};
    for (int y = 0; y < vboard::PANEL_HEIGHT; y++)
        for (int x = 0; x < vboard::PANEL_WIDTH; x++)
            if (img.lit(x, y)) {
                int i = y * vboard::PANEL_WIDTH + x;
                f.bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            }
    return f;
}

// What the main run tells the twin before each cycle.
constexpr int TWIN_EVENTS_MAX = 16;
struct TwinMsg {
    uint8_t restart;  // the main run stopped in the cycle before: stop and start again
    uint8_t end;      // the soak is over: stop
    uint8_t count;
    Event events[TWIN_EVENTS_MAX];
};

bool write_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = ::read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool reading_event(Kind k)
{
    return k == Kind::TEMP || k == Kind::THERMAL || k == Kind::IFACES || k == Kind::IFACES_FAIL ||
           k == Kind::CONFIG;
}

// The leading run of digits of the thermal file's text, as the reading is
// defined (at most nine digits are drawn, so it fits).
int digits_value(const std::string &text)
{
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
    }
    return v;
}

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
    int twin_restart_due = 0;

    void fail(Invariant inv, const std::string &detail)
    {
        if (out.failed != NONE) return;
        out.failed = inv;
        out.cycle = cycle;
        out.detail = detail;
    }
};

Engine *E = nullptr;

}  // namespace

const int IFACE_LIST_COUNT = static_cast<int>(IFACE_LISTS.size());

namespace {

// ---- events ----

void apply(const Event &e)
{
    vboard::Board &b = board();
    Engine &g = *E;
    if (!g.twin) g.out.figures.events[static_cast<int>(e.kind)]++;
    switch (e.kind) {
        case Kind::TEMP:
            b.fail_open(vboard::THERMAL_PATH, 0);
            b.fail_read(vboard::THERMAL_PATH, 0);
            b.set_temperature(e.a);
            g.temp = e.a;
            g.reading_failed = false;
            g.reading = e.a < 0 ? 0 : e.a;
            break;
        case Kind::THERMAL:
            // In place of the thermal fault before it, if any.
            b.fail_open(vboard::THERMAL_PATH, 0);
            b.fail_read(vboard::THERMAL_PATH, 0);
            b.set_temperature(g.temp);
            g.reading_failed = false;
            switch (e.a) {
                case READ_FAILS:
                    b.fail_read(vboard::THERMAL_PATH, EIO);
                    g.reading_failed = true;
                    break;
                case OPEN_FAILS:
                    b.fail_open(vboard::THERMAL_PATH, EACCES);
                    g.reading_failed = true;
                    break;
                case FILE_GONE:
                    b.remove_file(vboard::THERMAL_PATH);
                    g.reading_failed = true;
                    break;
                default: {
                    const char *text = THERMAL_TEXTS[e.b % THERMAL_TEXT_COUNT];
                    b.set_file(vboard::THERMAL_PATH, text);
                    g.reading = digits_value(text);
                    break;
                }
            }
            break;
        case Kind::IFACES:
            b.fail_getifaddrs(0);
            b.set_interfaces(IFACE_LISTS[static_cast<size_t>(e.a) % IFACE_LISTS.size()]);
            break;
        case Kind::IFACES_FAIL: b.fail_getifaddrs(ENOMEM); break;
        case Kind::NACK: b.nack_writes(static_cast<uint8_t>(e.a), e.b); break;
        case Kind::UNPLUG:
            b.unplug(static_cast<uint8_t>(e.a));
            if (e.a == PANEL_ADDR) g.panel_touched = g.cycle;
            break;
        case Kind::REPLUG:
            b.replug(static_cast<uint8_t>(e.a));
            if (e.a == PANEL_ADDR) {
                g.replay.power_on();
                g.panel_touched = g.cycle;
            }
            break;
        case Kind::GLITCH:
            if (e.b > 0) {
                long at = g.transactions_seen + static_cast<long>(b.trace().size()) + e.b;
                b.glitch_at(static_cast<uint8_t>(e.a), at);
                g.glitches.push_back({at, e.a});
            } else if (e.a == PANEL_ADDR) {
                b.panel().power_on();
                g.replay.power_on();
                g.panel_touched = g.cycle;
            } else {
                b.expander().power_on();
            }
            break;
        case Kind::LOW: b.expander().drive_low(static_cast<uint8_t>(e.a & 0xFE)); break;
        case Kind::SIGNAL_CALL: b.raise_at_call(e.a, e.b == SIGKILL ? KILL_SIGNAL : e.b); break;
        case Kind::SIGNAL_SLEEP: b.raise_at_sleep(e.a, e.b); break;
        case Kind::CONFIG:
            if (e.a == 0) {
                b.remove_file(CONFIG_PATH);
                g.config_on = FAN_ON;
                g.config_off = FAN_OFF;
            } else {
                b.set_file(CONFIG_PATH, "# the fan\nfan_on = " + std::to_string(e.a) +
                                            "\nfan_off = " + std::to_string(e.b) + "\n");
                g.config_on = e.a;
                g.config_off = e.b;
            }
            break;
        case Kind::COUNT: break;
    }
}

// The events of g.cycle, from the schedule or the seed; on the main side also
// sent to the twin (readings, addresses and the setting file only).
void next_events(bool restart)
{
    Engine &g = *E;
    g.pending.clear();
    if (g.opt.use_schedule) {
        while (g.schedule_pos < g.opt.schedule.size() &&
               g.opt.schedule[g.schedule_pos].cycle <= g.cycle) {
            if (g.opt.schedule[g.schedule_pos].cycle == g.cycle)
                g.pending.push_back(g.opt.schedule[g.schedule_pos]);
            g.schedule_pos++;
        }
    } else {
        g.gen.events(g.cycle, &g.pending);
    }
    TwinMsg m{};
    m.restart = restart;
    for (const Event &e : g.pending) {
        apply(e);
        if (reading_event(e.kind) && m.count < TWIN_EVENTS_MAX) m.events[m.count++] = e;
    }
    if (!write_all(g.to_twin, &m, sizeof m)) g.fail(PANEL, "the twin run has gone");
}

// ---- a cycle's trace: replay and what touched the devices ----

struct TraceSummary {
    bool panel_nack = false;
    bool expander_nack = false;    // or another fault that touched it
    int last_expander_write = -1;  // -1 none, 0 refused, 1 acknowledged
};

TraceSummary take_trace()
{
    Engine &g = *E;
    TraceSummary s;
    const std::vector<vboard::Transaction> &trace = board().trace();
    g.out.figures.transactions += static_cast<long>(trace.size());
    for (const vboard::Transaction &t : trace) {
        long n = ++g.transactions_seen;
        for (size_t i = 0; i < g.glitches.size();) {
            if (g.glitches[i].at != n) {
                i++;
                continue;
            }
            if (g.glitches[i].addr == PANEL_ADDR) {
                g.replay.power_on();
                g.panel_touched = g.cycle;
            } else {
                s.expander_nack = true;
            }
            g.glitches.erase(g.glitches.begin() + static_cast<long>(i));
        }
        bool writes = !t.msgs.empty() && !t.msgs.front().read;
        if (t.addr == EXPANDER_ADDR) {
            if (!t.ok) s.expander_nack = true;
            if (writes && t.msgs.size() == 1) s.last_expander_write = t.ok;
        }
        if (t.addr != PANEL_ADDR) continue;
        if (!t.ok) {
            s.panel_nack = true;
            continue;
        }
        // The replay reads the trace as hatmon-replay does: what an
        // acknowledged transaction carried, message by message.
        for (const vboard::Message &m : t.msgs) {
            if (m.read) {
                g.scratch.resize(m.data.size());
                g.replay.read(g.scratch.data(), g.scratch.size());
            } else {
                g.replay.write(m.data.data(), m.data.size());
            }
        }
        g.replay.stop();
    }
    board().clear_trace();
    return s;
}

void check_replay(const char *when)
{
    Engine &g = *E;
    g.out.figures.checks[REPLAY]++;
    if (g.replay.view() != board().panel().view())
        g.fail(REPLAY, std::string("the trace replayed ") + when +
                           " does not give the panel's picture; panel:\n" +
                           board().panel().view().ascii() + "replayed:\n" +
                           g.replay.view().ascii());
}

// ---- the checks after a cycle ----

void sample_memory()
{
    Engine &g = *E;
    struct mallinfo2 mi = mallinfo2();
    long heap = static_cast<long>(mi.uordblks);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    long rss = ru.ru_maxrss;
    g.out.figures.checks[RESOURCES]++;
    if (g.heap_base < 0) {
        g.heap_base = heap;
        g.rss_base = rss;
        return;
    }
    Figures &f = g.out.figures;
    if (heap - g.heap_base > f.heap_growth) f.heap_growth = heap - g.heap_base;
    if (rss - g.rss_base > f.rss_growth_kb) f.rss_growth_kb = rss - g.rss_base;
    if (heap - g.heap_base > HEAP_SLACK)
        g.fail(RESOURCES, "the heap grew by " + std::to_string(heap - g.heap_base) + " bytes");
    if (rss - g.rss_base > RSS_SLACK_KB && !ADDRESS_SANITIZER)
        g.fail(RESOURCES, "peak RSS grew by " + std::to_string(rss - g.rss_base) + " kB");
}

void cycle_end()
{
    Engine &g = *E;
    vboard::Board &b = board();
    TraceSummary t = take_trace();
    g.out.figures.cycles++;

    check_replay("after the cycle");

    // (1) The hysteresis rule on this cycle's reading, wherever the expander
    // answered the cycle's switch.
    if (g.reading_failed || g.reading >= g.run_on * 1000)
        g.fan_on = true;
    else if (g.reading < g.run_off * 1000)
        g.fan_on = false;
    if (!t.expander_nack) {
        g.out.figures.checks[FAN]++;
        if (b.expander().fan_running() != g.fan_on)
            g.fail(FAN, std::string("the fan is ") + (b.expander().fan_running() ? "on" : "off") +
                            " after a reading of " +
                            (g.reading_failed ? std::string("none (failed)")
                                              : std::to_string(g.reading)) +
                            " (on from " + std::to_string(g.run_on) + ", off below " +
                            std::to_string(g.run_off) + ")");
    }

    // (2) The panel on and the twin's frame, once it has settled.
    if (t.panel_nack) g.panel_touched = g.cycle;
    Frame theirs{};
    if (!read_all(g.from_twin, &theirs, sizeof theirs)) g.fail(PANEL, "the twin run has gone");
    if (g.cycle >= g.panel_touched + PANEL_SETTLE_CYCLES) {
        g.out.figures.checks[PANEL]++;
        if (!b.panel().display_on())
            g.fail(PANEL, "the panel is off " + std::to_string(g.cycle - g.panel_touched) +
                              " cycles after the last fault on it");
        else if (std::memcmp(pack(b.panel().view()).bits, theirs.bits, sizeof theirs.bits) != 0)
            g.fail(PANEL, "the panel differs from the twin's " +
                              std::to_string(g.cycle - g.panel_touched) +
                              " cycles after the last fault on it; it shows:\n" +
                              b.panel().view().ascii());
    }

    // (3) Descriptors and interface lists as at the first cycle's end.
    g.out.figures.checks[RESOURCES]++;
    if (g.descriptors < 0) g.descriptors = b.open_descriptors();
    if (b.open_descriptors() != g.descriptors)
        g.fail(RESOURCES, std::to_string(b.open_descriptors()) + " descriptors open, " +
                              std::to_string(g.descriptors) + " at the first cycle's end");
    if (b.ifaddrs_outstanding() != g.outstanding_base)
        g.fail(RESOURCES, "an interface list not freed");
    if (g.out.figures.cycles % SAMPLE_EVERY == 0) sample_memory();

    // (4) Nothing printed by a cycle: the start-up's lines, no more.
    g.out.figures.checks[CONSOLE]++;
    if (g.lines.size() != START_LINE_COUNT || !g.partial.empty())
        g.fail(CONSOLE, "after a cycle the run has printed " + std::to_string(g.lines.size()) +
                            " lines and '" + g.partial + "', not the " +
                            std::to_string(START_LINE_COUNT) + " of its start-up");

    if (g.out.failed != NONE || g.cycle >= g.opt.cycles || outside_stop_requested()) {
        // The stop that ends the soak: SIGINT before the next OS call.
        g.final_stop = true;
        b.raise_at_call(1, SIGINT);
        return;
    }
    g.cycle++;
    next_events(false);
}

// After each sleep or pause, and at exit.
void after_sleep()
{
    Engine *g = E;
    if (g == nullptr || !g->in_run) return;
    int64_t slept = board().slept_ns();
    int64_t d = slept - g->last_slept;
    g->last_slept = slept;
    if (!g->started) {
        if (d == PULSE_NS) g->started = true;
        return;
    }
    if (d < CYCLE_PAUSE_NS || g->final_stop) return;
    if (!g->twin) {
        cycle_end();
        return;
    }
    // The twin: its frame, then the next cycle's readings.
    Frame f = pack(board().panel().view());
    board().clear_trace();
    TwinMsg m{};
    if (!write_all(g->from_twin, &f, sizeof f) || !read_all(g->to_twin, &m, sizeof m) || m.end) {
        g->final_stop = true;
        g->done = true;
        board().raise_at_call(1, SIGINT);
        return;
    }
    for (int i = 0; i < m.count; i++) apply(m.events[i]);
    if (m.restart) {
        g->final_stop = true;
        board().raise_at_call(1, SIGINT);
    }
}

// ---- the console ----

ssize_t console_write(void *, const char *buf, size_t size)
{
    Engine &g = *E;
    for (size_t i = 0; i < size; i++) {
        g.partial += buf[i];
        if (buf[i] == '\n') {
            g.partial.pop_back();
            if (g.lines.size() < RUN_LINES_MAX + 1) g.lines.push_back(g.partial);
            g.partial.clear();
        }
    }
    return static_cast<ssize_t>(size);
}

bool is_cut_line(const std::string &l)
{
    size_t head = std::strlen(CUT_LINE_HEAD);
    if (l.size() < head + 1 || l.compare(0, head, CUT_LINE_HEAD) != 0 || l.back() != '\r')
        return false;
    std::string word = l.substr(head, l.size() - head - 1);
    return word.size() < std::strlen(ISSUE_WORD) &&
           std::string(ISSUE_WORD).compare(0, word.size(), word) == 0;
}

// (4) A run's lines: the start-up's, perhaps cut short, then the stop's.
void check_run_lines()
{
    Engine &g = *E;
    g.out.figures.checks[CONSOLE]++;
    const std::vector<std::string> &l = g.lines;
    size_t n = 0;
    while (n < l.size() && n < START_LINE_COUNT && l[n] == START_LINES[n]) n++;
    // After the start-up's lines: the stop's, whose leading line end may also
    // end a line the stop cut short.
    std::string why;
    if (l.size() > RUN_LINES_MAX || !g.partial.empty())
        why = "more lines than a start-up and a stop print";
    else if (l.empty() || l.back() != STOP_LINE)
        why = "the run did not end with the stop's line";
    else if (l.size() == n + 1 ? n != 2 || l[1] != START_LINES[1]
                               : l.size() != n + 2 || (l[n] != "\r" && !is_cut_line(l[n])))
        why = "an unknown line: '" + l[n < l.size() - 1 ? n : l.size() - 1] + "'";
    else if (g.started && n != START_LINE_COUNT)
        why = "the start-up's lines are not all there";
    if (!why.empty()) {
        std::string all;
        for (const std::string &s : l) all += "  '" + s + "'\n";
        g.fail(CONSOLE, why + "; the run printed:\n" + all);
    }
}

// (4) A killed run's lines: known ones, the last perhaps cut anywhere.
void check_killed_lines()
{
    Engine &g = *E;
    g.out.figures.checks[CONSOLE]++;
    bool known = g.lines.size() <= RUN_LINES_MAX;
    for (const std::string &l : g.lines) {
        bool one = l == "\r" || l == STOP_LINE || is_cut_line(l);
        for (const char *start : START_LINES) one = one || l == start;
        known = known && one;
    }
    bool cut = g.partial.empty();
    for (const char *start : START_LINES)
        cut = cut || std::string(start).compare(0, g.partial.size(), g.partial) == 0;
    if (!known || !cut)
        g.fail(CONSOLE, "a killed run printed an unknown line or part of one: '" +
                            (g.lines.empty() ? g.partial : g.lines.back()) + "'");
}

// The run ends at its next OS call: unwinding from the handler itself would
// cross the signal's frame.
void end_killed_run()
{
    pthread_exit(nullptr);
}

void killed(int)
{
    Engine *g = E;
    if (g == nullptr || !g->in_run) return;
    g->killed = true;
    OS_Set_Check(end_killed_run);
}

// ---- one run of the service ----

struct Entry {
    int (*main)();
    int status;
};

void *program_thread(void *arg)
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    Entry *e = static_cast<Entry *>(arg);
    e->status = e->main();
    return nullptr;
}

std::string beside_program(const std::string &given, const char *name)
{
    if (!given.empty()) return given;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/') + 1);
    return dir + name;
}

// A program of the board (the service, the fan step) from its start to its
// end, as a process of its own: loaded anew, its console lines collected,
// its descriptors closed at its end as the kernel closes a process's. Its
// status: what main returned, or what it gave exit(). False when it could not
// be started.
bool run_program(const std::string &path, const char *entry_name, int *status, std::string *err)
{
    Engine &g = *E;
    // Loaded already, the module would keep an earlier run's statics.
    void *still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
        dlclose(still);
        *err = path + " stayed loaded after its last run";
        return false;
    }
    void *mod = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (mod == nullptr) {
        *err = dlerror();
        return false;
    }
    Entry entry{reinterpret_cast<int (*)()>(dlsym(mod, entry_name)), -1};
    if (entry.main == nullptr) {
        *err = dlerror();
        dlclose(mod);
        return false;
    }
    cookie_io_functions_t io{};
    io.write = console_write;
    FILE *console = fopencookie(nullptr, "w", io);
    FILE *saved = stdout;
    stdout = console;
    g.lines.clear();
    g.partial.clear();
    g.exited = false;
    g.killed = false;
    g.exit_status = -1;

    pthread_t t;
    pthread_create(&t, nullptr, program_thread, &entry);
    pthread_join(t, nullptr);
    *status = g.exited ? g.exit_status : entry.status;

    fflush(console);
    stdout = saved;
    fclose(console);
    // The kernel's part of a process's end: its descriptors closed, the
    // signal handlers and the seam's check gone with the module.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
    OS_Set_Check(nullptr);
    vboard::Board::Impl &impl = board().impl();
    std::vector<int> fds;
    for (const auto &fd : impl.state.fds) fds.push_back(fd.first);
    for (int fd : fds) impl.close(fd);
    dlclose(mod);
    return true;
}

// One run of the service from start to stop.
bool service_run(std::string *err)
{
    Engine &g = *E;
    g.in_run = true;
    g.started = false;
    g.final_stop = false;
    g.last_slept = board().slept_ns();
    g.outstanding_base = board().ifaddrs_outstanding();
    g.run_on = g.config_on;
    g.run_off = g.config_off;
    int status = -1;
    bool ran = run_program(beside_program(g.opt.module, HATMON_SOAK_MODULE),
                           "hatmon_soak_service_main", &status, err);
    g.in_run = false;
    g.exit_status = status;
    if (!g.twin) g.out.figures.runs++;
    return ran;
}

// (5) and the rest after a main run's stop.
void after_stop()
{
    Engine &g = *E;
    TraceSummary t = take_trace();
    check_replay("up to the stop");
    g.out.figures.checks[STOP]++;
    if (g.killed) {
        check_killed_lines();
    } else if (!g.exited || g.exit_status != 0)
        g.fail(STOP, g.exited ? "exit status " + std::to_string(g.exit_status)
                              : std::string("the service ended without exit()"));
    if (!g.killed && t.last_expander_write == 1 && board().expander().fan_running())
        g.fail(STOP, "the fan runs after the stop");
    if (!g.killed) check_run_lines();
    // The next start clears the panel and sends its set-up again.
    g.panel_touched = g.cycle;

    // The unit's fan step after any end: off, or one of its two lines.
    int status = -1;
    std::string err;
    board().clear_trace();
    if (!run_program(beside_program(g.opt.fan_off_module, HATMON_SOAK_FAN_OFF_MODULE),
                     "hatmon_soak_fan_off_main", &status, &err)) {
        g.fail(STOP, "the fan step could not be run: " + err);
        return;
    }
    take_trace();
    check_replay("after the fan step");
    g.out.figures.checks[STOP]++;
    bool known = g.partial.empty() &&
                 (status == 0 ? g.lines.empty()
                              : g.lines.size() == 1 && (g.lines[0] == FAN_OFF_NO_ANSWER ||
                                                        g.lines[0] == FAN_OFF_REFUSED));
    if (!known)
        g.fail(CONSOLE, "the fan step ended with status " + std::to_string(status) + " and '" +
                            (g.lines.empty() ? g.partial : g.lines[0]) + "'");
    if (status == 0 && board().expander().fan_running())
        g.fail(STOP, "the fan runs after the fan step");
}

int twin_main(Engine &g)
{
    g.twin = true;
    // The twin's panel is all it gives back.
    board().keep_trace(false);
    TwinMsg m{};
    if (!read_all(g.to_twin, &m, sizeof m)) return 1;
    for (int i = 0; i < m.count; i++) apply(m.events[i]);
    while (!g.done) {
        std::string err;
        if (!service_run(&err)) return 1;
    }
    return 0;
}

void board_defaults()
{
    vboard::Board &b = board();
    b.reset();
    b.keep_trace(true);
}

}  // namespace

Outcome run(const Options &options)
{
    Engine g;
    g.opt = options;
    g.gen = Generator(options.seed);
    E = &g;
    board_defaults();
    board().set_interfaces(IFACE_LISTS[0]);
    board().set_temperature(g.temp);
    board().on_sleep(after_sleep);
    struct sigaction kill_action {};
    kill_action.sa_handler = killed;
    sigaction(KILL_SIGNAL, &kill_action, nullptr);

    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
        g.fail(PANEL, "no pipe for the twin");
        return g.out;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        g.to_twin = down[0];
        g.from_twin = up[1];
        _exit(twin_main(g));
    }
    close(down[0]);
    close(up[1]);
    g.to_twin = down[1];
    g.from_twin = up[0];
    g.twin_pid = pid;

    next_events(false);
    for (;;) {
        std::string err;
        if (!service_run(&err)) {
            g.fail(STOP, "the service could not be run: " + err);
            break;
        }
        bool cut = g.started && !g.final_stop;
        after_stop();
        if (g.out.failed != NONE || g.final_stop) break;
        if (cut) {
            // Stopped in a cycle: the twin finished it; its frame is not used.
            Frame skip;
            if (!read_all(g.from_twin, &skip, sizeof skip)) g.fail(PANEL, "the twin run has gone");
            g.fan_on = false;
            if (g.cycle >= g.opt.cycles) break;
            g.cycle++;
            next_events(true);
        }
        g.fan_on = false;
    }
    TwinMsg end{};
    end.end = 1;
    write_all(g.to_twin, &end, sizeof end);
    close(g.to_twin);
    close(g.from_twin);
    int status = 0;
    waitpid(pid, &status, 0);
    board().on_sleep(nullptr);
    E = nullptr;
    return g.out;
}

}  // namespace soak

// The service's handlers take the signals the board plants (raise(), a
// signal of the thread to itself); one from outside (Ctrl-C, kill) asks the
// soak to end after the cycle in progress, and reaches no service.
namespace {
void (*service_handlers[NSIG])(int);
volatile sig_atomic_t outside_stop = 0;

void route(int sig, siginfo_t *info, void *)
{
    if (info->si_code == SI_TKILL && info->si_pid == getpid()) {
        if (service_handlers[sig] != nullptr) service_handlers[sig](sig);
    } else {
        outside_stop = 1;
    }
}
}  // namespace

bool soak::outside_stop_requested()
{
    return outside_stop != 0;
}

extern "C" sighandler_t __wrap_signal(int sig, sighandler_t handler)
{
    if (sig <= 0 || sig >= NSIG || handler == SIG_IGN || handler == SIG_DFL)
        return signal(sig, handler);
    sighandler_t before = service_handlers[sig];
    service_handlers[sig] = handler;
    struct sigaction sa {};
    sa.sa_sigaction = route;
    sa.sa_flags = SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
    return before != nullptr ? before : SIG_DFL;
}

// The service's exit(): the end of its run, not of the process.
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (soak::E != nullptr) {
        soak::E->exit_status = status;
        soak::E->exited = true;
    }
    pthread_exit(nullptr);
}
