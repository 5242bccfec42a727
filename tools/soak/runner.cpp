// The soak's runner. The service runs in a thread of its own, loaded anew for
// each run; the board calls back after every sleep or pause, and after a
// cycle's pause the oracle checks that cycle and the next one's events are
// applied. A run ends when the service calls exit(), which comes here (the
// module is linked with --wrap=exit) and ends the thread; the board then does
// what the kernel does at a process's end, the oracle checks the stop, and
// the service starts again, as systemd would start it.
#include <dlfcn.h>
#include <linux/limits.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "os.h"

namespace soak {

namespace {

using vboard::board;

// The run in progress, for the callbacks that come from the board, the
// service's signals and its exit(); everything else is handed the engine.
Engine *E = nullptr;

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
    if (g->twin)
        twin_cycle_end(*g);
    else
        cycle_end(*g);
}

// ---- the console

ssize_t console_write(void *cookie, const char *buf, size_t size)
{
    Engine &g = *static_cast<Engine *>(cookie);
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

// ---- one run of a program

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

void board_defaults()
{
    vboard::Board &b = board();
    b.reset();
    b.keep_trace(true);
}

}  // namespace

std::string beside_program(const std::string &given, const char *name)
{
    if (!given.empty()) return given;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/') + 1);
    return dir + name;
}

// Loaded anew, its console lines collected, its descriptors closed at its end
// as the kernel closes a process's. Its status: what main returned, or what
// it gave exit(). False when it could not be started.
bool run_program(Engine &g, const std::string &path, const char *entry_name, int *status,
                 std::string *err)
{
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
    FILE *console = fopencookie(&g, "w", io);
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
    board().end_process();
    dlclose(mod);
    return true;
}

bool service_run(Engine &g, std::string *err)
{
    g.in_run = true;
    g.started = false;
    g.final_stop = false;
    g.last_slept = board().slept_ns();
    g.outstanding_base = board().ifaddrs_outstanding();
    g.run_on = g.config_on;
    g.run_off = g.config_off;
    int status = -1;
    bool ran = run_program(g, beside_program(g.opt.module, HATMON_SOAK_MODULE),
                           "hatmon_soak_service_main", &status, err);
    g.in_run = false;
    g.exit_status = status;
    if (!g.twin) g.out.figures.runs++;
    return ran;
}

// On the main side the twin is sent the kinds its row sends it.
void next_events(Engine &g, bool restart)
{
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
        apply(g, e);
        if (row(e.kind).to_twin && m.count < TWIN_EVENTS_MAX) m.events[m.count++] = e;
    }
    send_to_twin(g, m);
}

Outcome run(const Options &options)
{
    Engine g;
    g.opt = options;
    g.gen = Generator(options.seed);
    E = &g;
    board_defaults();
    board().set_interfaces(first_interfaces());
    board().set_temperature(g.temp);
    board().on_sleep(after_sleep);
    struct sigaction kill_action {};
    kill_action.sa_handler = killed;
    sigaction(KILL_SIGNAL, &kill_action, nullptr);

    if (!start_twin(g)) {
        g.fail(PANEL, "no pipe or process for the twin");
        board().on_sleep(nullptr);
        E = nullptr;
        return g.out;
    }
    next_events(g, false);
    for (;;) {
        std::string err;
        if (!service_run(g, &err)) {
            g.fail(STOP, "the service could not be run: " + err);
            break;
        }
        bool cut = g.started && !g.final_stop;
        after_stop(g);
        if (g.out.failed != NONE || g.final_stop) break;
        if (cut) {
            // Stopped in a cycle: the twin finished it; its frame is not used.
            Frame skip;
            if (!frame_from_twin(g, &skip)) g.fail(PANEL, "the twin run has gone");
            g.fan_on = false;
            if (g.cycle >= g.opt.cycles) break;
            g.cycle++;
            next_events(g, true);
        }
        g.fan_on = false;
    }
    end_twin(g);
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
