// The owner's panel settings in the driver and the screen: the bytes each
// puts on the bus, what a person then sees (a dimmer, a turned, a dark
// panel), the dark panel lit again on a fresh frame, and the picture's shift.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "board.h"
#include "fresh.h"

namespace {

using vboard::board;
using vboard::PanelImage;

std::vector<uint8_t> Bytes(const vboard::Transaction &t)
{
    return t.msgs.size() == 1 && !t.msgs[0].read ? t.msgs[0].data : std::vector<uint8_t>{};
}

std::vector<std::vector<uint8_t>> Writes()
{
    std::vector<std::vector<uint8_t>> w;
    for (const auto &t : board().trace()) w.push_back(Bytes(t));
    return w;
}

// Asymmetric both ways: a turned or mirrored panel shows.
std::vector<UBYTE> Frame(int seed)
{
    std::vector<UBYTE> f(OLED_BUF_SIZE, 0);
    for (int y = 0; y < OLED_HEIGHT; y++)
        for (int x = 0; x < OLED_WIDTH; x++) {
            const bool lit = x == y * 3 + seed || (x < 10 + seed && y < 5) || (x == 120 && y > 20);
            if (lit) f[x + (y / 8) * OLED_WIDTH] |= static_cast<UBYTE>(1 << (y % 8));
        }
    return f;
}

PanelImage Turned(const PanelImage &img)
{
    PanelImage t = img;
    for (int y = 0; y < OLED_HEIGHT; y++)
        for (int x = 0; x < OLED_WIDTH; x++)
            t.px[OLED_HEIGHT - 1 - y][OLED_WIDTH - 1 - x] = img.px[y][x];
    return t;
}

class PanelSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        FreshStart();
        testing::internal::CaptureStdout();
        DEV_I2C_Init(OLED_ADDR);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override { OLED_Reset_State(); }

    // Start-up and four frames (the fourth with the configuration around
    // it), as the bus saw them.
    static std::vector<std::vector<uint8_t>> StartAndFourFrames()
    {
        board().clear_trace();
        OLED_Init();
        const std::vector<UBYTE> f = Frame(0);
        for (int i = 0; i < OLED_CONFIG_EVERY; i++) OLED_SendBuf(f.data());
        return Writes();
    }
};

// Each setting changes exactly its own bytes, in the initialisation and in
// the configuration sent again around every fourth frame: nothing else on
// the bus moves.
TEST_F(PanelSettings, EachSettingsBytesOnTheBus)
{
    const std::vector<std::vector<uint8_t>> plain = StartAndFourFrames();
    const struct {
        const char *why;
        UBYTE contrast, half_turn;
        std::vector<std::pair<uint8_t, uint8_t>> changed;  // command byte: as today, then
    } CASES[] = {
        {"the defaults change nothing", OLED_CONTRAST_DEFAULT, 0, {}},
        {"contrast 0: the dimmest", 0, 0, {{0xFF, 0x00}}},
        {"contrast 0x81, the contrast command's own value as a parameter", 0x81, 0, {{0xFF, 0x81}}},
        {"turned half round: segment map and COM scan both the other way",
         OLED_CONTRAST_DEFAULT,
         1,
         {{0xA1, 0xA0}, {0xC8, 0xC0}}},
        {"both", 0x40, 1, {{0xFF, 0x40}, {0xA1, 0xA0}, {0xC8, 0xC0}}},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.why);
        FreshStart();
        testing::internal::CaptureStdout();
        DEV_I2C_Init(OLED_ADDR);
        testing::internal::GetCapturedStdout();
        OLED_Set_Panel(c.contrast, c.half_turn);
        const std::vector<std::vector<uint8_t>> set = StartAndFourFrames();
        ASSERT_EQ(set.size(), plain.size());
        int differ = 0;
        for (size_t i = 0; i < set.size(); i++) {
            if (set[i] == plain[i]) continue;
            differ++;
            ASSERT_EQ(set[i].size(), 2u) << "write " << i;
            EXPECT_EQ(set[i][0], 0x00) << "write " << i << ": only commands change";
            bool expected = false;
            for (const auto &[was, now] : c.changed)
                expected = expected || (plain[i][1] == was && set[i][1] == now);
            EXPECT_TRUE(expected) << "write " << i << ": " << int(plain[i][1]) << " became "
                                  << int(set[i][1]);
        }
        // Once in the initialisation, once in the fourth frame's configuration.
        EXPECT_EQ(differ, 2 * static_cast<int>(c.changed.size()));
        EXPECT_EQ(board().panel().contrast(), c.contrast);
        EXPECT_EQ(board().panel().view().contrast, c.contrast);
    }
}

