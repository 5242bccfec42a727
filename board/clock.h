// The board's time: virtual by default (a sleep returns at once and moves the
// clock on by what was asked), or the host's monotonic clock counted from the
// moment it was switched on. The seam's OS_Clock and every timestamp the board
// records read this one clock.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

namespace vboard {

constexpr int64_t NS_PER_S = 1000000000;
// The time of day at virtual 0: 2026-01-01 00:00:00 UTC, in seconds since 1970.
constexpr int64_t VIRTUAL_EPOCH_S = 1767225600;

class Clock {
public:
    void reset() { state_ = {}; }
    void use_real(bool on);
    bool real() const { return state_.real; }
    int64_t now_ns() const;

    // One sleep as nanosleep takes it: 0 or a negative errno (a real sleep cut
    // by a signal sets *rem as nanosleep does). Counted in sleeps().
    int sleep(const timespec &req, timespec *rem);
    // One pause as ppoll takes it with no descriptors: the signal mask is
    // *mask for the sleep only (real clock); 0 or a negative errno, *rem then
    // the rest. Counted in sleeps().
    int pause(const timespec &req, timespec *rem, const sigset_t &mask);
    // A sleep that ended before any of its time passed.
    void sleep_interrupted() { state_.sleeps++; }
    // A sleep that a signal cuts once part_ns of it has passed (at most all of
    // it): that much time passes, *rem gets the rest. Counted in sleeps().
    void sleep_cut(const timespec &req, int64_t part_ns, timespec *rem);

    long sleeps() const { return state_.sleeps; }
    int64_t slept_ns() const { return state_.slept; }

private:
    // Counts a sleep; on the virtual clock it is over at once (true).
    bool passed_virtually(int64_t want);
    struct State {
        bool real = false;
        int64_t virtual_ns = 0;
        int64_t real_start = 0;  // host time at virtual 0 while real
        long sleeps = 0;
        int64_t slept = 0;
    };
    State state_;
};

}  // namespace vboard
