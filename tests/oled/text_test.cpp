// Glyphs and strings: bit layout, transparent and painted background, start
// checks, wrapping at the right edge and the bottom, codes without a glyph.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "OLED_GUI.h"
#include "gui_picture.h"
#include "fresh.h"

using guitest::ExpectFrame;
using guitest::LitPixels;
using guitest::Picture;
using guitest::PointRefusals;
using guitest::Rows;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A test font of 10 x 3 cells: two bytes per row, of which the second uses
// only its top two bits. The unused low bits are set on purpose: no reader
// may draw them. Its space is not blank, so that a substitute shows.
constexpr int TF_WIDTH = 10;
constexpr int TF_HEIGHT = 3;
// Ten columns need two bytes, with 8 pixels in the first and 2 in the second.
constexpr int TF_ROW_BYTES = 2;
constexpr int TF_GLYPH_BYTES = TF_HEIGHT * TF_ROW_BYTES;
constexpr int TF_TABLE_SIZE = FONT_GLYPHS * TF_GLYPH_BYTES;

const std::vector<std::string> TF_SPACE = {
    "#........#",
    ".#......#.",
    "..#....#..",
};
// 10 + 2 + 6 = 18 ink pixels, the number of refusals expected when the whole glyph falls outside
// the area.
const std::vector<std::string> TF_A = {
    "##########",
    "#........#",
    "#.#.#.#.##",
};
// The ink crosses from the first byte of a row into the second, so a reader that mishandles either
// byte changes the picture.
const std::vector<std::string> TF_TILDE = {
    "........##",
    ".......###",
    "......####",
};
// Stands for the codes that have a glyph but no picture of their own, so that reading a neighbour
// of ' ', 'A' or '~' by mistake shows.
const std::vector<std::string> TF_OTHER = {
    "....##....",
    "....##....",
    "....##....",
};
// Has to stay below TF_A: objects at this level are initialised in the order they are defined, and
// the count needs the finished picture.
const int TF_A_INK = guitest::CountLit(TF_A);

// Packs one picture into the table, leftmost pixel in the highest bit. The code must lie within
// the font's range, as the offset is not checked.
void StoreGlyph(uint8_t *table, int ch, const std::vector<std::string> &rows)
{
    uint8_t *glyph = table + (ch - FONT_FIRST_CHAR) * TF_GLYPH_BYTES;
    for (int r = 0; r < TF_HEIGHT; r++) {
        // The second byte starts with its six unused bits set and gains at most 0x80 and 0x40. The
        // row "#........#" becomes 0x80, 0x7F.
        uint8_t b[TF_ROW_BYTES] = {0, 0x3F};
        for (int c = 0; c < TF_WIDTH; c++) {
            if (rows[r][c] == '#') {
                b[c / 8] |= (uint8_t)(0x80 >> (c % 8));
            }
        }
        memcpy(glyph + r * TF_ROW_BYTES, b, TF_ROW_BYTES);
    }
}

// The test font's table twice in one mapping between inaccessible pages: once
// right after the lower guard, once ending right at the upper guard, so that
// a read before the first glyph or after the last one faults.
class GuardedFonts {
public:
    // Lays out four pages: guard, two pages of data, guard. On failure it leaves the map null and
    // the fonts empty, so ok() has to be asked before a font is used.
    GuardedFonts()
    {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        map_ = (uint8_t *)mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not null; turning it into null gives ok()
        // and the destructor a single value to test.
        if (map_ == MAP_FAILED) {
            map_ = nullptr;
            return;
        }
        uint8_t table[TF_TABLE_SIZE];
        // Every slot is filled first and the three special glyphs then overwrite theirs; in the
        // other order they would be lost.
        for (int ch = FONT_FIRST_CHAR; ch <= FONT_LAST_CHAR; ch++) {
            StoreGlyph(table, ch, TF_OTHER);
        }
        StoreGlyph(table, ' ', TF_SPACE);
        StoreGlyph(table, 'A', TF_A);
        StoreGlyph(table, '~', TF_TILDE);

        uint8_t *first = map_ + page_;
        // Ends exactly where the upper guard begins. The two copies stay apart as long as the
        // table fits into one page.
        uint8_t *last = map_ + 3 * page_ - TF_TABLE_SIZE;
        memcpy(first, table, TF_TABLE_SIZE);
        memcpy(last, table, TF_TABLE_SIZE);
        // Protection comes after the copying, since the data pages become read-only as well; from
        // then on a write to the font faults too.
        mprotect(map_, page_, PROT_NONE);
        mprotect(map_ + 3 * page_, page_, PROT_NONE);
        mprotect(map_ + page_, 2 * page_, PROT_READ);
        fonts_[0] = {first, TF_WIDTH, TF_HEIGHT};
        fonts_[1] = {last, TF_WIDTH, TF_HEIGHT};
    }
    ~GuardedFonts()
    {
        if (map_ != nullptr) {
            munmap(map_, 4 * page_);
        }
    }
    bool ok() const { return map_ != nullptr; }
    const FontDesc &at_start() const { return fonts_[0]; }
    const FontDesc &at_end() const { return fonts_[1]; }

private:
    size_t page_ = 0;
    uint8_t *map_ = nullptr;
    FontDesc fonts_[2] = {};
};

