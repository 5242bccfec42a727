// Presentation of the panel view: a terminal drawing and a PNG file.
#pragma once

#include <string>

#include "ssd1306.h"

namespace vboard {

// Braille cells of 2 x 4 pixels: 64 columns x 8 rows inside a frame, so it
// fits an 80-column terminal. fan: 1 running, 0 stopped, -1 not shown.
std::string render_terminal(const PanelImage &img, int fan = -1);
// Scaled-up picture of the lit panel; returns false (with *err) on failure.
bool save_png(const PanelImage &img, const std::string &path, int fan = -1,
              std::string *err = nullptr);

}  // namespace vboard
