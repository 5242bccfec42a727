// Framebuffer layout, the drawing area and dot plotting.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "OLED_GUI.h"
#include "gui_picture.h"

using guitest::ExpectFrame;
using guitest::LitPixels;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class Framebuffer : public testing::Test {
 protected:
    void SetUp() override
    {
        GUI_Init(OLED_WIDTH, OLED_HEIGHT);
        GUI_Clear();
    }
};

static const struct {
    UWORD x, y;
    int byte, bit;
} PIXEL_ADDRESSES[] = {
    {0, 0, 0, 0},
    {5, 13, 133, 5},
    {127, 31, 511, 7},
    {3, 7, 3, 7},      // last row of page 0
    {3, 8, 131, 0},    // first row of page 1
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
        expected[c.byte] = (UBYTE)~(1 << c.bit);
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
    {128, 32, 127, 31, true},
    {128, 32, 128, 0, false},
    {128, 32, 0, 32, false},
    {128, 32, 65535, 65535, false},
    {100, 20, 99, 19, true},
    {100, 20, 100, 0, false},
    {100, 20, 0, 20, false},
    {0, 0, 0, 0, false},        // before GUI_Init every point is refused
    {200, 64, 127, 31, true},   // limited to the framebuffer
    {200, 64, 128, 31, false},
    {200, 64, 127, 32, false},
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
    {"around, size 1: the point itself", 10, 10, 1, DOT_AROUND, 9, 9, {
        "...",
        ".#.",
        "...",
    }},
    {"around, size 2: 3 x 3 centred", 10, 10, 2, DOT_AROUND, 8, 8, {
        ".....",
        ".###.",
        ".###.",
        ".###.",
        ".....",
    }},
    {"around, size 3: 5 x 5 centred", 10, 10, 3, DOT_AROUND, 7, 7, {
        ".......",
        ".#####.",
        ".#####.",
        ".#####.",
        ".#####.",
        ".#####.",
        ".......",
    }},
    {"around, size 0: nothing", 10, 10, 0, DOT_AROUND, 9, 9, {
        "...",
        "...",
        "...",
    }},
    {"corner, size 1: one right and one down", 10, 10, 1, DOT_CORNER, 10, 10, {
        "...",
        ".#.",
        "...",
    }},
    {"corner, size 2: not the point itself", 10, 10, 2, DOT_CORNER, 10, 10, {
        "....",
        ".##.",
        ".##.",
        "....",
    }},
    {"corner is any style but 1", 10, 10, 2, 7, 10, 10, {
        "....",
        ".##.",
        ".##.",
        "....",
    }},
    {"corner, size 0: nothing", 10, 10, 0, DOT_CORNER, 10, 10, {
        "...",
        "...",
        "...",
    }},
    {"around, size 2 at (0, 0): only the pixels inside", 0, 0, 2, DOT_AROUND, 0, 0, {
        "##.",
        "##.",
        "...",
    }},
    {"around, size 2 at (127, 31)", 127, 31, 2, DOT_AROUND, 125, 29, {
        "...",
        ".##",
        ".##",
    }},
    {"corner, size 1 at (127, 31): its pixel has no place", 127, 31, 1, DOT_CORNER, 126, 30, {
        "..",
        "..",
    }},
    // Columns 128 and 129 must not spill into column 0 and 1 of the next page.
    {"around, size 3 at (127, 7): crosses a page at the right edge", 127, 7, 3, DOT_AROUND,
     124, 4, {
        "....",
        ".###",
        ".###",
        ".###",
        ".###",
        ".###",
        "....",
    }},
    {"around, size 2 at (0, 31): nothing wraps to the other side", 0, 31, 2, DOT_AROUND, 0, 29, {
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

TEST_F(Framebuffer, DotPixelsBeyondASmallerAreaAreStillStored)
{
    GUI_Init(100, 20);
    GUI_DrawPoint(99, 10, COLOR_LIT, 2, DOT_AROUND);
    ExpectFrame(97, 8, {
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
