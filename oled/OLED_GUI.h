// Graphics: the 512-byte framebuffer, the drawing area, dots, shapes, text and
// the status screen.
#pragma once

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "fonts.h"

#define COLOR_LIT 1
#define COLOR_DARK 0

#define DOT_AROUND 1
#define DOT_CORNER 2

#define LINE_SOLID 0
#define LINE_DOTTED 1

#define FILL_EMPTY 0
#define FILL_FULL 1

struct PaintArea {
    int32_t Width;
    int32_t Height;
};

// Pixel (x, y) is bit y % 8 of byte x + (y / 8) * OLED_WIDTH; a set bit is lit.
extern UBYTE Buffer[OLED_BUF_SIZE];
extern PaintArea paint;

// Drawing changes Buffer only; GUI_Display shows it. Coordinates outside the
// drawing area are refused with one console line ("... Input exceeds the
// normal display range\r") and draw nothing; shapes and text then go on with
// their next point. Nothing is ever stored outside the 128 x 32 framebuffer.

// Sets the drawing area; values above 128 x 32 are limited to it.
void GUI_Init(UWORD width, UWORD height);
// For tests, which run many cases in one process: the framebuffer, the
// drawing area and the fan's state as at program start (all zero, fan off).
void GUI_Reset_State(void);
void GUI_Clear(void);                    // every pixel dark
void GUI_Display(void);                  // sends Buffer to the panel, page 0 first
void GUI_Disbitmap(const UBYTE *image);  // copies 512 bytes in framebuffer layout
// A dot of colour color (COLOR_LIT lights, any other value darkens) at a point
// inside the drawing area: DOT_AROUND a square of side 2 * dot_size - 1 centred
// on it (size 0: nothing), any other style a dot_size square whose top-left
// pixel is (x + 1, y + 1). Dot pixels outside the framebuffer are dropped.
void GUI_DrawPoint(UWORD x, UWORD y, UWORD color, UDOUBLE dot_size, UDOUBLE style);

// Bresenham line from start to end, both included, in the given direction;
// LINE_DOTTED darkens every third point. End points may lie on Width/Height.
void GUI_DrawLine(UWORD x_start, UWORD y_start, UWORD x_end, UWORD y_end, UWORD color,
                  UDOUBLE line_style, UDOUBLE dot_size);
// Outline through two opposite corners (fill 0), or filled rows from the top
// corner row up to, not including, the bottom one (any other fill).
void GUI_DrawRectangle(UWORD x_start, UWORD y_start, UWORD x_end, UWORD y_end, UWORD color,
                       UDOUBLE fill, UDOUBLE dot_size);
// Midpoint circle: outline, or the filled disc for fill FILL_FULL (dot size 1).
// The centre row must lie inside the area; the centre column may equal Width.
void GUI_DrawCircle(UWORD x_center, UWORD y_center, UWORD radius, UWORD color, UDOUBLE fill,
                    UDOUBLE dot_size);

// One glyph cell with its top-left pixel at (x, y). Background COLOR_DARK
// leaves non-ink pixels as they are (transparent). A code without a glyph
// (below 0x20 or above 0x7E) is drawn as the space.
void GUI_DisChar(UWORD x, UWORD y, UBYTE ch, const FontDesc *font, UWORD background,
                 UWORD foreground);
// A zero-terminated text from (x, y): a character that would pass the right
// edge starts a new line at column x, a line that would pass the bottom goes
// back to (x, y). No control characters are interpreted.
void GUI_DisString_EN(UWORD x, UWORD y, const char *text, const FontDesc *font, UWORD background,
                      UWORD foreground);

// The fan switch: selects the port expander (0x20) on the shared bus handle,
// reads its port byte and writes it back with bit 0 cleared (on != 0, fan
// running) or set (on == 0, fan stopped); bits 1-7 go back as read. The handle
// stays bound to the expander. Nothing is reported; GUI_Fan_Answered tells
// whether its write was taken.
void GUI_Fan_Switch(UBYTE on);
UBYTE GUI_Fan_Answered(void);  // 1 when the last switch's write was taken

// The temperature as the status screen shows it: four characters and NUL
// ("45.0", "9.87", "--.-" for a failed reading).
void GUI_TemperatureText(int32_t millideg, char text[5]);
// The fan as the last status screen decided it: 1 running, 0 stopped.
UBYTE GUI_Fan_State(void);

// The status screen: address line, temperature and fan word; switches the fan
// with hysteresis through the port expander and sends the frame. A negative
// temperature (a failed reading) shows "--.-" and switches the fan on.
// The fan goes on from `threshold` whole degrees and off below threshold - 1.
void TALVEN_Display(const char *wireless, const char *wired, int32_t temperature, UBYTE threshold);
// The same screen with the fan on from fan_on whole degrees and off below
// fan_off, keeping its state in between; fan_off is expected below fan_on.
void TALVEN_Display_Fan(const char *wireless, const char *wired, int32_t temperature,
                        int32_t fan_on, int32_t fan_off);
// TALVEN_Display_Fan's screen drawn and its fan switched, but not sent: the
// caller moves or sends the frame (GUI_Display).
void TALVEN_Draw_Fan(const char *wireless, const char *wired, int32_t temperature, int32_t fan_on,
                     int32_t fan_off);
// Its fan decision and switch alone, nothing drawn: for a panel kept dark.
void TALVEN_Fan(int32_t temperature, int32_t fan_on, int32_t fan_off);

// The whole picture in the framebuffer moved dx columns right (left when
// negative) and dy rows down (up), but only as far as its lit pixels have
// room: no lit pixel leaves the 128 x 32 area.
void GUI_Shift(int32_t dx, int32_t dy);
