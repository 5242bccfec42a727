#include "env_outputs.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "view.h"

namespace {

using vboard::board;

// ---- the terminal view ----

// The drawing is redrawn in place: the cursor goes up to its top. Lines the
// console (standard output, on the same terminal) printed below it since are
// counted, so that the redraw finds the top, and the cursor goes back down
// below them afterwards: the service's stop line stays under the panel.
struct Terminal {
    size_t drawn = 0;     // lines of the last drawing; 0: draw below the cursor
    size_t console = 0;   // newlines the console printed below it
    bool narrow = false;  // too narrow at the last attempt, and said so
} term;

ssize_t console_write(void *, const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(STDOUT_FILENO, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done ? static_cast<ssize_t>(done) : -1;
        }
        for (ssize_t i = 0; i < n; ++i) term.console += buf[done + i] == '\n';
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// stdout through console_write when it is the terminal the panel is drawn on
// (glibc's stdout is an assignable variable).
void count_console_lines()
{
    struct stat out, err;
    if (!isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO) || fstat(STDOUT_FILENO, &out) != 0 ||
        fstat(STDERR_FILENO, &err) != 0 || out.st_rdev != err.st_rdev)
        return;
    cookie_io_functions_t io{};
    io.write = console_write;
    if (FILE *f = fopencookie(nullptr, "w", io)) stdout = f;
}

int fan_state()
{
    return board().expander().fan_running() ? 1 : 0;
}

// A line of the board's own on standard error, counted as the console's are.
void say(const std::string &line)
{
    std::fprintf(stderr, "hatmon-board: %s\n", line.c_str());
    if (term.drawn) ++term.console;
}

void draw_terminal()
{
    winsize ws{};
    const bool sized = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
    if (sized && ws.ws_col < vboard::TERMINAL_COLUMNS) {
        // Wrapped lines would leave a copy behind at every redraw.
        if (!term.narrow)
            std::fprintf(stderr, "hatmon-board: the panel needs %d columns, the terminal has %d\n",
                         vboard::TERMINAL_COLUMNS, ws.ws_col);
        term = Terminal{0, 0, true};
        return;
    }
    term.narrow = false;
    const size_t up = term.drawn + term.console;
    // In place only while the last drawing's top is still on the screen.
    const bool in_place = term.drawn > 0 && !(sized && up >= ws.ws_row);
    if (!in_place) term.console = 0;
    std::string out = in_place ? vboard::terminal_up(static_cast<int>(up)) : "";
    const std::string pic = vboard::render_terminal(board().panel().view(), fan_state());
    size_t lines = 0;
    for (char c : pic) {
        if (c == '\n') {
            out += vboard::TERMINAL_CLEAR_RIGHT;  // whatever stood further right before
            ++lines;
        }
        out += c;
    }
    out += vboard::terminal_down(static_cast<int>(term.console));
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    term.drawn = lines;
}

// ---- the animation ----

// env.cpp starts the outputs while the program's statics are still being
// made: what is not constant-initialised is made on first use.
struct OutputFiles {
    vboard::PngAnimation animation;
    vboard::Outputs given;
};

OutputFiles &files()
{
    static OutputFiles f;
    return f;
}

bool animating = false;
int64_t slept_seen = 0;
constexpr int64_t EXIT_FRAME_HOLD_NS = 1000000000;

// Each frame is the panel as it stood through the sleep just ended, shown
// from that sleep's start.
void add_frame()
{
    vboard::Board &b = board();
    const int64_t this_sleep = b.slept_ns() - slept_seen;
    slept_seen = b.slept_ns();
    files().animation.add(b.panel().view(), fan_state(), b.now_ns() - this_sleep);
}

bool terminal_panel = false;

void after_sleep()
{
    if (terminal_panel) draw_terminal();
    if (animating) add_frame();
}

// ---- outputs ----

void write_report(FILE *f)
{
    vboard::Board &b = board();
    std::fprintf(f, "time_ns %lld\n", static_cast<long long>(b.now_ns()));
    std::fprintf(f, "sleeps %ld\n", b.sleeps());
    std::fprintf(f, "slept_ns %lld\n", static_cast<long long>(b.slept_ns()));
    std::fprintf(f, "open_descriptors %d\n", b.open_descriptors());
    std::fprintf(f, "bad_closes %ld\n", b.bad_closes());
    std::fprintf(f, "i2c_opens %ld\n", b.i2c_opens());
    std::fprintf(f, "os_calls %ld\n", b.os_calls());
    for (int a = 0; a <= 0x7F; a++)
        if (long n = b.transactions(static_cast<uint8_t>(a)))
            std::fprintf(f, "transactions %02x %ld\n", a, n);
    const vboard::Expander &x = b.expander();
    std::fprintf(f, "expander_latch %02x\n", x.latch());
    std::fprintf(f, "expander_pins %02x\n", x.pins());
    std::fputs("expander_writes", f);
    for (uint8_t w : x.writes()) std::fprintf(f, " %02x", w);
    std::fputs("\n", f);
    std::fprintf(f, "fan_running %d\n", x.fan_running() ? 1 : 0);
    for (const auto &e : x.fan_history())
        std::fprintf(f, "fan %lld %s\n", static_cast<long long>(e.time_ns),
                     e.running ? "on" : "off");
    std::fprintf(f, "panel_on %d\n", b.panel().display_on() ? 1 : 0);
    std::fprintf(f, "panel\n%send\n", b.panel().view().ascii().c_str());
}

// The stop switches the fan off after the last frame: the fan mark of the
// PNG and of the animation's last frame is labelled as the state at exit.
constexpr const char *AT_EXIT = "AT EXIT";

void write_outputs()
{
    if (animating) {
        animating = false;
        std::string err;
        files().animation.add(board().panel().view(), fan_state(), board().now_ns(), AT_EXIT);
        if (!files().animation.finish(EXIT_FRAME_HOLD_NS, &err))
            say(files().given.animation_setting + (": " + err));
    }
    const vboard::Outputs &o = files().given;
    if (!o.png.empty()) {
        std::string err;
        if (!vboard::save_png(board().panel().view(), o.png, fan_state(), &err, AT_EXIT))
            say(o.png_setting + (": " + err));
    }
    if (!o.report.empty()) {
        FILE *f = std::fopen(o.report.c_str(), "w");
        if (!f) {
            say(o.report_setting + (": " + o.report + ": " + std::strerror(errno)));
            return;
        }
        write_report(f);
        std::fclose(f);
    }
}

}  // namespace

namespace vboard {

bool start_outputs(const Outputs &o, std::string *err)
{
    terminal_panel = o.terminal;
    files().given = o;
    if (!o.animation.empty()) {
        if (!files().animation.open(o.animation, err)) return false;
        animating = true;
    }
    if (terminal_panel) count_console_lines();
    if (terminal_panel || animating) board().on_sleep(after_sleep);
    if (!o.png.empty() || !o.report.empty() || animating) std::atexit(write_outputs);
    return true;
}

}  // namespace vboard
