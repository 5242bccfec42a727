// What the board gives the process as a whole: descriptor numbers as the
// kernel hands them out, /dev/null, the board's own files kept off 0-2, the
// service manager's notifications, and a device's supply dipping for a moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "board.h"
#include "host_file.h"
#include "os.h"
#include "scratch.h"

using vboard::board;

namespace {

// Runs body in a forked child with the given standard descriptors closed;
// body's result is the child's exit status.
int InChild(const std::vector<int> &closed, int (*body)())
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd : closed) close(fd);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

int FirstOpen()
{
    board().reset();
    return OS_Open("/etc/issue", O_RDONLY);
}

// The bus node after a file was opened and closed: the lowest free one again.
int BusAfterAClosedFile()
{
    board().reset();
    int a = OS_Open("/etc/issue", O_RDONLY);
    int b = OS_Open("/dev/i2c-1", O_RDWR);
    if (a < 0 || b < 0 || OS_Close(a) != 0) return 90;
    int c = OS_Open("/dev/i2c-1", O_RDWR);
    return c == a ? c : 91;
}

// 0 when the board's own file is above 2, else 10 + its number.
int HostFileAboveTwo()
{
    std::string path = scratch::dir() + "/own";
    std::FILE *f = vboard::host_create(path.c_str(), "w");
    if (!f) return 90;
    return fileno(f) > STDERR_FILENO ? 0 : 10 + fileno(f);
}

TEST(Descriptors, TheLowestFreeOneCountingTheProcesssOwn)
{
    struct Case {
        const char *what;
        std::vector<int> closed;
        int (*body)();
        int expected;
    } cases[] = {
        {"0, 1 and 2 open: the first free one is 3", {}, FirstOpen, 3},
        {"standard output closed: it is 1", {STDOUT_FILENO}, FirstOpen, 1},
        {"standard input closed: it is 0", {STDIN_FILENO}, FirstOpen, 0},
        {"standard error closed: it is 2", {STDERR_FILENO}, FirstOpen, 2},
        {"a number freed by a close is given again", {}, BusAfterAClosedFile, 3},
        {"with standard output closed, freed and given again",
         {STDOUT_FILENO},
         BusAfterAClosedFile,
         1},
        {"the board's own file, with standard output closed, takes none of 0-2",
         {STDOUT_FILENO},
         HostFileAboveTwo,
         0},
        {"... nor with all three closed",
         {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
         HostFileAboveTwo,
         0},
    };
    scratch::dir();  // made by the parent, so a child's exit leaves it
    for (const Case &c : cases) {
        EXPECT_EQ(InChild(c.closed, c.body), c.expected) << c.what;
    }
}

TEST(Descriptors, DevNullReadsNothingAndTakesEveryWrite)
{
    board().reset();
    int fd = OS_Open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 3);
    char buf[8];
    EXPECT_EQ(OS_Read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(OS_Write(fd, "line\r\n", 6), 6);
    EXPECT_EQ(OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{0x3C})), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(OS_Close(fd), 0);
    EXPECT_EQ(board().open_descriptors(), 0);
}

// A process's end closes what it left open, of every kind: the next program
// gets the lowest numbers again.
TEST(Descriptors, AProcesssEndClosesWhatItLeftOpen)
{
    board().reset();
    const int first = OS_Open("/etc/issue", O_RDONLY);
    ASSERT_GE(first, 3);
    ASSERT_GE(OS_Open("/dev/i2c-1", O_RDWR), 0);
    ASSERT_GE(OS_Open("/dev/gpiochip0", O_RDWR), 0);
    ASSERT_EQ(board().open_descriptors(), 3);
    board().end_process();
    EXPECT_EQ(board().open_descriptors(), 0);
    EXPECT_EQ(board().bad_closes(), 0);
    EXPECT_EQ(OS_Open("/etc/issue", O_RDONLY), first);
}

