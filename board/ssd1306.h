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

// What a person looking at the board sees: 1 = lit.
struct PanelImage {
  std::array<std::array<uint8_t, PANEL_WIDTH>, PANEL_HEIGHT> px{};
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

  uint8_t gddram(int page, int column) const;
  PanelImage view() const;

  bool display_on() const;
  bool charge_pump_on() const;
  uint8_t contrast() const;
  uint8_t clock_setting() const;      // 0xD5 parameter
  uint8_t precharge_setting() const;  // 0xD9 parameter
  uint8_t vcomh_setting() const;      // 0xDB parameter
  int addressing_mode() const;        // 0 horizontal, 1 vertical, 2 page
  int page_pointer() const;
  int column_pointer() const;
  // Scrolling commands as received, each with its parameters.
  const std::vector<std::vector<uint8_t>> &scroll_commands() const;
  bool scrolling() const;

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
