// Framebuffer layout, the drawing area and dot plotting.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "OLED_GUI.h"
#include "gui_picture.h"
#include "fresh.h"

using guitest::ExpectFrame;
using guitest::LitPixels;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class Framebuffer : public testing::Test {
protected:
    void SetUp() override
    {
        FreshStart();
        GUI_Init(OLED_WIDTH, OLED_HEIGHT);
        GUI_Clear();
    }
};

static const struct {
    UWORD x, y;
    int byte, bit;
} PIXEL_ADDRESSES[] = {
    {0, 0, 0, 0},   {5, 13, 133, 5}, {127, 31, 511, 7}, {3, 7, 3, 7},  // last row of page 0
    {3, 8, 131, 0},                                                    // first row of page 1
};

TEST_F(Framebuffer, PixelLandsInItsByteAndBit)
{
    for (const auto &c : PIXEL_ADDRESSES) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        UBYTE expected[OLED_BUF_SIZE] = {};
        expected[c.byte] = (UBYTE)(1 << c.bit);

        GUI_Clear();
        GUI_DrawPoint(c.x, c.y, COLOR_LIT, 1, DOT_AROUND);
        EXPECT_EQ(0, memcmp(Buffer, expected, sizeof expected));

        // Dark over lit clears that one bit and keeps the other 7 of the byte.
        memset(Buffer, 0xFF, sizeof Buffer);
        memset(expected, 0xFF, sizeof expected);
        expected[c.byte] = (UBYTE) ~(1 << c.bit);
        GUI_DrawPoint(c.x, c.y, COLOR_DARK, 1, DOT_AROUND);
        EXPECT_EQ(0, memcmp(Buffer, expected, sizeof expected));
    }
}

TEST_F(Framebuffer, ColourOtherThanLitDarkens)
{
    GUI_DrawPoint(4, 4, COLOR_LIT, 1, DOT_AROUND);
    GUI_DrawPoint(4, 4, COLOR_LIT, 1, DOT_AROUND);
    EXPECT_TRUE(guitest::Lit(4, 4)) << "drawing a lit point twice leaves it lit";
    GUI_DrawPoint(4, 4, 2, 1, DOT_AROUND);
    EXPECT_FALSE(guitest::Lit(4, 4));
    GUI_DrawPoint(4, 4, COLOR_DARK, 1, DOT_AROUND);
    EXPECT_EQ(0, LitPixels()) << "dark over dark stays dark";
}

static const struct {
    UWORD area_w, area_h;  // passed to GUI_Init
    UWORD x, y;
    bool drawn;
} POINT_CHECKS[] = {
    {128, 32, 127, 31, true},       {128, 32, 128, 0, false},  {128, 32, 0, 32, false},
    {128, 32, 65535, 65535, false}, {100, 20, 99, 19, true},   {100, 20, 100, 0, false},
    {100, 20, 0, 20, false},        {0, 0, 0, 0, false},  // before GUI_Init every point is refused
    {200, 64, 127, 31, true},                             // limited to the framebuffer
    {200, 64, 128, 31, false},      {200, 64, 127, 32, false},
};

TEST_F(Framebuffer, PointOutsideTheAreaIsRefusedWithOneLine)
{
    for (const auto &c : POINT_CHECKS) {
        SCOPED_TRACE(testing::Message() << "area " << c.area_w << "x" << c.area_h << ", point ("
                                        << c.x << ", " << c.y << ")");
        GUI_Init(c.area_w, c.area_h);
        memset(Buffer, 0xA5, sizeof Buffer);
        UBYTE before[OLED_BUF_SIZE];
        memcpy(before, Buffer, sizeof before);

        CaptureStdout();
        GUI_DrawPoint(c.x, c.y, COLOR_LIT, 1, DOT_AROUND);
        const std::string out = GetCapturedStdout();

        if (c.drawn) {
            EXPECT_EQ("", out);
            EXPECT_TRUE(guitest::Lit(c.x, c.y));
        } else {
            EXPECT_EQ(guitest::PointRefusals(1), out);
            EXPECT_EQ(0, memcmp(Buffer, before, sizeof before));
        }
    }
}

