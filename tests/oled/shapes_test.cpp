// Lines, rectangles and circles: the points each one draws, the dotted style,
// and the three range checks.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "OLED_GUI.h"
#include "gui_picture.h"
#include "fresh.h"

using guitest::ExpectFrame;
using guitest::LitPixels;
using guitest::PointRefusals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Point = std::pair<int, int>;

// Checks what the line, rectangle and circle calls leave in the framebuffer, pixel by pixel, and
// what they print when points or whole shapes are refused. SetUp gives each test a fresh start, a
// full-size drawing area and a cleared picture, in that order, before the test draws. Most cases
// sit in tables that a test walks row by row, clearing the picture between rows because SetUp runs
// once per test, not once per row. Results are compared as point sets, as character pictures of a
// window, or as counts of lit pixels; where points fall outside the area, the captured console
// text is compared too.
class Shapes : public testing::Test {
protected:
    void SetUp() override
    {
        FreshStart();
        GUI_Init(OLED_WIDTH, OLED_HEIGHT);
        GUI_Clear();
    }
};

// Scans the whole frame, so a comparison with this set fails on a stray pixel anywhere as well as
// on a missing one.
std::set<Point> LitSet()
{
    std::set<Point> s;
    for (int y = 0; y < OLED_HEIGHT; y++) {
        for (int x = 0; x < OLED_WIDTH; x++) {
            if (guitest::Lit(x, y)) {
                s.insert({x, y});
            }
        }
    }
    return s;
}