// GoogleTest builds a new fixture for each test, so each has its own mapping. If mapping failed,
// the assertion in SetUp keeps the test body from running with empty fonts.
class Text : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fonts_.ok());
        FreshStart();
        GUI_Init(OLED_WIDTH, OLED_HEIGHT);
        GUI_Clear();
    }
    GuardedFonts fonts_;
    // Must be declared after fonts_, because members are initialised in declaration order and this
    // one points into it. Tests use the copy behind the lower guard unless they pick the other.
    const FontDesc *font_ = &fonts_.at_start();
};

// A fixture with a one-pixel dark border around the cell at (x0 + 1, y0 + 1).
std::vector<std::string> Framed(const std::vector<std::string> &cell, char border = '.')
{
    std::vector<std::string> rows;
    // Two characters wider than the cell, one for each side: a 10 x 3 cell becomes 12 x 5.
    const std::string edge(cell[0].size() + 2, border);
    rows.push_back(edge);
    for (const std::string &r : cell) {
        rows.push_back(border + r + border);
    }
    rows.push_back(edge);
    return rows;
}

// The picture expected when the background is painted lit and the ink is dark.
std::vector<std::string> Inverse(const std::vector<std::string> &cell)
{
    std::vector<std::string> rows = cell;
    for (std::string &r : rows) {
        for (char &c : r) {
            c = c == '#' ? '.' : '#';
        }
    }
    return rows;
}

TEST_F(Text, GlyphRowsSpanTwoBytesAndUnusedBitsStayUndrawn)
{
    // The cell covers columns 5 to 14. If the set low bits were drawn, column 15, part of the dark
    // border, would light up first.
    GUI_DisChar(5, 4, 'A', font_, COLOR_DARK, COLOR_LIT);
    ExpectFrame(4, 3, Framed(TF_A));
}

TEST_F(Text, WidthOfWholeBytesTakesNoExtraByte)
{
    // 8 x 2 cells: one byte per row, glyphs back to back.
    uint8_t table[FONT_GLYPHS * 2] = {};
    const uint8_t b_rows[] = {0x81, 0x7E};  // 'B'
    const uint8_t c_rows[] = {0xF0, 0x0F};  // 'C', right after it
    memcpy(table + ('B' - FONT_FIRST_CHAR) * 2, b_rows, 2);
    memcpy(table + ('C' - FONT_FIRST_CHAR) * 2, c_rows, 2);
    const FontDesc font = {table, 8, 2};
    // Taking two bytes per row for a width of 8 would pull the bytes of 'C' into 'B'. Read
    // correctly, 0x81 and 0x7E give "#......#" above ".######.", with 'C' starting at column 8.
    GUI_DisString_EN(0, 0, "BC", &font, COLOR_DARK, COLOR_LIT);
    ExpectFrame(0, 0,
                {
                    "#......#####.....",
                    ".######.....####.",
                    ".................",
                });
}