TEST_F(Framebuffer, GUI_InitSetsTheAreaAndLimitsIt)
{
    GUI_Init(100, 20);
    EXPECT_EQ(100, paint.Width);
    EXPECT_EQ(20, paint.Height);
    GUI_Init(129, 33);
    EXPECT_EQ(128, paint.Width);
    EXPECT_EQ(32, paint.Height);
}

static const struct {
    const char *why;
    UWORD x, y;
    UDOUBLE size, style;
    int x0, y0;  // fixture window
    std::vector<std::string> rows;
} DOTS[] = {
    {"around, size 1: the point itself",
     10,
     10,
     1,
     DOT_AROUND,
     9,
     9,
     {
         "...",
         ".#.",
         "...",
     }},
    {"around, size 2: 3 x 3 centred",
     10,
     10,
     2,
     DOT_AROUND,
     8,
     8,
     {
         ".....",
         ".###.",
         ".###.",
         ".###.",
         ".....",
     }},
    {"around, size 3: 5 x 5 centred",
     10,
     10,
     3,
     DOT_AROUND,
     7,
     7,
     {
         ".......",
         ".#####.",
         ".#####.",
         ".#####.",
         ".#####.",
         ".#####.",
         ".......",
     }},
    {"around, size 0: nothing",
     10,
     10,
     0,
     DOT_AROUND,
     9,
     9,
     {
         "...",
         "...",
         "...",
     }},
    {"corner, size 1: one right and one down",
     10,
     10,
     1,
     DOT_CORNER,
     10,
     10,
     {
         "...",
         ".#.",
         "...",
     }},
    {"corner, size 2: not the point itself",
     10,
     10,
     2,
     DOT_CORNER,
     10,
     10,
     {
         "....",
         ".##.",
         ".##.",
         "....",
     }},
    {"corner is any style but 1",
     10,
     10,
     2,
     7,
     10,
     10,
     {
         "....",
         ".##.",
         ".##.",
         "....",
     }},
    {"corner, size 0: nothing",
     10,
     10,
     0,
     DOT_CORNER,
     10,
     10,
     {
         "...",
         "...",
         "...",
     }},
    {"around, size 2 at (0, 0): only the pixels inside",
     0,
     0,
     2,
     DOT_AROUND,
     0,
     0,
     {
         "##.",
         "##.",
         "...",
     }},
    {"around, size 2 at (127, 31)",
     127,
     31,
     2,
     DOT_AROUND,
     125,
     29,
     {
         "...",
         ".##",
         ".##",
     }},
    {"corner, size 1 at (127, 31): its pixel has no place",
     127,
     31,
     1,
     DOT_CORNER,
     126,
     30,
     {
         "..",
         "..",
     }},
    // Columns 128 and 129 must not spill into column 0 and 1 of the next page.
    {"around, size 3 at (127, 7): crosses a page at the right edge",
     127,
     7,
     3,
     DOT_AROUND,
     124,
     4,
     {
         "....",
         ".###",
         ".###",
         ".###",
         ".###",
         ".###",
         "....",
     }},
    {"around, size 2 at (0, 31): nothing wraps to the other side",
     0,
     31,
     2,
     DOT_AROUND,
     0,
     29,
     {
         "...",
         "##.",
         "##.",
     }},
};

TEST_F(Framebuffer, DotSquares)
{
    for (const auto &c : DOTS) {
        SCOPED_TRACE(c.why);
        GUI_Clear();
        CaptureStdout();
        GUI_DrawPoint(c.x, c.y, COLOR_LIT, c.size, c.style);
        EXPECT_EQ("", GetCapturedStdout());
        ExpectFrame(c.x0, c.y0, c.rows);
    }
}

