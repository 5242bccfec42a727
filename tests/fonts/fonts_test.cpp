// The five glyph tables: layout invariants, where the ink sits, and the
// reference glyphs the board's screens were laid out with.
#include "fonts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the five glyph tables against expected cell sizes, ink positions and a few stored
// reference glyphs. A FontCase holds what one font should look like, and the FontTable tests run
// once for each entry of FONTS. Ink reads a single pixel; RowHasInk, InkRows and Picture build on
// it to give rows, vertical extents and readable pictures. SourceBytes parses the committed source
// text instead, because a pointer to a table does not carry its length.
struct FontCase {
    const char *name;
    const FontDesc *font;
    const uint8_t *table;
    uint16_t width;
    uint16_t height;
    unsigned bytesPerRow;
    unsigned tableSize;
    const char *source;  // generated source, relative to the repository
    int capTop;          // first and last cell row of capitals and digits
    int baseline;
};

// The order matters, as later tests pick Font12 as FONTS[1] and Font16 as FONTS[2]. The table size
// is 95 glyphs times height times bytes per row: for Font16, 95 * 16 * 2 = 3040.
const FontCase FONTS[] = {
    {"Font8", &Font8, Font8_Table, 5, 8, 1, 760, "fonts/font8.cpp", 1, 6},
    {"Font12", &Font12, Font12_Table, 7, 12, 1, 1140, "fonts/font12.cpp", 1, 8},
    {"Font16", &Font16, Font16_Table, 11, 16, 2, 3040, "fonts/font16.cpp", 2, 10},
    {"Font20", &Font20, Font20_Table, 14, 20, 2, 3800, "fonts/font20.cpp", 3, 15},
    {"Font24", &Font24, Font24_Table, 17, 24, 3, 6840, "fonts/font24.cpp", 1, 20},
};

// GoogleTest puts this in the test name, so it must be unique and made of letters, digits or
// underscores.
std::string Name(const testing::TestParamInfo<FontCase> &info)
{
    return info.param.name;
}
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FontCase; without it a failure would print the struct as raw bytes.
void PrintTo(const FontCase &f, std::ostream *os)
{
    *os << f.name;
}

// Glyphs follow each other in character order, rows from the top, with the leftmost pixel in the
// highest bit. In Font16, column 9 is in the row's second byte under mask 0x40. Nothing is
// range-checked: ch must lie between space and '~', and row and col inside the cell.
bool Ink(const FontCase &f, char ch, int row, int col)
{
    const uint8_t *glyph = f.table + (ch - FONT_FIRST_CHAR) * f.height * f.bytesPerRow;
    return glyph[row * f.bytesPerRow + col / 8] & (0x80 >> (col % 8));
}

bool RowHasInk(const FontCase &f, char ch, int row)
{
    // Stops at the cell width, so stray padding bits do not count as ink here;
    // BitsPastTheLastColumnAreZero looks at those.
    for (int c = 0; c < f.width; c++)
        if (Ink(f, ch, row, c)) return true;
    return false;
}

// First and last row with ink, or {-1, -1} for a blank glyph.
std::pair<int, int> InkRows(const FontCase &f, char ch)
{
    int first = -1, last = -1;
    for (int r = 0; r < f.height; r++) {
        if (!RowHasInk(f, ch, r)) continue;
        // The first row is set once while the last moves on with every inked row, so gaps inside a
        // glyph, as in ':', do not end the range.
        if (first < 0) first = r;
        last = r;
    }
    return {first, last};
}

