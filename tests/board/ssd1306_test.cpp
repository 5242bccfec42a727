// The SSD1306 model against the datasheet: framing, addressing, the path from
// GDDRAM to the glass. Every sequence here is written from the command table,
// not from what our driver sends.
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ssd1306.h"

namespace {

using vboard::Ssd1306;
using Tx = std::vector<uint8_t>;
using Seq = std::vector<Tx>;

// Joins sequences in order into one. Transaction boundaries survive the join, so a control byte
// still starts each element and play() still ends each one separately.
Seq cat(std::initializer_list<Seq> parts)
{
    Seq out;
    for (const Seq &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One transaction: a command stream (control byte 0x00).
Seq cmd(std::initializer_list<uint8_t> bytes)
{
    // The braces make a one-element vector holding the control byte. With parentheses the same
    // value would be a length, and the vector would start out empty.
    Tx t{0x00};
    t.insert(t.end(), bytes);
    return {t};
}

// One transaction: a data stream (control byte 0x40).
Seq data(std::initializer_list<uint8_t> bytes)
{
    Tx t{0x40};
    t.insert(t.end(), bytes);
    return {t};
}

// One data transaction of n equal bytes. The vector is one longer than n because its first element
// is then overwritten with the control byte: data_n(512, 0x01) is 513 bytes on the bus.
Seq data_n(size_t n, uint8_t value)
{
    Tx t(n + 1, value);
    t[0] = 0x40;
    return {t};
}

// The module's known-good bring-up: pump on, 32 rows, sequential COM pins,
// upright through 0xA1 and 0xC8.
const Seq UPRIGHT = cmd({0xAE, 0xD5, 0x80, 0xA8, 0x1F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0xA1, 0xC8,
                         0xDA, 0x02, 0x81, 0x8F, 0xD9, 0xF1, 0xDB, 0x20, 0xA4, 0xA6, 0xAF});
// The same with 0xA0 and 0xC0.
const Seq ROTATED =
    cmd({0xAE, 0xA8, 0x1F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0xA0, 0xC0, 0xDA, 0x02, 0xAF});

// All 8 pages in page addressing mode, zero except the given bytes, keyed by
// page * 128 + column (the framebuffer layout for pages 0..3).
Seq frame(const std::map<int, uint8_t> &bytes)
{
    // Sent as two transactions per page: page and column 0 (0xB0 + p, low nibble 0x00, high nibble
    // 0x10), then 128 data bytes. The chip must be in page addressing mode, its power-on mode, or
    // the 0xB0 commands would not place the data. Keys from 512 up reach pages 4 to 7, which the
    // 32-row cases see only through the start line.
    Seq out;
    for (int p = 0; p < vboard::GDDRAM_PAGES; ++p) {
        out.push_back({0x00, static_cast<uint8_t>(0xB0 + p), 0x00, 0x10});
        Tx t{0x40};
        for (int c = 0; c < vboard::GDDRAM_COLUMNS; ++c) {
            auto it = bytes.find(p * 128 + c);
            t.push_back(it == bytes.end() ? 0 : it->second);
        }
        out.push_back(t);
    }
    return out;
}

// Every page 0xFF, the invisible ones too: a row that is not driven must stay
// dark even though RAM behind it is set.
Seq all_pages_full()
{
    // 1024 is 8 pages of 128 columns, so no cell keeps its power-on content.
    std::map<int, uint8_t> b;
    for (int i = 0; i < 1024; ++i) b[i] = 0xFF;
    return frame(b);
}

// Sends the sequence as a bus master would, with a stop after each transaction. The stop ends the
// framing, so the next transaction must open with a control byte of its own. A command still
// waiting for parameters outlives it, and several tests here depend on that.
void play(Ssd1306 &chip, const Seq &seq)
{
    for (const Tx &t : seq) {
        chip.write(t.data(), t.size());
        chip.stop();
    }
}

// Filled into RAM before each addressing case. No data byte in the table has this value, so a cell
// that still holds it was not written.
constexpr uint8_t UNWRITTEN = 0xEE;

// The segment is the physical RAM column, read without the remap. It differs from the column
// address a program sends once 0xA1 is in force.
struct RamCell {
    int page, segment;
    uint8_t value;
};

// A sequence, the cells it must leave in RAM and the final pointer. The col field is a column
// address, not a segment: the 0xA1 case ends at col 2 although its bytes lie in segments 127 and
// 126.
struct RamCase {
    const char *why;
    Seq seq;
    std::vector<RamCell> ram;
    int page, col;  // pointer afterwards
};

std::vector<RamCase> ram_cases()
{
    // The window is 124 columns (2 to 125) by 6 pages (1 to 6), so 744 bytes fill it exactly. The
    // extra byte 0x99 must then land on the window's first cell, (1, 2), and leave the pointer at
    // (1, 3).
    Seq horizontal_traversal = cat({cmd({0x20, 0x00, 0x21, 0x02, 0x7D, 0x22, 0x01, 0x06}),
                                    data_n(124 * 6, 0x3C), data({0x99})});
    // Expected cells follow from the pointer's path. In the vertical case the window is columns
    // 16-17, pages 2-3: 0xA1 goes to (2,16), 0xA2 to (3,16), 0xA3 to (2,17), 0xA4 to (3,17), and
    // 0xA5 wraps round onto (2,16), which is why 0xA1 is not expected anywhere. In page mode 0x0F
    // and 0x17 set the low and high column nibbles, giving 0x7F, column 127. In the split-command
    // case five bytes go into a 2 by 2 window, so the fifth replaces the first.
    return {
        {"page mode: B2 03 10 is page 2 column 3 (datasheet example)",
         cat({cmd({0xB2, 0x03, 0x10}), data({0xAA, 0xBB})}),
         {{2, 3, 0xAA}, {2, 4, 0xBB}},
         2,
         5},
        {"page mode: column 127 wraps to 0, the page stays",
         cat({cmd({0xB1, 0x0F, 0x17}), data({0x11, 0x22})}),
         {{1, 127, 0x11}, {1, 0, 0x22}},
         1,
         1},
        {"horizontal: column window 2-125, pages 1-6 wrap back to (1, 2)",
         horizontal_traversal,
         {{1, 2, 0x99}, {1, 3, 0x3C}, {6, 125, 0x3C}, {6, 126, UNWRITTEN}, {0, 2, UNWRITTEN}},
         1,
         3},
        {"horizontal: 512 bytes with page window 0-7 leave the pointer on page 4",
         cat({cmd({0x20, 0x00, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x07}), data_n(512, 0x01)}),
         {{3, 127, 0x01}},
         4,
         0},
        {"vertical: page first, then column; wraps to the window start",
         cat({cmd({0x20, 0x01, 0x21, 0x10, 0x11, 0x22, 0x02, 0x03}),
              data({0xA1, 0xA2, 0xA3, 0xA4, 0xA5})}),
         {{2, 16, 0xA5}, {3, 16, 0xA2}, {2, 17, 0xA3}, {3, 17, 0xA4}},
         3,
         16},
        {"0x80/0xC0 pairs alternate command and data in one transaction",
         {{0x80, 0xB3, 0x80, 0x05, 0x80, 0x10, 0xC0, 0x5A, 0xC0, 0xA5}},
         {{3, 5, 0x5A}, {3, 6, 0xA5}},
         3,
         7},
        {"0x40 inside a command stream is start line 0, not data",
         cat({cmd({0xB4, 0x40, 0x07, 0x10}), data({0x77})}),
         {{4, 7, 0x77}},
         4,
         8},
        {"0x80, 0x00 and 0xC0 inside a data stream are data",
         cat({cmd({0xB5, 0x00, 0x10}), data({0x80, 0x00, 0xC0})}),
         {{5, 0, 0x80}, {5, 1, 0x00}, {5, 2, 0xC0}},
         5,
         3},
        {"a multi-byte command gets its parameters across transactions",
         cat({cmd({0x20}),
              cmd({0x00}),
              cmd({0x21}),
              cmd({0x40}),
              {{0x80, 0x41}},
              cmd({0x22, 0x06}),
              cmd({0x07}),
              data({1, 2, 3, 4, 5})}),
         {{6, 64, 5}, {6, 65, 2}, {7, 64, 3}, {7, 65, 4}, {6, 66, UNWRITTEN}},
         6,
         65},
        {"0xA1 stores column c at segment 127 - c; 0xA0 later moves nothing",
         cat({cmd({0xA1, 0xB0, 0x00, 0x10}), data({0x01, 0x02}), cmd({0xA0})}),
         {{0, 127, 0x01}, {0, 126, 0x02}},
         0,
         2},
    };
}

TEST(Ssd1306Ram, TableOfAddressingAndFraming)
{
    // A new chip per case, because addressing mode, windows and remap persist and would carry over
    // into the next row of the table.
    for (const RamCase &c : ram_cases()) {
        SCOPED_TRACE(c.why);
        Ssd1306 chip;
        // Known content everywhere, so a missed or misplaced write shows.
        std::map<int, uint8_t> fill;
        for (int i = 0; i < 1024; ++i) fill[i] = UNWRITTEN;
        // The fill goes through the chip's own page-mode writes and relies on a new chip being in
        // that mode. It ends before the case starts, so c.seq has to set any pointer it depends
        // on.
        play(chip, frame(fill));
        play(chip, c.seq);
        for (const RamCell &cell : c.ram)
            EXPECT_EQ(chip.segment_ram(cell.page, cell.segment), cell.value)
                << "page " << cell.page << " segment " << cell.segment;
        // The pointer is checked as well as the cells, since a wrong wrap after the last byte
        // would leave RAM correct and misplace the next write.
        EXPECT_EQ(chip.page_pointer(), c.page);
        EXPECT_EQ(chip.column_pointer(), c.col);
        // -1 means that no command is waiting for parameters, so the sequence was consumed to its
        // end.
        EXPECT_EQ(chip.pending_command(), -1);
    }
}

TEST(Ssd1306Ram, GddramByColumnAddressFollowsTheCurrentRemap)
{
    Ssd1306 chip;
    // With 0xA1 in force the byte for column 0 is stored in segment 127. gddram() translates its
    // column through the remap of the moment, so column 0 finds it again.
    play(chip, cat({cmd({0xA1, 0xB0, 0x00, 0x10}), data({0x5A})}));
    EXPECT_EQ(chip.gddram(0, 0), 0x5A);
    // The byte stays in segment 127. Without the remap that segment is column 127, so the same
    // cell now answers to another address.
    play(chip, cmd({0xA0}));
    EXPECT_EQ(chip.gddram(0, 127), 0x5A);
}

struct Pixel {
    int x, y;
};

// lit_count is exact for the whole glass. Where it equals the number of lit points listed, the two
// together fix every pixel; in the cases with full pages the points only mark where the lit area
// begins or ends.
struct PanelCase {
    const char *why;
    Seq seq;
    int lit_count;
    std::vector<Pixel> lit;
    std::vector<Pixel> dark;
};

// Framebuffer pixels (0,0), (127,31) and (5,10).
const std::map<int, uint8_t> THREE_PIXELS = {{0, 0x01}, {3 * 128 + 127, 0x80}, {1 * 128 + 5, 0x04}};

std::vector<PanelCase> panel_cases()
{
    return {
        {"0xA1 + 0xC8: framebuffer pixel (x, y) is panel pixel (x, y)",
         cat({UPRIGHT, frame(THREE_PIXELS)}),
         3,
         {{0, 0}, {127, 31}, {5, 10}},
         {}},
        {"0xA0 + 0xC0: the same data rotated by 180 degrees",
         cat({ROTATED, frame(THREE_PIXELS)}),
         3,
         {{127, 31}, {0, 0}, {122, 21}},
         {}},
        {"0xC0 after the data flips the rows at once",
         cat({UPRIGHT, frame(THREE_PIXELS), cmd({0xC0})}),
         3,
         {{0, 31}, {127, 0}, {5, 21}},
         {}},
        {"0xA0 after the data mirrors nothing",
         cat({UPRIGHT, frame(THREE_PIXELS), cmd({0xA0})}),
         3,
         {{0, 0}, {127, 31}, {5, 10}},
         {}},
        {"start line 8 shows RAM row 8 on the top row",
         cat({UPRIGHT, frame({{128 + 9, 0x01}, {4 * 128 + 9, 0x80}}), cmd({0x48})}),
         2,
         {{9, 0}, {9, 31}},
         {}},
        {"offset 4: row y shows scan row y + 4; the last four rows are not driven",
         cat({UPRIGHT, all_pages_full(), cmd({0xD3, 0x04})}),
         28 * 128,
         {{0, 27}},
         {{0, 28}}},
        {"multiplex 16: only sixteen rows are scanned",
         cat({UPRIGHT, all_pages_full(), cmd({0xA8, 0x0F})}),
         16 * 128,
         {{0, 16}},
         {{0, 15}}},
        {"display off: dark with valid RAM",
         cat({UPRIGHT, all_pages_full(), cmd({0xAE})}),
         0,
         {},
         {}},
        {"charge pump never enabled: dark even after 0xAF",
         cat({cmd({0xA8, 0x1F, 0xA1, 0xC8, 0xDA, 0x02, 0xAF}), all_pages_full()}),
         0,
         {},
         {}},
        {"charge pump switched off: dark",
         cat({UPRIGHT, all_pages_full(), cmd({0x8D, 0x10})}),
         0,
         {},
         {}},
        {"inverse: RAM 0 is lit, RAM 1 dark",
         cat({UPRIGHT, frame({{0, 0x01}}), cmd({0xA7})}),
         4096 - 1,
         {{1, 0}},
         {{0, 0}}},
        {"entire on lights every pixel whatever RAM and 0xA7 say",
         cat({UPRIGHT, frame({{0, 0x01}}), cmd({0xA7, 0xA5})}),
         4096,
         {},
         {}},
        {"0xA4 returns to RAM",
         cat({UPRIGHT, frame({{0, 0x01}}), cmd({0xA5, 0xA4})}),
         1,
         {{0, 0}},
         {}},
        {"alternative COM pins (0x12) with 32 rows: odd RAM rows on the lower half only",
         cat({UPRIGHT, frame({{0, 0x0E}}), cmd({0xDA, 0x12})}),
         2,
         {{0, 16}, {0, 17}},
         {}},
    };
}

TEST(Ssd1306Panel, TableOfWhatTheGlassShows)
{
    for (const PanelCase &c : panel_cases()) {
        SCOPED_TRACE(c.why);
        Ssd1306 chip;
        play(chip, c.seq);
        // The view is taken once, after the whole sequence, so settings sent after the data are
        // applied to RAM that is already stored. That is what separates 0xC0, which flips the
        // picture at once, from 0xA0, which affects later writes.
        const vboard::PanelImage img = chip.view();
        EXPECT_EQ(img.lit_count(), c.lit_count);
        for (const Pixel &p : c.lit) EXPECT_TRUE(img.lit(p.x, p.y)) << p.x << "," << p.y;
        for (const Pixel &p : c.dark) EXPECT_FALSE(img.lit(p.x, p.y)) << p.x << "," << p.y;
    }
}

TEST(Ssd1306State, PowerOnValues)
{
    Ssd1306 chip;
    // Moves the mode, both windows, inverse and scrolling away from their reset values first, so
    // that power_on() has something to restore.
    play(chip, cat({UPRIGHT, cmd({0x20, 0x00, 0x21, 0x05, 0x06, 0x22, 0x01, 0x02, 0xA7, 0x2F})}));
    chip.power_on();
    EXPECT_FALSE(chip.display_on());
    EXPECT_FALSE(chip.charge_pump_on());
    EXPECT_FALSE(chip.entire_on());
    EXPECT_FALSE(chip.inverse());
    EXPECT_FALSE(chip.segment_remap());
    EXPECT_FALSE(chip.com_scan_remap());
    EXPECT_FALSE(chip.scrolling());
    EXPECT_EQ(chip.contrast(), 0x7F);
    EXPECT_EQ(chip.addressing_mode(), 2);
    // Reported as a number of rows, one more than the command's parameter: 0x1F reads back as 32,
    // and the reset value is 64.
    EXPECT_EQ(chip.multiplex(), 64);
    EXPECT_EQ(chip.display_offset(), 0);
    EXPECT_EQ(chip.start_line(), 0);
    EXPECT_EQ(chip.com_pins(), 0x12);
    EXPECT_EQ(chip.clock_setting(), 0x80);
    EXPECT_EQ(chip.precharge_setting(), 0x22);
    EXPECT_EQ(chip.vcomh_setting(), 0x20);
    EXPECT_EQ(chip.column_start(), 0);
    EXPECT_EQ(chip.column_end(), 127);
    EXPECT_EQ(chip.page_start(), 0);
    EXPECT_EQ(chip.page_end(), 7);
    EXPECT_EQ(chip.page_pointer(), 0);
    EXPECT_EQ(chip.column_pointer(), 0);
    // A default PanelImage is entirely dark, and so must the view be while display and charge pump
    // are off, whatever RAM holds.
    EXPECT_TRUE(chip.view() == vboard::PanelImage());
    // RAM is not cleared at reset: software that never clears it must show it.
    int nonzero = 0;
    // No data byte was sent in this test, so the content is the model's own. More than half of the
    // 512 cells in pages 0 to 3 must be nonzero.
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 128; ++c) nonzero += chip.segment_ram(p, c) != 0;
    EXPECT_GT(nonzero, 256);
}

TEST(Ssd1306State, SettingsAreKeptAndReadable)
{
    Ssd1306 chip;
    play(chip, UPRIGHT);
    EXPECT_EQ(chip.contrast(), 0x8F);
    EXPECT_EQ(chip.clock_setting(), 0x80);
    EXPECT_EQ(chip.precharge_setting(), 0xF1);
    EXPECT_EQ(chip.vcomh_setting(), 0x20);
    EXPECT_EQ(chip.multiplex(), 32);
    EXPECT_EQ(chip.com_pins(), 0x02);
    EXPECT_TRUE(chip.display_on());
    EXPECT_TRUE(chip.charge_pump_on());
    // The streamed message is evaluated only when the check fails, so events()[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(chip.events().empty()) << chip.events()[0];
}

TEST(Ssd1306State, StatusByteFollowsDisplayOnOff)
{
    Ssd1306 chip;
    uint8_t b[2] = {0, 0};
    // Bit 6 of the status is set while the display is off, and the low bits read 0x06 here, giving
    // 0x46. A longer read repeats the same byte.
    ASSERT_TRUE(chip.read(b, 2));
    EXPECT_EQ(b[0], 0x46);
    EXPECT_EQ(b[1], 0x46);
    play(chip, cmd({0xAF}));
    // The low bits can be chosen by the test. With the display on, bit 6 is clear and the whole
    // byte is the chosen 0x03.
    chip.set_status_low_bits(0x03);
    ASSERT_TRUE(chip.read(b, 1));
    EXPECT_EQ(b[0], 0x03);
}

TEST(Ssd1306State, ScrollCommandsAreRecordedWithTheirParameters)
{
    Ssd1306 chip;
    // 0x26 takes six parameters: two come in the first transaction and four in the second. The
    // 0x2F that follows is therefore an opcode again, recorded as the second entry, and starts the
    // scroll.
    play(chip, cat({cmd({0x26, 0x00, 0x01}), cmd({0x07, 0x03, 0x00, 0xFF, 0x2F})}));
    ASSERT_EQ(chip.scroll_commands().size(), 2u);
    EXPECT_EQ(chip.scroll_commands()[0], (Tx{0x26, 0x00, 0x01, 0x07, 0x03, 0x00, 0xFF}));
    EXPECT_TRUE(chip.scrolling());
    play(chip, cmd({0x2E}));
    EXPECT_FALSE(chip.scrolling());
}

TEST(Ssd1306State, MissingParameterStaysPending)
{
    Ssd1306 chip;
    play(chip, cmd({0x81}));
    EXPECT_EQ(chip.pending_command(), 0x81);
    play(chip, data({0x12}));  // data does not complete a command
    EXPECT_EQ(chip.pending_command(), 0x81);
    // Alone, 0x10 would set the high column nibble. Here it completes the waiting 0x81 and becomes
    // the contrast.
    play(chip, cmd({0x10}));
    EXPECT_EQ(chip.contrast(), 0x10);
    EXPECT_EQ(chip.pending_command(), -1);
}

TEST(Ssd1306State, ScrollAreaTakesTwoParameters)
{
    Ssd1306 chip;
    // If 0xA3 took one parameter, 0x20 would be read as the addressing mode command and swallow
    // 0xAF. The checks on mode, pending command and display below would each notice.
    play(chip, cmd({0xA3, 0x00, 0x20, 0xAF}));
    ASSERT_EQ(chip.scroll_commands().size(), 1u);
    EXPECT_EQ(chip.scroll_commands()[0], (Tx{0xA3, 0x00, 0x20}));
    EXPECT_EQ(chip.pending_command(), -1);
    EXPECT_TRUE(chip.display_on()) << "0xAF is a command of its own, not a parameter";
    EXPECT_EQ(chip.addressing_mode(), 2);
    EXPECT_TRUE(chip.events().empty()) << chip.events()[0];
}

// Page mode's wrap at a 21h window other than 0-127 is open in the datasheet:
// reaching that window's end is flagged, whichever wrap the model takes.
TEST(Ssd1306Events, PageModeReachingTheEndOfANarrowWindowIsFlagged)
{
    Ssd1306 chip;
    // The window is set in horizontal mode, then page mode is selected with the window kept at
    // 16-17. 0x00 and 0x11 place the pointer on column 16, so the first byte moves it to 17, still
    // inside.
    play(chip,
         cat({cmd({0x20, 0x00, 0x21, 0x10, 0x11, 0x20, 0x02, 0xB0, 0x00, 0x11}), data({0x01})}));
    EXPECT_TRUE(chip.events().empty()) << "column 16 is inside the window: " << chip.events()[0];
    // 0x02 fills column 17 and reaches the window's end, which raises the single event. 0x03 must
    // then land on column 16 or 18.
    play(chip, data({0x02, 0x03}));
    ASSERT_EQ(chip.events().size(), 1u);
    EXPECT_NE(chip.events()[0].find("end of column window 16-17"), std::string::npos)
        << chip.events()[0];
    EXPECT_TRUE(chip.gddram(0, 16) == 0x03 || chip.gddram(0, 18) == 0x03)
        << "the third byte goes to the window's start or on past its end";

    // With the window at its reset value, the window's end and the RAM's end are both column 127,
    // so wrapping to 0 is not in doubt and no event may appear.
    Ssd1306 full;
    play(full, cat({cmd({0xB1, 0x0F, 0x17}), data({0x11, 0x22})}));
    EXPECT_TRUE(full.events().empty()) << "the reset window 0-127: both readings agree";
}

// The last field is a fragment that must occur in the message, so the rest of the wording is free
// to change.
struct EventCase {
    const char *why;
    Seq seq;
    const char *event;
};

TEST(Ssd1306Events, UndocumentedUseIsFlagged)
{
    // In the third case the final 0x80 announces a command byte that does not come before the
    // stop. In the multiplex case 0x0E would mean 15 rows, one below the smallest ratio the chip
    // accepts.
    const EventCase cases[] = {
        {"unknown opcode", cmd({0xFF}), "unknown opcode 0xFF"},
        {"control byte with low bits", {{0x01, 0xAF}}, "control byte 0x01 with low bits set"},
        {"transaction ends after Co = 1", {{0x80, 0xAF, 0x80}}, "ended right after a control byte"},
        {"data while a command waits", cat({cmd({0xA8}), data({0x00})}), "waits for parameters"},
        {"page-mode command in horizontal mode", cmd({0x20, 0x00, 0xB1}), "0xB1 (page addressing)"},
        {"invalid multiplex", cmd({0xA8, 0x0E}), "invalid multiplex ratio"},
        {"undocumented VCOMH", cmd({0xDB, 0x40}), "0xDB with undocumented level 0x40"},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.why);
        Ssd1306 chip;
        play(chip, c.seq);
        // Exactly one event, so a misuse may not set off further reports. ASSERT stops here when
        // there is none, before events()[0] is read.
        ASSERT_EQ(chip.events().size(), 1u);
        EXPECT_NE(chip.events()[0].find(c.event), std::string::npos) << chip.events()[0];
    }
}

TEST(Ssd1306Events, InvalidMultiplexKeepsThePreviousRatio)
{
    Ssd1306 chip;
    // 0x1F sets 32 rows. The 0x05 after it would mean 6 and is refused, yet it is still consumed
    // as the parameter.
    play(chip, cmd({0xA8, 0x1F, 0xA8, 0x05}));
    EXPECT_EQ(chip.multiplex(), 32);
}

}  // namespace
