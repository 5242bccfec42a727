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

void GUI_Init(UWORD width, UWORD height);  // limited to the framebuffer
void GUI_Clear(void);
void GUI_Display(void);
void GUI_Disbitmap(const UBYTE *image);  // 512 bytes in framebuffer layout
void GUI_DrawPoint(UWORD x, UWORD y, UWORD color, UDOUBLE dot_size, UDOUBLE style);

void GUI_DrawLine(UWORD x_start, UWORD y_start, UWORD x_end, UWORD y_end, UWORD color,
                  UDOUBLE line_style, UDOUBLE dot_size);
void GUI_DrawRectangle(UWORD x_start, UWORD y_start, UWORD x_end, UWORD y_end, UWORD color,
                       UDOUBLE fill, UDOUBLE dot_size);
void GUI_DrawCircle(UWORD x_center, UWORD y_center, UWORD radius, UWORD color, UDOUBLE fill,
                    UDOUBLE dot_size);

void GUI_DisChar(UWORD x, UWORD y, UBYTE ch, const FontDesc *font, UWORD background,
                 UWORD foreground);
void GUI_DisString_EN(UWORD x, UWORD y, const char *text, const FontDesc *font, UWORD background,
                      UWORD foreground);

// The status screen: address line, temperature and fan word; switches the fan
// with hysteresis through the port expander and sends the frame.
void TALVEN_Display(const char *wireless, const char *wired, int32_t temperature,
                    UBYTE threshold);
