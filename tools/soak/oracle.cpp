// The soak's oracle: after every cycle and every stop, the checks of what
// the service promises, each written from the promise rather than from the
// service's code (docs/soak-and-fuzz.md numbers them).
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

namespace soak {

namespace {

using vboard::board;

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

}  // namespace

const char *const START_LINES[START_LINE_COUNT] = {
    "set wiringPi lib success  !!! \r",
    "Current environment: Raspbian\r",
    "WIRINGPI I2C Device\r",
};

namespace {

const char *const STOP_LINE = "Handler:exit\r";
const char *const FAN_OFF_NO_ANSWER = "hatmon-fan-off: the expander at 0x20 does not answer\r";
const char *const FAN_OFF_REFUSED = "hatmon-fan-off: the expander at 0x20 refused the write\r";
const char *const CUT_LINE_HEAD = "Current environment: ";
const char *const ISSUE_WORD = "Raspbian";

// ---- a cycle's trace: replay and what touched the devices

struct TraceSummary {
    bool panel_nack = false;
    bool expander_nack = false;    // or another fault that touched it
    int last_expander_write = -1;  // -1 none, 0 refused, 1 acknowledged
};

TraceSummary take_trace(Engine &g)
{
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

void check_replay(Engine &g, const char *when)
{
    g.out.figures.checks[REPLAY]++;
    if (g.replay.view() != board().panel().view())
        g.fail(REPLAY, std::string("the trace replayed ") + when +
                           " does not give the panel's picture; panel:\n" +
                           board().panel().view().ascii() + "replayed:\n" +
                           g.replay.view().ascii());
}

void sample_memory(Engine &g)
{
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
void check_run_lines(Engine &g)
{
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
void check_killed_lines(Engine &g)
{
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

}  // namespace

void cycle_end(Engine &g)
{
    vboard::Board &b = board();
    TraceSummary t = take_trace(g);
    g.out.figures.cycles++;

    check_replay(g, "after the cycle");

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
    if (!frame_from_twin(g, &theirs)) g.fail(PANEL, "the twin run has gone");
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
    if (g.out.figures.cycles % SAMPLE_EVERY == 0) sample_memory(g);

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
    next_events(g, false);
}

// (5) and the rest after a main run's stop.
void after_stop(Engine &g)
{
    TraceSummary t = take_trace(g);
    check_replay(g, "up to the stop");
    g.out.figures.checks[STOP]++;
    if (g.killed) {
        check_killed_lines(g);
    } else if (!g.exited || g.exit_status != 0)
        g.fail(STOP, g.exited ? "exit status " + std::to_string(g.exit_status)
                              : std::string("the service ended without exit()"));
    if (!g.killed && t.last_expander_write == 1 && board().expander().fan_running())
        g.fail(STOP, "the fan runs after the stop");
    if (!g.killed) check_run_lines(g);
    // The next start clears the panel and sends its set-up again.
    g.panel_touched = g.cycle;

    // The unit's fan step after any end: off, or one of its two lines.
    int status = -1;
    std::string err;
    board().clear_trace();
    if (!run_program(g, beside_program(g.opt.fan_off_module, HATMON_SOAK_FAN_OFF_MODULE),
                     "hatmon_soak_fan_off_main", &status, &err)) {
        g.fail(STOP, "the fan step could not be run: " + err);
        return;
    }
    take_trace(g);
    check_replay(g, "after the fan step");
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

}  // namespace soak
