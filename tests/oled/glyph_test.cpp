// GUI_DisChar against a plain pixel-by-pixel reference: the same framebuffer
// and the same console lines, byte for byte, over a large randomised table of
// fonts, character codes, positions at the edges of the area, transparent and
// painted backgrounds and colours.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "OLED_GUI.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The glyph walk as stated: every pixel of the cell in turn, row by row from
// the top, each row left to right, the current byte moving on after every
// eighth column and past a row's partly used last byte; ink drawn in the
// foreground, the rest in the background unless that is transparent.
void ReferenceDisChar(UWORD x, UWORD y, UBYTE ch, const FontDesc *font, UWORD background,
                      UWORD foreground)
{
    if (x > paint.Width || y > paint.Height) {
        puts("GUI_DisChar Input exceeds the normal display range\r");
        return;
    }
    if (ch < FONT_FIRST_CHAR || ch > FONT_LAST_CHAR) {
        ch = FONT_FIRST_CHAR;
    }
    const int row_bytes = font->Width / 8 + (font->Width % 8 ? 1 : 0);
    const uint8_t *p = font->Table + (ch - FONT_FIRST_CHAR) * font->Height * row_bytes;
    for (int r = 0; r < font->Height; r++) {
        for (int c = 0; c < font->Width; c++) {
            if (*p & (0x80 >> (c % 8))) {
                GUI_DrawPoint((UWORD)(x + c), (UWORD)(y + r), foreground, 1, DOT_AROUND);
            } else if (background != 0) {
                GUI_DrawPoint((UWORD)(x + c), (UWORD)(y + r), background, 1, DOT_AROUND);
            }
            if (c % 8 == 7) {
                p++;
            }
        }
        if (font->Width % 8 != 0) {
            p++;
        }
    }
}

// Fonts of other widths with random glyphs, every unused low bit of a row's
// last byte set at random too: no reader may draw those bits.
struct RandomFont {
    std::vector<uint8_t> table;
    FontDesc desc;
};

RandomFont MakeRandomFont(std::mt19937 &rng, uint16_t width, uint16_t height)
{
    RandomFont f;
    const int row_bytes = width / 8 + (width % 8 ? 1 : 0);
    f.table.resize((size_t)FONT_GLYPHS * height * row_bytes);
    for (size_t i = 0; i < f.table.size(); i++) {
        // Zero bytes, full bytes and everything between, all common.
        switch (rng() % 4) {
            case 0: f.table[i] = 0x00; break;
            case 1: f.table[i] = 0xFF; break;
            default: f.table[i] = (uint8_t)rng(); break;
        }
    }
    f.desc = {nullptr, width, height};
    return f;
}

std::string Hex(const uint8_t *bytes)
{
    std::string s;
    char b[4];
    for (int i = 0; i < OLED_BUF_SIZE; i++) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
        if (i % OLED_WIDTH == OLED_WIDTH - 1) {
            s += '\n';
        }
    }
    return s;
}

struct Area {
    UWORD width, height;
};

// Start points that test every edge: the corner, one glyph short of the right
// and bottom edges, one pixel further, the last pixel, on the edge itself,
// past it, and the far end of the coordinate range.
std::vector<UWORD> EdgePositions(int extent, int cell)
{
    std::vector<UWORD> v = {0, 1};
    for (int d : {-cell - 1, -cell, -cell + 1, -2, -1, 0, 1, 2}) {
        if (extent + d >= 0) {
            v.push_back((UWORD)(extent + d));
        }
    }
    v.push_back(0xFFFE);
    v.push_back(0xFFFF);
    return v;
}