TEST_F(Text, LastGlyphEndsAtTheTableEnd)
{
    // In this copy the last byte of '~' is the last readable one before the upper guard, so
    // reading a single byte too many faults.
    GUI_DisChar(5, 4, '~', &fonts_.at_end(), COLOR_DARK, COLOR_LIT);
    ExpectFrame(4, 3, Framed(TF_TILDE));
}

TEST_F(Text, CodeWithoutGlyphIsDrawnAsTheSpace)
{
    const UBYTE codes[] = {0x00, 0x0A, 0x0D, 0x1F, 0x7F, 0x80, 0xFF};
    // Both copies are needed: an index computed from a code below the range would run into the
    // lower guard, one from a code above it into the upper guard.
    for (const FontDesc *font : {&fonts_.at_start(), &fonts_.at_end()}) {
        for (UBYTE ch : codes) {
            SCOPED_TRACE(testing::Message() << "code " << (int)ch);
            GUI_Clear();
            GUI_DisChar(5, 4, ch, font, COLOR_DARK, COLOR_LIT);
            ExpectFrame(4, 3, Framed(TF_SPACE));
        }
    }
}

TEST_F(Text, EveryCodeReadsOnlyItsOwnGlyph)
{
    for (const FontDesc *font : {&fonts_.at_start(), &fonts_.at_end()}) {
        // The counter is an int because a UBYTE would wrap from 255 to 0 and the loop would never
        // end.
        for (int ch = 0; ch < 256; ch++) {
            SCOPED_TRACE(testing::Message() << "code " << ch);
            const std::vector<std::string> *glyph = &TF_OTHER;
            if (ch == 'A') {
                glyph = &TF_A;
            } else if (ch == '~') {
                glyph = &TF_TILDE;
            } else if (ch <= ' ' || ch > '~') {
                glyph = &TF_SPACE;
            }
            GUI_Clear();
            // Lit background and dark ink take the painting path, whereas the test before this one
            // uses the transparent path.
            GUI_DisChar(1, 1, (UBYTE)ch, font, COLOR_LIT, COLOR_DARK);
            ExpectFrame(0, 0, Framed(Inverse(*glyph)));
        }
    }
}

TEST_F(Text, ControlCharacterIsNoLineBreak)
{
    GUI_DisString_EN(0, 0, "A\nA", font_, COLOR_DARK, COLOR_LIT);
    std::vector<std::string> rows;
    for (int r = 0; r < TF_HEIGHT; r++) {
        // The newline takes up a cell like any other code and shows the space glyph, so the second
        // A starts at column 20 of the same row.
        rows.push_back(TF_A[r] + TF_SPACE[r] + TF_A[r] + ".");
    }
    rows.push_back(std::string(31, '.'));
    ExpectFrame(0, 0, rows);
}

// COLOR_DARK as background means that pixels without ink are left alone; other values are painted.
// That is why lit ink on a lit frame gives a solid block, while the background value 2 darkens the
// cell around the ink.
static const struct {
    const char *why;
    UBYTE prefill;
    UWORD background, foreground;
    std::vector<std::string> window;  // the cell with a one-pixel border
} BACKGROUNDS[] = {
    {"transparent on dark", 0x00, COLOR_DARK, COLOR_LIT, Framed(TF_A)},
    {"transparent on lit: non-ink pixels stay lit", 0xFF, COLOR_DARK, COLOR_LIT,
     Framed(std::vector<std::string>(TF_HEIGHT, std::string(TF_WIDTH, '#')), '#')},
    {"transparent, dark ink on lit", 0xFF, COLOR_DARK, COLOR_DARK, Framed(Inverse(TF_A), '#')},
    {"painted, inverse on dark: whole cell rewritten", 0x00, COLOR_LIT, COLOR_DARK,
     Framed(Inverse(TF_A))},
    {"painted with a darkening value on lit", 0xFF, 2, COLOR_LIT, Framed(TF_A, '#')},
};

