/*
 * Tells the time at a given moment of the board's clock. With no changes stored, it comes from the
 * host or from a fixed start plus the board time; otherwise the latest change at or before the
 * moment is found and the time runs on from it. Local time is worked out from that UTC time, and
 * parse turns text into the values that set and change_at take.
 */
#include "wall_clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "clock.h"

namespace vboard {

namespace {

int64_t host_realtime_ns()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

// Seconds of board time, rounded down, also before 0.
int64_t whole_seconds(int64_t ns)
{
    // Plain division truncates towards 0 and would put -1 ns in second 0; this gives -1.
    return ns >= 0 ? ns / NS_PER_S : -((-ns + NS_PER_S - 1) / NS_PER_S);
}

}  // namespace

void WallClock::set(int64_t utc_s, int offset_s)
{
    changes_.assign(1, Change{0, utc_s, offset_s});
}

void WallClock::change_at(int64_t at_ns, int64_t utc_s, int offset_s)
{
    // The starting entry also ends any reading of the host's clock, even when real is true, until
    // reset.
    if (changes_.empty()) set(VIRTUAL_EPOCH_S, 0);
    Change c{at_ns, utc_s, offset_s};
    auto after =
        std::upper_bound(changes_.begin(), changes_.end(), c,
                         [](const Change &a, const Change &b) { return a.at_ns < b.at_ns; });
    // upper_bound puts a change after those with the same at_ns, and in_force takes the last that
    // fits, so the later call wins.
    changes_.insert(after, c);
}

const WallClock::Change *WallClock::in_force(int64_t now_ns) const
{
    const Change *c = &changes_.front();
    for (const Change &next : changes_)
        if (next.at_ns <= now_ns) c = &next;
    return c;
}

int64_t WallClock::utc_ns(int64_t now_ns, bool real) const
{
    if (changes_.empty()) return real ? host_realtime_ns() : VIRTUAL_EPOCH_S * NS_PER_S + now_ns;
    const Change *c = in_force(now_ns);
    // With utc_s 2000 set at 5 s, board time 7 s reads 2002 s.
    return c->utc_s * NS_PER_S + (now_ns - c->at_ns);
}

int WallClock::local_time(int64_t now_ns, bool real, struct tm *out) const
{
    const int64_t seconds = whole_seconds(utc_ns(now_ns, real));
    const time_t t = static_cast<time_t>(seconds);
    if (changes_.empty() && real) {
        // localtime_r need not look at TZ itself.
        tzset();
        return localtime_r(&t, out) ? 0 : -EOVERFLOW;
    }
    const int offset = changes_.empty() ? 0 : in_force(now_ns)->offset_s;
    const time_t local = static_cast<time_t>(seconds + offset);
    if (static_cast<int64_t>(t) != seconds || !gmtime_r(&local, out)) return -EOVERFLOW;
    out->tm_isdst = 0;
    out->tm_gmtoff = offset;
    out->tm_zone = offset == 0 ? "UTC" : "";
    return 0;
}

bool WallClock::parse(const std::string &text, int64_t *utc_s, int *offset_s)
{
    int year, month, day, hour, minute, second = 0, used = 0;
    const char *s = text.c_str();
    if (std::sscanf(s, "%4d-%2d-%2dT%2d:%2d%n", &year, &month, &day, &hour, &minute, &used) != 5)
        return false;
    s += used;
    if (*s == ':') {
        used = 0;
        // %n counts the characters read, so ":5" is refused.
        if (std::sscanf(s, ":%2d%n", &second, &used) != 1 || used != 3) return false;
        s += used;
    }
    int offset = 0;
    if (*s == 'Z') {
        s++;
    } else if (*s == '+' || *s == '-') {
        int oh, om;
        used = 0;
        if (std::sscanf(s + 1, "%2d:%2d%n", &oh, &om, &used) != 2 || used != 5 || oh > 14 ||
            om > 59)
            return false;
        // The sign covers hours and minutes alike: "-05:30" gives -19800.
        offset = (*s == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        s += 1 + used;
    } else {
        return false;
    }
    if (*s != '\0' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59 || year < 1970)
        return false;
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm takes the fields as UTC, so the offset comes off afterwards: 22:59 at +01:00 is 21:59
    // UTC.
    const time_t local = timegm(&t);
    // timegm moves a day past the month's end into the next month.
    if (t.tm_mday != day || t.tm_mon != month - 1) return false;
    *utc_s = static_cast<int64_t>(local) - offset;
    *offset_s = offset;
    return true;
}

}  // namespace vboard
