// A GPIO controller as the GPIO character device (uAPI v2) shows it:
// /dev/gpiochipN with 54 lines, line info, line requests and their values.
// The board's gpiochip0 is the Pi's; sysfs GPIO (gpio_sysfs.h) works on its
// lines. Further chips (Board::add_gpiochip) behave alike.
//
// Where a Pi differs from board to board: power-on pulls 0-8 up, 9-27 down,
// the rest none; a floating input reads 0; a released output keeps its level
// (Pi OS default).
#pragma once

#include <linux/gpio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vboard {

constexpr int GPIO_LINES = 54;
constexpr const char *GPIOCHIP_PATH = "/dev/gpiochip0";

// State of one line of the GPIO chip as the kernel sees it.
struct GpioLine {
    bool requested = false;
    bool output = false;
    enum Bias { AS_IS, PULL_UP, PULL_DOWN, DISABLED } bias = AS_IS;
    int value = 0;      // level driven (output) or read (input)
    int external = -1;  // level driven from outside on an input, -1 = none
    std::string consumer;
};

// An open /dev/gpiochip<index>.
struct ChipHandle {
    int index = 0;
};

// A line request's descriptor: its chip, and its lines in request order.
struct LineRequest {
    int chip = 0;
    std::vector<uint32_t> offsets;
    std::vector<bool> active_low;
};

class GpioChip {
public:
    explicit GpioChip(int index = 0) : index_(index) {}
    int index() const { return index_; }  // N of /dev/gpiochipN
    // Power-on state: pulls 0-8 up, 9-27 down, the rest none; nothing requested.
    void reset() { state_ = {}; }

    void set_present(bool present, const std::string &label);
    bool present() const { return state_.present; }
    const std::string &label() const { return state_.label; }

    const GpioLine &line(int n) const { return state_.lines.at(static_cast<size_t>(n)); }
    GpioLine &line(int n) { return state_.lines.at(static_cast<size_t>(n)); }
    bool busy(int n) const { return line(n).requested; }
    void drive(int n, int level);  // outside drives an input (-1 = release)
    // An input reads what drives it from outside, else its pull.
    static void settle(GpioLine &l);

    // Adds a line request's descriptor to the board's table: its number.
    using AddRequest = std::function<int(LineRequest &&)>;
    // ioctl on the chip descriptor: 0 or a negative errno.
    int chip_ioctl(unsigned long req, void *arg, const AddRequest &add);
    // ioctl on a line request: 0 or a negative errno.
    int request_ioctl(LineRequest &r, unsigned long req, void *arg);
    // Close of a line request: its lines keep their direction and level.
    void release(const LineRequest &r);

private:
    int check_config(const gpio_v2_line_config &c, uint32_t num_lines) const;
    void apply_config(const gpio_v2_line_config &c, LineRequest &r);

    static std::array<GpioLine, GPIO_LINES> power_on_lines();
    int index_;
    struct State {
        bool present = true;
        std::string label = "pinctrl-bcm2711";
        std::array<GpioLine, GPIO_LINES> lines = power_on_lines();
        std::array<uint64_t, GPIO_LINES> flags{};  // as requested through the chip
    };
    State state_;
};

}  // namespace vboard
