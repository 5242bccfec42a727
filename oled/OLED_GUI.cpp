// Graphics: the framebuffer and its drawing area, dots, lines, rectangles,
// circles, text, and the status screen with the fan switch.
#include "OLED_GUI.h"

#include <stdio.h>
#include <string.h>

#define GUI_EXPANDER_ADDR 0x20
#define GUI_FAN_BIT 0x01  // active low: 0 = fan running

UBYTE Buffer[OLED_BUF_SIZE];
PaintArea paint;

// 1 = fan on. Starts off, as start-up leaves the fan before the first cycle.
static UBYTE fan_state;
static UBYTE fan_answered = 0;  // the last fan switch's write was taken

void GUI_Init(UWORD width, UWORD height)
{
    // The framebuffer holds no more than this; a larger area would let the
    // point check pass coordinates that have no pixel.
    paint.Width = width > OLED_WIDTH ? OLED_WIDTH : width;
    paint.Height = height > OLED_HEIGHT ? OLED_HEIGHT : height;
}

void GUI_Reset_State(void)
{
    memset(Buffer, 0, sizeof Buffer);
    paint = PaintArea{};
    fan_state = 0;
    fan_answered = 0;
}

void GUI_Clear(void)
{
    memset(Buffer, 0, sizeof Buffer);
}

void GUI_Display(void)
{
    OLED_SendBuf(Buffer);
}

void GUI_Disbitmap(const UBYTE *image)
{
    for (UWORD page = 0; page < OLED_PAGES; page++) {
        for (UWORD column = 0; column < OLED_WIDTH; column++) {
            Buffer[column + OLED_WIDTH * page] = *image++;
        }
    }
}

// Callers guarantee x < OLED_WIDTH and y < OLED_HEIGHT.
static void GUI_SetBuf(UWORD x, UWORD y, UWORD color)
{
    const UWORD index = x + (y / 8) * OLED_WIDTH;
    const UBYTE mask = (UBYTE)(1u << (y % 8));
    if (color == COLOR_LIT) {
        Buffer[index] |= mask;
    } else {
        Buffer[index] &= (UBYTE)~mask;
    }
}

// The framebuffer positions 0 to count - 1 that a dot's run of `length`
// positions from `start` covers along one axis, positions wrapping at 65536:
// at most two intervals, [from[k], to[k]). Returns how many.
static int GUI_DotSpan(UWORD start, uint64_t length, UWORD count, UWORD from[2], UWORD to[2])
{
    if (length >= 0x10000) {
        from[0] = 0;
        to[0] = count;
        return 1;
    }
    int n = 0;
    const uint32_t end = (uint32_t)start + (uint32_t)length;
    if (start < count) {
        from[n] = start;
        to[n] = (UWORD)(end < count ? end : count);
        n++;
    }
    if (end > 0x10000) {
        from[n] = 0;
        to[n] = (UWORD)(end - 0x10000 < count ? end - 0x10000 : count);
        n++;
    }
    return n;
}

// Only the dot's pixels that land in the framebuffer are visited, so a dot of
// any size costs at most the framebuffer; pixels outside it (also those
// wrapped past 0) are dropped, the rest of the dot is drawn.
void GUI_DrawPoint(UWORD x, UWORD y, UWORD color, UDOUBLE dot_size, UDOUBLE style)
{
    if (x >= paint.Width || y >= paint.Height) {
        puts("GUI_DrawPoint Input exceeds the normal display range\r");
        return;
    }

    // Text plots every pixel this way.
    if (style == DOT_AROUND && dot_size == 1 && x < OLED_WIDTH && y < OLED_HEIGHT) {
        GUI_SetBuf(x, y, color);
        return;
    }

    uint64_t side = dot_size;
    UWORD left = (UWORD)(x + 1);
    UWORD top = (UWORD)(y + 1);
    if (style == DOT_AROUND) {
        side = dot_size == 0 ? 0 : 2 * (uint64_t)dot_size - 1;
        left = (UWORD)(x + 1 - dot_size);
        top = (UWORD)(y + 1 - dot_size);
    }
    if (side == 0) {
        return;
    }

    UWORD col_from[2], col_to[2], row_from[2], row_to[2];
    const int cols = GUI_DotSpan(left, side, OLED_WIDTH, col_from, col_to);
    const int rows = GUI_DotSpan(top, side, OLED_HEIGHT, row_from, row_to);
    for (int c = 0; c < cols; c++) {
        for (UWORD px = col_from[c]; px < col_to[c]; px++) {
            for (int r = 0; r < rows; r++) {
                for (UWORD py = row_from[r]; py < row_to[r]; py++) {
                    GUI_SetBuf(px, py, color);
                }
            }
        }
    }
}

