#include "env_outputs.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "call_log.h"
#include "host_file.h"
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
bool console_counted = false;  // stdout goes through console_write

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
    if (FILE *f = fopencookie(nullptr, "w", io)) {
        stdout = f;
        console_counted = true;
    }
}

int fan_state()
{
    return board().expander().fan_running() ? 1 : 0;
}

// Standard output may reach the terminal through another process (a tee
// after the program), whose lines cannot be counted.
bool console_elsewhere()
{
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) != 0) return false;
    return S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode) || isatty(STDOUT_FILENO);
}

// at_end: the last drawing, the fan as the program left it. After console
// lines that could not be counted it goes below them, never over them.
void draw_terminal(bool at_end = false)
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
    const bool in_place = term.drawn > 0 && !(sized && up >= ws.ws_row) &&
                          !(at_end && !console_counted && console_elsewhere());
    if (!in_place) term.console = 0;
    // From the line's start also below: the terminal's echo of ^C may stand there.
    std::string out = in_place ? vboard::terminal_up(static_cast<int>(up)) : "\r";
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

// What is not constant-initialised is made on first use: a tool may start
// the outputs while the program's statics are still being made.
struct OutputFiles {
    vboard::PngAnimation animation;
    vboard::Outputs given;
    FILE *png = nullptr, *report = nullptr;  // open from the start to the end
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
    std::fprintf(f, "panel_contrast %02x\n", b.panel().contrast());
    const vboard::Wear::Figure wear = b.wear();
    std::fprintf(f, "wear_worst %.4f\n", wear.worst);
    std::fprintf(f, "wear_worst_pixel %d %d\n", wear.worst_x, wear.worst_y);
    std::fprintf(f, "wear_over_90 %d\n", wear.over_90);
    std::fprintf(f, "notifications %ld\n", b.notifications());
    std::fprintf(f, "notify_first %s\n",
                 vboard::CallLog::text_words(b.first_notification().c_str()).c_str());
    std::fprintf(f, "notify_last %s\n",
                 vboard::CallLog::text_words(b.last_notification().c_str()).c_str());
    std::fprintf(f, "panel\n%send\n", b.panel().view().ascii().c_str());
}

// The stop switches the fan off after the last frame: the fan mark of the
// PNG and of the animation's last frame is labelled as the state at exit.
constexpr const char *AT_EXIT = "AT EXIT";

std::string failed(const vboard::Outputs::File &f, const std::string &why)
{
    return std::string(f.setting) + ": " + f.path + ": " + why;
}

// Flushes and closes a file written with stdio; "" or why it failed, the
// first error kept.
std::string close_stdio(FILE *&f, const std::string &why_before)
{
    std::string why = why_before;
    if (std::fflush(f) != 0 && why.empty()) why = std::strerror(errno);
    if (std::ferror(f) && why.empty()) why = "write failed";
    if (std::fclose(f) != 0 && why.empty()) why = std::strerror(errno);
    f = nullptr;
    return why;
}

// The report made in memory and written in one go, so that a failure is
// seen with its errno.
std::string put_report(FILE *to)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    if (!mem) return std::strerror(errno);
    write_report(mem);
    std::fclose(mem);
    std::string why;
    if (std::fwrite(text, 1, len, to) != len) why = std::strerror(errno);
    std::free(text);
    return why;
}

bool open_stdio(const vboard::Outputs::File &f, FILE **to, std::string *err)
{
    if (f.path.empty()) return true;
    *to = vboard::host_create(f.path.c_str(), "wb");
    if (!*to) *err = failed(f, std::strerror(errno));
    return *to != nullptr;
}

}  // namespace

namespace vboard {

bool start_outputs(const Outputs &o, std::string *err)
{
    OutputFiles &out = files();
    out.given = o;
    Board &b = board();
    if (!b.trace_to_file(o.trace.path)) {
        *err = failed(o.trace, std::strerror(errno));
        return false;
    }
    if (!b.calls_to_file(o.calls.path)) {
        *err = failed(o.calls, std::strerror(errno));
        return false;
    }
    if (!o.animation.path.empty()) {
        std::string why;
        if (!out.animation.open(o.animation.path, &why)) {
            *err = std::string(o.animation.setting) + ": " + why;
            return false;
        }
        animating = true;
    }
    if (!open_stdio(o.png, &out.png, err) || !open_stdio(o.report, &out.report, err)) return false;
    terminal_panel = o.terminal;
    if (terminal_panel) count_console_lines();
    if (terminal_panel || animating) b.on_sleep(after_sleep);
    return true;
}

std::vector<std::string> finish_outputs()
{
    OutputFiles &out = files();
    const Outputs &o = out.given;
    Board &b = board();
    b.on_sleep(nullptr);
    if (terminal_panel) draw_terminal(true);
    terminal_panel = false;

    std::vector<std::string> lines;
    if (int e = b.close_trace_file()) lines.push_back(failed(o.trace, std::strerror(e)));
    if (int e = b.close_calls_file()) lines.push_back(failed(o.calls, std::strerror(e)));
    if (animating) {
        animating = false;
        std::string why;
        out.animation.add(b.panel().view(), fan_state(), b.now_ns(), AT_EXIT);
        if (!out.animation.finish(EXIT_FRAME_HOLD_NS, &why))
            lines.push_back(std::string(o.animation.setting) + ": " + why);
    }
    if (out.png) {
        std::string why;
        if (!save_png(b.panel().view(), out.png, fan_state(), &why, AT_EXIT) &&
            std::ferror(out.png))
            why = std::strerror(errno);
        why = close_stdio(out.png, why);
        if (!why.empty()) lines.push_back(failed(o.png, why));
    }
    if (out.report) {
        const std::string why = close_stdio(out.report, put_report(out.report));
        if (!why.empty()) lines.push_back(failed(o.report, why));
    }
    return lines;
}

int end_outputs(int status)
{
    const std::vector<std::string> lines = finish_outputs();
    for (const std::string &line : lines) std::fprintf(stderr, "hatmon-board: %s\n", line.c_str());
    return lines.empty() || status != 0 ? status : 2;
}

void end_outputs_at_exit(int status, void *)
{
    const int end = end_outputs(status);
    if (end != status) {
        // exit()'s status cannot be changed from a handler; _exit ends with
        // ours, past the handlers registered before this one and stdio's own
        // flush, so the streams are flushed here.
        std::fflush(nullptr);
        _exit(end);
    }
}

}  // namespace vboard
