// I2C register access over the shared bus handle, on the virtual board.
#include <gtest/gtest.h>

#include <errno.h>

#include "DEV_Config.h"
#include "board.h"
#include "fresh.h"

namespace {

using vboard::board;

class Bus : public ::testing::Test {
protected:
    void SetUp() override { FreshStart(); }
};

TEST_F(Bus, InitPrintsItsLineBeforeOpeningAlsoWhenTheOpenFails)
{
    testing::internal::CaptureStdout();
    DEV_I2C_Init(0x3C);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WIRINGPI I2C Device\r\n");
    EXPECT_GE(fd, 0);
    EXPECT_EQ(board().i2c_opens(), 1);

    board().reset();
    board().fail_open(vboard::I2C_BUS_PATH, ENOENT);  // I2C not enabled
    testing::internal::CaptureStdout();
    DEV_I2C_Init(0x3C);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WIRINGPI I2C Device\r\nI2C bus open failed !!!\r\n");
    EXPECT_EQ(fd, -1);
}

// The service opens the bus before every byte: a bus that is missing or
// refused at start, or goes and comes back, is one line at each change.
TEST_F(Bus, AnOpenThatFailsOrSucceedsAgainIsOneLineAtEachChange)
{
    static const struct {
        int err;
        const char *line;
        const char *why;
    } STEPS[] = {
        {0, "", "the bus is there: nothing"},
        {ENOENT, "I2C bus open failed !!!\r\n", "i2c-dev not loaded"},
        {ENOENT, "", "still missing"},
        {EPERM, "", "refused: still no handle"},
        {0, "I2C bus open success !!!\r\n", "it came"},
        {0, "", "still there"},
        {ENODEV, "I2C bus open failed !!!\r\n", "gone again"},
        {0, "I2C bus open success !!!\r\n", "back"},
    };
    for (const auto &s : STEPS) {
        board().fail_open(vboard::I2C_BUS_PATH, s.err);
        testing::internal::CaptureStdout();
        for (int byte = 0; byte < 3; byte++) {
            I2C_SET_Addr(0x3C);
            I2C_Write_Byte(0x40, 0x5A);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.line) << s.why;
        EXPECT_EQ(fd >= 0, s.err == 0) << s.why;
    }
    EXPECT_EQ(board().bad_closes(), 0);
    EXPECT_EQ(board().open_descriptors(), 1);
}

TEST_F(Bus, ReselectionClosesAndOpensEvenForTheBoundAddressAndPrintsNothing)
{
    DEV_I2C_Init(0x3C);
    int open_before = board().open_descriptors();
    testing::internal::CaptureStdout();
    I2C_SET_Addr(0x3C);
    I2C_SET_Addr(0x3C);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(board().i2c_opens(), 3);
    EXPECT_EQ(board().open_descriptors(), open_before);
    EXPECT_EQ(board().bad_closes(), 0);
}

// The service re-selects without DEV_I2C_Init when the pin library fails to
// start: no handle is open then, and standard input must not be closed.
TEST_F(Bus, ReselectionBeforeAnyHandleClosesNothing)
{
    ASSERT_EQ(fd, -1);
    I2C_SET_Addr(0x20);
    EXPECT_EQ(board().bad_closes(), 0);
    EXPECT_GE(fd, 0);

    // A failed open leaves no handle either.
    board().fail_open(vboard::I2C_BUS_PATH, ENODEV);
    I2C_SET_Addr(0x3C);
    EXPECT_EQ(fd, -1);
    board().fail_open(vboard::I2C_BUS_PATH, 0);
    I2C_SET_Addr(0x3C);
    EXPECT_EQ(board().bad_closes(), 0);
    EXPECT_EQ(board().open_descriptors(), 1);
}

TEST_F(Bus, TransfersActOnWhicheverDeviceWasSelectedLast)
{
    DEV_I2C_Init(0x3C);
    I2C_SET_Addr(0x20);
    I2C_Write_Byte(0x12, 0x34);
    I2C_Write_OnlyByte(0xA6);
    EXPECT_EQ(board().expander().writes(), (std::vector<uint8_t>{0x12, 0x34, 0xA6}));
    EXPECT_EQ(board().expander().latch(), 0xA6);
    EXPECT_EQ(board().transactions(0x3C), 0);

    board().expander().drive_low(0x5A);
    EXPECT_EQ(I2C_Read_OnlyByte(), 0xA6 & ~0x5A);
}

// Retries wait 100, 200, 400, ... us of the board's clock: a glitch of a few
// milliseconds is ridden out, and a device that never answers costs no more.
TEST_F(Bus, ARejectedWriteIsRepeatedAfterGrowingPausesUntilAcceptedOrGivenUp)
{
    constexpr int64_t US = 1000;
    static const struct {
        int nacks;
        long transactions;
        int64_t paused_ns;
        bool lands;
        const char *why;
    } CASES[] = {
        {0, 1, 0, true, "accepted at once"},
        {1, 2, 100 * US, true, "rejected once: made exactly twice"},
        {3, 4, 700 * US, true, "a burst of three"},
        {I2C_WRITE_ATTEMPTS - 1, I2C_WRITE_ATTEMPTS, I2C_RETRY_SPAN_US * US, true,
         "accepted at the last attempt"},
        {100, I2C_WRITE_ATTEMPTS, I2C_RETRY_SPAN_US * US, false,
         "never accepted: the call still returns"},
    };
    for (const auto &c : CASES) {
        for (bool only_byte : {true, false}) {
            SCOPED_TRACE(std::string(c.why) +
                         (only_byte ? ", I2C_Write_OnlyByte" : ", I2C_Write_Byte"));
            board().reset();
            DEV_I2C_Init(0x20);
            board().nack_writes(0x20, c.nacks);
            testing::internal::CaptureStdout();
            if (only_byte) {
                I2C_Write_OnlyByte(0x5B);
            } else {
                I2C_Write_Byte(0x5B, 0x5B);
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(board().transactions(0x20), c.transactions);
            EXPECT_EQ(board().expander().latch(), c.lands ? 0x5B : 0xFF);
            EXPECT_EQ(board().slept_ns(), c.paused_ns);
            EXPECT_EQ(board().sleeps(), c.transactions - 1) << "one pause between two tries";
            EXPECT_EQ(I2C_Write_Given_Up(), c.lands ? 0 : 1);
        }
    }
    // The next write that is accepted clears the mark.
    board().nack_writes(0x20, 0);
    I2C_Write_OnlyByte(0x5A);
    EXPECT_EQ(I2C_Write_Given_Up(), 0);
    EXPECT_EQ(I2C_RETRY_SPAN_US, 3100) << "the bound stated in the header";
}

TEST_F(Bus, AnUnpluggedDeviceCostsTheBoundedAttemptsOnly)
{
    DEV_I2C_Init(0x3C);
    board().unplug(0x3C);
    I2C_Write_Byte(0x00, 0xAE);
    EXPECT_EQ(board().transactions(0x3C), I2C_WRITE_ATTEMPTS);
    EXPECT_EQ(board().slept_ns(), I2C_RETRY_SPAN_US * 1000);
    EXPECT_EQ(I2C_Write_Given_Up(), 1);
}

TEST_F(Bus, ReadsReturnTheLibraryResultWholeOnlyTheByteReadIsMasked)
{
    // The panel answers every read with its status byte: 0x40 (display off) | 0x06.
    DEV_I2C_Init(0x3C);
    EXPECT_EQ(I2C_Read_Word(0x00), 0x4646);
    EXPECT_EQ(I2C_Read_Byte(0x00), 0x46);
    EXPECT_EQ(I2C_Read_OnlyByte(), 0x46);

    board().unplug(0x3C);
    EXPECT_EQ(I2C_Read_Byte(0x00), -1);
    EXPECT_EQ(I2C_Read_Word(0x00), -1);
    EXPECT_EQ(I2C_Read_OnlyByte(), 0xFF);
    // Reads are not repeated.
    EXPECT_EQ(board().transactions(0x3C), 6);
}

// What one case leaves, a fresh start takes away: the handle, the missing
// bus (its line is said again) and the write given up.
TEST_F(Bus, TheResetForgetsTheHandleTheMissingBusAndTheWriteGivenUp)
{
    board().unplug(0x3C);
    I2C_SET_Addr(0x3C);
    I2C_Write_Byte(0x40, 0x5A);
    ASSERT_EQ(I2C_Write_Given_Up(), 1);
    board().fail_open(vboard::I2C_BUS_PATH, ENOENT);
    testing::internal::CaptureStdout();
    I2C_SET_Addr(0x3C);
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "I2C bus open failed !!!\r\n");

    FreshStart();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(I2C_Write_Given_Up(), 0);
    board().fail_open(vboard::I2C_BUS_PATH, ENOENT);
    testing::internal::CaptureStdout();
    I2C_SET_Addr(0x3C);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "I2C bus open failed !!!\r\n");
}

}  // namespace
