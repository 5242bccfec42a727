// hatmon-soak [--cycles N] [--seed S] [--service MODULE] [--fan-off MODULE]:
// the service on the virtual board for N cycles of a random schedule of faults drawn from seed
// S (one drawn from the clock and printed when none is given), checked after
// every cycle and stop. Figures at the end; on a failure the seed, the cycle,
// the invariant and the schedule up to it, then the schedule shrunk to a
// short one that still fails, as C++ to paste into a test. Status 0 when
// every check held, 1 when one failed, 2 for a bad command line.
#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "soak.h"

namespace {

void usage(FILE *to)
{
    std::fputs("usage: hatmon-soak [--cycles N] [--seed S] [--service MODULE] [--fan-off MODULE]\n"
               "Runs the hatmon service on the virtual board for N status cycles (default\n"
               "1000) under a random schedule of faults drawn from seed S (default: drawn\n"
               "and printed), checking its promises after every cycle.\n"
               "A failure prints the seed, the cycle and the schedule, shrunk.\n"
               "--service and --fan-off load other builds of the service and of the unit's\n"
               "fan step (default: the ones beside this program).\n",
               to);
}

bool number(const char *s, unsigned long long *out)
{
    if (*s < '0' || *s > '9') return false;
    char *end = nullptr;
    errno = 0;
    *out = std::strtoull(s, &end, 10);
    return *end == '\0' && errno == 0;
}

soak::Outcome run_schedule(const soak::Options &base, const std::vector<soak::Event> &events,
                           long cycles)
{
    soak::Options o = base;
    o.use_schedule = true;
    o.schedule = events;
    o.cycles = cycles;
    return soak::run(o);
}

std::vector<soak::Event> schedule_up_to(const soak::Options &o, long cycle)
{
    soak::Generator gen(o.seed);
    std::vector<soak::Event> events;
    for (long c = 1; c <= cycle; c++) gen.events(c, &events);
    return events;
}

// A short schedule that fails the same invariant: first the shortest tail of
// the schedule (with the state it starts from) that still does, then without
// each event that it does not need.
std::vector<soak::Event> shrink(const soak::Options &o, std::vector<soak::Event> events,
                                soak::Invariant inv, long *cycles, long *runs)
{
    auto fails = [&](const std::vector<soak::Event> &ev, long n, long *at) {
        ++*runs;
        soak::Outcome r = run_schedule(o, ev, n);
        *at = r.cycle;
        return r.failed == inv;
    };
    long at = *cycles;
    for (long w = 8; w < *cycles; w *= 2) {
        long from = *cycles - w;
        std::vector<soak::Event> tail = soak::state_at(events, from + 1);
        for (const soak::Event &e : events)
            if (e.cycle > from) tail.push_back({e.cycle - from, e.kind, e.a, e.b});
        if (fails(tail, w + 12, &at)) {
            events = tail;
            *cycles = at;
            break;
        }
    }
    // An event goes with the paired one that ends it (an unplug with its
    // replug): a replug alone is a return to the power-on state without a
    // refusal, another fault.
    for (size_t i = events.size(); i-- > 0;) {
        if (i >= events.size()) continue;
        std::vector<soak::Event> fewer = soak::without(events, i);
        if (fails(fewer, *cycles + 12, &at)) {
            events = fewer;
            *cycles = at;
        }
    }
    // Then the quiet cycles between them, each gap as short as still fails.
    for (size_t i = 0; i < events.size(); i++) {
        long before = i == 0 ? 1 : events[i - 1].cycle;
        long gap = events[i].cycle - before;
        for (long cut : {gap, gap / 2}) {
            if (cut <= 0) continue;
            std::vector<soak::Event> closer = events;
            for (size_t j = i; j < closer.size(); j++) closer[j].cycle -= cut;
            if (soak::pairs_apart(closer) && fails(closer, *cycles - cut + 12, &at)) {
                events = closer;
                *cycles = at;
                break;
            }
        }
    }
    return events;
}

void print_events(const std::vector<soak::Event> &events, size_t from)
{
    for (size_t i = from; i < events.size(); i++)
        std::printf("    %s,\n", soak::event_code(events[i]).c_str());
}

void print_figures(const soak::Figures &f, double cpu_s)
{
    std::printf("hatmon-soak: %ld cycles in %ld runs, %ld bus transactions, %.1f s of CPU "
                "(twin included), %.0f cycles a second\n",
                f.cycles, f.runs, f.transactions, cpu_s, cpu_s > 0 ? f.cycles / cpu_s : 0.0);
    std::printf("faults and events:");
    for (int k = 0; k < static_cast<int>(soak::Kind::COUNT); k++)
        std::printf(" %s %ld", soak::kind_name(static_cast<soak::Kind>(k)), f.events[k]);
    std::printf("\nchecks:");
    for (int i = 1; i < soak::INVARIANTS; i++)
        std::printf(" (%d) %s %ld", i, soak::invariant_name(i), f.checks[i]);
    std::printf("\nheap growth %ld bytes, peak RSS growth %ld kB\n", f.heap_growth,
                f.rss_growth_kb);
}

// The other builds asked for, as the command line names them, so that a
// printed replay runs them too.
std::string modules(const soak::Options &o)
{
    std::string s;
    if (!o.module.empty()) s += " --service " + o.module;
    if (!o.fan_off_module.empty()) s += " --fan-off " + o.fan_off_module;
    return s;
}

double cpu_seconds()
{
    double s = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage ru{};
        getrusage(who, &ru);
        s += ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
             (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    soak::Options o;
    bool seeded = false;
    for (int i = 1; i < argc; i++) {
        unsigned long long v = 0;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc &&
                   number(argv[i + 1], &v) && v >= 1 && v <= 1000000000ull) {
            o.cycles = static_cast<long>(v);
            i++;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc && number(argv[i + 1], &v)) {
            o.seed = v;
            seeded = true;
            i++;
        } else if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc && *argv[i + 1]) {
            o.module = argv[++i];
        } else if (std::strcmp(argv[i], "--fan-off") == 0 && i + 1 < argc && *argv[i + 1]) {
            o.fan_off_module = argv[++i];
        } else {
            std::fprintf(stderr, "hatmon-soak: bad argument '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (!seeded)
        o.seed =
            static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) %
            1000000000000ull;
    std::printf("hatmon-soak --seed %" PRIu64 " --cycles %ld%s\n", o.seed, o.cycles,
                modules(o).c_str());
    std::fflush(stdout);

    soak::Outcome r = soak::run(o);
    print_figures(r.figures, cpu_seconds());
    if (r.failed == soak::NONE && soak::outside_stop_requested()) {
        std::printf("hatmon-soak: stopped from outside; every check held until then\n");
        return 130;
    }
    if (r.failed == soak::NONE) {
        std::printf("hatmon-soak: every check held\n");
        return 0;
    }
    std::printf("\nhatmon-soak: FAILED: seed %" PRIu64 ", cycle %ld, invariant (%d) %s: %s\n",
                o.seed, r.cycle, r.failed, soak::invariant_name(r.failed), r.detail.c_str());
    std::printf("replay: hatmon-soak --seed %" PRIu64 " --cycles %ld%s\n", o.seed, r.cycle,
                modules(o).c_str());
    std::vector<soak::Event> events = schedule_up_to(o, r.cycle);
    std::printf("the schedule up to it (%zu events):\n", events.size());
    print_events(events, 0);
    std::fflush(stdout);

    if (soak::outside_stop_requested()) return 1;
    long cycles = r.cycle, runs = 0;
    std::vector<soak::Event> small = shrink(o, events, r.failed, &cycles, &runs);
    soak::Outcome again = run_schedule(o, small, cycles + 12);
    std::printf("\nshrunk in %ld runs to %zu events; fails (%d) %s at cycle %ld: %s\n", runs,
                small.size(), again.failed, soak::invariant_name(again.failed), again.cycle,
                again.detail.c_str());
    std::printf("// hatmon-soak --seed %" PRIu64 " --cycles %ld, shrunk: invariant (%d) %s at "
                "cycle %ld\n{%ld, {\n",
                o.seed, r.cycle, r.failed, soak::invariant_name(r.failed), again.cycle,
                again.cycle);
    print_events(small, 0);
    std::printf("}},\n");
    return 1;
}
