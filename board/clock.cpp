/*
 * Keeps one running time that either jumps by each requested sleep or follows the host's monotonic
 * clock. sleep() and pause() first go through passed_virtually(), which finishes the job on the
 * virtual clock; on the real one they wait and add the time that passed.
 */
#include "clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace vboard {

namespace {

int64_t host_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

int64_t ns(const timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

timespec span(int64_t ns)
{
    return {static_cast<time_t>(ns / NS_PER_S), static_cast<long>(ns % NS_PER_S)};
}

}  // namespace

void Clock::use_real(bool on)
{
    // Chosen so that time runs on without a jump: host 1000 and virtual 300 give a start of 700,
    // so now_ns() is still 300.
    if (on && !state_.real) state_.real_start = host_ns() - state_.virtual_ns;
    // Must come before the flag changes, because now_ns() reads it.
    if (!on && state_.real) state_.virtual_ns = now_ns();
    state_.real = on;
}

int64_t Clock::now_ns() const
{
    return state_.real ? host_ns() - state_.real_start : state_.virtual_ns;
}

void Clock::sleep_cut(const timespec &req, int64_t part_ns, timespec *rem)
{
    state_.sleeps++;
    int64_t want = ns(req);
    int64_t part = part_ns < 0 ? 0 : part_ns > want ? want : part_ns;
    if (state_.real) {
        timespec t = span(part);
        // nanosleep puts the rest in t, so another signal resumes the wait instead of shortening
        // it.
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
    } else {
        state_.virtual_ns += part;
    }
    state_.slept += part;
    if (rem) *rem = span(want - part);
}

bool Clock::passed_virtually(int64_t want)
{
    state_.sleeps++;
    if (state_.real) return false;
    state_.virtual_ns += want;
    state_.slept += want;
    return true;
}

int Clock::sleep(const timespec &req, timespec *rem)
{
    int64_t want = ns(req);
    if (passed_virtually(want)) return 0;
    timespec left{0, 0};
    if (nanosleep(&req, &left) == 0) {
        state_.slept += want;
        return 0;
    }
    int err = errno;
    if (rem) *rem = left;
    state_.slept += want - ns(left);
    return -err;
}

int Clock::pause(const timespec &req, timespec *rem, const sigset_t &mask)
{
    int64_t want = ns(req);
    if (passed_virtually(want)) return 0;
    int64_t start = host_ns();
    // ppoll swaps the mask and waits in one step, so a signal cannot slip in between.
    if (ppoll(nullptr, 0, &req, &mask) >= 0) {
        state_.slept += want;
        return 0;
    }
    int err = errno;
    // Capped at the request, so a late wake-up cannot make the rest negative.
    int64_t took = std::min(host_ns() - start, want);
    state_.slept += took;
    if (rem) *rem = span(want - took);
    return -err;
}

}  // namespace vboard
