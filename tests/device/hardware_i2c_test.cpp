// The direct I2C device on the virtual board's /dev/i2c-1.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "board.h"
#include "child.h"
#include "dev_hardware_i2c.h"
#include "os.h"
#include "pinlib.h"

namespace {

using vboard::board;

// Runs the DEV_HARDWARE_I2C calls against the virtual board and judges them by what the board
// recorded: bus trace, device state and descriptor count. The usual path is begin, which opens the
// bus file, then setSlaveAddress, then transfers, then end. The module keeps its descriptor and
// open flag in the global hardware_i2c, so the fixture has to reset that as well as the board. The
// cases that end the process run in a child.
class HardwareI2c : public ::testing::Test {
protected:
    void SetUp() override
    {
        board().reset();
        // Fd is left alone here, so it may still hold a number from an earlier test; with Open at
        // 0 the module must not use it.
        hardware_i2c.Open = 0;
    }
};

TEST_F(HardwareI2c, WritesAndReadsReachTheDeviceAtTheBoundAddress)
{
    DEV_HARDWARE_I2C_begin(vboard::I2C_BUS_PATH);
    DEV_HARDWARE_I2C_setSlaveAddress(vboard::EXPANDER_ADDR);
    const char port[1] = {0x5A};
    EXPECT_EQ(DEV_HARDWARE_I2C_write(port, 1), 0);
    EXPECT_EQ(board().expander().latch(), 0x5A);

    // Holding bit 1 low from outside makes the port differ from the latch: 0x5A without 0x02 reads
    // as 0x58. A mere echo of the written byte would give 0x5A.
    board().expander().drive_low(0x02);
    char in[2] = {0, 0};
    EXPECT_EQ(DEV_HARDWARE_I2C_read_NB(in, 2), 0);
    EXPECT_EQ(in[0], 0x58);
    EXPECT_EQ(in[1], 0x58);

    // Register write, then the read as a transfer of its own.
    board().clear_trace();
    // The expander takes the register byte as a new port value, so 0x7E lands in the latch. Bit 1
    // is still held low, hence the 0x7C in the second transaction.
    EXPECT_EQ(DEV_HARDWARE_I2C_read(0x7E, in, 1), 0);
    ASSERT_EQ(board().trace().size(), 2u);
    EXPECT_EQ(vboard::format_transaction(board().trace()[0]), "20 w:7e ok");
    EXPECT_EQ(vboard::format_transaction(board().trace()[1]), "20 r:7c ok");
    EXPECT_EQ(board().transactions(vboard::PANEL_ADDR), 0);

    DEV_HARDWARE_I2C_end();
    EXPECT_EQ(board().open_descriptors(), 0);
}

TEST_F(HardwareI2c, AReadOfNoBytesStillSendsTheRegister)
{
    DEV_HARDWARE_I2C_begin(vboard::I2C_BUS_PATH);
    DEV_HARDWARE_I2C_setSlaveAddress(vboard::PANEL_ADDR);
    board().clear_trace();
    char none[1];
    EXPECT_EQ(DEV_HARDWARE_I2C_read(0x00, none, 0), 0);
    // At least one, not exactly one: the test leaves open whether an empty read follows the
    // register write. It must be an ASSERT because the next line indexes the trace.
    ASSERT_GE(board().trace().size(), 1u);
    EXPECT_EQ(vboard::format_transaction(board().trace()[0]), "3c w:00 ok");
    DEV_HARDWARE_I2C_end();
}

TEST_F(HardwareI2c, AnAbsentDeviceStillGivesStatus0)
{
    DEV_HARDWARE_I2C_begin(vboard::I2C_BUS_PATH);
    DEV_HARDWARE_I2C_setSlaveAddress(0x50);
    char buf[4] = {1, 2, 3, 4};
    // A caller cannot detect a missing device from these results; the transaction count below is
    // what shows that the transfers were really attempted.
    EXPECT_EQ(DEV_HARDWARE_I2C_write(buf, 4), 0);
    EXPECT_EQ(DEV_HARDWARE_I2C_read(0x10, buf, 4), 0);
    EXPECT_EQ(DEV_HARDWARE_I2C_read_NB(buf, 4), 0);
    EXPECT_EQ(board().transactions(0x50), 4);  // write; register, read; read
    DEV_HARDWARE_I2C_end();
}

TEST_F(HardwareI2c, AFailedCloseIsReportedAndReturns)
{
    DEV_HARDWARE_I2C_begin(vboard::I2C_BUS_PATH);
    OS_Close(hardware_i2c.Fd);  // gone behind the module's back
    testing::internal::CaptureStderr();
    DEV_HARDWARE_I2C_end();
    // The text has the form perror gives: the message already ends in a line feed, so the colon
    // and the error text start a second line. Getting here at all shows that end returned.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to close i2c device.\n: Bad file descriptor\n");
}

// After end the number in Fd may name another file: here the shared bus
// handle of the pin library, bound to the panel.
TEST_F(HardwareI2c, AfterEndNothingReachesTheSystemThroughTheOldNumber)
{
    DEV_HARDWARE_I2C_begin(vboard::I2C_BUS_PATH);
    int old = hardware_i2c.Fd;
    DEV_HARDWARE_I2C_end();
    int other = wiringPiI2CSetup(vboard::PANEL_ADDR);
    // The rest of the test proves something only if the number was reused, so a mismatch stops it
    // here.
    ASSERT_EQ(other, old) << "the board hands out the lowest free number";
    EXPECT_EQ(hardware_i2c.Fd, old);

    board().clear_trace();
    // This pair would switch the panel on if it leaked through the reused number. The cast is
    // needed where char is signed, since 0xAF does not fit and braces reject narrowing.
    char buf[2] = {0x00, static_cast<char>(0xAF)};
    EXPECT_EQ(DEV_HARDWARE_I2C_write(buf, 2), 0);
    EXPECT_EQ(DEV_HARDWARE_I2C_read(0x00, buf, 1), 0);
    EXPECT_EQ(DEV_HARDWARE_I2C_read_NB(buf, 1), 0);
    // If this reached the system it would rebind the other handle to the expander, and the
    // register write at the end would miss the panel.
    DEV_HARDWARE_I2C_setSlaveAddress(vboard::EXPANDER_ADDR);
    testing::internal::CaptureStderr();
    DEV_HARDWARE_I2C_end();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(board().trace().empty());
    EXPECT_EQ(board().bad_closes(), 0);

    // The other handle is still open and still bound to the panel.
    EXPECT_EQ(wiringPiI2CWriteReg8(other, 0x00, 0xAF), 0);
    EXPECT_TRUE(board().panel().display_on());
    EXPECT_EQ(board().open_descriptors(), 1);
}

TEST_F(HardwareI2c, BeforeTheFirstBeginNothingReachesTheSystem)
{
    int bus = wiringPiI2CSetup(vboard::PANEL_ADDR);  // whatever Fd's 0 or 3 might name
    char buf[1] = {0x00};
    EXPECT_EQ(DEV_HARDWARE_I2C_write(buf, 1), 0);
    EXPECT_EQ(DEV_HARDWARE_I2C_read_NB(buf, 1), 0);
    DEV_HARDWARE_I2C_setSlaveAddress(vboard::EXPANDER_ADDR);
    // With nothing begun, end must close nothing: the counts below would show a bad close or the
    // loss of the bus handle.
    DEV_HARDWARE_I2C_end();
    EXPECT_TRUE(board().trace().empty());
    EXPECT_EQ(board().bad_closes(), 0);
    EXPECT_EQ(board().open_descriptors(), 1);
    OS_Close(bus);
}

TEST_F(HardwareI2c, FailuresToOpenOrBindEndTheProcessWithStatus1)
{
    static const struct {
        const char *why;
        void (*run)();
        std::string out, err;
    } CASES[] = {
        {"missing device file", [] { DEV_HARDWARE_I2C_begin("/dev/i2c-7"); },
         "Failed to open i2c device\r\n",
         "Failed to open i2c device.\n: No such file or directory\n"},
        {"address the kernel refuses",
         [] {
             // The open has to succeed first, so that the failure comes from the address: 0x80 is
             // one past the largest 7-bit address, 0x7F.
             DEV_HARDWARE_I2C_begin(vboard::I2C_BUS_PATH);
             DEV_HARDWARE_I2C_setSlaveAddress(0x80);
         },
         "Failed to access bus.\n", ""},
    };
    for (const auto &c : CASES) {
        ChildResult r = RunChild(c.run);
        // Checked apart from the status, so that a child that ended in another way is not taken
        // for an exit with 1.
        EXPECT_TRUE(r.exited) << c.why;
        EXPECT_EQ(r.status, 1) << c.why;
        EXPECT_EQ(r.out, c.out) << c.why;
        EXPECT_EQ(r.err, c.err) << c.why;
    }
}

}  // namespace
