// The SSD1306 controller as the datasheet describes it, on the virtual bus at
// 0x3C, with the 128 x 32 glass of the board in front of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "i2c_device.h"

namespace vboard {

constexpr int PANEL_WIDTH = 128;
constexpr int PANEL_HEIGHT = 32;
constexpr int GDDRAM_PAGES = 8;
constexpr int GDDRAM_COLUMNS = 128;

// What a person looking at the board sees: 1 = lit. Two images are equal
// when the same pixels are lit; how bright they shine is contrast's.
struct PanelImage {
    std::array<std::array<uint8_t, PANEL_WIDTH>, PANEL_HEIGHT> px{};
    uint8_t contrast = 0xFF;  // the controller's contrast (0x81), 0xFF the brightest
    bool lit(int x, int y) const { return px[y][x] != 0; }
    int lit_count() const;
    // 32 lines of 128 characters, '#' lit and '.' dark, each ended by '\n'.
    std::string ascii() const;
    bool operator==(const PanelImage &o) const { return px == o.px; }
    bool operator!=(const PanelImage &o) const { return px != o.px; }
};

class Ssd1306 : public I2CDevice {
public:
    Ssd1306();
    bool write(const uint8_t *data, size_t len) override;
    bool read(uint8_t *data, size_t len) override;
    void stop() override;
    void power_on() override;

    // The GDDRAM byte that a data write at this page and column address would
    // replace under the current segment re-map (0xA1: column c is segment 127 - c).
    uint8_t gddram(int page, int column) const;
    // The GDDRAM byte by segment index, which is how the chip stores it: the
    // re-map is applied when a byte is written, never to what is already there.
    uint8_t segment_ram(int page, int segment) const;
    // What the glass shows now.
    PanelImage view() const;
    // Grows whenever what view() shows may have changed (a RAM byte, a
    // setting of the glass, a power-on): while it stays, view() does too.
    uint64_t changes() const;

    bool display_on() const;
    bool charge_pump_on() const;
    uint8_t contrast() const;
    uint8_t clock_setting() const;      // 0xD5 parameter
    uint8_t precharge_setting() const;  // 0xD9 parameter
    uint8_t vcomh_setting() const;      // 0xDB parameter
    int addressing_mode() const;        // 0 horizontal, 1 vertical, 2 page
    int page_pointer() const;
    int column_pointer() const;
    int column_start() const;  // 0x21 window
    int column_end() const;
    int page_start() const;  // 0x22 window
    int page_end() const;
    int multiplex() const;        // rows scanned, 16..64
    int display_offset() const;   // 0xD3, 0..63
    int start_line() const;       // 0x40..0x7F, 0..63
    bool segment_remap() const;   // 0xA1
    bool com_scan_remap() const;  // 0xC8
    uint8_t com_pins() const;     // 0xDA parameter
    bool entire_on() const;       // 0xA5
    bool inverse() const;         // 0xA7
    // Opcode of a multi-byte command still waiting for parameters, or -1.
    int pending_command() const;
    // Scrolling commands as received, each with its parameters.
    const std::vector<std::vector<uint8_t>> &scroll_commands() const;
    bool scrolling() const;

    // Uses the datasheet leaves undefined or forbids (unknown opcode, a control
    // byte with low bits set, a data byte while a command waits for parameters,
    // page-mode commands in horizontal mode, ...), one text each, in order of
    // first occurrence, each text once. Software that stays on documented
    // ground leaves this empty. Cleared by power_on().
    const std::vector<std::string> &events() const;

    // Low bits of the status byte, which differ between chip lots (0x06 by
    // default). A read returns 0x40 while the display is off, OR these bits.
    void set_status_low_bits(uint8_t bits);

    // Implementation state lives in the .cpp (pimpl keeps the model's registers
    // out of every test's include).
    ~Ssd1306() override;
    Ssd1306(const Ssd1306 &) = delete;
    Ssd1306 &operator=(const Ssd1306 &) = delete;

private:
    struct State;
    State *s_;
};

}  // namespace vboard