// The bytes of the table as written in the committed source file.
std::vector<unsigned> SourceBytes(const FontCase &f)
{
    std::ifstream in(std::string(HATMON_SOURCE_DIR) + "/" + f.source);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned> bytes;
    size_t begin = text.find(std::string(f.name) + "_Table[] = {");
    size_t end = text.find("};", begin);
    // A source that cannot be opened gives empty text and ends here too; the empty result then
    // fails the caller's size check.
    if (begin == std::string::npos || end == std::string::npos) return bytes;
    std::istringstream body(text.substr(begin, end - begin));
    std::string line;
    // Drops the declaration line, so bytes are collected only from the lines below it.
    std::getline(body, line);
    while (std::getline(body, line)) {
        // Cuts a trailing comment so that a hex number in it is not counted as data. With no
        // comment, find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find("//"));
        for (size_t p = line.find("0x"); p != std::string::npos; p = line.find("0x", p + 2))
            bytes.push_back(std::strtoul(line.c_str() + p, nullptr, 16));
    }
    return bytes;
}

class FontTable : public testing::TestWithParam<FontCase> {};

TEST_P(FontTable, DescriptorNamesTheTableAndCell)
{
    const FontCase &f = GetParam();
    EXPECT_EQ(f.font->Table, f.table);
    EXPECT_EQ(f.font->Width, f.width);
    EXPECT_EQ(f.font->Height, f.height);
    // Rounds the width up to whole bytes: 17 columns give 2 + 1 = 3.
    EXPECT_EQ(f.bytesPerRow, f.width / 8u + (f.width % 8 ? 1u : 0u));
}

TEST_P(FontTable, TableHoldsExactly95GlyphsAndTildeEndsIt)
{
    const FontCase &f = GetParam();
    std::vector<unsigned> bytes = SourceBytes(f);
    // Must stop the test on a mismatch, because the loop below uses this count to index the
    // compiled table.
    ASSERT_EQ(bytes.size(), f.tableSize);
    for (unsigned i = 0; i < bytes.size(); i++) ASSERT_EQ(bytes[i], f.table[i]) << "byte " << i;
    unsigned glyphBytes = f.height * f.bytesPerRow;
    // Counts glyphs from the first character to '~' inclusive: 126 - 32 + 1 = 95, which for Font12
    // makes 95 * 12 = 1140 bytes.
    EXPECT_EQ(('~' - FONT_FIRST_CHAR + 1) * glyphBytes, f.tableSize);
    EXPECT_EQ(FONT_GLYPHS * glyphBytes, f.tableSize);
    EXPECT_TRUE(RowHasInk(f, '~', InkRows(f, '~').first));
}

TEST_P(FontTable, SpaceIsBlankAndEveryOtherGlyphHasInk)
{
    const FontCase &f = GetParam();
    for (unsigned i = 0; i < f.height * f.bytesPerRow; i++)
        EXPECT_EQ(f.table[i], 0) << "byte " << i;
    for (int ch = '!'; ch <= '~'; ch++)
        EXPECT_GE(InkRows(f, ch).first, 0) << "'" << char(ch) << "'";
}

TEST_P(FontTable, BitsPastTheLastColumnAreZero)
{
    const FontCase &f = GetParam();
    unsigned used = f.width % 8 ? f.width % 8 : 8;
    // Masks the padding in a row's last byte. Width 11 uses 3 bits there, leaving 0x1F; a width
    // divisible by 8 uses all 8, leaving 0.
    uint8_t unused = uint8_t(0xFF >> used);
    // Walks the rows of the whole table as one sequence; the message turns the index back into
    // glyph and row.
    for (unsigned row = 0; row < FONT_GLYPHS * f.height; row++)
        ASSERT_EQ(f.table[row * f.bytesPerRow + f.bytesPerRow - 1] & unused, 0)
            << "glyph " << row / f.height << " row " << row % f.height;
}

TEST_P(FontTable, CapitalsAndDigitsShareOneBaseline)
{
    const FontCase &f = GetParam();
    // J and Q are left out, so this test says nothing about where they end.
    for (char ch : std::string("0123456789ABCDEFGHIKLMNOPRSTUVWXYZ")) {
        auto [top, bottom] = InkRows(f, ch);
        EXPECT_EQ(bottom, f.baseline) << f.name << " '" << ch << "'";
        // capTop is a bound, not an exact row: a glyph may start lower but not higher. The
        // baseline above must match exactly.
        EXPECT_GE(top, f.capTop) << f.name << " '" << ch << "'";
    }
    for (char ch : std::string("gjpqy"))
        EXPECT_GT(InkRows(f, ch).second, f.baseline) << f.name << " '" << ch << "'";
}

