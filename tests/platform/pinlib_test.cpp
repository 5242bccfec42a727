// Our pin library on the virtual board: each of the twelve functions gives
// what the device layer relies on, failures included.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>

#include "board.h"
#include "board/recorder.h"
#include "os.h"
#include "pinlib.h"

using vboard::board;

namespace {

// Each test starts on a reset board with a fresh recorder at 0x50, so traces, counts and recorded
// writes do not carry over from the test before. The fixture keeps its own share of the recorder
// to look at what arrived there.
class PinLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        board().reset();
        rec = std::make_shared<Recorder>();
        board().plug(0x50, rec);
    }
    // Gives the newest bus transaction as text, such as "50 w:407e ok": address, messages,
    // outcome. An empty trace gives an empty string, so a call that never reached the bus fails
    // the comparison instead of reading the back of an empty list.
    std::string last_trace()
    {
        const auto &t = board().trace();
        return t.empty() ? "" : vboard::format_transaction(t.back());
    }
    std::shared_ptr<Recorder> rec;
};

// ---- I2C ----

struct I2cCase {
    const char *name;
    // Takes the descriptor as an argument so that one case can run both against the recorder and
    // against an address where nothing answers.
    std::function<int(int fd)> call;
    const char *wire;       // the transaction on the bus
    int result;             // when the device answers
    bool is_read;           // failure: -1 for a read, negative for a write
    // For a read this differs from wire: the register byte still shows, but the data bytes stay
    // 00.
    const char *nack_wire;  // the same transaction unanswered
};

// A register write sends the register and then the value in one message, so 0x40 and 0x7E give
// "w:407e". The 16-bit read takes the low byte first: a1 b2 on the wire becomes 0xB2A1.
const I2cCase I2C_CASES[] = {
    {"wiringPiI2CWriteReg8", [](int fd) { return wiringPiI2CWriteReg8(fd, 0x40, 0x7E); }, "w:407e",
     0, false, "w:407e"},
    {"wiringPiI2CWrite", [](int fd) { return wiringPiI2CWrite(fd, 0xFE); }, "w:fe", 0, false,
     "w:fe"},
    {"wiringPiI2CReadReg8", [](int fd) { return wiringPiI2CReadReg8(fd, 0x10); }, "w:10 r:a1", 0xA1,
     true, "w:10 r:00"},
    {"wiringPiI2CReadReg16", [](int fd) { return wiringPiI2CReadReg16(fd, 0x10); }, "w:10 r:a1b2",
     0xB2A1, true, "w:10 r:0000"},
    {"wiringPiI2CRead", [](int fd) { return wiringPiI2CRead(fd); }, "r:a1", 0xA1, true, "r:00"},
};

TEST_F(PinLib, I2cTransfersPutTheirSmbusMessagesOnTheBoundDevice)
{
    for (const I2cCase &c : I2C_CASES) {
        SCOPED_TRACE(c.name);
        int fd = wiringPiI2CSetup(0x50);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(c.call(fd), c.result);
        EXPECT_EQ(last_trace(), std::string("50 ") + c.wire + " ok");
        OS_Close(fd);
    }
}

TEST_F(PinLib, I2cTransfersReportANackAsFailure)
{
    for (const I2cCase &c : I2C_CASES) {
        SCOPED_TRACE(c.name);
        int fd = wiringPiI2CSetup(0x51);  // nothing there: binding still succeeds
        ASSERT_GE(fd, 0);
        // Cleared so that the EREMOTEIO checked below can only come from this call.
        errno = 0;
        int r = c.call(fd);
        // A read returns its data as a value of 0 or more, so its failure must be exactly -1; for
        // a write any negative result will do.
        if (c.is_read) {
            EXPECT_EQ(r, -1);
        } else {
            EXPECT_LT(r, 0);
        }
        EXPECT_EQ(errno, EREMOTEIO);
        EXPECT_EQ(last_trace(), std::string("51 ") + c.nack_wire + " nack");
        OS_Close(fd);
    }
}