TEST_F(PanelSettings, TurnedHalfRoundThePictureReadsUprightOnABoardUpsideDown)
{
    const std::vector<UBYTE> f = Frame(3);
    OLED_Init();
    OLED_SendBuf(f.data());
    const PanelImage upright = board().panel().view();

    FreshStart();
    testing::internal::CaptureStdout();
    DEV_I2C_Init(OLED_ADDR);
    testing::internal::GetCapturedStdout();
    OLED_Set_Panel(OLED_CONTRAST_DEFAULT, 1);
    OLED_Init();
    // Through a whole configuration period: the re-sent configuration keeps it turned.
    for (int i = 0; i < OLED_CONFIG_EVERY + 1; i++) {
        OLED_SendBuf(f.data());
        ASSERT_EQ(board().panel().view(), Turned(upright)) << "frame " << i;
    }
    EXPECT_GT(upright.lit_count(), 0);
    EXPECT_NE(upright, Turned(upright)) << "the picture must show a turn";
}

TEST_F(PanelSettings, TheResetPutsTheDefaultsBack)
{
    const std::vector<std::vector<uint8_t>> plain = StartAndFourFrames();
    OLED_Set_Panel(3, 1);
    FreshStart();
    testing::internal::CaptureStdout();
    DEV_I2C_Init(OLED_ADDR);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(StartAndFourFrames(), plain);
}

TEST_F(PanelSettings, DisplayOffIsItsOwnCommandAloneAndKeepsWhatRamHolds)
{
    const std::vector<UBYTE> a = Frame(0);
    OLED_Init();
    OLED_SendBuf(a.data());
    board().clear_trace();
    EXPECT_EQ(OLED_Display_Off(), 1);
    EXPECT_EQ(Writes(), (std::vector<std::vector<uint8_t>>{{0x00, 0xAE}}));
    EXPECT_EQ(board().panel().view().lit_count(), 0);
    EXPECT_FALSE(board().panel().display_on());
    EXPECT_TRUE(board().panel().charge_pump_on());
    for (int page = 0; page < OLED_PAGES; page++)
        for (int c = 0; c < OLED_WIDTH; c++)
            ASSERT_EQ(board().panel().gddram(page, c), a[page * OLED_WIDTH + c]);

    board().nack_writes(OLED_ADDR, 100);
    EXPECT_EQ(OLED_Display_Off(), 0) << "a display-off given up is said";
}

// Lit again, the glass shows the new frame and never the evening's last: the
// display-on is the last write, after the whole sequence and the frame, also
// when the panel's supply dipped in the dark.
TEST_F(PanelSettings, LitAgainOnAFreshFrameOnly)
{
    const std::vector<UBYTE> evening = Frame(0), morning = Frame(5);
    for (bool dip : {false, true}) {
        SCOPED_TRACE(dip ? "after a dip in the dark" : "no dip");
        FreshStart();
        testing::internal::CaptureStdout();
        DEV_I2C_Init(OLED_ADDR);
        testing::internal::GetCapturedStdout();
        OLED_Set_Panel(0x20, 1);
        OLED_Init();
        OLED_SendBuf(evening.data());
        OLED_Display_Off();
        if (dip) board().panel().power_on();
        board().clear_trace();
        OLED_Display_On(morning.data());
        const std::vector<std::vector<uint8_t>> w = Writes();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back(), (std::vector<uint8_t>{0x00, 0xAF}));
        for (size_t i = 0; i + 1 < w.size(); i++)
            ASSERT_NE(w[i], (std::vector<uint8_t>{0x00, 0xAF})) << "lit early, at write " << i;
        int data = 0;
        for (const auto &b : w) data += b[0] == 0x40;
        EXPECT_EQ(data, OLED_BUF_SIZE);

        FreshStart();
        testing::internal::CaptureStdout();
        DEV_I2C_Init(OLED_ADDR);
        testing::internal::GetCapturedStdout();
        OLED_Set_Panel(0x20, 1);
        OLED_Init();
        OLED_SendBuf(morning.data());
        const PanelImage want = board().panel().view();

        FreshStart();
        testing::internal::CaptureStdout();
        DEV_I2C_Init(OLED_ADDR);
        testing::internal::GetCapturedStdout();
        OLED_Set_Panel(0x20, 1);
        OLED_Init();
        OLED_SendBuf(evening.data());
        OLED_Display_Off();
        if (dip) board().panel().power_on();
        OLED_Display_On(morning.data());
        EXPECT_EQ(board().panel().view(), want);
        EXPECT_EQ(board().panel().contrast(), 0x20);
    }
}

