// How soon the service answers SIGINT in its pause: starts the program with
// its standard output on a pipe, waits until a pause has begun (the process
// sits in ppoll), sends SIGINT a varying time into it and times the arrival
// of the stop line and the end of the process. A measurement, not a test:
// it prints the figures and fails only when a run does not stop as it should.
//
// Usage: pausewake [-n RUNS] PROGRAM
// The program gets this process's environment (BOARD_CLOCK=real for
// hatmon-sim).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

long long NowUs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void SleepUs(long long us)
{
    timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {}
}

// Whether the process is blocked in ppoll, by its current system call.
bool InPpoll(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (!f) return false;
    long n = -1;
    bool got = fscanf(f, "%ld", &n) == 1;
    fclose(f);
    if (!got) return false;
#ifdef SYS_ppoll
    if (n == SYS_ppoll) return true;
#endif
#ifdef SYS_ppoll_time64
    if (n == SYS_ppoll_time64) return true;
#endif
    return false;
}

struct Result {
    bool ok = false;
    long long to_line_us = -1, to_exit_us = -1, into_pause_us = -1;
};

// Reads what has arrived on the pipe into `out`; false at end of file.
bool Drain(int fd, std::string *out, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
}

Result OneRun(const char *program, long long offset_us)
{
    Result r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        close(p[1]);
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    std::string out;
    // A pause that begins: out of ppoll, then in it. The first one may be the
    // start-up pulse's 20 ms, so start-up is let by first.
    long long deadline = NowUs() + 30000000;
    while (out.find("WIRINGPI I2C Device") == std::string::npos && NowUs() < deadline)
        if (!Drain(p[0], &out, 10)) break;
    SleepUs(100000);
    bool was_in = true, sent = false;
    long long began = 0;
    while (!sent && NowUs() < deadline) {
        bool in = InPpoll(pid);
        if (in && !was_in) began = NowUs();
        was_in = in;
        if (in && began && NowUs() - began >= offset_us) {
            // Still in the same pause: the signal lands in it.
            if (InPpoll(pid)) {
                r.into_pause_us = NowUs() - began;
                kill(pid, SIGINT);
                sent = true;
                break;
            }
        }
        Drain(p[0], &out, 0);
        SleepUs(200);
    }
    long long t0 = NowUs();
    if (!sent) {
        kill(pid, SIGKILL);
    } else {
        while (out.find("Handler:exit") == std::string::npos && NowUs() - t0 < 5000000)
            if (!Drain(p[0], &out, 100)) break;
        if (out.find("Handler:exit") != std::string::npos) r.to_line_us = NowUs() - t0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.to_exit_us = NowUs() - t0;
    close(p[0]);
    r.ok = sent && r.to_line_us >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok) fprintf(stderr, "pausewake: run did not stop as it should (status %d)\n", status);
    return r;
}

std::string Figures(std::vector<long long> v)
{
    std::sort(v.begin(), v.end());
    char buf[128];
    snprintf(buf, sizeof buf, "min %lld us, median %lld us, max %lld us", v.front(),
             v[v.size() / 2], v.back());
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 10;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-n") == 0) {
        runs = atoi(argv[i + 1]);
        i += 2;
    }
    if (i + 1 != argc || runs <= 0) {
        fprintf(stderr, "usage: %s [-n RUNS] PROGRAM\n", argv[0]);
        return 2;
    }
    const char *program = argv[i];
    std::vector<long long> line, end, into;
    bool all_ok = true;
    for (int k = 0; k < runs; k++) {
        // Spread over the pause: 1 ms to 801 ms into it.
        Result r = OneRun(program, 1000 + (800000LL * k) / runs);
        all_ok = all_ok && r.ok;
        if (!r.ok) continue;
        line.push_back(r.to_line_us);
        end.push_back(r.to_exit_us);
        into.push_back(r.into_pause_us);
    }
    if (line.empty()) return 1;
    printf(
        "FIGURE: SIGINT in the pause to the stop line on standard output: %s (%zu runs, %lld-%lld ms into the pause)\n",
        Figures(line).c_str(), line.size(), *std::min_element(into.begin(), into.end()) / 1000,
        *std::max_element(into.begin(), into.end()) / 1000);
    printf("FIGURE: SIGINT in the pause to the end of the process: %s\n", Figures(end).c_str());
    return all_ok ? 0 : 1;
}