TEST_F(PinLib, WriteRejectedOnceIsAcceptedTheSecondTime)
{
    int fd = wiringPiI2CSetup(vboard::PANEL_ADDR);
    // Only one write is refused. The first call must therefore report the failure itself: had the
    // library retried on its own, that call would have succeeded.
    board().nack_writes(vboard::PANEL_ADDR, 1);
    EXPECT_LT(wiringPiI2CWriteReg8(fd, 0x00, 0xAE), 0);
    EXPECT_EQ(wiringPiI2CWriteReg8(fd, 0x00, 0xAE), 0);
    EXPECT_TRUE(board().panel().display_on() == false) << "0xAE is display off";
}

TEST_F(PinLib, SetupGivesANewBoundDescriptorPerCall)
{
    int a = wiringPiI2CSetup(0x50), b = wiringPiI2CSetup(vboard::EXPANDER_ADDR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(board().open_descriptors(), 2);
    // Written through b, the byte must reach the expander although a was opened first; the write
    // through a that follows must be the only one the recorder gets.
    EXPECT_EQ(wiringPiI2CWrite(b, 0xFE), 0);
    EXPECT_TRUE(board().expander().fan_running()) << "each descriptor keeps its own address";
    EXPECT_EQ(wiringPiI2CWrite(a, 0x01), 0);
    EXPECT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(OS_Close(a), 0) << "the plain close releases it";
    EXPECT_EQ(OS_Close(b), 0);
    EXPECT_EQ(board().bad_closes(), 0);
}

TEST_F(PinLib, SetupFailsWholeAndLeavesNothingOpen)
{
    // Setup has two steps that can fail, opening the bus and binding the address. This makes the
    // first fail; the address 0x80 below makes the second fail.
    board().fail_open(vboard::I2C_BUS_PATH, ENOENT);  // I2C not enabled
    errno = 0;
    EXPECT_EQ(wiringPiI2CSetup(0x3C), -1);
    EXPECT_EQ(errno, ENOENT);
    // An error of 0 lifts the failure again, so the next call gets as far as the binding.
    board().fail_open(vboard::I2C_BUS_PATH, 0);
    // Seven bits end at 0x7F, so 0x80 is the first address out of range.
    EXPECT_EQ(wiringPiI2CSetup(0x80), -1) << "not a 7-bit address";
    EXPECT_EQ(errno, EINVAL) << "the binding's errno, not the close's";
    // The refused open is not counted; the one counted is that of the call whose binding failed.
    EXPECT_EQ(board().i2c_opens(), 1);
    EXPECT_EQ(board().open_descriptors(), 0) << "the unbound descriptor was closed";
    EXPECT_EQ(board().bad_closes(), 0);
}

// ---- GPIO ----

TEST_F(PinLib, InputWithPullUpAsTheDeviceLayerConfiguresIt)
{
    ASSERT_EQ(wiringPiSetupGpio(), 0);
    // GPIO 17 powers on pulled down, so reading 1 proves the pull-up.
    pinMode(17, INPUT);
    pullUpDnControl(17, PUD_UP);
    // A reference to the board's own record of the line, so the checks further down see later
    // changes without fetching it again.
    const vboard::GpioLine &l = board().line(17);
    EXPECT_TRUE(l.requested);
    EXPECT_FALSE(l.output);
    EXPECT_EQ(l.bias, vboard::GpioLine::PULL_UP);
    EXPECT_EQ(digitalRead(17), 1);
    // Drives the line from outside, which wins over the pull-up, so the 0 read next is the real
    // level and not a remembered one.
    board().drive_line(17, 0);
    EXPECT_EQ(digitalRead(17), 0);
    pinMode(17, INPUT);
    EXPECT_EQ(l.bias, vboard::GpioLine::PULL_UP) << "a later pinMode keeps the pull";
    EXPECT_EQ(board().open_descriptors(), 2)
        << "the chip and one request held open, not one per call";
}

TEST_F(PinLib, OutputsKeepTheirLevelAcrossReconfiguration)
{
    ASSERT_EQ(wiringPiSetupGpio(), 0);
    pinMode(18, OUTPUT);
    const vboard::GpioLine &l = board().line(18);
    EXPECT_TRUE(l.output);
    // Set high before the pull is changed: if the change let the output fall back to low, the
    // value check below would show it.
    digitalWrite(18, 1);
    EXPECT_EQ(l.value, 1);
    EXPECT_EQ(digitalRead(18), 1);
    pullUpDnControl(18, PUD_DOWN);
    EXPECT_TRUE(l.output);
    EXPECT_EQ(l.value, 1) << "changing the pull does not drop the output";
    EXPECT_EQ(l.bias, vboard::GpioLine::PULL_DOWN);
    digitalWrite(18, 0);
    EXPECT_EQ(digitalRead(18), 0);
    pinMode(18, INPUT);
    EXPECT_FALSE(l.output);
    EXPECT_EQ(l.bias, vboard::GpioLine::PULL_DOWN) << "the pull holds when the direction changes";
}

TEST_F(PinLib, GpioStartFindsTheHeaderChipOrFallsBackToGpiochip0)
{
    // With a label the library does not know, the only chip present can be taken only through the
    // fallback.
    board().set_gpiochip(true, "some-other-controller");
    EXPECT_EQ(wiringPiSetupGpio(), 0) << "gpiochip0 otherwise";
    EXPECT_EQ(wiringPiSetupGpio(), 0);
    EXPECT_EQ(board().open_descriptors(), 1) << "a second start opens nothing more";
    pinMode(22, OUTPUT);
    EXPECT_TRUE(board().line(22).output);
}

// Several controllers, as on a Pi 5 with an older kernel: the SoC's own at
// gpiochip0-3 and the header's at gpiochip4. Pin 4 must be line 4 of the
// chip whose label the library knows, whatever its index, and its whole
// label: another pinctrl- controller numbered lower is not it; with no known
// label among them, gpiochip0 is taken.
TEST_F(PinLib, GpioStartPicksTheHeaderChipAmongSeveral)
{
    static const struct {
        const char *why;
        const char *header_label;
        int header;
        // Only the case with a second pinctrl- controller sets this; the others use the default.
        const char *chip2_label = "gpio-brcmstb@107d517c00";
    } CASES[] = {
        {"Pi 4", "pinctrl-bcm2711", 4},
        {"Pi 3 and older", "pinctrl-bcm2835", 4},
        {"Pi 5", "pinctrl-rp1", 4},
        {"Pi 5, the SoC's own pinctrl- at gpiochip2", "pinctrl-rp1", 4, "pinctrl-bcm2712"},
        {"no known label: gpiochip0", "some-other-controller", 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.why);
        board().reset();
        board().set_gpiochip(true, "gpio-brcmstb@107d508500");
        board().add_gpiochip(1, "gpio-brcmstb@107d508520");
        board().add_gpiochip(2, c.chip2_label);
        // There is no gpiochip3, so a search that stopped at the first missing number would not
        // get to this chip.
        board().add_gpiochip(4, c.header_label);
        board().add_gpiochip(6, "raspberrypi-exp-gpio");
        ASSERT_EQ(wiringPiSetupGpio(), 0);
        EXPECT_EQ(board().open_descriptors(), 1) << "the chips looked at and not taken are closed";
        pinMode(4, INPUT);
        pullUpDnControl(4, PUD_UP);
        for (int chip : {0, 1, 2, 4, 6}) {
            const vboard::GpioLine &l = board().line(chip, 4);
            if (chip == c.header) {
                EXPECT_TRUE(l.requested && !l.output && l.bias == vboard::GpioLine::PULL_UP)
                    << "gpiochip" << chip;
                EXPECT_EQ(l.consumer, "hatmon");
            } else {
                EXPECT_FALSE(l.requested) << "line 4 of gpiochip" << chip << " taken";
            }
        }
    }
}

// A chip we may not open (the header's node without the gpio group) is not
// replaced by gpiochip0: that one belongs to another controller.
TEST_F(PinLib, GpioStartFailsWhenAChipIsRefused)
{
    // A refused chip matters only when the header's label is not found on another: with gpiochip4
    // refused the start fails with that error, with gpiochip2 refused gpiochip4 is still taken.
    static const struct {
        const char *why;
        int refused;
        int err;
        bool started;
    } CASES[] = {
        {"header chip refused", 4, EACCES, false},
        {"header chip not permitted", 4, EPERM, false},
        {"another chip refused", 2, EACCES, true},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.why);
        board().reset();
        board().set_gpiochip(true, "gpio-brcmstb@107d508500");
        board().add_gpiochip(2, "gpio-brcmstb@107d517c00");
        board().add_gpiochip(4, "pinctrl-rp1");
        board().fail_open("/dev/gpiochip" + std::to_string(c.refused), c.err);
        errno = 0;
        if (!c.started) {
            EXPECT_EQ(wiringPiSetupGpio(), -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(board().open_descriptors(), 0) << "the chips looked at are closed";
            pinMode(4, INPUT);
            pullUpDnControl(4, PUD_UP);
            EXPECT_FALSE(board().line(0, 4).requested) << "line 4 of gpiochip0 taken";
        } else {
            EXPECT_EQ(wiringPiSetupGpio(), 0)
                << "the chip with the header's label is taken, whatever else was refused";
            pinMode(4, INPUT);
            EXPECT_TRUE(board().line(4, 4).requested);
            EXPECT_FALSE(board().line(0, 4).requested);
        }
    }
}

TEST_F(PinLib, NoGpioChip)
{
    board().set_gpiochip(false);
    EXPECT_LT(wiringPiSetupGpio(), 0);
    EXPECT_EQ(board().open_descriptors(), 0);
    // Without a chip the pin calls request nothing, and digitalRead answers -1, which cannot be
    // mistaken for a level of 0 or 1.
    pinMode(4, OUTPUT);
    pullUpDnControl(4, PUD_UP);
    digitalWrite(4, 1);
    EXPECT_EQ(digitalRead(4), -1);
    EXPECT_FALSE(board().line(4).requested);
}

// ---- delay ----

// A signal cuts the sleep at some point of it; delay() sleeps the rest, so it
// ends after the time asked for, neither sooner nor the cut part later.
TEST_F(PinLib, DelaySleepsAtLeastTheTimeEvenWhenASignalCutsIn)
{
    // Static, so that the handler, a lambda without captures as sigaction needs, can reach it.
    static int handled;
    static const struct {
        const char *why;
        int64_t cut_ns;
    } CASES[] = {
        {"before any of the time has passed", 0},
        {"at 500 ms of 1500", 500000000},
        {"1 ns before the end", 1499999999},
    };
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) { handled++; };
    sigaction(SIGUSR1, &sa, &old);
    for (const auto &c : CASES) {
        board().reset();
        handled = 0;
        // The signal arrives cut_ns into the sleep. Cut at 500 ms, 1000 ms are left for the second
        // sleep, and the clock ends at 1500 ms.
        board().raise_in_sleep(1, SIGUSR1, c.cut_ns);
        delay(1500);
        EXPECT_EQ(handled, 1) << c.why;
        // The board's clock moves by exactly the time slept, so equality can be asked for:
        // sleeping the whole time again after the 500 ms cut would end at 2000 ms.
        EXPECT_EQ(board().now_ns(), 1500000000) << c.why;
        EXPECT_EQ(board().sleeps(), 2) << c.why << ": the cut sleep and the rest";
    }
    // A delay of zero must leave the clock where the last case put it.
    delay(0);
    EXPECT_EQ(board().now_ns(), 1500000000);
    // Puts the former action back, so later tests in this process do not run this handler.
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