static void GUI_Swop(UWORD *first, UWORD *second)
{
    const UWORD kept = *first;
    *first = *second;
    *second = kept;
}

// Lines and rectangles accept an end on paint.Width or paint.Height itself;
// only the points drawn there are refused, one by one.
static bool GUI_EndsOutside(UWORD x_start, UWORD y_start, UWORD x_end, UWORD y_end)
{
    return x_start > paint.Width || x_end > paint.Width || y_start > paint.Height ||
           y_end > paint.Height;
}

void GUI_DrawLine(UWORD x_start, UWORD y_start, UWORD x_end, UWORD y_end, UWORD color,
                  UDOUBLE line_style, UDOUBLE dot_size)
{
    if (GUI_EndsOutside(x_start, y_start, x_end, y_end)) {
        puts("GUI_DrawLine Input exceeds the normal display range\r");
        return;
    }

    const int32_t dx = x_end >= x_start ? x_end - x_start : x_start - x_end;
    const int32_t dy = -(y_end >= y_start ? y_end - y_start : y_start - y_end);
    const int32_t sx = x_start < x_end ? 1 : -1;
    const int32_t sy = y_start < y_end ? 1 : -1;
    int32_t err = dx + dy;
    UWORD x = x_start;
    UWORD y = y_start;
    UBYTE count = 0;

    for (;;) {
        count++;
        if (line_style == LINE_DOTTED && count % 3 == 0) {
            GUI_DrawPoint(x, y, COLOR_DARK, dot_size, DOT_AROUND);
            count = 0;
        } else {
            GUI_DrawPoint(x, y, color, dot_size, DOT_AROUND);
        }

        const int32_t e2 = 2 * err;
        if (e2 >= dy) {
            if (x == x_end) {
                break;
            }
            err += dy;
            x = (UWORD)(x + sx);
        }
        if (e2 <= dx) {
            if (y == y_end) {
                break;
            }
            err += dx;
            y = (UWORD)(y + sy);
        }
    }
}

void GUI_DrawRectangle(UWORD x_start, UWORD y_start, UWORD x_end, UWORD y_end, UWORD color,
                       UDOUBLE fill, UDOUBLE dot_size)
{
    if (GUI_EndsOutside(x_start, y_start, x_end, y_end)) {
        puts("Input exceeds the normal display range\r");
        return;
    }

    if (x_start > x_end) {
        GUI_Swop(&x_start, &x_end);
    }
    if (y_start > y_end) {
        GUI_Swop(&y_start, &y_end);
    }

    if (fill != FILL_EMPTY) {
        // The bottom row is left out: a filled rectangle is one row shorter
        // than the outline through the same corners.
        for (UWORD row = y_start; row < y_end; row++) {
            GUI_DrawLine(x_start, row, x_end, row, color, LINE_SOLID, dot_size);
        }
    } else {
        GUI_DrawLine(x_start, y_start, x_end, y_start, color, LINE_SOLID, dot_size);
        GUI_DrawLine(x_start, y_start, x_start, y_end, color, LINE_SOLID, dot_size);
        GUI_DrawLine(x_end, y_end, x_end, y_start, color, LINE_SOLID, dot_size);
        GUI_DrawLine(x_end, y_end, x_start, y_end, color, LINE_SOLID, dot_size);
    }
}

// The eight mirror images of one step of the circle walk, in drawing order.
static void GUI_DrawCirclePoints(UWORD xc, UWORD yc, int16_t x, int16_t k, UWORD color,
                                 UDOUBLE dot_size)
{
    GUI_DrawPoint((UWORD)(xc + x), (UWORD)(yc + k), color, dot_size, DOT_AROUND);
    GUI_DrawPoint((UWORD)(xc - x), (UWORD)(yc + k), color, dot_size, DOT_AROUND);
    GUI_DrawPoint((UWORD)(xc - k), (UWORD)(yc + x), color, dot_size, DOT_AROUND);
    GUI_DrawPoint((UWORD)(xc - k), (UWORD)(yc - x), color, dot_size, DOT_AROUND);
    GUI_DrawPoint((UWORD)(xc - x), (UWORD)(yc - k), color, dot_size, DOT_AROUND);
    GUI_DrawPoint((UWORD)(xc + x), (UWORD)(yc - k), color, dot_size, DOT_AROUND);
    GUI_DrawPoint((UWORD)(xc + k), (UWORD)(yc - x), color, dot_size, DOT_AROUND);
    GUI_DrawPoint((UWORD)(xc + k), (UWORD)(yc + x), color, dot_size, DOT_AROUND);
}