TEST(Glyph, WalkOfLitBitsDrawsWhatThePixelWalkDraws)
{
    const unsigned seed = 17;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);

    std::vector<const FontDesc *> fonts = {&Font8, &Font12, &Font16, &Font20, &Font24};
    std::vector<RandomFont> randoms;
    for (uint16_t w : {1, 3, 8, 9, 10, 15, 16, 23, 24, 25, 32}) {
        randoms.push_back(MakeRandomFont(rng, w, (uint16_t)(1 + rng() % 14)));
    }
    for (RandomFont &f : randoms) {
        f.desc.Table = f.table.data();
        fonts.push_back(&f.desc);
    }

    const Area areas[] = {{128, 32}, {100, 20}, {7, 12}, {1, 1}, {0, 0}};
    // (background, foreground): transparent with lit and dark ink and with an
    // other darkening value, painted both ways, painted in darkening values.
    const UWORD colours[][2] = {{0, 1}, {0, 0}, {0, 2}, {1, 0}, {1, 1}, {2, 1}, {0xFFFF, 0}};

    // Pictures to draw over: dark, lit, and random.
    std::vector<std::vector<uint8_t>> pictures(64, std::vector<uint8_t>(OLED_BUF_SIZE));
    memset(pictures[1].data(), 0xFF, OLED_BUF_SIZE);
    for (size_t i = 2; i < pictures.size(); i++) {
        for (uint8_t &b : pictures[i]) {
            b = (uint8_t)rng();
        }
    }
    uint8_t got[OLED_BUF_SIZE];
    long cases = 0;
    long drawn = 0;
    for (const Area &area : areas) {
        GUI_Init(area.width, area.height);
        for (const FontDesc *font : fonts) {
            std::vector<UWORD> xs = EdgePositions(paint.Width, font->Width);
            std::vector<UWORD> ys = EdgePositions(paint.Height, font->Height);
            // And random start points inside the area.
            for (int i = 0; i < 3; i++) {
                xs.push_back((UWORD)(rng() % (paint.Width + 1)));
                ys.push_back((UWORD)(rng() % (paint.Height + 1)));
            }
            for (int i = 0; i < 8; i++) {
                const UWORD x = xs[rng() % xs.size()];
                const UWORD y = ys[rng() % ys.size()];
                const UWORD *bg_fg = colours[rng() % (sizeof colours / sizeof colours[0])];
                SCOPED_TRACE(testing::Message()
                             << "area " << area.width << "x" << area.height << ", font "
                             << font->Width << "x" << font->Height << ", at (" << x << ", " << y
                             << "), background " << bg_fg[0] << ", foreground " << bg_fg[1]);
                // Every code, each over its own picture; the console is taken
                // for all 256 at once, and code by code only to name a culprit.
                const uint8_t *before[256];
                for (const uint8_t *&b : before) {
                    b = pictures[rng() % pictures.size()].data();
                }
                std::vector<uint8_t> expected((size_t)256 * OLED_BUF_SIZE);
                CaptureStdout();
                for (int ch = 0; ch < 256; ch++) {
                    memcpy(Buffer, before[ch], sizeof Buffer);
                    ReferenceDisChar(x, y, (UBYTE)ch, font, bg_fg[0], bg_fg[1]);
                    memcpy(&expected[ch * OLED_BUF_SIZE], Buffer, sizeof Buffer);
                }
                const std::string expected_console = GetCapturedStdout();

                CaptureStdout();
                int wrong = -1;
                for (int ch = 0; ch < 256; ch++) {
                    memcpy(Buffer, before[ch], sizeof Buffer);
                    GUI_DisChar(x, y, (UBYTE)ch, font, bg_fg[0], bg_fg[1]);
                    if (wrong < 0 &&
                        memcmp(Buffer, &expected[ch * OLED_BUF_SIZE], sizeof Buffer) != 0) {
                        wrong = ch;
                        memcpy(got, Buffer, sizeof got);
                    }
                    cases++;
                    drawn += memcmp(&expected[ch * OLED_BUF_SIZE], before[ch], OLED_BUF_SIZE) != 0;
                }
                const std::string console = GetCapturedStdout();
                if (console != expected_console) {
                    for (int ch = 0; ch < 256; ch++) {
                        CaptureStdout();
                        ReferenceDisChar(x, y, (UBYTE)ch, font, bg_fg[0], bg_fg[1]);
                        const std::string one_expected = GetCapturedStdout();
                        CaptureStdout();
                        GUI_DisChar(x, y, (UBYTE)ch, font, bg_fg[0], bg_fg[1]);
                        const std::string one = GetCapturedStdout();
                        ASSERT_EQ(one_expected, one) << "console differs for code " << ch;
                    }
                    FAIL() << "console differs over the 256 codes";
                }
                if (wrong >= 0) {
                    ADD_FAILURE() << "framebuffer differs after code " << wrong;
                    EXPECT_EQ(Hex(&expected[wrong * OLED_BUF_SIZE]), Hex(got));
                    return;
                }
            }
        }
    }
    // The table must mostly draw, not only be refused.
    EXPECT_GT(drawn, cases / 6) << drawn << " of " << cases << " cases drew";
}

