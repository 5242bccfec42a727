// The panel behind a bus that glitches or a connector that comes loose: NACK
// bursts anywhere in the initialisation or a frame, a panel unplugged and
// plugged back. What counts is what a person sees a few cycles later, and
// that every cycle stays short and still switches the fan.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "board.h"
#include "fresh.h"
#include "trace.h"

namespace {

using vboard::board;

constexpr int WARM = 40000;  // fan on
constexpr int COOL = 30000;  // fan off
constexpr long INIT_WRITES = 23;
constexpr long FRAME_WRITES = 524;
// The most a call of the driver can spend in retry pauses: OLED_GONE_AFTER
// writes given up, then nothing more is tried.
constexpr int64_t GONE_PAUSES_NS = int64_t{OLED_GONE_AFTER} * I2C_RETRY_SPAN_US * 1000;

// Everything of the controller that shows or decides what shows.
std::string PanelState()
{
    vboard::Ssd1306 &p = board().panel();
    std::ostringstream s;
    s << "on " << p.display_on() << " pump " << p.charge_pump_on() << " contrast "
      << int(p.contrast()) << " clock " << int(p.clock_setting()) << " precharge "
      << int(p.precharge_setting()) << " vcomh " << int(p.vcomh_setting()) << " mode "
      << p.addressing_mode() << " mux " << p.multiplex() << " offset " << p.display_offset()
      << " start " << p.start_line() << " remap " << p.segment_remap() << p.com_scan_remap()
      << " pins " << int(p.com_pins()) << " entire " << p.entire_on() << " inverse " << p.inverse()
      << " pending " << p.pending_command() << "\n"
      << p.view().ascii();
    return s.str();
}

void Start()
{
    FreshStart();
    testing::internal::CaptureStdout();
    DEV_I2C_Init(OLED_ADDR);
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);
    OLED_Init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WIRINGPI I2C Device\r\n");
}

void Cycle(int temperature)
{
    TALVEN_Display("", "192.168.1.20", temperature, 37);
}

// The panel as a fault-free start and one cycle at this temperature leave it.
std::string Reference(int temperature)
{
    Start();
    Cycle(temperature);
    return PanelState();
}

// A burst that begins at a chosen bus transaction: the board raises SIGUSR1
// there, before the transaction is made, and the handler starts the NACKs.
int burst_length = 0;
void StartBurst(int)
{
    board().nack_writes(OLED_ADDR, burst_length);
}

class PanelFaults : public ::testing::Test {
protected:
    void SetUp() override { old_ = signal(SIGUSR1, StartBurst); }
    void TearDown() override { signal(SIGUSR1, old_); }
    static void BurstAt(long transaction, int length)
    {
        burst_length = length;
        board().raise_at_transaction(transaction, SIGUSR1);
    }

private:
    void (*old_)(int) = nullptr;
};

// Bursts of every length that matters at every step of the sequence: one that
// a write's retries ride out, one that makes a write be given up, one that
// makes the panel count as gone, and one that lasts several cycles. The panel
// must be exactly as after a fault-free start once the burst is over, and stay so.
TEST_F(PanelFaults, ABurstAtAnyInitialisationStepLeavesTheExactPanelWithinTheNextCycles)
{
    const std::string reference = Reference(WARM);
    const int lengths[] = {3,
                           I2C_WRITE_ATTEMPTS - 1,
                           I2C_WRITE_ATTEMPTS,
                           I2C_WRITE_ATTEMPTS + 1,
                           I2C_WRITE_ATTEMPTS * OLED_GONE_AFTER,
                           100};
    for (long step = 1; step <= INIT_WRITES; step++) {
        for (int length : lengths) {
            SCOPED_TRACE("a burst of " + std::to_string(length) + " NACKs from init step " +
                         std::to_string(step));
            FreshStart();
            testing::internal::CaptureStdout();
            DEV_I2C_Init(OLED_ADDR);
            testing::internal::GetCapturedStdout();
            GUI_Init(OLED_WIDTH, OLED_HEIGHT);
            BurstAt(step, length);
            OLED_Init();
            // Each cycle the burst lasts gives up at least one write, whose
            // tries take that many NACKs; the cycle after it sends all anew.
            const int by_cycle =
                std::max(1, (length + I2C_WRITE_ATTEMPTS - 1) / I2C_WRITE_ATTEMPTS);
            int recovered = 0;
            for (int cycle = 1; cycle <= by_cycle + 2; cycle++) {
                Cycle(WARM);
                const bool exact = PanelState() == reference;
                if (recovered != 0) {
                    EXPECT_TRUE(exact) << "wrong again at cycle " << cycle;
                } else if (exact) {
                    recovered = cycle;
                }
            }
            ASSERT_NE(recovered, 0) << PanelState();
            EXPECT_LE(recovered, by_cycle);
            if (length < I2C_WRITE_ATTEMPTS) {
                EXPECT_EQ(board().transactions(OLED_ADDR),
                          INIT_WRITES + (by_cycle + 3) * FRAME_WRITES + length)
                    << "a burst the retries ride out sends nothing again";
            }
        }
    }
}