void GUI_DrawCircle(UWORD x_center, UWORD y_center, UWORD radius, UWORD color, UDOUBLE fill,
                    UDOUBLE dot_size)
{
    if (x_center > paint.Width || y_center >= paint.Height) {
        puts("GUI_DrawCircle Input exceeds the normal display range\r");
        return;
    }

    // Signed 16-bit walk: a radius above 32767 starts Y negative and draws
    // nothing.
    int16_t x = 0;
    int16_t y = (int16_t)radius;
    int16_t d = (int16_t)(3 - 2 * radius);

    while (x <= y) {
        if (fill == FILL_FULL) {
            // K wider than Y: a 16-bit K could never pass a Y of 32767.
            for (int32_t k = x; k <= y; k++) {
                GUI_DrawCirclePoints(x_center, y_center, x, (int16_t)k, color, 1);
            }
        } else {
            GUI_DrawCirclePoints(x_center, y_center, x, y, color, dot_size);
        }

        if (d < 0) {
            d = (int16_t)(d + 4 * x + 6);
        } else {
            d = (int16_t)(d + 4 * (x - y) + 10);
            y--;
        }
        x++;
    }
}

// A glyph byte mirrored, so that its leftmost column is bit 0: the set bits
// then come out left to right by counting trailing zeros.
struct GUI_MirrorTable {
    UBYTE bits[256];
    constexpr GUI_MirrorTable() : bits()
    {
        for (int b = 0; b < 256; b++) {
            for (int i = 0; i < 8; i++) {
                if (b & (0x80 >> i)) {
                    bits[b] = (UBYTE)(bits[b] | (1 << i));
                }
            }
        }
    }
};
static constexpr GUI_MirrorTable GUI_MIRROR;

// The lit columns of one mirrored glyph byte whose column 0 is x.
static inline void GUI_DisInkBits(UWORD x, UWORD y, uint32_t bits, UWORD foreground)
{
    while (bits != 0) {
        GUI_DrawPoint((UWORD)(x + __builtin_ctz(bits)), y, foreground, 1, DOT_AROUND);
        bits &= bits - 1;
    }
}

// A transparent cell draws its ink only, so its cost follows the lit pixels:
// each row is taken by whole bytes and a zero byte is passed over at once.
// Pixels are visited in the order of a pixel-by-pixel walk. Bits past the
// glyph's width in a row's last byte are not the glyph's and are masked off.
// GUI_DrawPoint is inlined here (flatten): a call per pixel would cost more
// than the pixel.
__attribute__((flatten)) static inline void GUI_DisInk(UWORD x, UWORD y, const uint8_t *glyph,
                                                       uint32_t width, uint32_t height,
                                                       uint32_t row_bytes, UWORD foreground)
{
    if (row_bytes == 0) {
        return;
    }
    const uint32_t tail = width % 8;
    const uint32_t last_byte_mask = tail != 0 ? (0xFF00u >> tail) & 0xFFu : 0xFFu;
    const uint8_t *const end = glyph + height * row_bytes;
    UWORD py = y;
    if (row_bytes == 1) {
        // Narrow fonts, the status screen's among them: one byte a row.
        for (const uint8_t *row = glyph; row != end; row++, py++) {
            const uint32_t byte = *row & last_byte_mask;
            if (byte != 0) {
                GUI_DisInkBits(x, py, GUI_MIRROR.bits[byte], foreground);
            }
        }
        return;
    }
    for (const uint8_t *row = glyph; row != end; row += row_bytes, py++) {
        const uint8_t *const last = row + row_bytes - 1;
        UWORD px = x;
        for (const uint8_t *p = row; p != last; p++, px = (UWORD)(px + 8)) {
            if (*p != 0) {
                GUI_DisInkBits(px, py, GUI_MIRROR.bits[*p], foreground);
            }
        }
        const uint32_t byte = *last & last_byte_mask;
        if (byte != 0) {
            GUI_DisInkBits(px, py, GUI_MIRROR.bits[byte], foreground);
        }
    }
}

