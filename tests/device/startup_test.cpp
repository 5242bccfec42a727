// Device start-up, the platform check and the stop, on the virtual board.
// Whatever ends the process runs in a child (child.h), so that its exit status
// and both console streams can be checked byte for byte.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "board.h"
#include "child.h"
#include "pinlib.h"
#include "fresh.h"

namespace {

using vboard::board;

const std::string LIB_OK = "set wiringPi lib success  !!! \r\n";
const std::string UNRECOGNISED = "Device read failed or unrecognized!!!\r\n";
const std::string I2C_LINE = "WIRINGPI I2C Device\r\n";

class Startup : public ::testing::Test {
protected:
    void SetUp() override { FreshStart(); }
};

int g_descriptors_before;

void PrintDescriptors()
{
    fprintf(stderr, "descriptors +%d\n", board().open_descriptors() - g_descriptors_before);
}

TEST_F(Startup, ThePlatformCheckRecognisesRaspbianByItsFirstWordOnly)
{
    static const struct {
        const char *why;
        const char *issue;
        std::string out;
        bool recognised;
    } CASES[] = {
        {"Raspbian", "Raspbian GNU/Linux 10 \\n \\l\n\n", "Raspbian\r\n", true},
        {"Debian: six letters, no Unrecognizable", "Debian GNU/Linux 12 \\n \\l\n", "Debian\r\n",
         false},
        {"four letters", "Rasp bian", "Rasp\r\nUnrecognizable\r\n", false},
        {"leading space", " Raspbian GNU/Linux", "\r\nUnrecognizable\r\n", false},
        {"five matching letters: the sixth byte is the space", "Raspb ian", "Raspb\r\n", false},
        {"six matching letters suffice", "Raspbi an", "Raspbi\r\n", true},
        {"case matters", "raspbian GNU/Linux", "raspbian\r\n", false},
        {"missing file: the line ends on the same line", nullptr, "", false},
        {"no space in 20 bytes: the full buffer ends the word", "RaspbianGNU/Linux10-buster\n",
         "RaspbianGNU/Linux10-\r\n", true},
        {"no space in 20 bytes, not Raspbian", "DebianGNU/Linux12-bookworm\n",
         "DebianGNU/Linux12-bo\r\n", false},
        {"end of file before a space", "Raspbian", "Raspbian\r\n", true},
        {"end of file after five matching letters", "Raspb", "Raspb\r\n", false},
        {"end of file after four letters", "Rasp", "Rasp\r\nUnrecognizable\r\n", false},
        {"empty file", "", "\r\nUnrecognizable\r\n", false},
    };
    for (const auto &c : CASES) {
        board().reset();
        if (c.issue != nullptr) {
            board().set_file(vboard::ISSUE_PATH, c.issue);
        } else {
            board().remove_file(vboard::ISSUE_PATH);
        }
        ChildResult r = RunChild([] {
            wiringPiSetupGpio();  // the chip stays open; the count starts after it
            g_descriptors_before = board().open_descriptors();
            atexit(PrintDescriptors);
            UBYTE status = DEV_ModuleInit();
            fprintf(stderr, "returned %d, INT_PIN %d\n", status, INT_PIN);
            PrintDescriptors();
        });
        std::string out = LIB_OK + "Current environment: " + c.out;
        if (c.recognised) {
            EXPECT_EQ(r.status, CHILD_RETURNED) << c.why;
            EXPECT_EQ(r.out, out + I2C_LINE) << c.why;
            // The bus handle and pin 4's line request stay open; /etc/issue does not.
            EXPECT_EQ(r.err, "returned 0, INT_PIN 4\ndescriptors +2\n") << c.why;
        } else {
            EXPECT_TRUE(r.exited) << c.why;
            EXPECT_EQ(r.status, 1) << c.why;
            EXPECT_EQ(r.out, out + UNRECOGNISED) << c.why;
            EXPECT_EQ(r.err, "descriptors +0\n") << c.why;
        }
    }
}

TEST_F(Startup, AFailedReadEndsTheCheckWithTheFileClosed)
{
    board().fail_read(vboard::ISSUE_PATH, EIO);
    ChildResult r = RunChild([] {
        wiringPiSetupGpio();
        g_descriptors_before = board().open_descriptors();
        atexit(PrintDescriptors);
        DEV_ModuleInit();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, LIB_OK + "Current environment: " + UNRECOGNISED);
    EXPECT_EQ(r.err, "descriptors +0\n");
}

// A model longer than the buffer, answered in reads of 40 bytes: each read
// asks only for the room left, and the buffer full is a model too long.
TEST_F(Startup, AModelReadInPiecesAsksForNoMoreThanTheRoomLeft)
{
    board().set_file(vboard::ISSUE_PATH, "Debian GNU/Linux 12 \\n \\l\n");
    board().set_file(vboard::MODEL_PATH, "Raspberry Pi " + std::string(100, 'x') + '\0');
    board().short_reads(vboard::MODEL_PATH, 40);
    ChildResult r = RunChild([] {
        board().log_calls(true);
        // The model's calls from its open to its close, the descriptor as "fd".
        atexit([] {
            const std::string open = std::string("open ") + vboard::MODEL_PATH + " = ";
            std::string fd;
            for (std::string line : board().call_log()) {
                if (line.rfind(open, 0) == 0) fd = " " + line.substr(open.size()) + " ";
                if (fd.empty() || line.rfind("open", 0) == 0) continue;
                const size_t at = line.find(fd);
                if (at != std::string::npos) line.replace(at, fd.size(), " fd ");
                fprintf(stderr, "%s\n", line.c_str());
                if (line.rfind("close", 0) == 0) break;
            }
        });
        DEV_ModuleInit();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "read fd 64 = 40\nread fd 24 = 24\nclose fd = 0\n");
}

// The device tree's model, read once /etc/issue has refused: every way the
// read can go, with the model file closed on each (the descriptor count) and
// the "Current environment: " line ended whenever the board is recognised.
TEST_F(Startup, TheDeviceTreeModelRecognisesAPiWhenTheIssueRefuses)
{
    const std::string PI4 = std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0';
    const struct {
        const char *why;
        const char *issue;  // nullptr: no such file
        int issue_read_err;
        std::string model;  // "-": no such file
        int model_open_err, model_read_err;
        bool one_byte;  // the model arrives one byte per read
        std::string out;
        bool recognised;
    } CASES[] = {
        {"Debian, Pi 4", "Debian GNU/Linux 12 \\n \\l\n", 0, PI4, 0, 0, false, "Debian\r\n", true},
        {"Debian, short reads", "Debian GNU/Linux 12 \\n \\l\n", 0, PI4, 0, 0, true, "Debian\r\n",
         true},
        {"no /etc/issue: the line is ended", nullptr, 0, PI4, 0, 0, false, "\r\n", true},
        {"/etc/issue unreadable: the line is ended", "Debian", EIO, PI4, 0, 0, false, "\r\n", true},
        {"Debian, no device tree", "Debian GNU/Linux 12 \\n \\l\n", 0, "-", 0, 0, false,
         "Debian\r\n", false},
        {"Debian, the model cannot be opened", "Debian GNU/Linux 12 \\n \\l\n", 0, PI4, EACCES, 0,
         false, "Debian\r\n", false},
        {"Debian, the model cannot be read", "Debian GNU/Linux 12 \\n \\l\n", 0, PI4, 0, EIO, false,
         "Debian\r\n", false},
        {"no /etc/issue, no device tree: the line stays as it was", nullptr, 0, "-", 0, 0, false,
         "", false},
        {"Debian, a NUL inside the prefix", "Debian GNU/Linux 12 \\n \\l\n", 0,
         std::string("Raspberry\0Pi 4\0", 15), 0, 0, false, "Debian\r\n", false},
    };
    for (const auto &c : CASES) {
        board().reset();
        if (c.issue != nullptr) {
            board().set_file(vboard::ISSUE_PATH, c.issue);
        } else {
            board().remove_file(vboard::ISSUE_PATH);
        }
        board().fail_read(vboard::ISSUE_PATH, c.issue_read_err);
        if (c.model != "-") {
            board().set_file(vboard::MODEL_PATH, c.model);
        }
        board().fail_open(vboard::MODEL_PATH, c.model_open_err);
        board().fail_read(vboard::MODEL_PATH, c.model_read_err);
        board().one_byte_reads(vboard::MODEL_PATH, c.one_byte);
        ChildResult r = RunChild([] {
            wiringPiSetupGpio();
            g_descriptors_before = board().open_descriptors();
            atexit(PrintDescriptors);
            UBYTE status = DEV_ModuleInit();
            const vboard::GpioLine &pin4 = board().line(4);
            fprintf(stderr, "returned %d, INT_PIN %d, pin 4 %s\n", status, INT_PIN,
                    pin4.requested && !pin4.output && pin4.bias == vboard::GpioLine::PULL_UP
                        ? "pulled-up input"
                        : "not configured");
            fprintf(stderr, "bus handle %s\n", fd >= 0 ? "open" : "closed");
            PrintDescriptors();
        });
        std::string out = LIB_OK + "Current environment: " + c.out;
        if (c.recognised) {
            EXPECT_EQ(r.status, CHILD_RETURNED) << c.why;
            EXPECT_EQ(r.out, out + I2C_LINE) << c.why;
            EXPECT_EQ(
                r.err,
                "returned 0, INT_PIN 4, pin 4 pulled-up input\nbus handle open\ndescriptors +2\n")
                << c.why;
        } else {
            EXPECT_TRUE(r.exited) << c.why;
            EXPECT_EQ(r.status, 1) << c.why;
            EXPECT_EQ(r.out, out + UNRECOGNISED) << c.why;
            EXPECT_EQ(r.err, "descriptors +0\n") << c.why;
        }
    }
}

TEST_F(Startup, ARecognisedBoardGetsPin4AsPulledUpInputAndTheBusHandleOnThePanel)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(DEV_ModuleInit(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              LIB_OK + "Current environment: Raspbian\r\n" + I2C_LINE);
    EXPECT_EQ(INT_PIN, 4);
    const vboard::GpioLine &pin4 = board().line(4);
    EXPECT_TRUE(pin4.requested);
    EXPECT_FALSE(pin4.output);
    EXPECT_EQ(pin4.bias, vboard::GpioLine::PULL_UP);
    EXPECT_EQ(board().i2c_opens(), 1);
    I2C_Write_Byte(0x00, 0xAF);
    EXPECT_EQ(board().transactions(OLED_ADDR), 1);
    EXPECT_TRUE(board().panel().display_on());
}

// GPIO_Config is an interface of the module: the platform check and pin 4,
// and nothing of the bus.
TEST_F(Startup, GpioConfigOnItsOwnChecksThePlatformAndSetsPin4Only)
{
    ASSERT_EQ(wiringPiSetupGpio(), 0);
    testing::internal::CaptureStdout();
    GPIO_Config();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Current environment: Raspbian\r\n");
    EXPECT_EQ(INT_PIN, 4);
    EXPECT_EQ(board().line(4).bias, vboard::GpioLine::PULL_UP);
    EXPECT_FALSE(board().line(4).output);
    EXPECT_EQ(board().i2c_opens(), 0);
    EXPECT_EQ(fd, -1);
}

TEST_F(Startup, WithNoGpioChipStartUpStopsAfterOneLine)
{
    board().set_gpiochip(false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DEV_ModuleInit(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "set wiringPi lib failed\t!!! \r\n");
    EXPECT_EQ(INT_PIN, 0);
    EXPECT_EQ(board().i2c_opens(), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(board().open_descriptors(), 0);
}

// ---- The stop, with real signals ----
//
// The handler does what the service's does: it records the request. The
// routine switches the fan off through the I2C operations, reports and ends
// the process.

int g_entered;

void Handler(int)
{
    DEV_Stop_Request();
}

void Routine()
{
    g_entered++;
    I2C_SET_Addr(vboard::EXPANDER_ADDR);
    UBYTE port = I2C_Read_OnlyByte();
    I2C_Write_OnlyByte(port | 0x01);
    const auto &writes = board().expander().writes();
    fprintf(stderr, "entered %d, panel %ld, fan write %02x, %lld ns%s\n", g_entered,
            board().transactions(OLED_ADDR), writes.empty() ? 0 : writes.back(),
            static_cast<long long>(board().now_ns()),
            board().line(4).requested ? ", pin 4 set" : "");
    exit(0);
}

void ArmStop()
{
    signal(SIGINT, Handler);
    DEV_Stop_Arm(Routine);
}

// Also when the caller holds SIGINT blocked: the pause lets it in while it
// sleeps, as its header promises.
TEST_F(Startup, SigintDuringAPauseEndsItAtOnce)
{
    board().expander().drive_low(0x58);  // port reads 0xA7: bits 1-7 go back as read
    for (bool blocked_by_caller : {false, true}) {
        SCOPED_TRACE(blocked_by_caller ? "SIGINT blocked by the caller" : "SIGINT open");
        ChildResult r = RunChild([blocked_by_caller] {
            ArmStop();
            if (blocked_by_caller) {
                sigset_t sigint;
                sigemptyset(&sigint);
                sigaddset(&sigint, SIGINT);
                sigprocmask(SIG_BLOCK, &sigint, nullptr);
            }
            board().raise_at_sleep(1, SIGINT);
            DEV_Delay_ms(1000);
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "entered 1, panel 0, fan write a7, 0 ns\n");
    }
    EXPECT_EQ(board().sleeps(), 0) << "the parent's board is untouched";
}

// Another signal's handler cuts the pause part-way: the rest is slept, so the
// pause lasts its time in all.
TEST_F(Startup, APauseCutByAnotherSignalSleepsTheRest)
{
    ChildResult r = RunChild([] {
        ArmStop();
        signal(SIGUSR1, [](int) {});
        board().raise_in_sleep(1, SIGUSR1, 300000000);
        DEV_Delay_ms(1000);
        fprintf(stderr, "%lld ns, %ld sleeps\n", static_cast<long long>(board().now_ns()),
                board().sleeps());
    });
    EXPECT_EQ(r.status, CHILD_RETURNED);
    EXPECT_EQ(r.err, "1000000000 ns, 2 sleeps\n");
}

TEST_F(Startup, AnArmedPauseWithoutSignalLastsItsTime)
{
    ChildResult r = RunChild([] {
        ArmStop();
        DEV_Delay_ms(1000);
        DEV_Delay_ms(20);
        fprintf(stderr, "%lld ns, %ld sleeps\n", static_cast<long long>(board().now_ns()),
                board().sleeps());
    });
    EXPECT_EQ(r.status, CHILD_RETURNED);
    EXPECT_EQ(r.err, "1020000000 ns, 2 sleeps\n");
}

TEST_F(Startup, SigintDuringAFrameEndsItAfterTheTransactionUnderWay)
{
    static const long AT[] = {1, 2, 3, 4, 100, 523, 524};
    for (long n : AT) {
        board().reset();
        ChildResult r = RunChild([n] {
            DEV_I2C_Init(OLED_ADDR);
            ArmStop();
            static const UBYTE frame[OLED_BUF_SIZE] = {};
            board().raise_at_transaction(n, SIGINT);
            OLED_SendBuf(frame);
            DEV_Delay_ms(1000);
        });
        EXPECT_EQ(r.status, 0) << n;
        EXPECT_EQ(r.err, "entered 1, panel " + std::to_string(n) + ", fan write ff, 0 ns\n") << n;
    }
}

TEST_F(Startup, FurtherSignalsWhileTheRoutineRunsChangeNothing)
{
    ChildResult r = RunChild([] {
        ArmStop();
        DEV_I2C_Init(OLED_ADDR);
        I2C_Write_Byte(0x00, 0xAF);
        // A second SIGINT now, a third during the routine's first bus transaction.
        raise(SIGINT);
        board().raise_at_transaction(1, SIGINT);
        raise(SIGINT);
        I2C_Write_Byte(0x00, 0xAE);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "entered 1, panel 1, fan write ff, 0 ns\n");
}

// The stop comes before the next OS call or console line of start-up: a
// request already pending prints nothing, and one at the close of /etc/issue
// lets neither the line end nor the platform's verdict out, nor sets pin 4.
TEST_F(Startup, APendingStopRunsBeforeTheUnrecognisedPlatformExitAndBeforePin4IsSet)
{
    // OS calls before that close: the chip's open and info, the open of
    // /etc/issue, one read per byte up to the space.
    static const struct {
        const char *issue;
        long at;
        std::string out;
    } CASES[] = {
        {"Debian GNU/Linux", 0, ""},
        {"Raspbian GNU/Linux", 0, ""},
        {"Debian GNU/Linux", 3 + 7 + 1, LIB_OK + "Current environment: Debian"},
        {"Raspbian GNU/Linux", 3 + 9 + 1, LIB_OK + "Current environment: Raspbian"},
    };
    for (const auto &c : CASES) {
        board().reset();
        board().set_file(vboard::ISSUE_PATH, c.issue);
        long at = c.at;
        ChildResult r = RunChild([at] {
            ArmStop();
            if (at == 0)
                raise(SIGINT);  // as if it came just before
            else
                board().raise_at_call(at, SIGINT);
            DEV_ModuleInit();
        });
        SCOPED_TRACE(std::string(c.issue) + " at " + std::to_string(c.at));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "entered 1, panel 0, fan write ff, 0 ns\n");
    }
}

// The bus's console lines keep to the rule too: with no bus, a SIGINT at the
// failing open of DEV_I2C_Init lets the stop speak first; the failed open
// the console then reports is the stop's own re-selection.
TEST_F(Startup, WithNoBusASigintAtItsOpenLeavesTheBusLineToTheStop)
{
    board().fail_open(vboard::I2C_BUS_PATH, ENOENT);
    // OS calls before that open: the chip's open and info, /etc/issue's open,
    // nine reads ("Raspbian" and the space) and close, the pin's request and
    // its pull-up.
    constexpr long open_at = 3 + 9 + 1 + 2 + 1;
    ChildResult r = RunChild([] {
        signal(SIGINT, Handler);
        DEV_Stop_Arm([] {
            puts("stop");
            I2C_SET_Addr(vboard::EXPANDER_ADDR);
            exit(0);
        });
        board().raise_at_call(open_at, SIGINT);
        DEV_ModuleInit();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, LIB_OK + "Current environment: Raspbian\r\n" + I2C_LINE +
                         "stop\nI2C bus open failed !!!\r\n");
}

// The process's own 0-2 made safe before any other open: each closed one
// taken by /dev/null, the probe that shows all three there closed again,
// and a /dev/null that cannot be opened ends it after one try. Each case in
// a child with those descriptors closed; an alarm ends one that loops.
TEST_F(Startup, TheStandardDescriptorsAreTakenByDevNullAndTheProbeIsClosed)
{
    const struct {
        const char *why;
        std::vector<int> closed;
        int open_err;  // of /dev/null
        const char *calls;
        int left_open;
    } cases[] = {
        {"all three open: the probe gets 3 and is closed",
         {},
         0,
         "open /dev/null = 3|close 3 = 0|",
         0},
        {"standard output closed: /dev/null is 1, the probe 3 is closed",
         {STDOUT_FILENO},
         0,
         "open /dev/null = 1|open /dev/null = 3|close 3 = 0|",
         1},
        {"all three closed",
         {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
         0,
         "open /dev/null = 0|open /dev/null = 1|open /dev/null = 2|open /dev/null = 3|close 3 = "
         "0|",
         3},
        {"/dev/null refused: one try", {}, EACCES, "open /dev/null = -1|", 0},
        {"/dev/null refused with standard output closed: one try",
         {STDOUT_FILENO},
         EACCES,
         "open /dev/null = -1|",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ChildResult r = RunChild([&c] {
            // The console goes to a file of the parent's; the cases' own
            // closed descriptors are closed here.
            FILE *log = fdopen(dup(STDERR_FILENO), "w");
            for (int fd : c.closed) close(fd);
            alarm(3);
            FreshStart();
            board().fail_open("/dev/null", c.open_err);
            board().log_calls(true);
            DEV_Std_Streams();
            std::string calls;
            for (const std::string &l : board().call_log()) calls += l + "|";
            fprintf(log, "%s\n%d\n", calls.c_str(), board().open_descriptors());
            fclose(log);
            _exit(0);
        });
        ASSERT_TRUE(r.exited) << "killed: the set-up did not return";
        EXPECT_EQ(r.err, std::string(c.calls) + "\n" + std::to_string(c.left_open) + "\n");
    }
}

}  // namespace