TEST(Notify, RecordedOnlyWhenAServiceManagerListens)
{
    board().reset();
    long calls = board().os_calls();
    EXPECT_EQ(OS_Notify("READY=1"), 0);
    EXPECT_EQ(board().os_calls(), calls) << "no socket: no call at all";
    EXPECT_EQ(board().notifications(), 0);

    board().notify_socket(true);
    board().log_calls(true);
    EXPECT_GT(OS_Notify("READY=1"), 0);
    EXPECT_GT(OS_Notify("STATUS=45.0 C\nWATCHDOG=1"), 0);
    EXPECT_EQ(board().os_calls(), calls + 2);
    EXPECT_EQ(board().notifications(), 2);
    EXPECT_EQ(board().first_notification(), "READY=1");
    EXPECT_EQ(board().last_notification(), "STATUS=45.0 C\nWATCHDOG=1");
    ASSERT_EQ(board().call_log().size(), 2u);
    EXPECT_EQ(board().call_log()[1], "notify STATUS=45.0 C\\nWATCHDOG=1 = 1");

    board().reset();
    EXPECT_EQ(OS_Notify("READY=1"), 0) << "reset: no service manager";
}

// A manager that has gone: the chosen message fails, is not delivered, and
// the ones after it are.
TEST(Notify, AChosenMessageFailsAndTheNextGoes)
{
    board().reset();
    board().notify_socket(true);
    board().fail_notify(2, ECONNREFUSED);
    EXPECT_EQ(OS_Notify("READY=1"), 1);
    errno = 0;
    EXPECT_EQ(OS_Notify("STATUS=a"), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(OS_Notify("STATUS=b"), 1);
    EXPECT_EQ(board().notifications(), 2);
    EXPECT_EQ(board().last_notification(), "STATUS=b");
    board().reset();
    board().notify_socket(true);
    EXPECT_EQ(OS_Notify("READY=1"), 1) << "reset forgets the failure";
}

// A supply dip: the device back at power-on at the n-th transaction, which
// then reaches it in that state and is acknowledged as any other.
class Glitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        board().reset();
        fd = OS_Open("/dev/i2c-1", O_RDWR);
        ASSERT_GE(fd, 0);
    }
    bool write2(uint8_t addr, uint8_t a, uint8_t b)
    {
        const uint8_t bytes[2] = {a, b};
        OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{addr}));
        return OS_Write(fd, bytes, 2) == 2;
    }
    bool write1(uint8_t addr, uint8_t a)
    {
        OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{addr}));
        return OS_Write(fd, &a, 1) == 1;
    }
    int fd = -1;
};

TEST_F(Glitch, TheDeviceIsBackAtPowerOnAsTheNthTransactionBegins)
{
    // The panel on (charge pump, display on), the fan running: transactions 1-4.
    auto start = [this] {
        EXPECT_TRUE(write2(0x3C, 0x00, 0x8D));
        EXPECT_TRUE(write2(0x3C, 0x00, 0x14));
        EXPECT_TRUE(write2(0x3C, 0x00, 0xAF));
        EXPECT_TRUE(write1(0x20, 0xFE));
    };
    struct Case {
        const char *what;
        uint8_t addr;
        long at;
        bool panel_on, fan_running;
    } cases[] = {
        {"panel at the 5th: dark after it", 0x3C, 5, false, true},
        {"panel at the 3rd: the display-on reaches it dark, and lights nothing without the pump",
         0x3C, 3, false, true},
        {"expander at the 5th: all pins high, the fan stopped", 0x20, 5, true, false},
        {"expander at the 4th: the write reaches it after, the fan runs", 0x20, 4, true, true},
        {"a panel's dip at the 9th has not come yet", 0x3C, 9, true, true},
    };
    for (const Case &c : cases) {
        SetUp();
        board().glitch_at(c.addr, c.at);
        start();
        EXPECT_TRUE(write2(0x3C, 0x40, 0xFF)) << c.what << ": nothing is refused";
        EXPECT_EQ(board().panel().display_on() && board().panel().charge_pump_on(), c.panel_on)
            << c.what;
        EXPECT_EQ(board().expander().fan_running(), c.fan_running) << c.what;
    }
}

TEST_F(Glitch, SeveralDipsEachComeOnce)
{
    board().glitch_at(0x20, 2);
    board().glitch_at(0x20, 4);
    std::vector<bool> running;
    for (int i = 0; i < 5; i++) {
        write1(0x20, 0xFE);
        running.push_back(board().expander().fan_running());
    }
    // Each dip comes before its transaction, which switches the fan on again.
    EXPECT_EQ(running, std::vector<bool>(5, true));
    EXPECT_EQ(board().expander().fan_history().size(), 5u) << "on, off, on, off, on";
}

}  // namespace