// A cell that lies inside the drawing area has no pixel to refuse, so its
// ink is stored whole: 8 x 8 pixel blocks of the glyph turned into 8 column
// bytes each, the framebuffer's layout, and merged into a page by one 64-bit
// operation. The pixels and the console come out as the walk above leaves
// them.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define GUI_INK_BY_COLUMNS 1

// Row r of the block in byte r, its leftmost pixel in bit 7, becomes column
// c in byte c, its top pixel in bit 0. The three swaps transpose the 8 x 8
// bit matrix; the byte swap puts the leftmost column first.
static inline uint64_t GUI_BlockColumns(uint64_t rows)
{
    uint64_t t = (rows ^ (rows >> 7)) & 0x00AA00AA00AA00AAull;
    rows ^= t ^ (t << 7);
    t = (rows ^ (rows >> 14)) & 0x0000CCCC0000CCCCull;
    rows ^= t ^ (t << 14);
    t = (rows ^ (rows >> 28)) & 0x00000000F0F0F0F0ull;
    rows ^= t ^ (t << 28);
    return __builtin_bswap64(rows);
}

// Up to 8 column bytes into the framebuffer from index at: lit ink is ORed,
// any other ink colour clears its pixels. columns holds `count` bytes that
// lie in the page; bytes past them are 0 and change nothing.
static inline void GUI_MergeColumns(UWORD at, uint64_t columns, uint32_t count, bool lit)
{
    if (columns == 0) {
        return;
    }
    if (at % OLED_WIDTH + 8 <= OLED_WIDTH) {
        uint64_t v;
        memcpy(&v, &Buffer[at], sizeof v);
        v = lit ? v | columns : v & ~columns;
        memcpy(&Buffer[at], &v, sizeof v);
        return;
    }
    for (uint32_t c = 0; c < count; c++, columns >>= 8) {
        const UBYTE b = (UBYTE)columns;
        Buffer[at + c] = lit ? (UBYTE)(Buffer[at + c] | b) : (UBYTE)(Buffer[at + c] & ~b);
    }
}

// Rows at most 8 of a one-byte-a-row glyph, row r in byte r; no byte past
// the glyph is read (the last glyph may end where the font's memory ends).
static inline uint64_t GUI_LoadRows(const uint8_t *rows, uint32_t count)
{
    uint64_t bits = 0;
    if (count >= 8) {
        memcpy(&bits, rows, sizeof bits);
        return bits;
    }
    uint32_t at = 0;
    if (count & 4) {
        uint32_t four;
        memcpy(&four, rows, sizeof four);
        bits = four;
        at = 4;
    }
    if (count & 2) {
        uint16_t two;
        memcpy(&two, rows + at, sizeof two);
        bits |= (uint64_t)two << (8 * at);
        at += 2;
    }
    if (count & 1) {
        bits |= (uint64_t)rows[at] << (8 * at);
    }
    return bits;
}

// One 8-row block of columns from the framebuffer byte `at` on: its rows
// shifted down by `shift` into this page, the rest into the next one.
static inline void GUI_MergeBlock(UWORD at, uint32_t shift, uint64_t columns, uint32_t count,
                                  bool lit)
{
    const uint64_t low_lanes = 0x0101010101010101ull * ((0xFFu << shift) & 0xFFu);
    GUI_MergeColumns(at, (columns << shift) & low_lanes, count, lit);
    if (shift != 0 && at + OLED_WIDTH < OLED_BUF_SIZE) {
        GUI_MergeColumns((UWORD)(at + OLED_WIDTH), (columns >> (8 - shift)) & ~low_lanes, count,
                         lit);
    }
}

