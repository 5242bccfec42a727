/*
 * Turns a panel image into terminal text and passes the PNG forms on to the canvas code.
 * render_terminal builds the framed Braille drawing as one string, and terminal_up and
 * terminal_down return the cursor controls to place it; the caller does the printing. The save
 * functions draw a canvas with picture() or sheet() and return what write_png reports.
 */
#include "view.h"

#include <cstdint>
#include <string>

#include "view_canvas.h"

namespace vboard {

namespace {

constexpr int CELL_W = 2;
constexpr int CELL_H = 4;

// Braille dot bits by position in the 2 x 4 cell, [row][column].
constexpr uint8_t BRAILLE_DOT[CELL_H][CELL_W] = {
    {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

// Writes the three-byte form whatever the code, so it must lie in 0x800 to 0xFFFF: 0x28FF gives E2
// A3 BF.
void put_utf8(std::string &out, unsigned code)
{
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
}

void put_repeat(std::string &out, const char *s, int n)
{
    for (int i = 0; i < n; ++i) out += s;
}

}  // namespace

std::string render_terminal(const PanelImage &img, int fan)
{
    const int cells_x = PANEL_WIDTH / CELL_W;
    const int cells_y = PANEL_HEIGHT / CELL_H;
    std::string out;
    out += "\u250c";
    put_repeat(out, "\u2500", cells_x);
    out += "\u2510\n";
    // A dimmer panel in a grey of the 256-colour palette (232 black to 255
    // white); at full contrast the terminal's own colour, and no control.
    std::string dim, undim;
    if (brightness_step(img.contrast) != BRIGHTNESS_STEPS - 1) {
        // The added half rounds to the nearest grey: a brightness of 0.5 gives 11.5 + 0.5, so 244.
        const int grey =
            232 + static_cast<int>(23 * brightness_of_step(brightness_step(img.contrast)) + 0.5);
        dim = "\x1b[38;5;" + std::to_string(grey) + "m";
        // Back to the default foreground before the right border, so only the cells are dimmed.
        undim = "\x1b[39m";
    }
    for (int cy = 0; cy < cells_y; ++cy) {
        out += "\u2502" + dim;
        for (int cx = 0; cx < cells_x; ++cx) {
            // A cell with just its top left and bottom right pixels lit gets 0x01 | 0x80,
            // character U+2881.
            uint8_t bits = 0;
            for (int dy = 0; dy < CELL_H; ++dy)
                for (int dx = 0; dx < CELL_W; ++dx)
                    if (img.lit(cx * CELL_W + dx, cy * CELL_H + dy)) bits |= BRAILLE_DOT[dy][dx];
            put_utf8(out, 0x2800u + bits);
        }
        out += undim + "\u2502";
        if (cy == 0 && fan >= 0) out += fan ? " fan running" : " fan stopped";
        out += '\n';
    }
    out += "\u2514";
    put_repeat(out, "\u2500", cells_x);
    out += "\u2518\n";
    return out;
}

std::string terminal_up(int lines)
{
    // Terminals take a count of 0 as 1, so no move is sent for it.
    if (lines <= 0) return "\r";
    return "\x1b[" + std::to_string(lines) + "A\r";
}

std::string terminal_down(int lines)
{
    return lines > 0 ? "\x1b[" + std::to_string(lines) + "B" : "";
}

bool save_png(const PanelImage &img, const std::string &path, int fan, std::string *err,
              const char *note)
{
    return write_png(picture(img, fan, note), path, err);
}

bool save_png(const PanelImage &img, FILE *file, int fan, std::string *err, const char *note)
{
    return write_png(picture(img, fan, note), file, err);
}

bool save_png_sheet(const std::vector<PanelImage> &panels, const std::string &path,
                    std::string *err)
{
    return write_png(sheet(panels), path, err);
}

}  // namespace vboard
