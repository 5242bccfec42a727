// The schedule a seed gives: each cycle, what earlier events brought about,
// then each kind drawn by its row (kinds.cpp); and an event written as C++.
#include <cstdio>
#include <string>

#include "soak.h"

namespace soak {

const char *const THERMAL_TEXTS[] = {
    "",             // empty: no digits, 0
    "-5000\n",      // below zero: no digits, 0
    "abc\n",        // not a number: 0
    "999999999\n",  // nine digits: the largest a reading is read whole
    "100500\n",     // above 99.999 degrees
    "0\n",          // the coldest reading
    " 48000\n",     // a leading space ends the text at once: 0
    "37000",        // no line feed
};
const int THERMAL_TEXT_COUNT = sizeof THERMAL_TEXTS / sizeof THERMAL_TEXTS[0];

const char *invariant_name(int i)
{
    static const char *const names[] = {"none",          "fan",  "panel", "resources",
                                        "console lines", "stop", "replay"};
    return names[i];
}

Generator::Generator(uint64_t seed) : state_(seed)
{
}

// splitmix64: the same numbers from a seed on every machine and library.
uint64_t Generator::next()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool Generator::waiting(Kind k, int a) const
{
    for (const Event &e : later_)
        if (e.kind == k && e.a == a) return true;
    return false;
}

// First what earlier events brought about for this cycle, then each kind by
// its row's chance.
void Generator::events(long cycle, std::vector<Event> *out)
{
    for (size_t i = 0; i < later_.size();) {
        if (later_[i].cycle == cycle) {
            out->push_back(later_[i]);
            later_.erase(later_.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
    for (const KindRow &r : KINDS)
        if (r.chance > 0 && chance(r.chance)) r.draw(*this, cycle, out);
}

std::string event_code(const Event &e)
{
    char a[16];
    std::snprintf(a, sizeof a, row(e.kind).hex ? "0x%02x" : "%d", e.a);
    return "{" + std::to_string(e.cycle) + ", soak::Kind::" + kind_name(e.kind) + ", " + a + ", " +
           std::to_string(e.b) + "}";
}

}  // namespace soak