TEST_F(PanelSettings, StartedInTheDarkTheGlassIsNeverLit)
{
    board().clear_trace();
    OLED_Init_Dark();
    for (const auto &b : Writes()) ASSERT_NE(b, (std::vector<uint8_t>{0x00, 0xAF}));
    EXPECT_FALSE(board().panel().display_on());
    EXPECT_EQ(board().panel().view().lit_count(), 0);
    const std::vector<UBYTE> f = Frame(2);
    OLED_Display_On(f.data());
    EXPECT_TRUE(board().panel().display_on());
    EXPECT_GT(board().panel().view().lit_count(), 0);
    EXPECT_EQ(board().panel().events(),
              std::vector<std::string>{"0xDB with undocumented level 0x49"});
}

// The picture moves whole, only as far as its lit pixels have room: none is
// ever lost, whatever is asked.
TEST_F(PanelSettings, TheShiftMovesTheWholePictureWithinTheGlass)
{
    // Lit from column 1 to 124 and row 1 to 30, as the status screen is.
    auto picture = [](int x, int y) {
        const bool rows = y >= 1 && y <= 30;
        return rows && ((x == 1 && y > 3) || (y == 1 && x >= 1 && x < 60) || (x == 124 && y < 10) ||
                        (y == 30 && x > 100 && x < 125) || x == y + 40);
    };
    const struct {
        int dx, dy;  // asked
        int mx, my;  // made
        const char *why;
    } CASES[] = {
        {0, 0, 0, 0, "no move"},
        {2, 1, 2, 1, "right and down within the room"},
        {-1, -1, -1, -1, "left and up to the edge"},
        {-2, 0, -1, 0, "left past the room: to the edge only"},
        {5, 0, 3, 0, "right past the room: to the edge only"},
        {0, 2, 0, 1, "down past the room"},
        {0, -9, 0, -1, "up past the room"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.why);
        GUI_Clear();
        for (int y = 0; y < OLED_HEIGHT; y++)
            for (int x = 0; x < OLED_WIDTH; x++)
                if (picture(x, y)) Buffer[x + (y / 8) * OLED_WIDTH] |= (UBYTE)(1 << (y % 8));
        GUI_Shift(c.dx, c.dy);
        int wrong = 0;
        for (int y = 0; y < OLED_HEIGHT; y++)
            for (int x = 0; x < OLED_WIDTH; x++) {
                const bool lit = Buffer[x + (y / 8) * OLED_WIDTH] & (1 << (y % 8));
                const int fx = x - c.mx, fy = y - c.my;
                const bool want =
                    fx >= 0 && fy >= 0 && fx < OLED_WIDTH && fy < OLED_HEIGHT && picture(fx, fy);
                wrong += lit != want;
            }
        EXPECT_EQ(wrong, 0);
    }
    GUI_Clear();
    GUI_Shift(2, 1);
    for (UBYTE b : Buffer) ASSERT_EQ(b, 0) << "a dark frame stays dark";
}

// The dark panel's cycle: the fan decided and switched as the screen would,
// nothing drawn and nothing sent to the panel.
TEST_F(PanelSettings, TheFanAloneDecidesAsTheScreenDoes)
{
    OLED_Init();
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);
    const struct {
        int32_t temp;
        UBYTE fan;
    } STEPS[] = {{35000, 0}, {37000, 1}, {36500, 1}, {35999, 0}, {-1, 1}};
    for (const auto &s : STEPS) {
        SCOPED_TRACE(s.temp);
        board().clear_trace();
        TALVEN_Fan(s.temp, 37, 36);
        EXPECT_EQ(GUI_Fan_State(), s.fan);
        EXPECT_EQ(board().expander().fan_running(), s.fan == 1);
        for (const auto &t : board().trace()) EXPECT_NE(t.addr, OLED_ADDR);
    }
}

}  // namespace