TEST_F(Text, TransparentBackgroundKeepsNonInkPixels)
{
    for (const auto &c : BACKGROUNDS) {
        SCOPED_TRACE(c.why);
        memset(Buffer, c.prefill, sizeof Buffer);
        GUI_DisChar(5, 4, 'A', font_, c.background, c.foreground);
        const int w = (int)c.window[0].size();
        const int h = (int)c.window.size();
        EXPECT_EQ(Rows(c.window), Picture(4, 3, w, h));
        // Pixels beyond the window must keep the prefill. With 0xFF that is 4096 - 12 * 5 = 4036
        // lit ones, with 0x00 none.
        const int outside = c.prefill ? OLED_WIDTH * OLED_HEIGHT - w * h : 0;
        EXPECT_EQ(outside, LitPixels() - guitest::CountLit(c.window));
    }
}

enum Op { DIS_CHAR, DIS_STRING };

// A start equal to the width or height passes, and its pixels are then refused one by one: 18 for
// the ink alone, 10 * 3 = 30 when the background is painted. One further and the call is refused
// with a single message.
static const struct {
    const char *why;
    UWORD area_w, area_h;
    Op op;
    UWORD x, y;
    UWORD background;
    std::string console;
} START_CHECKS[] = {
    {"char one past the right edge", 128, 32, DIS_CHAR, 129, 0, COLOR_DARK,
     "GUI_DisChar Input exceeds the normal display range\r\n"},
    {"char one past the bottom", 128, 32, DIS_CHAR, 0, 33, COLOR_LIT,
     "GUI_DisChar Input exceeds the normal display range\r\n"},
    {"char on the right edge passes, its ink is refused", 128, 32, DIS_CHAR, 128, 0, COLOR_DARK,
     PointRefusals(TF_A_INK)},
    {"char on the right edge, painted: every pixel refused", 128, 32, DIS_CHAR, 128, 0, COLOR_LIT,
     PointRefusals(TF_WIDTH *TF_HEIGHT)},
    {"char on the bottom edge passes", 128, 32, DIS_CHAR, 0, 32, COLOR_DARK,
     PointRefusals(TF_A_INK)},
    {"char past a smaller area", 100, 20, DIS_CHAR, 101, 5, COLOR_DARK,
     "GUI_DisChar Input exceeds the normal display range\r\n"},
    {"char on a smaller area's edge", 100, 20, DIS_CHAR, 100, 5, COLOR_DARK,
     PointRefusals(TF_A_INK)},
    {"string one past the right edge", 128, 32, DIS_STRING, 129, 0, COLOR_DARK,
     "GUI_DisString_EN Input exceeds the normal display range\r\n"},
    {"string one past the bottom", 128, 32, DIS_STRING, 0, 33, COLOR_DARK,
     "GUI_DisString_EN Input exceeds the normal display range\r\n"},
    // The first character already moves to the next line, at the start column.
    {"string on the right edge passes", 128, 32, DIS_STRING, 128, 0, COLOR_DARK,
     PointRefusals(TF_A_INK)},
};

TEST_F(Text, StartPointBeyondTheAreaIsRefused)
{
    for (const auto &c : START_CHECKS) {
        SCOPED_TRACE(c.why);
        // The limit is the area set here, not the panel: in the 100 x 20 case a pixel at column
        // 100 is refused although the panel has 128 columns.
        GUI_Init(c.area_w, c.area_h);
        GUI_Clear();
        CaptureStdout();
        if (c.op == DIS_CHAR) {
            GUI_DisChar(c.x, c.y, 'A', font_, c.background, COLOR_LIT);
        } else {
            GUI_DisString_EN(c.x, c.y, "A", font_, c.background, COLOR_LIT);
        }
        EXPECT_EQ(c.console, GetCapturedStdout());
        // Holds for the starts that pass as well, since their cells lie wholly outside the area.
        EXPECT_EQ(0, LitPixels());
    }
}

TEST_F(Text, EmptyTextDrawsAndPrintsNothing)
{
    CaptureStdout();
    // Lit ink on a lit background would turn any drawn cell into a solid block, so even a blank
    // glyph could not go unnoticed.
    GUI_DisString_EN(0, 0, "", font_, COLOR_LIT, COLOR_LIT);
    EXPECT_EQ("", GetCapturedStdout());
    EXPECT_EQ(0, LitPixels());
}

