#include "sim.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "scratch.h"

namespace simrun {

namespace {

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string ScratchPrefix()
{
    static std::atomic<int> counter{0};
    return scratch::path("sim-" + std::to_string(counter++));
}

constexpr auto HANG_LIMIT = std::chrono::seconds(30);

// File size limit of a Console::SizeLimit run: its standard output starts at
// the limit, its trace and report stay well below it.
constexpr rlim_t SIZE_LIMIT = rlim_t{1} << 20;

struct Child {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
    std::string prefix;
    size_t index = 0;
};

Child Start(const Env &given, size_t index, Console console)
{
    Child c;
    c.index = index;
    c.started = std::chrono::steady_clock::now();
    c.prefix = ScratchPrefix();
    Env env = given;
    // A run may name its own trace (then Result::trace stays empty).
    env.emplace("BOARD_TRACE", c.prefix + ".trace");
    env.emplace("BOARD_REPORT", c.prefix + ".report");
    // The sanitizers' settings of the test run reach the child as well.
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *v = getenv(keep)) env.emplace(keep, v);
    }
    std::vector<std::string> strings;
    for (const auto &[k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (auto &s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = c.prefix + ".out";
    int pipe_end = -1;
    switch (console) {
        case Console::File:
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
            break;
        case Console::Full:
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
            break;
        case Console::ClosedPipe: {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
            close(p[0]);
            pipe_end = p[1];
            posix_spawn_file_actions_adddup2(&fa, pipe_end, 1);
            break;
        }
        case Console::SizeLimit: {
            int f = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (f < 0 || ftruncate(f, static_cast<off_t>(SIZE_LIMIT)) != 0)
                throw std::runtime_error("size limit file");
            close(f);
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_APPEND, 0);
            break;
        }
    }
    posix_spawn_file_actions_addopen(&fa, 2, (c.prefix + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The console signals at their defaults, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // The child inherits the limit; the runner makes no write while it holds.
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    if (console == Console::SizeLimit) {
        rlimit lim{SIZE_LIMIT, before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    char arg0[] = "hatmon-sim";
    char *argv[] = {arg0, nullptr};
    int rc = posix_spawn(&c.pid, HATMON_SIM_PATH, &fa, &attr, argv, envp.data());
    if (console == Console::SizeLimit) setrlimit(RLIMIT_FSIZE, &before);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_end >= 0) close(pipe_end);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + strerror(rc));
    return c;
}

Result Collect(const Child &c, int status, Console console)
{
    Result r;
    r.status = status;
    if (console == Console::File) r.out = Slurp(c.prefix + ".out");
    r.err = Slurp(c.prefix + ".err");
    r.trace = Lines(Slurp(c.prefix + ".trace"));
    r.report = Slurp(c.prefix + ".report");
    for (const char *ext : {".out", ".err", ".trace", ".report"}) unlink((c.prefix + ext).c_str());
    return r;
}

}  // namespace

bool Result::exited(int code) const
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool Result::killed_by(int sig) const
{
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

std::string Result::describe() const
{
    std::ostringstream s;
    if (WIFEXITED(status)) {
        s << "exit " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s << "signal " << WTERMSIG(status);
    } else {
        s << "status " << status;
    }
    s << "; stderr: " << err.substr(0, 2000);
    return s.str();
}

Env BaseEnv()
{
    return {
        {"BOARD_CLOCK", "virtual"},
        {"BOARD_TEMP", "45000"},
        {"BOARD_IFACES", "eth0=192.168.1.20"},
        {"BOARD_PANEL", "none"},
    };
}

std::vector<Result> RunAll(const std::vector<Env> &envs, int parallel, Console console)
{
    std::vector<Result> results(envs.size());
    std::map<pid_t, Child> running;
    size_t next = 0;
    while (next < envs.size() || !running.empty()) {
        while (next < envs.size() && static_cast<int>(running.size()) < parallel) {
            Child c = Start(envs[next], next, console);
            running[c.pid] = c;
            next++;
        }
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("waitpid failed");
        }
        if (pid == 0) {
            // A run that never stops would hang the suite: it is killed and shows
            // up as SIGKILL.
            auto now = std::chrono::steady_clock::now();
            for (auto &[p, c] : running) {
                if (now - c.started > HANG_LIMIT) kill(p, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        auto it = running.find(pid);
        if (it == running.end()) continue;
        results[it->second.index] = Collect(it->second, status, console);
        running.erase(it);
    }
    return results;
}

Result RunSim(const Env &env)
{
    return RunAll({env}, 1).front();
}

std::string ReportValue(const std::string &report, const std::string &key)
{
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
        if (line == key) return "";
    }
    return "";
}

std::string ReportPanel(const std::string &report)
{
    size_t start = report.find("\npanel\n");
    if (start == std::string::npos) return "";
    start += 7;
    size_t end = report.find("end\n", start);
    return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace simrun
