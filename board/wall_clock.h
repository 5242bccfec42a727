// The board's wall clock and time zone, which the seam's OS_Time and
// OS_LocalTime read. Unless a test sets them: on the real clock the host's
// time in the host's zone; on the virtual clock VIRTUAL_EPOCH_S plus the
// board's time, in UTC. A test may give a time and a UTC offset instead, with
// changes at given moments of the board's clock, as a Pi sees them when NTP
// sets its clock after boot or the owner changes its zone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vboard {

class WallClock {
public:
    void reset() { changes_.clear(); }
    // The clock reads utc_s (seconds since 1970, UTC) at board time 0, in a
    // zone offset_s seconds east of UTC; no changes.
    void set(int64_t utc_s, int offset_s);
    // From board time at_ns on, the clock reads utc_s at that moment and the
    // zone is offset_s east of UTC: a step of the clock, a change of zone or
    // both. Changes are taken in the order of their at_ns; without set(), the
    // clock before the first is the virtual one's.
    void change_at(int64_t at_ns, int64_t utc_s, int offset_s);

    // At board time now_ns (real: the board runs on the host's clock): the
    // time of day in nanoseconds since 1970, UTC, and the local time as
    // localtime_r gives it (0, or a negative errno: EOVERFLOW for a time that
    // does not fit).
    int64_t utc_ns(int64_t now_ns, bool real) const;
    int local_time(int64_t now_ns, bool real, struct tm *out) const;

    // "2027-01-04T22:59:00+01:00" (seconds may be left out, "Z" stands for
    // +00:00): true with the UTC seconds and the offset east of UTC.
    static bool parse(const std::string &text, int64_t *utc_s, int *offset_s);

private:
    struct Change {
        int64_t at_ns;
        int64_t utc_s;
        int offset_s;
    };
    const Change *in_force(int64_t now_ns) const;
    std::vector<Change> changes_;  // empty: not set
};

}  // namespace vboard