// A cell inside the area is stored by whole columns, not pixel by pixel:
// every row a cell can start on (each of the eight bit offsets in a page,
// the last page), columns where its 64-bit merge fits in the page and where
// it does not, right up to the last column, and one pixel past each edge,
// where the cell is cut off again. Every code, lit and dark ink, over a
// random picture, against the pixel walk.
TEST(Glyph, CellsStoredByColumnsMatchThePixelWalkAtEveryRow)
{
    std::mt19937 rng(38);
    std::vector<const FontDesc *> fonts = {&Font8, &Font12, &Font16, &Font20, &Font24};
    std::vector<RandomFont> randoms;
    for (uint16_t w : {1, 7, 8, 9, 16, 17}) {
        for (uint16_t h : {1, 8, 9, 16, 17}) randoms.push_back(MakeRandomFont(rng, w, h));
    }
    for (RandomFont &f : randoms) {
        f.desc.Table = f.table.data();
        fonts.push_back(&f.desc);
    }
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);
    const int codes = FONT_GLYPHS + 2;
    std::vector<uint8_t> pictures((size_t)codes * OLED_BUF_SIZE);
    std::vector<uint8_t> expected(pictures.size());
    long stored = 0;
    for (const FontDesc *font : fonts) {
        const int right = OLED_WIDTH - font->Width;
        const int bottom = OLED_HEIGHT - font->Height;
        for (int y = 0; y <= bottom + 1; y++) {
            for (int x : {0, 1, 8, 57, right - 8, right - 7, right - 1, right, right + 1}) {
                if (x < 0) continue;
                SCOPED_TRACE(testing::Message() << "font " << font->Width << "x" << font->Height
                                                << ", at (" << x << ", " << y << ")");
                for (size_t i = 0; i < pictures.size(); i += 4) {
                    const uint32_t r = rng();
                    memcpy(&pictures[i], &r, 4);
                }
                CaptureStdout();
                for (int i = 0; i < codes; i++) {
                    memcpy(Buffer, &pictures[i * OLED_BUF_SIZE], sizeof Buffer);
                    ReferenceDisChar((UWORD)x, (UWORD)y, (UBYTE)(FONT_FIRST_CHAR - 1 + i), font,
                                     COLOR_DARK, i % 2 ? COLOR_LIT : COLOR_DARK);
                    memcpy(&expected[i * OLED_BUF_SIZE], Buffer, sizeof Buffer);
                }
                const std::string expected_console = GetCapturedStdout();
                CaptureStdout();
                for (int i = 0; i < codes; i++) {
                    memcpy(Buffer, &pictures[i * OLED_BUF_SIZE], sizeof Buffer);
                    GUI_DisChar((UWORD)x, (UWORD)y, (UBYTE)(FONT_FIRST_CHAR - 1 + i), font,
                                COLOR_DARK, i % 2 ? COLOR_LIT : COLOR_DARK);
                    if (memcmp(Buffer, &expected[i * OLED_BUF_SIZE], sizeof Buffer) != 0) {
                        GetCapturedStdout();
                        ASSERT_EQ(Hex(&expected[i * OLED_BUF_SIZE]), Hex(Buffer))
                            << "code index " << i;
                    }
                    stored += x <= right && y <= bottom;
                }
                ASSERT_EQ(GetCapturedStdout(), expected_console);
            }
        }
    }
    EXPECT_GT(stored, 100000);
}

