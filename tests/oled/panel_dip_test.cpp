// A dip in the panel's supply at every bus transaction of a configuration
// period: whatever the dip leaves behind, a person looking at the glass sees
// either nothing or the right picture, never a mirrored, flipped or shifted
// one. Its own program: the cases are many, and one pass of them is enough.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "board.h"
#include "fresh.h"

namespace {

using vboard::board;

constexpr long START_WRITES = 547;
// The fan's read and write, then the frame.
constexpr long CYCLE_TRANSACTIONS = 2 + 524;
// The dips fall in the first period; its configuration heals every one of
// them by the end of the next period's.
constexpr int DIP_CYCLES = OLED_CONFIG_EVERY, CYCLES = 2 * OLED_CONFIG_EVERY;
constexpr long DIPS = DIP_CYCLES * CYCLE_TRANSACTIONS + OLED_CONFIG_WRITES;
constexpr int SHARDS = 8;

// A temperature of its own each cycle, so that every cycle's screen differs
// from the one before it (a stale frame is a wrong picture too); the fan
// switches on and off among them.
int Temperature(int cycle)
{
    return 33000 + 1000 * cycle;
}

// The screen after each cycle of a start, with the panel's dip at this
// transaction of the cycles (counted from their first), or none at 0.
std::vector<vboard::PanelImage> Screens(long dip_at)
{
    FreshStart();
    testing::internal::CaptureStdout();
    DEV_I2C_Init(OLED_ADDR);
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);
    OLED_Init();
    testing::internal::GetCapturedStdout();
    if (dip_at > 0) board().glitch_at(OLED_ADDR, START_WRITES + dip_at);
    std::vector<vboard::PanelImage> seen;
    for (int c = 1; c <= CYCLES; c++) {
        TALVEN_Display("", "192.168.1.20", Temperature(c), 37);
        seen.push_back(board().panel().view());
        board().clear_trace();
    }
    return seen;
}

class PanelDip : public ::testing::TestWithParam<int> {};

TEST_P(PanelDip, AtEveryTransactionShowsNothingOrTheRightPictureAndHeals)
{
    static const std::vector<vboard::PanelImage> twin = Screens(0);
    ASSERT_NE(twin[0], twin[1]) << "each cycle's screen differs";
    const long per_shard = (DIPS + SHARDS - 1) / SHARDS;
    const long from = 1 + GetParam() * per_shard;
    const long to = std::min(DIPS + 1, from + per_shard);
    for (long n = from; n < to; n++) {
        const std::vector<vboard::PanelImage> seen = Screens(n);
        for (int c = 1; c <= CYCLES; c++) {
            const vboard::PanelImage &img = seen[c - 1];
            if (img.lit_count() != 0 && img != twin[c - 1]) {
                ADD_FAILURE() << "a dip at transaction " << n << " of the cycles: after cycle " << c
                              << " the panel shows\n"
                              << img.ascii() << "instead of nothing or\n"
                              << twin[c - 1].ascii();
                return;
            }
        }
        if (seen.back() != twin.back()) {
            ADD_FAILURE() << "a dip at transaction " << n << ": not healed after cycle " << CYCLES
                          << "\n"
                          << seen.back().ascii();
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, PanelDip, ::testing::Range(0, SHARDS));

}  // namespace