static void GUI_DisInkColumns(UWORD x, UWORD y, const uint8_t *glyph, uint32_t width,
                              uint32_t height, uint32_t row_bytes, bool lit)
{
    const uint32_t shift = y % 8;
    const UWORD first = (UWORD)((y / 8) * OLED_WIDTH + x);
    const uint32_t tail = width % 8;
    const uint64_t tail_mask =
        tail != 0 ? 0x0101010101010101ull * ((0xFF00u >> tail) & 0xFFu) : ~0ull;
    if (row_bytes == 1) {
        // Narrow fonts, the status screen's among them: a block is 8 bytes
        // of the table as they lie.
        UWORD at = first;
        for (uint32_t top = 0; top < height; top += 8, at = (UWORD)(at + OLED_WIDTH)) {
            const uint64_t bits = GUI_LoadRows(glyph + top, height - top) & tail_mask;
            if (bits != 0) {
                GUI_MergeBlock(at, shift, GUI_BlockColumns(bits), width, lit);
            }
        }
        return;
    }
    for (uint32_t top = 0; top < height; top += 8) {
        const uint32_t rows = height - top < 8 ? height - top : 8;
        const uint8_t *block = glyph + top * row_bytes;
        const UWORD at = (UWORD)(first + (top / 8) * OLED_WIDTH);
        for (uint32_t cb = 0; cb < row_bytes; cb++) {
            uint64_t bits = 0;
            for (uint32_t r = 0; r < rows; r++) {
                bits |= (uint64_t)block[r * row_bytes + cb] << (8 * r);
            }
            if (cb == row_bytes - 1) {
                bits &= tail_mask;
            }
            if (bits != 0) {
                const uint32_t count = width - 8 * cb < 8 ? width - 8 * cb : 8;
                GUI_MergeBlock((UWORD)(at + 8 * cb), shift, GUI_BlockColumns(bits), count, lit);
            }
        }
    }
}

// The narrow built-in fonts (one byte a row, at most 16 rows), the status
// screen's among them, as column strips made whole at the font's first use:
// a glyph is then two words shifted into place, not a transposition. Their
// tables are constant, so a strip never goes stale; a descriptor of other
// dimensions over the same table is drawn as any other font.
struct GUI_NarrowFont {
    const uint8_t *table;
    uint16_t width;
    uint16_t height;
    bool made;
    uint64_t strips[FONT_GLYPHS][2];  // rows 0-7 and 8-15
};
// Each table with the cell it is made for (fonts/): a descriptor of other
// dimensions over it, whose glyphs would lie elsewhere, is never turned.
static GUI_NarrowFont GUI_NARROW[] = {{Font8_Table, 5, 8, false, {}},
                                      {Font12_Table, 7, 12, false, {}}};

static void GUI_MakeNarrow(GUI_NarrowFont &n)
{
    n.made = true;
    const uint64_t keep = 0x0101010101010101ull * ((0xFF00u >> n.width) & 0xFFu);
    for (uint32_t g = 0; g < FONT_GLYPHS; g++) {
        const uint8_t *glyph = n.table + g * n.height;
        const uint32_t low_rows = n.height < 8 ? n.height : 8;
        n.strips[g][0] = GUI_BlockColumns(GUI_LoadRows(glyph, low_rows) & keep);
        n.strips[g][1] =
            n.height > 8 ? GUI_BlockColumns(GUI_LoadRows(glyph + 8, n.height - 8) & keep) : 0;
    }
}

static const GUI_NarrowFont *GUI_Narrow(const FontDesc *font)
{
    for (GUI_NarrowFont &n : GUI_NARROW) {
        if (n.table == font->Table && n.width == font->Width && n.height == font->Height) {
            if (!n.made) {
                GUI_MakeNarrow(n);
            }
            return &n;
        }
    }
    return nullptr;
}

// Per bit offset in a page: the lanes of the rows that stay in the page.
static constexpr uint64_t GUI_LOW_LANES[8] = {
    0xFFFFFFFFFFFFFFFFull, 0xFEFEFEFEFEFEFEFEull, 0xFCFCFCFCFCFCFCFCull, 0xF8F8F8F8F8F8F8F8ull,
    0xF0F0F0F0F0F0F0F0ull, 0xE0E0E0E0E0E0E0E0ull, 0xC0C0C0C0C0C0C0C0ull, 0x8080808080808080ull,
};

// A narrow glyph's strips into a cell that lies inside the drawing area: the
// strips shifted down to the cell's row, over up to three pages.
static inline void GUI_DisStrips(uint32_t x, uint32_t y, const uint64_t strips[2], uint32_t width,
                                 bool lit)
{
    const uint32_t shift = y % 8;
    const uint32_t page = y / 8;
    const UWORD at = (UWORD)(page * OLED_WIDTH + x);
    uint64_t first = strips[0];
    uint64_t second = strips[1];
    uint64_t third = 0;
    if (shift != 0) {
        const uint64_t low_lanes = GUI_LOW_LANES[shift];
        third = (second >> (8 - shift)) & ~low_lanes;
        second = ((first >> (8 - shift)) & ~low_lanes) | ((second << shift) & low_lanes);
        first = (first << shift) & low_lanes;
    }
    GUI_MergeColumns(at, first, width, lit);
    if (page + 1 < OLED_PAGES) {
        GUI_MergeColumns((UWORD)(at + OLED_WIDTH), second, width, lit);
        if (page + 2 < OLED_PAGES) {
            GUI_MergeColumns((UWORD)(at + 2 * OLED_WIDTH), third, width, lit);
        }
    }
}

