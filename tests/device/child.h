// Runs a piece of code in a forked child and collects what it leaves behind:
// its exit status and, separately, everything it wrote to standard output and
// standard error. For code that ends the process, whose console lines must be
// checked byte for byte and stream by stream.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct ChildResult {
    bool exited = false;  // ended by exit, not by a signal
    int status = -1;      // exit status when exited
    std::string out;
    std::string err;
};

// Status of a child whose code returned instead of ending the process.
constexpr int CHILD_RETURNED = 99;

inline std::string ReadAll(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// The child's stdio starts with empty buffers (the parent's are flushed first)
// and writes to temporary files, so nothing can block on a full pipe.
inline ChildResult RunChild(const std::function<void()> &body)
{
    ChildResult r;
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    if (out == nullptr || err == nullptr) return r;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(CHILD_RETURNED);
    }
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        r.exited = true;
        r.status = WEXITSTATUS(wstatus);
    }
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}
