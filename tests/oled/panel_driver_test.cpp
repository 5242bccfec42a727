// The panel driver on the virtual board: what reaches the controller, and what
// a person looking at the panel then sees.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "board.h"
#include "fresh.h"

namespace {

using vboard::board;
using vboard::PanelImage;

using Pixels = std::function<bool(int x, int y)>;

// The frame that shows `lit`: pixel (x, y) is bit y % 8 of byte x + (y / 8) * 128.
std::vector<UBYTE> FrameOf(const Pixels &lit)
{
    // The frame starts dark and lit pixels are ORed in, since eight rows share a byte. Pixel (5,
    // 20) goes to byte 5 + 2 * 128 = 261 as bit 4, value 0x10.
    std::vector<UBYTE> frame(OLED_BUF_SIZE, 0);
    for (int y = 0; y < OLED_HEIGHT; y++)
        for (int x = 0; x < OLED_WIDTH; x++)
            if (lit(x, y)) frame[x + (y / 8) * OLED_WIDTH] |= static_cast<UBYTE>(1 << (y % 8));
    return frame;
}

// Differences between the panel and `lit`, at most a few, as text.
std::string Mismatches(const PanelImage &view, const Pixels &lit)
{
    std::string s;
    // Counts every differing pixel, although only the first five get their coordinates into the
    // text: the increment sits behind the comparison, so it runs for mismatches alone.
    int n = 0;
    for (int y = 0; y < OLED_HEIGHT; y++)
        for (int x = 0; x < OLED_WIDTH; x++)
            if (view.lit(x, y) != lit(x, y) && n++ < 5)
                s += "(" + std::to_string(x) + "," + std::to_string(y) + ") ";
    // A matching panel gives the empty string, so callers compare with "" and a failure prints the
    // text.
    return n == 0 ? "" : std::to_string(n) + " pixels differ: " + s;
}

// Asymmetric in both directions, so a mirrored, flipped or shifted panel shows.
bool Picture(int x, int y)
{
    bool border = x == 0 || y == 0 || x == OLED_WIDTH - 1 || y == OLED_HEIGHT - 1;
    bool diagonal = x == y * 3;
    // Each shape crosses a page boundary or an edge on purpose: the mark below, rows 20 to 27,
    // spans pages 2 and 3, so swapped pages or a reversed bit order would break it up.
    bool block = x >= 100 && x < 110 && y >= 3 && y < 9;  // crosses pages 0 and 1
    bool mark = x == 5 && y >= 20 && y < 28;
    return border || diagonal || block || mark;
}

// The payload of a transaction that is one single write. A read or a combined transfer gives an
// empty vector, which then fails the caller's comparison of bytes or size.
std::vector<uint8_t> Bytes(const vboard::Transaction &t)
{
    return t.msgs.size() == 1 && !t.msgs[0].read ? t.msgs[0].data : std::vector<uint8_t>{};
}

const char *const VCOMH_EVENT = "0xDB with undocumented level 0x49";

// Brings up the bus but not the panel, so each test decides when OLED_Init runs and what it counts
// from there. The console is captured only to keep the start-up line out of the test output.
class PanelDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        FreshStart();
        testing::internal::CaptureStdout();
        DEV_I2C_Init(OLED_ADDR);
        testing::internal::GetCapturedStdout();
    }
};