// The positions along one axis that the plain loop over a dot's offsets
// stores: each offset's position wrapped to 16 bits, kept inside the
// framebuffer. The dot is the product of its runs along the two axes.
std::vector<bool> ReferenceRun(UWORD at, UDOUBLE size, UDOUBLE style, int count)
{
    std::vector<bool> hit(count, false);
    if (style == DOT_AROUND) {
        for (uint64_t i = 0; size > 0 && i < 2 * (uint64_t)size - 1; i++) {
            const UWORD p = (UWORD)(at + i - size + 1);
            if (p < count) hit[p] = true;
        }
    } else {
        for (uint64_t i = 0; i < size; i++) {
            const UWORD p = (UWORD)(at + 1 + i);
            if (p < count) hit[p] = true;
        }
    }
    return hit;
}

// The whole framebuffer as '#' and '.' rows, one string.
std::string Frame()
{
    return guitest::Picture(0, 0, OLED_WIDTH, OLED_HEIGHT);
}

std::string ReferenceFrame(UWORD x, UWORD y, UDOUBLE size, UDOUBLE style)
{
    const std::vector<bool> cols = ReferenceRun(x, size, style, OLED_WIDTH);
    const std::vector<bool> rows = ReferenceRun(y, size, style, OLED_HEIGHT);
    std::string s;
    for (int r = 0; r < OLED_HEIGHT; r++) {
        for (int c = 0; c < OLED_WIDTH; c++) s += cols[c] && rows[r] ? '#' : '.';
        s += '\n';
    }
    return s;
}

// Sizes on both sides of every edge a run can meet: the framebuffer's height
// and width, and the 16-bit wrap of positions (a run from the left of column 0
// comes back in from the right; one of 65536 or more covers every position).
const UDOUBLE LARGE_SIZES[] = {1,     2,     16,    17,    31,    32,     33,     64,
                               65,    127,   128,   129,   200,   30000,  32767,  32768,
                               32769, 65535, 65536, 65537, 98304, 131071, 131072, 131073};
const struct {
    UWORD x, y;
} DOT_PLACES[] = {{0, 0}, {5, 13}, {127, 31}, {64, 16}, {1, 30}, {126, 1}};

TEST_F(Framebuffer, LargeDotsLightWhatThePlainLoopLights)
{
    for (UDOUBLE style : {(UDOUBLE)DOT_AROUND, (UDOUBLE)DOT_CORNER}) {
        for (UDOUBLE size : LARGE_SIZES) {
            for (const auto &at : DOT_PLACES) {
                SCOPED_TRACE("style " + std::to_string(style) + ", size " + std::to_string(size) +
                             " at (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ")");
                const std::string expected = ReferenceFrame(at.x, at.y, size, style);
                GUI_Clear();
                GUI_DrawPoint(at.x, at.y, COLOR_LIT, size, style);
                ASSERT_EQ(Frame(), expected);
                // Darkening clears the same pixels and no other bit.
                memset(Buffer, 0xFF, sizeof Buffer);
                GUI_DrawPoint(at.x, at.y, COLOR_DARK, size, style);
                std::string inverse = expected;
                for (char &ch : inverse) ch = ch == '#' ? '.' : ch == '.' ? '#' : ch;
                ASSERT_EQ(Frame(), inverse);
            }
        }
    }
}

// Small squares against the plain loop over both offsets, which the axis-wise
// reference above stands for.
TEST_F(Framebuffer, SmallDotsMatchTheLoopOverTheirWholeSquare)
{
    for (UDOUBLE style : {(UDOUBLE)DOT_AROUND, (UDOUBLE)DOT_CORNER}) {
        for (UDOUBLE size = 0; size <= 40; size++) {
            for (const auto &at : DOT_PLACES) {
                UBYTE expected[OLED_BUF_SIZE] = {0};
                const uint64_t side =
                    style == DOT_AROUND ? (size ? 2 * (uint64_t)size - 1 : 0) : size;
                for (uint64_t i = 0; i < side; i++) {
                    for (uint64_t j = 0; j < side; j++) {
                        const UWORD px = style == DOT_AROUND ? (UWORD)(at.x + i - size + 1)
                                                             : (UWORD)(at.x + 1 + i);
                        const UWORD py = style == DOT_AROUND ? (UWORD)(at.y + j - size + 1)
                                                             : (UWORD)(at.y + 1 + j);
                        if (px < OLED_WIDTH && py < OLED_HEIGHT)
                            expected[px + (py / 8) * OLED_WIDTH] |= 1 << (py % 8);
                    }
                }
                GUI_Clear();
                GUI_DrawPoint(at.x, at.y, COLOR_LIT, size, style);
                ASSERT_EQ(memcmp(Buffer, expected, sizeof Buffer), 0)
                    << "style " << style << ", size " << size << " at (" << at.x << ", " << at.y
                    << ")";
            }
        }
    }
}