INSTANTIATE_TEST_SUITE_P(AllFonts, FontTable, testing::ValuesIn(FONTS), Name);

// The status screen's font: capitals and digits on rows 1 to 8, descenders
// down to row 10, the underscore alone on row 11, nothing on row 0 but tall
// punctuation.
TEST(Font12, InkStaysInItsRows)
{
    const FontCase &f = FONTS[1];
    // Stricter than the shared test: the top row must match exactly, and J is included. Q is still
    // left out.
    for (char ch : std::string("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")) {
        EXPECT_EQ(InkRows(f, ch).first, 1) << "'" << ch << "'";
        EXPECT_EQ(InkRows(f, ch).second, 8) << "'" << ch << "'";
    }
    for (char ch : std::string("gjpqy")) EXPECT_EQ(InkRows(f, ch).second, 10) << "'" << ch << "'";
    EXPECT_EQ(InkRows(f, '_'), std::make_pair(11, 11));
    for (int ch = '!'; ch <= '~'; ch++) {
        if (ch == '_') continue;
        EXPECT_FALSE(RowHasInk(f, ch, 11)) << "'" << char(ch) << "'";
    }
    for (char ch : std::string(".:")) EXPECT_EQ(InkRows(f, ch).second, 8) << "'" << ch << "'";
}

// A glyph as rows of '#' (ink) and '.' for comparison with the table.
std::vector<std::string> Picture(const FontCase &f, char ch)
{
    std::vector<std::string> rows;
    for (int r = 0; r < f.height; r++) {
        std::string row;
        // Only real columns are drawn, so a Font16 row has 11 characters although it is stored in
        // 16 bits.
        for (int c = 0; c < f.width; c++) row += Ink(f, ch, r, c) ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

TEST(ReferenceGlyphs, StoredExactly)
{
    struct Reference {
        const FontCase &font;
        char ch;
        unsigned firstByte;
        std::vector<uint8_t> bytes;
    };
    const Reference refs[] = {
        {FONTS[1],
         '0',
         192,
         {0x00, 0x38, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x38, 0x00, 0x00, 0x00}},
        {FONTS[1],
         'A',
         396,
         {0x00, 0x30, 0x10, 0x28, 0x28, 0x28, 0x7C, 0x44, 0xEE, 0x00, 0x00, 0x00}},
        {FONTS[2], 'A', 1056, {0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x0F, 0x00, 0x09, 0x00, 0x19,
                               0x80, 0x19, 0x80, 0x1F, 0x80, 0x30, 0xC0, 0x30, 0xC0, 0x79, 0xE0,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Reference &ref : refs) {
        SCOPED_TRACE(std::string(ref.font.name) + " '" + ref.ch + "'");
        // Compares the computed offset with a literal one, so a shifted table start is caught
        // before the bytes are read: 'A' in Font12 is (65 - 32) * 12 = 396.
        ASSERT_EQ((ref.ch - FONT_FIRST_CHAR) * ref.font.height * ref.font.bytesPerRow,
                  ref.firstByte);
        for (unsigned i = 0; i < ref.bytes.size(); i++)
            EXPECT_EQ(ref.font.table[ref.firstByte + i], ref.bytes[i]) << "byte " << i;
    }
    // The same glyph as pixels, which also tests the bit order in Ink. Row 10 is stored as 0x79
    // 0xE0 and must come out as ".####..####".
    const std::vector<std::string> a16 = {
        "...........", "...........", "..######...", "....####...", "....#..#...", "...##..##..",
        "...##..##..", "...######..", "..##....##.", "..##....##.", ".####..####", "...........",
        "...........", "...........", "...........", "...........",
    };
    EXPECT_EQ(Picture(FONTS[2], 'A'), a16);
}

}  // namespace