#endif

void GUI_DisChar(UWORD x, UWORD y, UBYTE ch, const FontDesc *font, UWORD background,
                 UWORD foreground)
{
    if (x > paint.Width || y > paint.Height) {
        puts("GUI_DisChar Input exceeds the normal display range\r");
        return;
    }

    // Codes without a glyph would index outside the table.
    if (ch < FONT_FIRST_CHAR || ch > FONT_LAST_CHAR) {
        ch = FONT_FIRST_CHAR;
    }

    const uint32_t row_bytes = font->Width / 8 + (font->Width % 8 ? 1 : 0);
    const uint8_t *glyph =
        font->Table + (uint32_t)(ch - FONT_FIRST_CHAR) * font->Height * row_bytes;

    if (background == COLOR_DARK) {
#ifdef GUI_INK_BY_COLUMNS
        if ((int32_t)x + font->Width <= paint.Width && (int32_t)y + font->Height <= paint.Height) {
            if (const GUI_NarrowFont *narrow = GUI_Narrow(font)) {
                GUI_DisStrips(x, y, narrow->strips[ch - FONT_FIRST_CHAR], font->Width,
                              foreground == COLOR_LIT);
                return;
            }
            GUI_DisInkColumns(x, y, glyph, font->Width, font->Height, row_bytes,
                              foreground == COLOR_LIT);
            return;
        }
#endif
        // Lit ink, the usual case, gets a copy of the walk of its own.
        if (foreground == COLOR_LIT) {
            GUI_DisInk(x, y, glyph, font->Width, font->Height, row_bytes, COLOR_LIT);
        } else {
            GUI_DisInk(x, y, glyph, font->Width, font->Height, row_bytes, foreground);
        }
        return;
    }

    // A painted cell: every pixel is drawn, ink or background.
    for (uint32_t r = 0; r < font->Height; r++) {
        const uint8_t *row = glyph + r * row_bytes;
        for (uint32_t c = 0; c < font->Width; c++) {
            const bool ink = (row[c / 8] & (0x80 >> (c % 8))) != 0;
            GUI_DrawPoint((UWORD)(x + c), (UWORD)(y + r), ink ? foreground : background, 1,
                          DOT_AROUND);
        }
    }
}

// The walk of a string: where each character's cell starts, in turn. The
// font and the area are read once; drawing changes neither.
template <typename Glyph>
static inline void GUI_WalkString(UWORD x, UWORD y, const char *text, int32_t width, int32_t height,
                                  Glyph glyph)
{
    const int32_t area_width = paint.Width;
    const int32_t area_height = paint.Height;
    UWORD cx = x;
    UWORD cy = y;
    for (const char *p = text; *p != '\0'; p++) {
        if ((int32_t)cx + width > area_width) {
            cx = x;
            cy = (UWORD)(cy + height);
        }
        if ((int32_t)cy + height > area_height) {
            cx = x;
            cy = y;
        }
        glyph(cx, cy, (UBYTE)*p,
              (int32_t)cx + width <= area_width && (int32_t)cy + height <= area_height);
        cx = (UWORD)(cx + width);
    }
}

#ifdef GUI_INK_BY_COLUMNS
template <bool LIT> static inline void GUI_Merge8(UBYTE *at, uint64_t columns)
{
    uint64_t v;
    memcpy(&v, at, sizeof v);
    v = LIT ? v | columns : v & ~columns;
    memcpy(at, &v, sizeof v);
}