TEST_F(PanelDriver, InitMakes547WritesEachAfterItsOwnReselection)
{
    board().clear_trace();
    long opens_before = board().i2c_opens();
    OLED_Init();

    const auto &trace = board().trace();
    // 23 commands, then a full frame of 4 pages with 3 addressing commands and 128 data bytes
    // each: 23 + 4 * 131 = 547. It is an ASSERT because the fixed indices below rely on this
    // length.
    ASSERT_EQ(trace.size(), 547u);
    EXPECT_EQ(board().i2c_opens() - opens_before, 547);
    static const uint8_t INIT[23] = {0xAE, 0x40, 0xB0, 0xC8, 0x81, 0xFF, 0xA1, 0xA6,
                                     0xA8, 0x1F, 0xD3, 0x00, 0xD5, 0xF0, 0xD9, 0x22,
                                     0xDA, 0x02, 0xDB, 0x49, 0x8D, 0x14, 0xAF};
    for (size_t i = 0; i < trace.size(); i++) {
        ASSERT_EQ(trace[i].addr, OLED_ADDR) << "write " << i;
        ASSERT_TRUE(trace[i].ok) << "write " << i;
    }
    for (int i = 0; i < 23; i++)
        EXPECT_EQ(Bytes(trace[i]), (std::vector<uint8_t>{0x00, INIT[i]})) << "step " << i + 1;
    for (int page = 0; page < OLED_PAGES; page++) {
        // Page 2, for example, begins at write 23 + 262 = 285 and its first data byte is write
        // 288.
        size_t at = 23 + page * 131;
        EXPECT_EQ(Bytes(trace[at]),
                  (std::vector<uint8_t>{0x00, static_cast<uint8_t>(0xB0 + page)}));
        EXPECT_EQ(Bytes(trace[at + 1]), (std::vector<uint8_t>{0x00, 0x00}));
        EXPECT_EQ(Bytes(trace[at + 2]), (std::vector<uint8_t>{0x00, 0x10}));
        for (int c = 0; c < OLED_WIDTH; c++)
            ASSERT_EQ(Bytes(trace[at + 3 + c]), (std::vector<uint8_t>{0x40, 0xFF}))
                << "page " << page << " column " << c;
    }

    vboard::Ssd1306 &panel = board().panel();
    EXPECT_TRUE(panel.display_on());
    EXPECT_TRUE(panel.charge_pump_on());
    // No command may be left waiting for its argument, or the next command byte sent would be
    // consumed as that argument.
    EXPECT_EQ(panel.pending_command(), -1);
    EXPECT_EQ(panel.view().lit_count(), OLED_WIDTH * OLED_HEIGHT);
    // The level byte 0x49 is the sequence's own choice; nothing else leaves
    // documented ground.
    EXPECT_EQ(panel.events(), std::vector<std::string>{VCOMH_EVENT});
}

TEST_F(PanelDriver, AFrameIs12AddressingCommandsAnd512DataBytesInBufferOrder)
{
    OLED_Init();
    std::vector<UBYTE> frame(OLED_BUF_SIZE);
    // 37 is odd, so no value repeats within 256 consecutive bytes and a lost or doubled byte shows
    // up in the comparison.
    for (int i = 0; i < OLED_BUF_SIZE; i++) frame[i] = static_cast<UBYTE>(i * 37 + 11);
    board().clear_trace();
    long opens_before = board().i2c_opens();
    OLED_SendBuf(frame.data());

    // Split by control byte, 0x00 for commands and 0x40 for data, each list keeping its sending
    // order. Any other control byte lands in the data list first and is then stopped by the
    // assertion.
    std::vector<uint8_t> commands, data;
    for (const auto &t : board().trace()) {
        std::vector<uint8_t> b = Bytes(t);
        ASSERT_EQ(b.size(), 2u);
        (b[0] == 0x00 ? commands : data).push_back(b[1]);
        ASSERT_TRUE(b[0] == 0x00 || b[0] == 0x40);
    }
    EXPECT_EQ(commands, (std::vector<uint8_t>{0xB0, 0x00, 0x10, 0xB1, 0x00, 0x10, 0xB2, 0x00, 0x10,
                                              0xB3, 0x00, 0x10}));
    EXPECT_EQ(data, frame);
    EXPECT_EQ(board().i2c_opens() - opens_before, 524);
    // The trace shows only what was sent; this checks where the controller stored it.
    for (int page = 0; page < OLED_PAGES; page++)
        for (int c = 0; c < OLED_WIDTH; c++)
            ASSERT_EQ(board().panel().gddram(page, c), frame[page * OLED_WIDTH + c])
                << page << "," << c;
}

