/*
 * Runs programs as child processes and turns what each leaves behind into a Result. Start builds
 * the environment, descriptors and arguments and spawns the child. Collect later reads the files
 * that share the child's scratch prefix and deletes them, so it must come after the child has been
 * reaped. RunAll drives many such children from one polling loop, while RunSim hands a plain run
 * to RunAll and itself reads the output of a run on a pseudo-terminal.
 */
#include "sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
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

// A file that can't be opened reads as an empty string, which Collect relies on: a run on a
// terminal has no .err file, for example.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The counter gives each run of this process its own prefix, so parallel children never share an
// output, trace or report file.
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
    // Position of the run in RunAll's envs, and so of its Result, since children may end in any
    // order.
    size_t index = 0;
    int terminal = -1;  // the pseudo-terminal's master, when on one
};

Child Start(const Env &given, size_t index, const Launch &how)
{
    const Console console = how.console;
    Child c;
    c.index = index;
    c.started = std::chrono::steady_clock::now();
    c.prefix = ScratchPrefix();
    Env env = given;
    // A run may name its own trace (then Result::trace stays empty).
    if (how.board_files) {
        env.emplace("BOARD_TRACE", c.prefix + ".trace");
        env.emplace("BOARD_REPORT", c.prefix + ".report");
    }
    // The sanitizers' settings of the test run reach the child as well.
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        // emplace leaves an existing key alone, so a value in the run's own Env wins over the
        // inherited one.
        if (const char *v = getenv(keep)) env.emplace(keep, v);
    }
    std::vector<std::string> strings;
    for (const auto &[k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char *> envp;
    // The pointers aim into the elements of strings, so that vector must be complete before this
    // loop and outlive the spawn; growing it afterwards would leave them dangling.
    for (auto &s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = c.prefix + ".out";
    int pipe_end = -1;
    int slave = -1;
    if (how.columns > 0) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(how.columns);
        ws.ws_row = static_cast<unsigned short>(how.rows);
        if (openpty(&c.terminal, &slave, nullptr, nullptr, &ws) != 0)
            throw std::runtime_error("openpty failed");
        posix_spawn_file_actions_adddup2(&fa, slave, 1);
        posix_spawn_file_actions_adddup2(&fa, slave, 2);
        // Only the runner may hold the master; the child talks through the slave on descriptors 1
        // and 2.
        posix_spawn_file_actions_addclose(&fa, c.terminal);
    } else {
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
                // Close-on-exec keeps both original ends out of the program. The copy that dup2
                // makes on descriptor 1 doesn't carry the flag, so it stays open there.
                if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
                // With the sole read end closed before the spawn, the child's first write already
                // finds no reader.
                close(p[0]);
                pipe_end = p[1];
                posix_spawn_file_actions_adddup2(&fa, pipe_end, 1);
                break;
            }
            case Console::Closed: posix_spawn_file_actions_addclose(&fa, 1); break;
            case Console::SizeLimit: {
                int f = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                // The file is stretched to 1 << 20 = 1048576 bytes before the limit is lowered.
                // The child then opens it with O_APPEND and without O_TRUNC, so its first byte
                // would land just past the limit.
                if (f < 0 || ftruncate(f, static_cast<off_t>(SIZE_LIMIT)) != 0)
                    throw std::runtime_error("size limit file");
                close(f);
                posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_APPEND, 0);
                break;
            }
        }
        posix_spawn_file_actions_addopen(&fa, 2, (c.prefix + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // The console signals at their defaults, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this reset a runner that ignores
    // SIGPIPE would change how the child ends.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // The child inherits the limit; the runner makes no write while it holds.
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    if (console == Console::SizeLimit) {
        // Only the soft limit drops. Keeping the hard one lets the runner raise its own limit
        // again after the spawn without privileges.
        rlimit lim{SIZE_LIMIT, before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    const char *program = how.program ? how.program : HATMON_SIM_PATH;
    const char *slash = strrchr(program, '/');
    // argv[0] is the base name: "/build/bin/tool" becomes "tool", and a name without a slash is
    // used whole.
    std::vector<std::string> args = {slash ? slash + 1 : program};
    args.insert(args.end(), how.args.begin(), how.args.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&c.pid, program, &fa, &attr, argv.data(), envp.data());
    // Restored before rc is looked at, so a failed spawn can't leave the runner under the limit.
    if (console == Console::SizeLimit) setrlimit(RLIMIT_FSIZE, &before);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_end >= 0) close(pipe_end);
    // While the runner held the slave open, the master would never report that the last writer had
    // gone, and RunSim would wait out its timeout.
    if (slave >= 0) close(slave);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + strerror(rc));
    return c;
}

Result Collect(const Child &c, int status, const Launch &how)
{
    Result r;
    r.status = status;
    // Output is read back only from a plain file; RunSim fills in the terminal's text after this
    // call.
    if (how.console == Console::File && how.columns == 0) r.out = Slurp(c.prefix + ".out");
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

// A Result never filled in has status -1, which is neither an exit nor a signal, and shows as
// "status -1". Only the first 2000 bytes of stderr are kept.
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

// Results keep the order of envs whatever order the runs finish in. parallel must be at least 1,
// or no child is ever started.
std::vector<Result> RunAll(const std::vector<Env> &envs, int parallel, const Launch &how)
{
    // This loop never reads a master, so a child could block on a full terminal.
    if (how.columns > 0) throw std::runtime_error("RunAll: a terminal is RunSim's");
    std::vector<Result> results(envs.size());
    std::map<pid_t, Child> running;
    size_t next = 0;
    while (next < envs.size() || !running.empty()) {
        while (next < envs.size() && static_cast<int>(running.size()) < parallel) {
            Child c = Start(envs[next], next, how);
            running[c.pid] = c;
            next++;
        }
        int status = 0;
        // WNOHANG keeps the loop turning, so the time limits are checked even when no child ends.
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
                const auto limit = how.limit_s > 0 ? std::chrono::seconds(how.limit_s) : HANG_LIMIT;
                // The entry stays in running: a later waitpid reaps the killed child and records
                // it like the others. Until then its pid can't be reused, so a repeated kill hits
                // no other process.
                if (now - c.started > limit) kill(p, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        auto it = running.find(pid);
        // waitpid(-1) reaps whichever child of this process has ended, including ones not started
        // here; those are passed over and their status is dropped.
        if (it == running.end()) continue;
        results[it->second.index] = Collect(it->second, status, how);
        running.erase(it);
    }
    return results;
}

Result RunSim(const Env &env, const Launch &how)
{
    if (how.columns == 0) return RunAll({env}, 1, how).front();
    Child c = Start(env, 0, how);
    // Read as it comes, so the child never waits on a full terminal; the
    // master reads EIO once the last writer has gone.
    std::string shown;
    char buf[4096];
    for (;;) {
        pollfd p{c.terminal, POLLIN, 0};
        // Each wait lasts up to 30 * 1000 = 30000 ms and starts anew after every chunk read.
        if (poll(&p, 1, static_cast<int>(HANG_LIMIT.count() * 1000)) <= 0) {
            kill(c.pid, SIGKILL);
            break;
        }
        ssize_t n = read(c.terminal, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
    }
    close(c.terminal);
    int status = 0;
    // Reaps the child whether it ended by itself or was killed above; a signal to the runner only
    // restarts the wait.
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {}
    Result r = Collect(c, status, how);
    r.out = shown;
    return r;
}

std::string ReportValue(const std::string &report, const std::string &key)
{
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // The space after the key stops prefix matches: "fan" finds "fan 1" and returns "1", but
        // skips "fans 2". The first matching line wins.
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
        if (line == key) return "";
    }
    return "";
}

std::string ReportPanel(const std::string &report)
{
    size_t start = report.find("\npanel\n");
    if (start == std::string::npos) return "";
    // Skips the 7 characters of "\npanel\n". The leading newline means the heading must be a whole
    // line with another before it.
    start += 7;
    size_t end = report.find("end\n", start);
    return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace simrun