// A size no loop over the square could finish (0xFFFFFFFF is a -1 passed by
// mistake: 2^66 positions) covers every pixel and returns at once; so does
// one past 2^31, whose DOT_AROUND side 2 * size - 1 needs more than 32 bits.
TEST_F(Framebuffer, AHugeDotCoversTheFramebufferAndFinishes)
{
    for (UDOUBLE style : {(UDOUBLE)DOT_AROUND, (UDOUBLE)DOT_CORNER}) {
        for (UDOUBLE size :
             {UDOUBLE{0xFFFFFFFF}, UDOUBLE{0x80000000}, UDOUBLE{0x80000001}, UDOUBLE{0x80000003},
              UDOUBLE{0x80000040}, UDOUBLE{0x7FFFFFFF}, UDOUBLE{1} << 20}) {
            for (const auto &at : DOT_PLACES) {
                GUI_Clear();
                GUI_DrawPoint(at.x, at.y, COLOR_LIT, size, style);
                ASSERT_EQ(LitPixels(), OLED_WIDTH * OLED_HEIGHT)
                    << "style " << style << ", size " << size;
            }
        }
    }
}

TEST_F(Framebuffer, DotPixelsBeyondASmallerAreaAreStillStored)
{
    GUI_Init(100, 20);
    GUI_DrawPoint(99, 10, COLOR_LIT, 2, DOT_AROUND);
    ExpectFrame(97, 8,
                {
                    ".....",
                    ".###.",
                    ".###.",
                    ".###.",
                    ".....",
                });
}

TEST_F(Framebuffer, DarkDotClearsOnlyItsSquare)
{
    memset(Buffer, 0xFF, sizeof Buffer);
    GUI_DrawPoint(10, 10, COLOR_DARK, 2, DOT_AROUND);
    EXPECT_EQ(guitest::Rows({
                  "#####",
                  "#...#",
                  "#...#",
                  "#...#",
                  "#####",
              }),
              guitest::Picture(8, 8, 5, 5));
    EXPECT_EQ(OLED_WIDTH * OLED_HEIGHT - 9, LitPixels());
}

TEST_F(Framebuffer, ClearDarkensEverything)
{
    memset(Buffer, 0x5A, sizeof Buffer);
    GUI_DrawPoint(0, 0, COLOR_LIT, 3, DOT_AROUND);
    GUI_Clear();
    const UBYTE zero[OLED_BUF_SIZE] = {};
    EXPECT_EQ(0, memcmp(Buffer, zero, sizeof zero));
}

TEST_F(Framebuffer, BitmapIsCopiedInFramebufferOrder)
{
    UBYTE image[OLED_BUF_SIZE];
    for (int k = 0; k < OLED_BUF_SIZE; k++) {
        image[k] = (UBYTE)k;
    }
    GUI_Init(10, 10);  // the area is not consulted
    GUI_Disbitmap(image);
    EXPECT_EQ(0, memcmp(Buffer, image, sizeof image));
    // Byte 130 (0x82) is column 2 of page 1: rows 9 and 15 lit.
    EXPECT_EQ(guitest::Rows({".", "#", ".", ".", ".", ".", ".", "#"}),
              guitest::Picture(2, 8, 1, 8));
}

}  // namespace
