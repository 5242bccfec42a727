#include "expander.h"

namespace vboard {

namespace {

// Drops the older half once a history holds twice what it keeps; returns how
// many entries went.
template <class T> size_t keep_recent(std::vector<T> &history)
{
    if (history.size() < 2 * Expander::HISTORY_KEEP) return 0;
    history.erase(history.begin(), history.begin() + Expander::HISTORY_KEEP);
    return Expander::HISTORY_KEEP;
}

}  // namespace

bool Expander::write(const uint8_t *data, size_t len)
{
    // Every acknowledged byte is latched in turn; the chip never NACKs data.
    for (size_t i = 0; i < len; i++) {
        keep_recent(writes_);
        writes_.push_back(data[i]);
        set_latch(data[i]);
    }
    return true;
}

bool Expander::read(uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; i++) data[i] = pins();  // each byte a new sample
    return true;
}

void Expander::power_on()
{
    set_latch(0xFF);
}

void Expander::left_latched(uint8_t v)
{
    set_latch(v);
}
uint8_t Expander::latch() const
{
    return latch_;
}
uint8_t Expander::pins() const
{
    return static_cast<uint8_t>(latch_ & ~driven_low_);
}
void Expander::drive_low(uint8_t mask)
{
    driven_low_ = static_cast<uint8_t>(mask & 0xFE);
}
bool Expander::fan_running() const
{
    return (pins() & 0x01) == 0;
}
const std::vector<Expander::FanEvent> &Expander::fan_history() const
{
    return fan_history_;
}
const std::vector<uint8_t> &Expander::writes() const
{
    return writes_;
}

void Expander::set_latch(uint8_t v)
{
    bool before = fan_running();
    latch_ = v;
    if (fan_running() != before) {
        fan_dropped_ += keep_recent(fan_history_);
        fan_history_.push_back({clock_.now_ns(), fan_running()});
    }
}

}  // namespace vboard
