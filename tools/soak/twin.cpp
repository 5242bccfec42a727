// The twin: a child process running the same service on a board without
// faults, fed the same readings and addresses and restarted with the main
// run, which sends back its panel after every cycle. The oracle compares the
// main run's panel with it once a fault on the panel has had time to pass.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "engine.h"

namespace soak {

namespace {

using vboard::board;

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

int twin_main(Engine &g)
{
    g.twin = true;
    // The twin's panel is all it gives back.
    board().keep_trace(false);
    TwinMsg m{};
    if (!read_all(g.to_twin, &m, sizeof m)) return 1;
    for (int i = 0; i < m.count; i++) apply(g, m.events[i]);
    while (!g.done) {
        std::string err;
        if (!service_run(g, &err)) return 1;
    }
    return 0;
}

}  // namespace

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

bool start_twin(Engine &g)
{
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return false;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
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
    return true;
}

void send_to_twin(Engine &g, const TwinMsg &m)
{
    if (!write_all(g.to_twin, &m, sizeof m)) g.fail(PANEL, "the twin run has gone");
}

bool frame_from_twin(Engine &g, Frame *f)
{
    return read_all(g.from_twin, f, sizeof *f);
}

// Its frame, then the next cycle's readings.
void twin_cycle_end(Engine &g)
{
    Frame f = pack(board().panel().view());
    board().clear_trace();
    TwinMsg m{};
    if (!write_all(g.from_twin, &f, sizeof f) || !read_all(g.to_twin, &m, sizeof m) || m.end) {
        g.final_stop = true;
        g.done = true;
        board().raise_at_call(1, SIGINT);
        return;
    }
    for (int i = 0; i < m.count; i++) apply(g, m.events[i]);
    if (m.restart) {
        g.final_stop = true;
        board().raise_at_call(1, SIGINT);
    }
}

void end_twin(Engine &g)
{
    TwinMsg end{};
    end.end = 1;
    write_all(g.to_twin, &end, sizeof end);
    close(g.to_twin);
    close(g.from_twin);
    int status = 0;
    waitpid(g.twin_pid, &status, 0);
}

}  // namespace soak