// Font12's capital A, as the font stores it.
const std::vector<std::string> FONT12_A = {
    ".......", "..##...", "...#...", "..#.#..", "..#.#..", "..#.#..",
    ".#####.", ".#...#.", "###.###", ".......", ".......", ".......",
};

// The 12 x 7 cell stamped at (x, y) into a blank 128 x 32 picture, cut at its edges.
std::string StampedFrame(int x, int y, const std::vector<std::string> &cell)
{
    std::vector<std::string> rows(OLED_HEIGHT, std::string(OLED_WIDTH, '.'));
    for (int r = 0; r < (int)cell.size(); r++) {
        for (int c = 0; c < (int)cell[r].size(); c++) {
            // Cuts at the right and bottom only; x and y must not be negative.
            if (cell[r][c] == '#' && x + c < OLED_WIDTH && y + r < OLED_HEIGHT) {
                rows[y + r][x + c] = '#';
            }
        }
    }
    return Rows(rows);
}

// Font12 cells are 7 x 12, and a character moves down when its cell would end past column 128.
// From column 0, 18 cells fit (18 * 7 = 126). A third line would end at 24 + 12 = 36, past row 32,
// so the text returns to its start point. That point is used even if the cell does not fit there,
// which is why the row starting at 122 with one space still has a refused pixel.
static const struct {
    const char *why;
    UWORD x, y;
    int spaces;    // before the A
    int ax, ay;    // where the A lands
    int refusals;  // A's ink in column 128 is its bottom-right pixel
} WRAPS[] = {
    {"18th character at column 119", 0, 0, 17, 119, 0, 0},
    {"19th starts the second line", 0, 0, 18, 0, 12, 0},
    {"36th ends the second line", 0, 0, 35, 119, 12, 0},
    {"37th goes back to the start point", 0, 0, 36, 0, 0, 0},
    {"13 characters after the label", 35, 0, 12, 119, 0, 0},
    {"the 14th goes to (35, 12)", 35, 0, 13, 35, 12, 0},
    {"121 + 7 = 128 stays on the line", 121, 0, 0, 121, 0, 0},
    {"122 + 7 > 128 moves the first character down", 122, 0, 0, 122, 12, 1},
    {"past the bottom it goes back to the start point", 122, 0, 1, 122, 0, 1},
    {"20 + 12 = 32: the last line stays", 0, 20, 0, 0, 20, 0},
    {"too low for a line: every character at the start", 0, 21, 1, 0, 21, 0},
};

TEST_F(Text, StringWrapsAtTheRightEdgeAndStartsOverAtTheBottom)
{
    for (const auto &c : WRAPS) {
        SCOPED_TRACE(c.why);
        GUI_Clear();
        // The spaces draw nothing on the transparent background and just move the A to the cell
        // under test.
        const std::string text = std::string(c.spaces, ' ') + "A";
        CaptureStdout();
        GUI_DisString_EN(c.x, c.y, text.c_str(), &Font12, COLOR_DARK, COLOR_LIT);
        EXPECT_EQ(PointRefusals(c.refusals), GetCapturedStdout());
        // Compares the full frame, so an A drawn in a second place or ink from a space would fail
        // as well.
        EXPECT_EQ(StampedFrame(c.ax, c.ay, FONT12_A), Picture(0, 0, OLED_WIDTH, OLED_HEIGHT));
    }
}

TEST_F(Text, PaintedCellsTileTheLines)
{
    // Lit ink on a lit background fills each cell whatever its glyph.
    GUI_DisString_EN(0, 0, "0123456789ABCDEFGHIJ", &Font12, COLOR_LIT, COLOR_LIT);
    std::vector<std::string> rows;
    for (int r = 0; r < 12; r++) {
        // 18 cells of 7 columns cover 126; the last two columns stay dark because no further cell
        // fits.
        rows.push_back(std::string(126, '#') + "..");
    }
    for (int r = 0; r < 12; r++) {
        // The remaining two of the 20 characters cover 14 columns. Their rows follow the first
        // line without a gap, as lines are 12 rows apart.
        rows.push_back(std::string(14, '#') + std::string(114, '.'));
    }
    ExpectFrame(0, 0, rows);
}

}  // namespace
