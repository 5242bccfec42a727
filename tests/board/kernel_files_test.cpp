// The board's files against the kernel's: sysfs GPIO with its errors, the
// thermal zone, plain files with their faults, and descriptor bookkeeping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "board.h"
#include "os.h"

using vboard::board;

namespace {

// Drives the emulated board through the OS_ calls and checks the text and errno its paths give
// back. write_file and read_file each open, transfer and close, folding any errno into their
// result, so one comparison covers the whole exchange. The tests change what lies behind a file
// through board() and look at it through the file, or write the file and look at the board. That
// board is one shared object, so the reset before each test is what makes starting values, fault
// settings and descriptor numbers predictable.
class KernelFiles : public ::testing::Test {
protected:
    void SetUp() override { board().reset(); }
};

// One write to a file opened for it: 0, or the errno of the open or the write.
int write_file(const std::string &path, const std::string &text)
{
    int fd = OS_Open(path.c_str(), O_WRONLY);
    if (fd < 0) return errno;
    ssize_t n = OS_Write(fd, text.data(), text.size());
    // Taken before the close, which may set errno itself and hide the reason the write failed.
    int err = errno;
    OS_Close(fd);
    if (n < 0) return err;
    // A short write gives -1, which is no errno value, so it can match neither an expected 0 nor
    // an expected error.
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// The whole content, or "E<errno>".
std::string read_file(const std::string &path)
{
    int fd = OS_Open(path.c_str(), O_RDONLY);
    if (fd < 0) return "E" + std::to_string(errno);
    std::string out;
    char buf[64];
    // Declared outside the loop because its last value tells the two endings apart: 0 is the end
    // of the file, a negative number an error. Text gathered before an error is dropped and only
    // the errno is returned.
    ssize_t n;
    while ((n = OS_Read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int err = errno;
    OS_Close(fd);
    return n < 0 ? "E" + std::to_string(err) : out;
}

const std::string GPIO = "/sys/class/gpio/";

TEST_F(KernelFiles, SysfsExportAndUnexportGiveTheKernelsErrors)
{
    // The rows run in order on one board and lean on each other: the second export of 4 is busy
    // only because the first succeeded, and the last unexport fails only because the one before it
    // worked.
    const struct {
        const char *file, *text;
        int result;
        const char *why;
    } steps[] = {
        {"export", "4", 0, "creates gpio4/"},
        {"export", "4", EBUSY, "already exported"},
        {"export", "54", EINVAL, "no line 54 on a 54-line chip at base 0"},
        {"export", "-1", EINVAL, "negative"},
        {"export", "four", EINVAL, "not a number"},
        {"export", "17\n", 0, "a trailing newline is fine"},
        {"export", "0x12", 0, "kstrtol base 0: hex is GPIO 18"},
        {"export", "010", 0, "kstrtol base 0: leading zero is octal, GPIO 8"},
        {"unexport", "5", EINVAL, "not exported"},
        {"unexport", "99", EINVAL, "out of range"},
        {"unexport", "4", 0, "removes gpio4/"},
        {"unexport", "4", EINVAL, "no longer exported"},
    };
    for (const auto &s : steps)
        EXPECT_EQ(write_file(GPIO + s.file, s.text), s.result) << s.file << " " << s.why;
    // Accepting a number is not enough, it must be the right one: 0x12 has to export 16 + 2 = 18,
    // and 010 has to export 8, not 10.
    EXPECT_FALSE(board().sysfs_exported(4));
    EXPECT_TRUE(board().sysfs_exported(17));
    EXPECT_TRUE(board().sysfs_exported(18));
    EXPECT_TRUE(board().sysfs_exported(8));
    EXPECT_EQ(read_file(GPIO + "gpio4/value"), "E" + std::to_string(ENOENT));
    EXPECT_EQ(read_file(GPIO + "export"), "E" + std::to_string(EACCES)) << "export is write-only";
    EXPECT_EQ(board().open_descriptors(), 0);
}

TEST_F(KernelFiles, SysfsDirectionAndValue)
{
    ASSERT_EQ(write_file(GPIO + "export", "20"), 0);
    const std::string dir = GPIO + "gpio20/direction", val = GPIO + "gpio20/value";
    EXPECT_EQ(read_file(dir), "in\n") << "export changes no direction";
    EXPECT_EQ(read_file(val), "0\n") << "GPIO 20 powers on pulled down";
    EXPECT_EQ(write_file(val, "1"), EPERM) << "writing an input";
    board().drive_line(20, 1);
    EXPECT_EQ(read_file(val), "1\n");
    // The line was driven to 1 just before, so the 0 read back afterwards comes from the switch to
    // output and is not left over from the input.
    EXPECT_EQ(write_file(dir, "out"), 0);
    EXPECT_EQ(read_file(dir), "out\n");
    EXPECT_EQ(read_file(val), "0\n") << "out starts low";
    EXPECT_EQ(write_file(val, "1"), 0);
    EXPECT_EQ(board().line(20).value, 1);
    EXPECT_EQ(write_file(val, "2"), 0) << "any non-zero value is 1";
    EXPECT_EQ(read_file(val), "1\n");
    EXPECT_EQ(write_file(val, "0"), 0);
    EXPECT_EQ(read_file(val), "0\n");
    // The level was 0 until here, so the 1 read next shows that this single write sets both the
    // direction and the level.
    EXPECT_EQ(write_file(dir, "high"), 0);
    EXPECT_EQ(read_file(val), "1\n");
    EXPECT_EQ(write_file(dir, "sideways"), EINVAL);
    EXPECT_EQ(write_file(val, "x"), EINVAL);
}

TEST_F(KernelFiles, SysfsAndCharacterDeviceExcludeEachOther)
{
    int chip = OS_Open("/dev/gpiochip0", O_RDWR);
    gpio_v2_line_request req{};
    req.offsets[0] = 6;
    req.num_lines = 1;
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    // An assertion, since req.fd is filled in by a successful request and is closed below.
    ASSERT_EQ(OS_Ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req), 0);
    EXPECT_EQ(write_file(GPIO + "export", "6"), EBUSY);
    OS_Close(req.fd);
    EXPECT_EQ(write_file(GPIO + "export", "6"), 0) << "free once the request is closed";
    // The same request as before, now refused because the export holds the line: the exclusion
    // works both ways.
    EXPECT_EQ(OS_Ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(KernelFiles, ThermalZoneTextAndItsSources)
{
    const char *t = vboard::THERMAL_PATH;
    EXPECT_EQ(read_file(t), "45000\n");
    board().set_temperature(-1500);
    EXPECT_EQ(read_file(t), "-1500\n");
    // Each full read of the file takes the next scripted reading, in place of the fixed
    // temperature set above.
    board().script_temperatures({36000, 37000});
    EXPECT_EQ(read_file(t), "36000\n");
    EXPECT_EQ(read_file(t), "37000\n");
    EXPECT_EQ(read_file(t), "37000\n") << "the last reading repeats";
    EXPECT_EQ(write_file(t, "1"), EACCES);
    board().remove_file(t);
    EXPECT_EQ(read_file(t), "E" + std::to_string(ENOENT));
}

TEST_F(KernelFiles, ThermalModelCrossesTheFanThresholdsWithinAMinute)
{
    board().thermal_model(true, 36000);
    timespec ten{10, 0};
    OS_Sleep(&ten, nullptr);
    // stoi stops at the newline. Had the read failed, the text would begin with E and stoi would
    // throw, failing the test.
    int off = std::stoi(read_file(vboard::THERMAL_PATH));
    EXPECT_GE(off, 37000) << "rises past 37 degC with the fan off";
    int fd = OS_Open("/dev/i2c-1", O_RDWR);
    OS_Ioctl(fd, 0x0703, reinterpret_cast<void *>(uintptr_t{vboard::EXPANDER_ADDR}));
    // Only bit 0 is low in 0xFE. That low pin runs the fan, which stops when all pins are high.
    uint8_t on = 0xFE;
    OS_Write(fd, &on, 1);
    OS_Sleep(&ten, nullptr);
    int cooled = std::stoi(read_file(vboard::THERMAL_PATH));
    EXPECT_LT(cooled, 36000) << "falls below 36 degC with it running";
    OS_Sleep(&ten, nullptr);
    EXPECT_LT(std::stoi(read_file(vboard::THERMAL_PATH)), cooled);
}

TEST_F(KernelFiles, PlainFilesAndTheirFaults)
{
    EXPECT_EQ(read_file(vboard::ISSUE_PATH).substr(0, 9), "Raspbian ");
    board().set_file("/etc/issue", "Debian 12");
    board().one_byte_reads("/etc/issue", true);
    int fd = OS_Open("/etc/issue", O_RDONLY);
    char buf[8];
    // Eight bytes are asked for and one arrives, so a caller that reads once gets just the D; the
    // loop in read_file is what collects the rest.
    EXPECT_EQ(OS_Read(fd, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'D');
    EXPECT_EQ(OS_Write(fd, "x", 1), -1) << "opened read-only";
    EXPECT_EQ(errno, EBADF);
    OS_Close(fd);
    EXPECT_EQ(read_file("/etc/issue"), "Debian 12") << "one byte at a time, all of it";
    board().fail_read("/etc/issue", EIO);
    EXPECT_EQ(read_file("/etc/issue"), "E" + std::to_string(EIO));
    // The open comes before any read, so this errno is the one reported whatever the read fault
    // set above would do.
    board().fail_open("/etc/issue", EACCES);
    EXPECT_EQ(read_file("/etc/issue"), "E" + std::to_string(EACCES));
    EXPECT_EQ(read_file("/etc/nothing"), "E" + std::to_string(ENOENT));
    // Covers the failed read as well, where the open had succeeded and read_file still had to
    // close.
    EXPECT_EQ(board().open_descriptors(), 0);
}

// A helper with the fault the count is there to catch: it forgets its close.
void read_first_byte_and_forget(const char *path)
{
    char c;
    int fd = OS_Open(path, O_RDONLY);
    OS_Read(fd, &c, 1);
}

TEST_F(KernelFiles, DescriptorCountCatchesALeakAndStrayCloses)
{
    read_first_byte_and_forget(vboard::ISSUE_PATH);
    EXPECT_EQ(board().open_descriptors(), 1) << "the leak shows";
    int a = OS_Open("/dev/i2c-1", O_RDWR), b = OS_Open(vboard::ISSUE_PATH, O_RDONLY);
    EXPECT_EQ(a, 4) << "lowest free number, from 3 (3 is the leaked one)";
    EXPECT_EQ(b, 5);
    EXPECT_EQ(OS_Close(a), 0);
    // The new descriptor is not stored, but it has the number still held in a, which is how it is
    // closed below.
    EXPECT_EQ(OS_Open(vboard::ISSUE_PATH, O_RDONLY), 4) << "a closed number is reused";
    EXPECT_EQ(OS_Close(0), -1) << "the process's own standard input is not the board's";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(OS_Close(a), 0) << "number 4 belongs to the new open now";
    EXPECT_EQ(OS_Close(a), -1) << "closed twice";
    // The two are the close of 0 and the second close of a. Still open are the leaked 3 and b,
    // which is 5.
    EXPECT_EQ(board().bad_closes(), 2);
    EXPECT_EQ(board().open_descriptors(), 2);
}

}  // namespace
