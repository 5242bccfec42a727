// The device layer's use of the pin library, seen through a recording fake:
// which library calls each operation makes, in which order, with which
// arguments, and where a stop request cuts in.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "board.h"
#include "child.h"
#include "fake_pinlib.h"
#include "os.h"
#include "fresh.h"

namespace {

// The calls from index `from` on, one a line, with the arguments that matter
// (descriptor numbers left out: the board decides them).
std::string Calls(size_t from = 0)
{
    std::string s;
    const auto &calls = fakepin::calls();
    for (size_t i = from; i < calls.size(); i++) {
        const fakepin::Call &c = calls[i];
        s += c.fn;
        if (c.fn == "wiringPiI2CSetup" || c.fn == "pinMode" || c.fn == "pullUpDnControl" ||
            c.fn == "digitalWrite" || c.fn == "digitalRead" || c.fn == "delay") {
            s += " " + std::to_string(c.a);
            if (c.fn == "pinMode" || c.fn == "pullUpDnControl" || c.fn == "digitalWrite")
                s += " " + std::to_string(c.b);
        } else if (c.fn == "wiringPiI2CWrite" || c.fn == "wiringPiI2CReadReg8" ||
                   c.fn == "wiringPiI2CReadReg16") {
            s += " " + std::to_string(c.b);
        } else if (c.fn == "wiringPiI2CWriteReg8") {
            s += " " + std::to_string(c.b) + " " + std::to_string(c.c);
        }
        s += "\n";
    }
    return s;
}

class DeviceFake : public ::testing::Test {
protected:
    void SetUp() override { FreshStart(); }
};

TEST_F(DeviceFake, GpioModeZeroIsInputWithPullUpEveryOtherModeIsOutput)
{
    static const struct {
        UWORD mode;
        const char *calls;
    } CASES[] = {
        {0, "pinMode 17 0\npullUpDnControl 17 2\n"},
        {1, "pinMode 17 1\n"},
        {2, "pinMode 17 1\n"},
        {255, "pinMode 17 1\n"},
    };
    for (const auto &c : CASES) {
        fakepin::reset();
        DEV_GPIO_Mode(17, c.mode);
        EXPECT_EQ(Calls(), c.calls) << "mode " << c.mode;
    }
}

TEST_F(DeviceFake, ReadsHandOnTheLibraryResultWholeExceptTheByteReads)
{
    fakepin::read_results = {0x1A5, 0x1A5, -5, 0x1A5};
    EXPECT_EQ(I2C_Read_Byte(7), 0x1A5);
    EXPECT_EQ(I2C_Read_Word(7), 0x1A5);
    EXPECT_EQ(I2C_Read_Word(7), -5);
    EXPECT_EQ(I2C_Read_OnlyByte(), 0xA5);
    fakepin::digital_read_result = 0x301;
    EXPECT_EQ(DEV_Digital_Read(22), 0x01);
    EXPECT_EQ(Calls(), "wiringPiI2CReadReg8 7\nwiringPiI2CReadReg16 7\nwiringPiI2CReadReg16 7\n"
                       "wiringPiI2CRead\ndigitalRead 22\n");
}

TEST_F(DeviceFake, RejectedWritesAreRepeatedUpToTheBound)
{
    static const struct {
        std::deque<int> results;
        size_t attempts;
        const char *why;
    } CASES[] = {
        {{}, 1, "accepted at once"},
        {{-1, 0}, 2, "rejected once: made exactly twice"},
        {{5, 0}, 2, "any non-zero result is a rejection"},
        {{-1, -1, 0}, 3, "accepted at the last attempt"},
        {{-1, -1, -1, -1, -1}, I2C_WRITE_ATTEMPTS, "never accepted: stops at the bound"},
    };
    for (const auto &c : CASES) {
        for (int only_byte = 0; only_byte < 2; only_byte++) {
            fakepin::reset();
            fakepin::write_results = c.results;
            testing::internal::CaptureStdout();
            if (only_byte) {
                I2C_Write_OnlyByte(0x5B);
            } else {
                I2C_Write_Byte(0x40, 0x5B);
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.why;
            const char *fn = only_byte ? "wiringPiI2CWrite" : "wiringPiI2CWriteReg8";
            EXPECT_EQ(fakepin::count(fn), c.attempts) << c.why << " (" << fn << ")";
            // Every attempt carries the same bytes, and nothing re-selects between them.
            EXPECT_EQ(fakepin::calls().size(), c.attempts) << c.why;
            for (const fakepin::Call &call : fakepin::calls()) {
                EXPECT_EQ(only_byte ? call.b : call.c, 0x5B) << c.why;
            }
        }
    }
}

// Every byte is its own write through a handle opened just for it.
TEST_F(DeviceFake, EveryPanelByteGoesThroughAHandleOpenedJustForIt)
{
    DEV_I2C_Init(0x3C);
    int open_before = vboard::board().open_descriptors();
    size_t from = fakepin::calls().size();
    UBYTE frame[OLED_BUF_SIZE];
    for (int i = 0; i < OLED_BUF_SIZE; i++) frame[i] = static_cast<UBYTE>(i * 7);
    OLED_SendBuf(frame);

    const auto &calls = fakepin::calls();
    ASSERT_EQ(calls.size() - from, 2u * 524);
    for (size_t i = from; i < calls.size(); i += 2) {
        ASSERT_EQ(calls[i].fn, "wiringPiI2CSetup") << "call " << i - from;
        EXPECT_EQ(calls[i].a, 0x3C);
        ASSERT_EQ(calls[i + 1].fn, "wiringPiI2CWriteReg8") << "call " << i + 1 - from;
        EXPECT_EQ(calls[i + 1].a, calls[i].b) << "the write uses the handle just opened";
    }
    // Each re-selection closed the handle before it.
    EXPECT_EQ(vboard::board().open_descriptors(), open_before);
    EXPECT_EQ(vboard::board().bad_closes(), 0);
}

TEST_F(DeviceFake, DelayWithNoStopArmedIsThePlainLibraryDelay)
{
    DEV_Delay_ms(1000);
    DEV_Delay_ms(0);
    EXPECT_EQ(Calls(), "delay 1000\ndelay 0\n");
}

// ---- The stop ----
//
// Each case runs in a child: the routine ends the process, and the layer's
// stop state is one-way. The routine switches the fan off the way the
// service's does, then prints the library calls made since `g_mark` and how
// often it was entered. The fake stands for a pin library that does not go
// through our OS seam, so the seam's check is taken away after arming
// (ArmWithoutSeam): what stops here is the layer's own check.

size_t g_mark;
int g_entered;

void FanOffRoutine()
{
    g_entered++;
    I2C_SET_Addr(0x20);
    UBYTE port = I2C_Read_OnlyByte();
    I2C_Write_OnlyByte(port | 0x01);
    fprintf(stderr, "%sentered %d\n", Calls(g_mark).c_str(), g_entered);
    exit(0);
}

void ArmWithoutSeam()
{
    DEV_Stop_Arm(FanOffRoutine);
    OS_Set_Check(nullptr);
}

const char *const FAN_OFF = "wiringPiI2CSetup 32\nwiringPiI2CRead\nwiringPiI2CWrite 1\nentered 1\n";

TEST_F(DeviceFake, APendingStopRunsBeforeTheNextLibraryCall)
{
    static const struct {
        const char *op;
        void (*run)();
    } CASES[] = {
        {"DEV_ModuleInit", [] { DEV_ModuleInit(); }},
        {"DEV_I2C_Init", [] { DEV_I2C_Init(0x3C); }},
        {"I2C_SET_Addr", [] { I2C_SET_Addr(0x3C); }},
        {"I2C_Write_Byte", [] { I2C_Write_Byte(0x00, 0xAE); }},
        {"I2C_Write_OnlyByte", [] { I2C_Write_OnlyByte(0xFE); }},
        {"I2C_Read_Byte", [] { I2C_Read_Byte(1); }},
        {"I2C_Read_Word", [] { I2C_Read_Word(1); }},
        {"I2C_Read_OnlyByte", [] { I2C_Read_OnlyByte(); }},
        {"DEV_GPIO_Mode", [] { DEV_GPIO_Mode(4, 0); }},
        {"DEV_Digital_Write", [] { DEV_Digital_Write(4, 1); }},
        {"DEV_Digital_Read", [] { DEV_Digital_Read(4); }},
        {"DEV_Delay_ms", [] { DEV_Delay_ms(1000); }},
        {"OLED_SendBuf",
         [] {
             static const UBYTE frame[OLED_BUF_SIZE] = {};
             OLED_SendBuf(frame);
         }},
    };
    for (const auto &c : CASES) {
        ChildResult r = RunChild([&] {
            DEV_I2C_Init(0x3C);
            ArmWithoutSeam();
            DEV_Stop_Request();
            g_mark = fakepin::calls().size();
            c.run();
        });
        EXPECT_TRUE(r.exited && r.status == 0) << c.op << ": status " << r.status;
        EXPECT_EQ(r.err, FAN_OFF) << c.op << ": the interrupted operation made no library call";
    }
}

TEST_F(DeviceFake, ARequestDuringALibraryCallEndsTheStepAfterThatCall)
{
    static const struct {
        const char *why;
        size_t request_at;
        std::deque<int> writes;
        void (*run)();
        const char *calls;
    } CASES[] = {
        {"a rejected write is not repeated",
         1,
         {-1},
         [] { I2C_Write_Byte(0x40, 0x12); },
         "wiringPiI2CWriteReg8 64 18\n"},
        {"during the open of a re-selection: its byte is not sent",
         5,
         {},
         [] {
             static const UBYTE frame[OLED_BUF_SIZE] = {};
             OLED_SendBuf(frame);
         },
         "wiringPiI2CSetup 60\nwiringPiI2CWriteReg8 0 176\nwiringPiI2CSetup 60\n"
         "wiringPiI2CWriteReg8 0 0\nwiringPiI2CSetup 60\n"},
        {"during a data byte: the frame goes no further",
         2 * 3 + 2 * 10,
         {},
         [] {
             static const UBYTE frame[OLED_BUF_SIZE] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
             OLED_SendBuf(frame);
         },
         nullptr},
    };
    for (const auto &c : CASES) {
        ChildResult r = RunChild([&] {
            ArmWithoutSeam();
            fakepin::write_results = c.writes;
            g_mark = fakepin::calls().size();
            fakepin::on_call = [&](const fakepin::Call &) {
                if (fakepin::calls().size() - g_mark == c.request_at) DEV_Stop_Request();
            };
            c.run();
        });
        EXPECT_TRUE(r.exited && r.status == 0) << c.why << ": status " << r.status;
        if (c.calls != nullptr) {
            EXPECT_EQ(r.err, std::string(c.calls) + FAN_OFF) << c.why;
        } else {
            // 3 addressing commands and 10 data bytes, each after its own open.
            std::string expected = "wiringPiI2CSetup 60\nwiringPiI2CWriteReg8 0 176\n"
                                   "wiringPiI2CSetup 60\nwiringPiI2CWriteReg8 0 0\n"
                                   "wiringPiI2CSetup 60\nwiringPiI2CWriteReg8 0 16\n";
            for (int i = 0; i < 10; i++)
                expected += "wiringPiI2CSetup 60\nwiringPiI2CWriteReg8 64 9\n";
            EXPECT_EQ(r.err, expected + FAN_OFF) << c.why;
        }
    }
}

// SIGINT in the pause after a rejected write: the write is not tried again,
// the stop comes first.
TEST_F(DeviceFake, SigintInTheRetrysPauseLeavesTheWriteUnrepeated)
{
    ChildResult r = RunChild([] {
        signal(SIGINT, [](int) { DEV_Stop_Request(); });
        DEV_Stop_Arm(FanOffRoutine);
        fakepin::write_results = {-1};
        g_mark = fakepin::calls().size();
        vboard::board().raise_at_sleep(1, SIGINT);
        I2C_Write_Byte(0x40, 0x12);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << "status " << r.status;
    EXPECT_EQ(r.err, std::string("wiringPiI2CWriteReg8 64 18\n") + FAN_OFF);
}

TEST_F(DeviceFake, RequestsWhileTheRoutineRunsChangeNothing)
{
    ChildResult r = RunChild([] {
        ArmWithoutSeam();
        // From now on every library call brings another request, the routine's
        // own included; the routine must still make all of its calls, once.
        fakepin::on_call = [](const fakepin::Call &) { DEV_Stop_Request(); };
        g_mark = fakepin::calls().size();
        I2C_Read_OnlyByte();
        I2C_Read_OnlyByte();
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.status;
    EXPECT_EQ(r.err, std::string("wiringPiI2CRead\n") + FAN_OFF);
}

// With a stop armed the pause is the layer's own, through the OS seam, not the
// library's delay(): it still lasts its time.
TEST_F(DeviceFake, WithAStopArmedButNotRequestedEverythingRunsAsUsual)
{
    ChildResult r = RunChild([] {
        DEV_Stop_Arm(FanOffRoutine);
        DEV_Delay_ms(20);
        I2C_SET_Addr(0x20);
        I2C_Write_OnlyByte(0xFE);
        fprintf(stderr, "%s%lld ns\n", Calls().c_str(),
                static_cast<long long>(vboard::board().now_ns()));
    });
    EXPECT_EQ(r.status, CHILD_RETURNED);
    EXPECT_EQ(r.err, "wiringPiI2CSetup 32\nwiringPiI2CWrite 254\n20000000 ns\n");
}

}  // namespace