// GUI_WalkString's walk over a narrow font, with the strips of each cell that
// lies inside the area merged here: three 64-bit operations a glyph.
template <bool LIT>
static void GUI_DisStringNarrow(UWORD x, UWORD y, const char *text, const FontDesc *font,
                                const GUI_NarrowFont *narrow, UWORD foreground)
{
    const uint32_t width = narrow->width;
    const uint32_t height = narrow->height;
    const uint32_t area_width = (uint32_t)paint.Width;
    const uint32_t area_height = (uint32_t)paint.Height;
    UWORD cx = x;
    UWORD cy = y;
    for (const char *p = text; *p != '\0'; p++) {
        if (cx + width > area_width) {
            cx = x;
            cy = (UWORD)(cy + height);
        }
        if (cy + height > area_height) {
            cx = x;
            cy = y;
        }
        const uint32_t glyph = (uint32_t)(UBYTE)*p - FONT_FIRST_CHAR;
        if (glyph >= FONT_GLYPHS || cx + width > area_width || cy + height > area_height) {
            GUI_DisChar(cx, cy, (UBYTE)*p, font, COLOR_DARK, foreground);
        } else if (cx + 8 > OLED_WIDTH) {
            // The 64-bit merge would pass the page's end.
            GUI_DisStrips(cx, cy, narrow->strips[glyph], width, LIT);
        } else {
            const uint64_t *strips = narrow->strips[glyph];
            UBYTE *at = &Buffer[(cy / 8) * OLED_WIDTH + cx];
            const uint32_t shift = cy % 8;
            if (shift == 0) {
                GUI_Merge8<LIT>(at, strips[0]);
                if (cy + 8 < OLED_HEIGHT) {
                    GUI_Merge8<LIT>(at + OLED_WIDTH, strips[1]);
                }
            } else {
                const uint64_t low_lanes = GUI_LOW_LANES[shift];
                GUI_Merge8<LIT>(at, (strips[0] << shift) & low_lanes);
                if (cy + 8 < OLED_HEIGHT) {
                    GUI_Merge8<LIT>(at + OLED_WIDTH, ((strips[0] >> (8 - shift)) & ~low_lanes) |
                                                         ((strips[1] << shift) & low_lanes));
                    if (cy + 16 < OLED_HEIGHT) {
                        GUI_Merge8<LIT>(at + 2 * OLED_WIDTH,
                                        (strips[1] >> (8 - shift)) & ~low_lanes);
                    }
                }
            }
        }
        cx = (UWORD)(cx + width);
    }
}
#endif

void GUI_DisString_EN(UWORD x, UWORD y, const char *text, const FontDesc *font, UWORD background,
                      UWORD foreground)
{
    if (x > paint.Width || y > paint.Height) {
        puts("GUI_DisString_EN Input exceeds the normal display range\r");
        return;
    }

#ifdef GUI_INK_BY_COLUMNS
    // The status screen's text: each glyph of a narrow font whose cell lies
    // inside the area is stored here at once, as GUI_DisChar would store it.
    if (background == COLOR_DARK) {
        if (const GUI_NarrowFont *narrow = GUI_Narrow(font)) {
            if (foreground == COLOR_LIT) {
                GUI_DisStringNarrow<true>(x, y, text, font, narrow, foreground);
            } else {
                GUI_DisStringNarrow<false>(x, y, text, font, narrow, foreground);
            }
            return;
        }
    }
#endif
    GUI_WalkString(x, y, text, font->Width, font->Height, [=](UWORD cx, UWORD cy, UBYTE ch, bool) {
        GUI_DisChar(cx, cy, ch, font, background, foreground);
    });
}

void GUI_Fan_Switch(UBYTE on)
{
    I2C_SET_Addr(GUI_EXPANDER_ADDR);
    const UBYTE port = I2C_Read_OnlyByte();
    I2C_Write_OnlyByte(on ? (UBYTE)(port & ~GUI_FAN_BIT) : (UBYTE)(port | GUI_FAN_BIT));
    fan_answered = I2C_Write_Given_Up() ? 0 : 1;
}

UBYTE GUI_Fan_Answered(void)
{
    return fan_answered;
}

UBYTE GUI_Fan_State(void)
{
    return fan_state;
}

// Four characters: two whole degrees and tenths from 10 degrees up, one whole
// degree and hundredths below; digits are cut, never rounded.
void GUI_TemperatureText(int32_t n, char text[5])
{
    if (n < 0) {
        memcpy(text, "--.-", 5);
    } else if (n > 9999) {
        text[0] = (char)('0' + (n / 10000) % 10);
        text[1] = (char)('0' + (n / 1000) % 10);
        text[2] = '.';
        text[3] = (char)('0' + (n / 100) % 10);
        text[4] = '\0';
    } else {
        text[0] = (char)('0' + (n / 1000) % 10);
        text[1] = '.';
        text[2] = (char)('0' + (n / 100) % 10);
        text[3] = (char)('0' + (n / 10) % 10);
        text[4] = '\0';
    }
}

void TALVEN_Display(const char *wireless, const char *wired, int32_t temperature, UBYTE threshold)
{
    TALVEN_Display_Fan(wireless, wired, temperature, threshold, (int32_t)threshold - 1);
}