// A frame byte given up shifts the rest of its page, for that frame only; a
// panel gone in the middle of a frame gets its sequence again first.
TEST_F(PanelFaults, AFrameThatFailsPartWayCostsOnlyThatFrame)
{
    const std::string warm = Reference(WARM), cool = Reference(COOL);
    const struct {
        const char *why;
        int length;
        long sent_next;  // panel writes of the cycle after
    } cases[] = {
        {"one byte given up", I2C_WRITE_ATTEMPTS, FRAME_WRITES},
        {"the panel gone for the rest of the frame", I2C_WRITE_ATTEMPTS * OLED_GONE_AFTER,
         INIT_WRITES + FRAME_WRITES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Start();
        Cycle(WARM);
        ASSERT_EQ(PanelState(), warm);
        // The fan's read and write, the page commands of page 0, 40 bytes.
        BurstAt(2 + 3 + 40 + 1, c.length);
        Cycle(COOL);
        EXPECT_NE(PanelState(), cool) << "the burst should have cost this frame";
        const long before = board().transactions(OLED_ADDR);
        Cycle(WARM);
        EXPECT_EQ(board().transactions(OLED_ADDR) - before, c.sent_next);
        EXPECT_EQ(PanelState(), warm);
    }
}

// Unplugged, the panel costs each cycle the same few writes and their pauses;
// the fan follows the temperature all the while. Plugged back, it comes up in
// its power-on state (dark) and the next cycle brings it back whole.
TEST_F(PanelFaults, AnUnpluggedPanelKeepsEveryCycleShortAndTheFanSwitching)
{
    const std::string warm = Reference(WARM), cool = Reference(COOL);
    for (bool from_start : {true, false}) {
        SCOPED_TRACE(from_start ? "unplugged before start-up" : "unplugged after the first cycle");
        FreshStart();
        if (from_start) board().unplug(OLED_ADDR);
        testing::internal::CaptureStdout();
        DEV_I2C_Init(OLED_ADDR);
        GUI_Init(OLED_WIDTH, OLED_HEIGHT);
        int64_t t = board().now_ns();
        OLED_Init();
        EXPECT_LE(board().now_ns() - t, GONE_PAUSES_NS);
        Cycle(WARM);
        testing::internal::GetCapturedStdout();
        if (!from_start) {
            ASSERT_EQ(PanelState(), warm);
            board().unplug(OLED_ADDR);
        }
        for (int cycle = 0; cycle < 6; cycle++) {
            const int temperature = cycle % 2 ? COOL : WARM;
            const long sent = board().transactions(OLED_ADDR);
            t = board().now_ns();
            Cycle(temperature);
            EXPECT_LE(board().now_ns() - t, GONE_PAUSES_NS) << "cycle " << cycle;
            // The figure a user is promised, not one derived from the
            // constants: 4 writes given up, 6 tries each.
            EXPECT_EQ(board().transactions(OLED_ADDR) - sent, 24) << "cycle " << cycle;
            EXPECT_EQ(board().expander().fan_running(), temperature == WARM) << "cycle " << cycle;
        }
        board().replug(OLED_ADDR);
        EXPECT_FALSE(board().panel().display_on());
        Cycle(COOL);
        EXPECT_EQ(PanelState(), cool);
        EXPECT_EQ(board().open_descriptors(), 1) << "the bus handle only";
    }
}

// The sequence's own writes: one given up is only that write, the rest of the
// sequence still goes out in the same call, in order.
TEST_F(PanelFaults, AWriteOfTheInitialisationGivenUpLeavesTheRestOfItSent)
{
    static const uint8_t INIT[INIT_WRITES] = {0xAE, 0x40, 0xB0, 0xC8, 0x81, 0xFF, 0xA1, 0xA6,
                                              0xA8, 0x1F, 0xD3, 0x00, 0xD5, 0xF0, 0xD9, 0x22,
                                              0xDA, 0x02, 0xDB, 0x49, 0x8D, 0x14, 0xAF};
    for (long step = 1; step <= INIT_WRITES; step++) {
        SCOPED_TRACE("init step " + std::to_string(step) + " given up");
        FreshStart();
        testing::internal::CaptureStdout();
        DEV_I2C_Init(OLED_ADDR);
        testing::internal::GetCapturedStdout();
        board().clear_trace();
        BurstAt(step, I2C_WRITE_ATTEMPTS);
        OLED_Init();
        std::vector<uint8_t> commands;
        for (const vboard::Transaction &t : board().trace()) {
            if (t.ok && t.msgs.size() == 1 && t.msgs[0].data.size() == 2 &&
                t.msgs[0].data[0] == 0x00 && commands.size() < INIT_WRITES - 1)
                commands.push_back(t.msgs[0].data[1]);
        }
        std::vector<uint8_t> expected(INIT, INIT + INIT_WRITES);
        expected.erase(expected.begin() + (step - 1));
        EXPECT_EQ(commands, expected);
        EXPECT_EQ(board().transactions(OLED_ADDR), INIT_WRITES + 5 + FRAME_WRITES);
    }
}

// Writes given up one at a time, each among writes that go through, are no
// panel gone: the whole frame is tried (each of them 6 times), and the next
// frame needs no initialisation.
int scattered_left = 0;
void GiveUpOneWrite(int)
{
    board().nack_writes(OLED_ADDR, I2C_WRITE_ATTEMPTS);
    if (--scattered_left > 0) board().raise_at_transaction(I2C_WRITE_ATTEMPTS + 40, SIGUSR1);
}

TEST_F(PanelFaults, WritesGivenUpApartNeverAddUpToAPanelGone)
{
    const std::string warm = Reference(WARM);
    signal(SIGUSR1, GiveUpOneWrite);
    scattered_left = 8;
    // The fan's read and write, then page 0's commands and 10 bytes.
    board().raise_at_transaction(2 + 3 + 10, SIGUSR1);
    const long before = board().transactions(OLED_ADDR);
    Cycle(WARM);
    EXPECT_EQ(scattered_left, 0);
    EXPECT_EQ(board().transactions(OLED_ADDR) - before, FRAME_WRITES + 8 * 5);
    const long next = board().transactions(OLED_ADDR);
    Cycle(WARM);
    EXPECT_EQ(board().transactions(OLED_ADDR) - next, FRAME_WRITES);
    EXPECT_EQ(PanelState(), warm);
}

// Bus transactions of one cycle: the fan's read and write, then the frame.
constexpr long CYCLE_TRANSACTIONS = 2 + FRAME_WRITES;

// The first transaction of cycle c (1-based) after Start(): the configuration
// follows every OLED_CONFIG_EVERY-th frame.
long CycleStart(int c)
{
    return 547 + (c - 1) * CYCLE_TRANSACTIONS + (c - 1) / OLED_CONFIG_EVERY * OLED_CONFIG_WRITES +
           1;
}

// A panel whose supply dipped is back at its power-on state (dark, charge
// pump off, RAM noise) and refuses nothing. Wherever the dip falls in the
// cycles of one configuration period, the exact screen is back within the
// period and one more frame, and stays.
TEST_F(PanelFaults, APanelResetByASupplyDipShowsTheScreenAgain)
{
    const std::string reference = Reference(WARM);
    const long fourth = CycleStart(OLED_CONFIG_EVERY);
    const long config = fourth + 2;  // the configuration's first write
    const long frame = config + OLED_CONFIG_WRITES - 1;
    const long on = frame + FRAME_WRITES;  // its display-on
    const struct {
        const char *what;
        long at;
    } dips[] = {
        {"at the first cycle's fan read", CycleStart(1)},
        {"at the first frame's first data byte", CycleStart(1) + 2 + 3},
        {"at the first frame's last byte", CycleStart(1) + CYCLE_TRANSACTIONS - 1},
        {"at the configuration's first write, its charge pump", config},
        {"at the charge pump's parameter", config + 1},
        {"at its segment re-map", config + 8},
        {"at its last write before the frame", frame - 1},
        {"at the fourth frame's first write", frame},
        {"in the middle of the fourth frame", frame + 260},
        {"at the fourth frame's last byte", on - 1},
        {"at the display-on", on},
        {"just after the configuration", on + 1},
    };
    for (const auto &d : dips) {
        SCOPED_TRACE(d.what);
        Start();
        board().glitch_at(OLED_ADDR, d.at);
        int cycle = 1;
        while (board().transactions(OLED_ADDR) + board().transactions(0x20) < d.at) {
            Cycle(WARM);
            cycle++;
        }
        // Up to the next frame that is followed by the configuration, and one more.
        const int healed_by = ((cycle - 1) / OLED_CONFIG_EVERY + 1) * OLED_CONFIG_EVERY + 1;
        for (; cycle <= healed_by; cycle++) Cycle(WARM);
        EXPECT_EQ(PanelState(), reference);
        for (int more = 0; more < OLED_CONFIG_EVERY; more++) {
            Cycle(WARM);
            EXPECT_EQ(PanelState(), reference) << "after " << more + 1 << " more cycles";
        }
    }
}

// A re-initialisation starts the count again: the configuration comes
// around the fourth frame after the one the initialisation went with, not
// sooner, whichever frame of the period the panel went in.
TEST_F(PanelFaults, AfterAReinitialisationTheConfigurationComesWithTheFourthFrameAndNoSooner)
{
    for (int gone_in = 1; gone_in <= OLED_CONFIG_EVERY; gone_in++) {
        SCOPED_TRACE("the panel gone in cycle " + std::to_string(gone_in));
        Start();
        for (int c = 1; c < gone_in; c++) Cycle(WARM);
        // From the cycle's first panel write on (after the fan's read and
        // write), long enough to count as gone.
        BurstAt(3, I2C_WRITE_ATTEMPTS * OLED_GONE_AFTER);
        Cycle(WARM);
        ASSERT_EQ(OLED_Answered(), 0);
        std::vector<long> sent, expected;
        for (int c = 1; c <= 2 * OLED_CONFIG_EVERY; c++) {
            const long before = board().transactions(OLED_ADDR);
            Cycle(WARM);
            sent.push_back(board().transactions(OLED_ADDR) - before);
            expected.push_back(c == 1                       ? INIT_WRITES + FRAME_WRITES
                               : c % OLED_CONFIG_EVERY == 0 ? FRAME_WRITES + OLED_CONFIG_WRITES
                                                            : FRAME_WRITES);
        }
        EXPECT_EQ(sent, expected) << "panel writes of each cycle after the one it went in";
    }
}

// On a working panel the configuration changes nothing: every frame's
// transfer is the same, and around every fourth comes the sequence without
// its display-off before it and the display-on after it, so nothing ever
// switches the panel dark.
TEST_F(PanelFaults, TheConfigurationGoesAroundEveryFourthFrameAndBlanksNothing)
{
    const std::string reference = Reference(WARM);
    Start();
    board().clear_trace();
    const int cycles = 3 * OLED_CONFIG_EVERY;
    std::vector<std::string> frame;
    for (int c = 1; c <= cycles; c++) {
        const size_t before = board().trace().size();
        Cycle(WARM);
        EXPECT_EQ(PanelState(), reference) << "cycle " << c;
        const bool config = c % OLED_CONFIG_EVERY == 0;
        const size_t expected = CYCLE_TRANSACTIONS + (config ? OLED_CONFIG_WRITES : 0);
        ASSERT_EQ(board().trace().size() - before, expected) << "cycle " << c;
        const auto &trace = board().trace();
        // After the fan's read and write.
        const size_t first = before + 2, frame_at = first + (config ? OLED_CONFIG_WRITES - 1 : 0);
        std::vector<std::string> this_frame;
        for (size_t i = frame_at; i < frame_at + FRAME_WRITES; i++)
            this_frame.push_back(vboard::format_transaction(trace[i]));
        if (c == 1) frame = this_frame;
        EXPECT_EQ(this_frame, frame) << "cycle " << c << ": the frame as every other";
        if (!config) continue;
        std::vector<uint8_t> sent;
        for (size_t i = first; i < before + expected; i++) {
            if (i == frame_at) i += FRAME_WRITES;
            const auto &m = trace[i].msgs;
            ASSERT_EQ(m.size(), 1u);
            ASSERT_EQ(m[0].data.size(), 2u);
            EXPECT_EQ(m[0].data[0], 0x00) << "a command";
            sent.push_back(m[0].data[1]);
        }
        const std::vector<uint8_t> config_bytes = {0x8D, 0x14, 0x40, 0xB0, 0xC8, 0x81, 0xFF, 0xA1,
                                                   0xA6, 0xA8, 0x1F, 0xD3, 0x00, 0xD5, 0xF0, 0xD9,
                                                   0x22, 0xDA, 0x02, 0xDB, 0x49, 0xAF};
        EXPECT_EQ(sent, config_bytes) << "cycle " << c;
    }
}

}  // namespace
