// The legacy sysfs GPIO interface (/sys/class/gpio) over the chip's lines:
// export, unexport, the gpiochip0 attributes and each exported pin's
// direction, value, active_low and edge. Numbers start at base 0 (kernels
// before 6.6). (Not sysfs_gpio.h: the device layer's header of that name
// serves the same interface from the other side.)
#pragma once

#include <array>
#include <set>
#include <string>
#include <vector>

#include "gpio_chip.h"

namespace vboard {

constexpr const char *SYSFS_GPIO = "/sys/class/gpio/";

// An open attribute file.
struct SysfsAttr {
    enum Attr {
        Export,
        Unexport,
        Direction,
        Value,
        ActiveLow,
        Edge,
        ChipBase,
        ChipLabel,
        ChipNgpio
    };
    Attr attr = Value;
    int pin = -1;
    std::string text;  // made by the read at offset 0
    bool text_made = false;
    size_t offset = 0;
};

class SysfsGpio {
public:
    explicit SysfsGpio(GpioChip &chip) : chip_(chip) {}
    void reset() { state_ = {}; }

    bool exported(int n) const { return state_.exported.count(n) != 0; }
    // Every write to export and unexport, as "export <text>" or "unexport
    // <text>", whatever the kernel then made of it.
    const std::vector<std::string> &control_writes() const { return state_.control_writes; }
    // Opens an attribute under /sys/class/gpio/: 0 or a negative errno.
    int open(const std::string &path, int accmode, SysfsAttr *out) const;
    // A read: the attribute's text is made at offset 0, as sysfs does.
    long read(SysfsAttr &a, void *buf, size_t len, size_t at_most) const;
    // A store: the bytes taken or a negative errno.
    long write(const SysfsAttr &a, const std::string &text);

private:
    std::string text(const SysfsAttr &a) const;

    GpioChip &chip_;
    struct State {
        std::set<int> exported;
        std::vector<std::string> control_writes;
        std::array<bool, GPIO_LINES> active_low{};
    };
    State state_;
};

}  // namespace vboard