// Whole degrees decide, with the state kept between fan_off and fan_on.
static inline void TALVEN_Decide(int32_t temperature, int32_t fan_on, int32_t fan_off)
{
    if (temperature < 0) {
        // A board whose temperature cannot be read is cooled rather than left
        // to heat.
        fan_state = 1;
    } else {
        const int32_t degrees = temperature / 1000;
        if (degrees >= fan_on) {
            fan_state = 1;
        } else if (degrees < fan_off) {
            fan_state = 0;
        }
    }
}

// One copy of the screen's code: a second one would change how the text
// drawing is compiled.
void TALVEN_Draw_Fan(const char *wireless, const char *wired, int32_t temperature, int32_t fan_on,
                     int32_t fan_off)
{
    GUI_Clear();

    const char *label = "eth :";
    const char *address = wired;
    if (wired[0] == '\0' && wireless != NULL) {
        label = "wlan:";
        address = wireless;
    }
    GUI_DisString_EN(0, 0, label, &Font12, COLOR_DARK, COLOR_LIT);
    GUI_DisString_EN(35, 0, address, &Font12, COLOR_DARK, COLOR_LIT);

    GUI_DisString_EN(0, 20, "Temp:", &Font12, COLOR_DARK, COLOR_LIT);
    char text[5];
    GUI_TemperatureText(temperature, text);
    GUI_DisString_EN(35, 20, text, &Font12, COLOR_DARK, COLOR_LIT);
    GUI_DisString_EN(75, 20, "FAN:", &Font12, COLOR_DARK, COLOR_LIT);

    TALVEN_Decide(temperature, fan_on, fan_off);

    // The expander is written before the frame goes out, so the word shown is
    // the state just switched.
    if (fan_state == 1) {
        GUI_Fan_Switch(1);
        GUI_DisString_EN(105, 20, "ON", &Font12, COLOR_DARK, COLOR_LIT);
    } else {
        GUI_Fan_Switch(0);
        GUI_DisString_EN(105, 20, "OFF", &Font12, COLOR_DARK, COLOR_LIT);
    }
}

void TALVEN_Display_Fan(const char *wireless, const char *wired, int32_t temperature,
                        int32_t fan_on, int32_t fan_off)
{
    TALVEN_Draw_Fan(wireless, wired, temperature, fan_on, fan_off);
    GUI_Display();
}

void TALVEN_Fan(int32_t temperature, int32_t fan_on, int32_t fan_off)
{
    TALVEN_Decide(temperature, fan_on, fan_off);
    GUI_Fan_Switch(fan_state);
}

// One column of the framebuffer as 32 rows, row 0 in bit 0.
static uint32_t GUI_Column(UWORD x)
{
    uint32_t bits = 0;
    for (UWORD page = 0; page < OLED_PAGES; page++) {
        bits |= (uint32_t)Buffer[x + page * OLED_WIDTH] << (8 * page);
    }
    return bits;
}

void GUI_Shift(int32_t dx, int32_t dy)
{
    static_assert(OLED_HEIGHT == 32, "a column is one 32-bit word");
    uint32_t columns[OLED_WIDTH];
    uint32_t rows = 0;
    int32_t left = OLED_WIDTH;
    int32_t right = -1;
    for (UWORD x = 0; x < OLED_WIDTH; x++) {
        columns[x] = GUI_Column(x);
        if (columns[x] != 0) {
            left = left < x ? left : x;
            right = x;
        }
        rows |= columns[x];
    }
    if (rows == 0) {
        return;
    }
    // Only as far as the lit pixels have room: nothing is pushed off the glass.
    const int32_t top = __builtin_ctz(rows);
    const int32_t bottom = 31 - __builtin_clz(rows);
    dx = dx < -left ? -left : dx > OLED_WIDTH - 1 - right ? OLED_WIDTH - 1 - right : dx;
    dy = dy < -top ? -top : dy > OLED_HEIGHT - 1 - bottom ? OLED_HEIGHT - 1 - bottom : dy;
    for (int32_t x = 0; x < OLED_WIDTH; x++) {
        const int32_t from = x - dx;
        uint32_t bits = from >= 0 && from < OLED_WIDTH ? columns[from] : 0;
        bits = dy >= 0 ? bits << dy : bits >> -dy;
        for (UWORD page = 0; page < OLED_PAGES; page++) {
            Buffer[x + page * OLED_WIDTH] = (UBYTE)(bits >> (8 * page));
        }
    }
}
