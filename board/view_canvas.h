// The pictures' drawing surface, shared by the view's still pictures
// (view.cpp) and its animation (view_animation.cpp). Inside the view only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ssd1306.h"

namespace vboard {

constexpr int PNG_SCALE = 4;       // picture pixels per panel pixel, gap included
constexpr int PNG_MARGIN = 8;      // border of save_png's picture
constexpr int PNG_FAN_WIDTH = 48;  // its fan icon and label
constexpr int SHEET_MARGIN = 12;   // bezel around and between a sheet's panels

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb BACKGROUND = {8, 10, 14};
constexpr Rgb PIXEL_DARK = {20, 24, 30};
constexpr Rgb PIXEL_LIT = {190, 225, 255};
constexpr Rgb FAN_RUNNING = {90, 220, 120};
constexpr Rgb FAN_STOPPED = {110, 110, 110};
constexpr Rgb BEZEL = {52, 56, 64};  // around the panels of a sheet

// Lit pixels shine with the contrast in 16 steps: the datasheet makes the
// segment current follow it, and a panel at 0 is dim, not dark, so the
// dimmest step keeps a quarter of the light. Step 15 (contrast 0xF0 to 0xFF)
// is PIXEL_LIT itself.
constexpr int BRIGHTNESS_STEPS = 16;
constexpr int brightness_step(uint8_t contrast)
{
    return contrast / (256 / BRIGHTNESS_STEPS);
}
// The part of PIXEL_LIT's light of a step, from 0.25 + 0.75 / 16 to 1.
constexpr double brightness_of_step(int step)
{
    return 0.25 + 0.75 * (step + 1) / BRIGHTNESS_STEPS;
}
constexpr Rgb lit_colour(uint8_t contrast)
{
    const int step = brightness_step(contrast);
    if (step == BRIGHTNESS_STEPS - 1) return PIXEL_LIT;
    const double part = brightness_of_step(step);
    auto mix = [part](uint8_t dark, uint8_t lit) {
        return static_cast<uint8_t>(dark + (lit - dark) * part + 0.5);
    };
    return {mix(PIXEL_DARK.r, PIXEL_LIT.r), mix(PIXEL_DARK.g, PIXEL_LIT.g),
            mix(PIXEL_DARK.b, PIXEL_LIT.b)};
}

class Canvas {
public:
    Canvas(int w, int h, Rgb background = BACKGROUND)
        : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 3)
    {
        fill(0, 0, w, h, background);
    }
    void set(int x, int y, Rgb c)
    {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        uint8_t *p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void fill(int x0, int y0, int w, int h, Rgb c)
    {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) set(x, y, c);
    }
    int width() const { return w_; }
    int height() const { return h_; }
    const uint8_t *data() const { return px_.data(); }

private:
    int w_, h_;
    std::vector<uint8_t> px_;
};

// save_png's picture (view.h).
Canvas picture(const PanelImage &img, int fan, const char *note);
// save_png_sheet's picture (view.h).
Canvas sheet(const std::vector<PanelImage> &panels);
// False with *err ("<path>: <why>") when the file cannot be written.
bool write_png(const Canvas &cv, const std::string &path, std::string *err);
bool write_png(const Canvas &cv, FILE *file, std::string *err);

}  // namespace vboard
