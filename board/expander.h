// The 8-bit quasi-bidirectional port expander at 0x20 (PCF8574 style): one
// write latches each byte in turn, a read samples the pins. A latched 1 is a
// weak pull-up that anything outside can pull low; a latched 0 drives low. The
// fan hangs on P0 and runs while that pin is low.
#pragma once

#include <cstdint>
#include <vector>

#include "clock.h"
#include "i2c_device.h"

namespace vboard {

class Expander : public I2CDevice {
public:
    // Fan changes are stamped with the time of this clock.
    explicit Expander(const Clock &clock) : clock_(clock) {}

    bool write(const uint8_t *data, size_t len) override;
    bool read(uint8_t *data, size_t len) override;
    void power_on() override;

    uint8_t latch() const;  // output latch, 0xFF at power-on
    // The latch as an earlier program left it, without its write: a service
    // killed with the fan running leaves bit 0 clear for the next to find.
    void left_latched(uint8_t v);
    uint8_t pins() const;  // latch AND what outside drives low
    // A button or another circuit on the spare pins pulling them low (bit 0,
    // the fan, excluded).
    void drive_low(uint8_t mask);
    bool fan_running() const;  // P0 low
    // Both histories keep the most recent entries only, never fewer than
    // HISTORY_KEEP (every entry of a short run), so a run of any length holds
    // a bounded amount of them.
    static constexpr size_t HISTORY_KEEP = 4096;
    // Fan state after each write that changed it, with the virtual time (ns).
    struct FanEvent {
        int64_t time_ns;
        bool running;
    };
    const std::vector<FanEvent> &fan_history() const;
    // Changes dropped from the front of fan_history(): the absolute number of
    // its first entry.
    size_t fan_events_dropped() const { return fan_dropped_; }
    const std::vector<uint8_t> &writes() const;  // the bytes written, in order

private:
    void set_latch(uint8_t v);
    const Clock &clock_;
    uint8_t latch_ = 0xFF;
    uint8_t driven_low_ = 0;
    std::vector<FanEvent> fan_history_;
    size_t fan_dropped_ = 0;
    std::vector<uint8_t> writes_;
};

}  // namespace vboard
