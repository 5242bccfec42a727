// The shrinker's parts that know the kinds, read from their rows (kinds.cpp):
// what a tail of a schedule starts from, and which events go together.
#include <vector>

#include "soak.h"

namespace soak {

namespace {

constexpr Kind NO = Kind::COUNT;

struct Slot {
    Kind state;
    int a;  // the address, for a state kept per address; else 0
    Event last;
};

}  // namespace

std::vector<Event> state_at(const std::vector<Event> &events, long from)
{
    std::vector<Slot> slots;
    for (const Event &e : events) {
        if (e.cycle >= from) break;
        const KindRow &r = row(e.kind);
        if (r.clears != NO) {
            for (size_t i = slots.size(); i-- > 0;)
                if (slots[i].state == r.clears) slots.erase(slots.begin() + static_cast<long>(i));
        }
        if (r.state == NO) continue;
        int a = r.per_address ? e.a : 0;
        bool found = false;
        for (Slot &s : slots) {
            if (s.state == r.state && s.a == a) {
                s.last = e;
                found = true;
            }
        }
        if (!found) slots.push_back({r.state, a, e});
    }
    // In the order of the kinds' rows, then of the addresses' first events.
    std::vector<Event> out;
    for (const KindRow &state : KINDS)
        for (const Slot &s : slots)
            if (s.state == state.kind && row(s.last.kind).carried)
                out.push_back({1, s.last.kind, s.last.a, s.last.b});
    return out;
}

bool pairs_apart(const std::vector<Event> &events)
{
    for (size_t i = 0; i < events.size(); i++) {
        Kind paired = row(events[i].kind).paired;
        if (paired == NO) continue;
        for (size_t j = i + 1; j < events.size(); j++) {
            if (events[j].kind == events[i].kind && events[j].a == events[i].a) break;
            if (events[j].kind == paired && events[j].a == events[i].a) {
                if (events[j].cycle <= events[i].cycle) return false;
                break;
            }
        }
    }
    return true;
}

std::vector<Event> without(const std::vector<Event> &events, size_t i)
{
    std::vector<Event> fewer = events;
    Kind paired = row(events[i].kind).paired;
    if (paired != NO) {
        for (size_t j = i + 1; j < fewer.size(); j++) {
            if (fewer[j].kind == paired && fewer[j].a == events[i].a) {
                fewer.erase(fewer.begin() + static_cast<long>(j));
                break;
            }
        }
    }
    fewer.erase(fewer.begin() + static_cast<long>(i));
    return fewer;
}

}  // namespace soak