// The string walk as stated, glyph by glyph through the pixel walk.
void ReferenceDisString(UWORD x, UWORD y, const char *text, const FontDesc *font, UWORD background,
                        UWORD foreground)
{
    if (x > paint.Width || y > paint.Height) {
        puts("GUI_DisString_EN Input exceeds the normal display range\r");
        return;
    }
    UWORD cx = x;
    UWORD cy = y;
    for (const char *p = text; *p != '\0'; p++) {
        if ((int32_t)cx + font->Width > paint.Width) {
            cx = x;
            cy = (UWORD)(cy + font->Height);
        }
        if ((int32_t)cy + font->Height > paint.Height) {
            cx = x;
            cy = y;
        }
        ReferenceDisChar(cx, cy, (UBYTE)*p, font, background, foreground);
        cx = (UWORD)(cx + font->Width);
    }
}

// Strings draw their glyphs straight from the narrow fonts' column strips
// where a cell lies inside the area: start points all over the area and past
// its edges, so that strings wrap, start over at the top and are cut off at
// the right and the bottom; areas smaller than the framebuffer; codes with
// and without a glyph; transparent and painted, lit and dark; over random
// pictures. Each against the pixel walk, framebuffer and console.
TEST(Glyph, StringsFromColumnStripsMatchThePixelWalk)
{
    std::mt19937 rng(3838);
    const FontDesc *fonts[] = {&Font8, &Font12, &Font16};
    const Area areas[] = {{128, 32}, {100, 20}, {7, 12}, {127, 31}};
    const UWORD colours[][2] = {{0, 1}, {0, 0}, {1, 0}};
    const char *texts[] = {"eth :", "192.168.100.100", "Temp: 36.5 FAN: OFF", "\x01\x7f~ \xff",
                           "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"};
    uint8_t picture[OLED_BUF_SIZE];
    uint8_t expected[OLED_BUF_SIZE];
    long cases = 0;
    for (const Area &area : areas) {
        GUI_Init(area.width, area.height);
        for (const FontDesc *font : fonts) {
            std::vector<UWORD> xs = EdgePositions(paint.Width, font->Width);
            std::vector<UWORD> ys = EdgePositions(paint.Height, font->Height);
            for (int i = 0; i < 8; i++) ys.push_back((UWORD)i);
            for (UWORD x : xs) {
                for (UWORD y : ys) {
                    for (const UWORD *c : colours) {
                        const char *text = texts[rng() % (sizeof texts / sizeof texts[0])];
                        SCOPED_TRACE(testing::Message()
                                     << "area " << area.width << "x" << area.height << ", font "
                                     << font->Width << "x" << font->Height << ", at (" << x << ", "
                                     << y << "), colours " << c[0] << "/" << c[1] << ", text \""
                                     << text << "\"");
                        for (uint8_t &b : picture) b = (uint8_t)rng();
                        memcpy(Buffer, picture, sizeof Buffer);
                        CaptureStdout();
                        ReferenceDisString(x, y, text, font, c[0], c[1]);
                        const std::string expected_console = GetCapturedStdout();
                        memcpy(expected, Buffer, sizeof expected);
                        memcpy(Buffer, picture, sizeof Buffer);
                        CaptureStdout();
                        GUI_DisString_EN(x, y, text, font, c[0], c[1]);
                        const std::string console = GetCapturedStdout();
                        ASSERT_EQ(Hex(expected), Hex(Buffer));
                        ASSERT_EQ(expected_console, console);
                        cases++;
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 1000);
}

}  // namespace