// The order of the points matters because the dotted style counts along it. Direction matters too:
// from (0, 0) to (10, 3) the exact height at x = 5 is 1.5, and the tie goes away from the starting
// end, to 2 when drawn forwards and to 1 when drawn backwards.
static const struct {
    const char *why;
    UWORD x0, y0, x1, y1;
    std::vector<Point> points;  // in drawing order
} LINES[] = {
    {"shallow", 0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
    {"shallow, longer",
     0,
     0,
     10,
     3,
     {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 3}, {10, 3}}},
    {"the same drawn backwards: (5, 1) instead of (5, 2)",
     10,
     3,
     0,
     0,
     {{10, 3}, {9, 3}, {8, 2}, {7, 2}, {6, 2}, {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
    {"steep", 0, 0, 2, 5, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
    {"vertical", 3, 0, 3, 5, {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}},
    {"horizontal",
     0,
     7,
     10,
     7,
     {{0, 7}, {1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 7}, {7, 7}, {8, 7}, {9, 7}, {10, 7}}},
    {"upward across a page", 20, 9, 20, 6, {{20, 9}, {20, 8}, {20, 7}, {20, 6}}},
    {"single point", 3, 3, 3, 3, {{3, 3}}},
};

TEST_F(Shapes, LinePoints)
{
    for (const auto &c : LINES) {
        SCOPED_TRACE(c.why);
        const std::set<Point> all(c.points.begin(), c.points.end());
        std::set<Point> every_third;
        // Index 2 is the third point. The 5-point shallow line has one such point, (2, 1); the
        // single-point line has none, so its dotted form equals the solid one.
        for (size_t i = 2; i < c.points.size(); i += 3) {
            every_third.insert(c.points[i]);
        }

        GUI_Clear();
        GUI_DrawLine(c.x0, c.y0, c.x1, c.y1, COLOR_LIT, LINE_SOLID, 1);
        EXPECT_EQ(all, LitSet());

        // The dotted style shows the order: the 3rd, 6th, ... point is dark.
        memset(Buffer, 0xFF, sizeof Buffer);
        // Starting from lit pixels tells a gap that is cleared from one that is merely skipped: a
        // skipped point would stay lit and be missing from the dark set.
        GUI_DrawLine(c.x0, c.y0, c.x1, c.y1, COLOR_LIT, LINE_DOTTED, 1);
        std::set<Point> dark;
        for (int y = 0; y < OLED_HEIGHT; y++) {
            for (int x = 0; x < OLED_WIDTH; x++) {
                if (!guitest::Lit(x, y)) {
                    dark.insert({x, y});
                }
            }
        }
        EXPECT_EQ(every_third, dark);

        // On the lit frame the dots themselves could not be seen, so the same line is drawn again
        // on a dark one, where the points between the gaps must show up.
        GUI_Clear();
        GUI_DrawLine(c.x0, c.y0, c.x1, c.y1, COLOR_LIT, LINE_DOTTED, 1);
        std::set<Point> rest;
        for (const Point &p : all) {
            if (!every_third.count(p)) {
                rest.insert(p);
            }
        }
        EXPECT_EQ(rest, LitSet());
    }
}

TEST_F(Shapes, DottedLineOverLitPixels)
{
    memset(Buffer, 0xFF, sizeof Buffer);
    // Ten points, x = 0 to 9: the 3rd, 6th and 9th are x = 2, 5 and 8 and go dark, while the 10th
    // stays lit.
    GUI_DrawLine(0, 5, 9, 5, COLOR_LIT, LINE_DOTTED, 1);
    EXPECT_EQ(guitest::Rows({"###########", "##.##.##.##", "###########"}),
              guitest::Picture(0, 4, 11, 3));
    // The picture above covers 11 x 3 pixels; this count extends the check to the rest of the
    // frame, 4096 - 3 = 4093.
    EXPECT_EQ(OLED_WIDTH * OLED_HEIGHT - 3, LitPixels());
}

TEST_F(Shapes, DottedLineWithThickDotsClearsTheSquaresBefore)
{
    // Size 2 makes each dot a 3 x 3 square, so neighbours overlap and the drawing order decides
    // the result. The third point, x = 4, clears columns 3 to 5; x = 5 then lights 4 to 6 again,
    // which leaves column 3 dark. The last gap is at x = 13, and x = 14 lights 13 to 15 after it,
    // hence the three lit columns at the end.
    GUI_DrawLine(2, 10, 14, 10, COLOR_LIT, LINE_DOTTED, 2);
    ExpectFrame(0, 8,
                {
                    ".................",
                    ".##.##.##.##.###.",
                    ".##.##.##.##.###.",
                    ".##.##.##.##.###.",
                    ".................",
                });
}

TEST_F(Shapes, LineStyleOtherThanDottedIsSolid)
{
    // If the style 2 were taken as dotted, columns 2, 5 and 8 would be dark here.
    GUI_DrawLine(0, 0, 9, 0, COLOR_LIT, 2, 1);
    ExpectFrame(0, 0, {"##########.", "..........."});
}

// The windows start at (1, 1), so the rectangle from (2, 2) to (5, 4) has a one-pixel margin in
// which a side drawn too far out would show.
const std::vector<std::string> RECT_OUTLINE = {
    "......", ".####.", ".#..#.", ".####.", "......",
};
const std::vector<std::string> RECT_FILLED = {
    "......", ".####.", ".####.", "......", "......",
};
// With the bottom row left out, a filled rectangle whose top and bottom are both row 3 has no rows
// to draw.
const std::vector<std::string> RECT_NOTHING(5, "......");
const std::vector<std::string> RECT_ONE_ROW = {
    "......", "......", ".####.", "......", "......",
};

// Swapped corners must give the same picture as the usual order. The row with fill 2 differs from
// circles: a rectangle fills for it, whereas CIRCLE_COUNTS expects a circle to draw its outline.
static const struct {
    const char *why;
    UWORD x0, y0, x1, y1;
    UDOUBLE fill;
    const std::vector<std::string> &window;  // columns 1-6, rows 1-5
} RECTANGLES[] = {
    {"outline", 2, 2, 5, 4, FILL_EMPTY, RECT_OUTLINE},
    {"outline, corners given the other way", 5, 4, 2, 2, FILL_EMPTY, RECT_OUTLINE},
    {"outline, other diagonal", 2, 4, 5, 2, FILL_EMPTY, RECT_OUTLINE},
    {"filled leaves the bottom row out", 2, 2, 5, 4, FILL_FULL, RECT_FILLED},
    {"filled, corners given the other way", 5, 4, 2, 2, FILL_FULL, RECT_FILLED},
    {"any fill but 0 fills", 2, 2, 5, 4, 2, RECT_FILLED},
    {"filled, both corners on one row: nothing", 2, 3, 5, 3, FILL_FULL, RECT_NOTHING},
    {"outline, both corners on one row", 2, 3, 5, 3, FILL_EMPTY, RECT_ONE_ROW},
};

TEST_F(Shapes, Rectangles)
{
    for (const auto &c : RECTANGLES) {
        SCOPED_TRACE(c.why);
        GUI_Clear();
        GUI_DrawRectangle(c.x0, c.y0, c.x1, c.y1, COLOR_LIT, c.fill, 1);
        ExpectFrame(1, 1, c.window);
    }
}

TEST_F(Shapes, RectangleTouchingTheFarEdgesDrawsWhatIsInside)
{
    CaptureStdout();
    // The far corner equals the width and height, which the range check lets through; the points
    // on column 128 and row 32 are then refused one at a time. A corner shared by two edges is
    // refused once for each, so (128, 28) counts for the top and for the right edge.
    GUI_DrawRectangle(120, 28, 128, 32, COLOR_LIT, FILL_EMPTY, 1);
    // Top edge: (128, 28); left edge: (120, 32); right and bottom edges: all 5 + 9.
    EXPECT_EQ(PointRefusals(1 + 1 + 5 + 9), GetCapturedStdout());
    ExpectFrame(119, 27,
                {
                    ".........",
                    ".########",
                    ".#.......",
                    ".#.......",
                    ".#.......",
                });
}

// Radius 2 shows how the numbers arise: its outline is the border of a 5 x 5 square without the
// corners, 3 + 2 + 2 + 2 + 3 = 12, and filling adds the 3 x 3 inside for 21. At radius 0 both
// styles leave the one centre pixel.
static const struct {
    UWORD radius;
    UDOUBLE fill;
    int lit;
} CIRCLE_COUNTS[] = {
    {0, FILL_EMPTY, 1},  {0, FILL_FULL, 1},   {1, FILL_EMPTY, 4},
    {1, FILL_FULL, 5},   {2, FILL_EMPTY, 12}, {2, FILL_FULL, 21},
    {3, FILL_EMPTY, 16}, {3, FILL_FULL, 37},  {2, 2, 12},  // only exactly FILL_FULL fills
};

TEST_F(Shapes, CirclePixelCounts)
{
    for (const auto &c : CIRCLE_COUNTS) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << ", fill " << c.fill);
        GUI_Clear();
        GUI_DrawCircle(10, 10, c.radius, COLOR_LIT, c.fill, 1);
        EXPECT_EQ(c.lit, LitPixels());
        // An outline must leave the centre dark, except at radius 0, where the centre is the
        // outline. This catches a wrong shape that happens to have the right count.
        EXPECT_EQ(c.fill == FILL_FULL || c.radius == 0, guitest::Lit(10, 10));
    }
}

TEST_F(Shapes, CircleOutlineLeavesItsCentreAsItWas)
{
    // The centre is lit beforehand because on a dark frame an outline that clears it would look
    // the same as one that leaves it alone.
    GUI_DrawPoint(10, 10, COLOR_LIT, 1, DOT_AROUND);
    GUI_DrawCircle(10, 10, 1, COLOR_LIT, FILL_EMPTY, 1);
    ExpectFrame(9, 9, {".#.", "###", ".#."});
}

// The walk of radius 5 steps through (X, Y) = (0, 5), (1, 5), (2, 5), (3, 4).
const std::vector<std::string> RADIUS_5 = {
    "...#####...", "..#.....#..", ".#.......#.", "#.........#", "#.........#", "#.........#",
    "#.........#", "#.........#", ".#.......#.", "..#.....#..", "...#####...",
};

// 27 x 27 characters, twice the radius plus the centre. The filled-circle test derives its disc
// from this picture, so a change here changes both tests.
const std::vector<std::string> RADIUS_13 = {
    "..........#######..........", ".......###.......###.......", "......#.............#......",
    ".....#...............#.....", "....#.................#....", "...#...................#...",
    "..#.....................#..", ".#.......................#.", ".#.......................#.",
    ".#.......................#.", "#.........................#", "#.........................#",
    "#.........................#", "#.........................#", "#.........................#",
    "#.........................#", "#.........................#", ".#.......................#.",
    ".#.......................#.", ".#.......................#.", "..#.....................#..",
    "...#...................#...", "....#.................#....", ".....#...............#.....",
    "......#.............#......", ".......###.......###.......", "..........#######..........",
};

TEST_F(Shapes, CircleOutlines)
{
    GUI_DrawCircle(16, 10, 5, COLOR_LIT, FILL_EMPTY, 1);
    // The window's corner is the centre less the radius: 16 - 5 = 11 and 10 - 5 = 5.
    ExpectFrame(11, 5, RADIUS_5);

    GUI_Clear();
    GUI_DrawCircle(40, 15, 13, COLOR_LIT, FILL_EMPTY, 1);
    ExpectFrame(27, 2, RADIUS_13);
}

TEST_F(Shapes, FilledCircleCoversTheDiscInsideItsOutline)
{
    GUI_DrawCircle(40, 15, 13, COLOR_LIT, FILL_FULL, 1);
    std::vector<std::string> disc = RADIUS_13;
    for (std::string &row : disc) {
        // Each row of the outline has ink, so both searches succeed. The second row has its first
        // ink at 7 and its last at 19, and becomes a run of 13.
        const size_t first = row.find('#');
        const size_t last = row.rfind('#');
        row.replace(first, last - first + 1, last - first + 1, '#');
    }
    ExpectFrame(27, 2, disc);
}

TEST_F(Shapes, CircleCutAtTheLeftEdge)
{
    CaptureStdout();
    // Each step of the walk draws eight mirrored points, repeats included. In the first three
    // steps the two at 2 - 5 = -3 fall outside; in the step (3, 4) two lie at -1 and two at -2.
    GUI_DrawCircle(2, 10, 5, COLOR_LIT, FILL_EMPTY, 1);
    // Per step of the walk, the points left of column 0: 2, 2, 2, 4.
    EXPECT_EQ(PointRefusals(10), GetCapturedStdout());
    std::vector<std::string> visible;
    for (const std::string &row : RADIUS_5) {
        // The circle's leftmost column is -3, so dropping three characters puts column 0 first.
        visible.push_back(row.substr(3));
    }
    ExpectFrame(0, 5, visible);
}

TEST_F(Shapes, CircleCentredOnTheAreaWidth)
{
    CaptureStdout();
    // A centre on column 128 passes the range check, and the left half is drawn. Of the eight
    // points in each step (0, 3), (1, 3) and (2, 2), those at column 128 or beyond are refused: 6
    // + 4 + 4 = 14.
    GUI_DrawCircle(128, 10, 3, COLOR_LIT, FILL_EMPTY, 1);
    EXPECT_EQ(PointRefusals(14), GetCapturedStdout());
    ExpectFrame(124, 6,
                {
                    "....",
                    "...#",
                    "..#.",
                    ".#..",
                    ".#..",
                    ".#..",
                    "..#.",
                    "...#",
                    "....",
                });
}

// The limits differ by shape. Line ends and rectangle corners may equal the width or height and
// are refused one beyond it; a circle's centre may equal the width but not the height. The
// rectangle's message carries no function name, and the texts are compared exactly.
static const struct {
    const char *why;
    UWORD area_w, area_h;
    std::function<void()> draw;
    std::string console;
    // Zero for a refused shape, even where part of it lies inside the area. A line from 120 to 128
    // is not refused as a whole and lights the 8 points up to 127.
    int lit;
} RANGE_CHECKS[] = {
    {"line starting past the width", 128, 32, [] { GUI_DrawLine(129, 0, 0, 0, 1, 0, 1); },
     "GUI_DrawLine Input exceeds the normal display range\r\n", 0},
    {"line ending past the width", 128, 32, [] { GUI_DrawLine(0, 0, 129, 0, 1, 0, 1); },
     "GUI_DrawLine Input exceeds the normal display range\r\n", 0},
    {"line starting past the height", 128, 32, [] { GUI_DrawLine(0, 33, 0, 0, 1, 0, 1); },
     "GUI_DrawLine Input exceeds the normal display range\r\n", 0},
    {"line ending past the height", 128, 32, [] { GUI_DrawLine(0, 0, 0, 33, 1, 0, 1); },
     "GUI_DrawLine Input exceeds the normal display range\r\n", 0},
    {"line ending on the width: its last point refused", 128, 32,
     [] { GUI_DrawLine(120, 0, 128, 0, 1, 0, 1); }, PointRefusals(1), 8},
    {"line ending on the height", 128, 32, [] { GUI_DrawLine(0, 30, 0, 32, 1, 0, 1); },
     PointRefusals(1), 2},
    {"line past a smaller area", 100, 20, [] { GUI_DrawLine(0, 0, 101, 0, 1, 0, 1); },
     "GUI_DrawLine Input exceeds the normal display range\r\n", 0},
    {"rectangle past the width", 128, 32, [] { GUI_DrawRectangle(0, 0, 129, 5, 1, 0, 1); },
     "Input exceeds the normal display range\r\n", 0},
    {"rectangle past the height", 128, 32, [] { GUI_DrawRectangle(0, 33, 5, 0, 1, 1, 1); },
     "Input exceeds the normal display range\r\n", 0},
    {"rectangle past a smaller area", 100, 20, [] { GUI_DrawRectangle(101, 0, 0, 5, 1, 0, 1); },
     "Input exceeds the normal display range\r\n", 0},
    {"circle centred on the height", 128, 32, [] { GUI_DrawCircle(10, 32, 2, 1, 0, 1); },
     "GUI_DrawCircle Input exceeds the normal display range\r\n", 0},
    {"circle centred past the width", 128, 32, [] { GUI_DrawCircle(129, 10, 2, 1, 0, 1); },
     "GUI_DrawCircle Input exceeds the normal display range\r\n", 0},
    {"circle centred on the last row", 128, 32, [] { GUI_DrawCircle(10, 31, 0, 1, 0, 1); }, "", 1},
    {"circle centred on a smaller area's height", 100, 20,
     [] { GUI_DrawCircle(10, 20, 2, 1, 0, 1); },
     "GUI_DrawCircle Input exceeds the normal display range\r\n", 0},
};

TEST_F(Shapes, RangeChecksRefuseBeforeDrawing)
{
    for (const auto &c : RANGE_CHECKS) {
        SCOPED_TRACE(c.why);
        // The rows use different areas, so each one sets its own; the size left by SetUp or by the
        // previous row would move the limits.
        GUI_Init(c.area_w, c.area_h);
        GUI_Clear();
        // Capturing starts after the set-up calls, so the text compared comes from the drawing
        // call alone.
        CaptureStdout();
        c.draw();
        EXPECT_EQ(c.console, GetCapturedStdout());
        EXPECT_EQ(c.lit, LitPixels());
    }
}

}  // namespace
