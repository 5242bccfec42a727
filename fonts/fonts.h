// Fixed-width bitmap fonts for the printable ASCII characters 0x20-0x7E.
// Each glyph is Height rows, top first; each row is ceil(Width / 8) bytes with
// the leftmost pixel in bit 0x80; unused low bits are 0.
#pragma once

#include <stdint.h>

struct FontDesc {
    const uint8_t *Table;
    uint16_t Width;
    uint16_t Height;
};

#define FONT_FIRST_CHAR 0x20
#define FONT_LAST_CHAR 0x7E
#define FONT_GLYPHS (FONT_LAST_CHAR - FONT_FIRST_CHAR + 1)

extern const uint8_t Font8_Table[];
extern const uint8_t Font12_Table[];
extern const uint8_t Font16_Table[];
extern const uint8_t Font20_Table[];
extern const uint8_t Font24_Table[];

extern FontDesc Font8;
extern FontDesc Font12;
extern FontDesc Font16;
extern FontDesc Font20;
extern FontDesc Font24;