// What an earlier transfer may have left behind; the frame must land in place
// all the same. A cut-off transfer is the first writes of a recorded transfer
// of another frame, handed to the controller and no more.
TEST_F(PanelDriver, AFrameLandsInPlaceWhereverTheWritePositionWasLeft)
{
    // The commands are applied first, then the first cut_after writes of the recorded transfer.
    // Column 53 is 0x35, sent as 0x05 and 0x13. The cut at 131 + 3 + 77 passes all of page 0, page
    // 1's addressing and 77 of its bytes.
    static const struct {
        const char *why;
        std::vector<uint8_t> commands;
        size_t cut_after;
    } CASES[] = {
        {"position as the initialisation leaves it", {}, 0},
        {"moved to page 2, column 53", {0xB2, 0x05, 0x13}, 0},
        {"moved to the last column of page 7", {0xB7, 0x0F, 0x17}, 0},
        {"transfer cut off after its first page command", {}, 1},
        {"transfer cut off after a low column nibble, high nibble left at 7", {0x17}, 2},
        {"transfer cut off 77 bytes into page 1", {}, 131 + 3 + 77},
        {"transfer cut off one byte before its end", {}, 523},
    };
    std::vector<UBYTE> other(OLED_BUF_SIZE, 0xA5);
    OLED_SendBuf(other.data());
    // Copied out of the trace, because the loop resets the board before replaying these writes.
    const std::vector<vboard::Transaction> transfer(board().trace().end() - 524,
                                                    board().trace().end());

    std::vector<UBYTE> picture = FrameOf(Picture);
    for (const auto &c : CASES) {
        board().reset();
        // DEV_I2C_Init ran only in SetUp, so the address is selected again after each reset.
        I2C_SET_Addr(OLED_ADDR);
        OLED_Init();
        vboard::Ssd1306 &panel = board().panel();
        for (uint8_t cmd : c.commands) {
            const uint8_t bytes[2] = {0x00, cmd};
            // Written straight to the controller, so the driver has no part in the displaced
            // position and cannot account for it.
            panel.write(bytes, 2);
            panel.stop();
        }
        for (size_t i = 0; i < c.cut_after; i++) {
            panel.write(transfer[i].msgs[0].data.data(), transfer[i].msgs[0].data.size());
            panel.stop();
        }
        OLED_SendBuf(picture.data());
        EXPECT_EQ(Mismatches(panel.view(), Picture), "") << c.why;
    }
}

TEST_F(PanelDriver, AnAllZeroFrameDarkensThePanelAndOneBitLightsOnePixel)
{
    OLED_Init();
    std::vector<UBYTE> frame(OLED_BUF_SIZE, 0);
    // The initialisation left every pixel lit, so a count of zero proves that the frame reached
    // all of them.
    OLED_SendBuf(frame.data());
    EXPECT_EQ(board().panel().view().lit_count(), 0);

    frame[0] = 0x01;
    OLED_SendBuf(frame.data());
    PanelImage view = board().panel().view();
    EXPECT_EQ(view.lit_count(), 1);
    EXPECT_TRUE(view.lit(0, 0));
}

TEST_F(PanelDriver, AKnownPictureAppearsOnThePanelAsDrawn)
{
    OLED_Init();
    std::vector<UBYTE> frame = FrameOf(Picture);
    OLED_SendBuf(frame.data());
    EXPECT_EQ(Mismatches(board().panel().view(), Picture), "");
    EXPECT_EQ(board().panel().events(), std::vector<std::string>{VCOMH_EVENT});
}

TEST_F(PanelDriver, AThousandFramesLeaveTheOpenDescriptorsAsTheyWere)
{
    OLED_Init();
    // Taken after the initialisation, so only descriptors that the frames themselves leave open
    // would count.
    int open_before = board().open_descriptors();
    std::vector<UBYTE> frame = FrameOf(Picture);
    for (int i = 0; i < 1000; i++) {
        OLED_SendBuf(frame.data());
        // Keeps the trace from growing to over half a million entries; the transaction total
        // checked below is not affected by it.
        if (i % 100 == 0) board().clear_trace();
    }
    EXPECT_EQ(board().open_descriptors(), open_before);
    EXPECT_EQ(board().bad_closes(), 0);
    // The division comes first, giving the number of whole configuration periods. With one after
    // every fourth frame that is 250 rounds of 22 writes, 530047 in all.
    EXPECT_EQ(board().transactions(OLED_ADDR),
              547 + 1000L * 524 + 1000L / OLED_CONFIG_EVERY * OLED_CONFIG_WRITES);
}

// A panel taken as gone has its initialisation due; a fresh start forgets
// that, and its first frame is the frame alone.
TEST_F(PanelDriver, TheResetForgetsADueInitialisation)
{
    const std::vector<UBYTE> frame = FrameOf(Picture);
    board().unplug(OLED_ADDR);
    // Enough writes fail here for the driver to take the panel as gone, which makes the
    // initialisation due before the next frame.
    OLED_SendBuf(frame.data());

    FreshStart();
    testing::internal::CaptureStdout();
    DEV_I2C_Init(OLED_ADDR);
    testing::internal::GetCapturedStdout();
    OLED_SendBuf(frame.data());
    // Had the due initialisation survived the fresh start, its 23 commands would come first and
    // make this 547.
    EXPECT_EQ(board().transactions(OLED_ADDR), 524);
}

}  // namespace
