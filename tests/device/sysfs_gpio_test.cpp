// GPIO through the kernel's sysfs files, on the virtual board (numbering from
// base 0). One board for the whole table: each step builds on the ones above.
#include <gtest/gtest.h>

#include <errno.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "sysfs_gpio.h"

namespace {

using vboard::board;

// Checks the sysfs GPIO functions by return value, by the pin state they leave on the virtual
// board and by the absence of open files. A step pairs a call with a check of the state
// afterwards, and one loop runs the steps in table order on a board that is reset once. Two
// shorter tests, with a reset of their own, cover the ends of the pin number range and control
// files that cannot be opened.
struct Step {
    const char *why;
    std::function<int()> call;
    int result;
    std::function<bool()> after;  // the state the call must leave
};

// Reordering steps breaks later ones: pins 4 and 17 must be exported before their direction, value
// and read steps, and pin 4 is unexported near the end so that the last read can fail.
TEST(SysfsGpio, EveryOperationAgainstTheKernelFiles)
{
    board().reset();
    auto exported = [](int n) { return board().sysfs_exported(n); };
    // The auto return type yields a copy, so a check sees the line as it is when the check runs,
    // not as it was when the table was built.
    auto line = [](int n) { return board().line(n); };
    // Pin numbers go through a 4-byte text, three characters and the terminator. 1000 cut to fit
    // would read 100, which is why that step checks that pin 100 was not exported. A write the
    // kernel refuses still gives 0 for export and unexport, but -1 for a value write.
    const Step STEPS[] = {
        {"export 4 writes the single character 4", [] { return SYSFS_GPIO_Export(4); }, 0,
         [&] { return exported(4); }},
        {"export 17 writes 17, not 1 or 7", [] { return SYSFS_GPIO_Export(17); }, 0,
         [&] { return exported(17) && !exported(1) && !exported(7); }},
        {"export of an exported pin: the kernel refuses, still 0",
         [] { return SYSFS_GPIO_Export(4); }, 0, [&] { return exported(4); }},
        {"export of a pin no chip has: still 0", [] { return SYSFS_GPIO_Export(99); }, 0,
         [&] { return !exported(99); }},
        {"export of -1: written, refused, 0", [] { return SYSFS_GPIO_Export(-1); }, 0,
         [] { return true; }},
        {"export of 1000 does not fit: -1", [] { return SYSFS_GPIO_Export(1000); }, -1,
         [&] { return !exported(100); }},
        {"export of -100 does not fit: -1", [] { return SYSFS_GPIO_Export(-100); }, -1,
         [] { return true; }},
        {"unexport of 1000 does not fit: -1", [] { return SYSFS_GPIO_Unexport(1000); }, -1,
         [&] { return exported(4) && exported(17); }},
        {"direction 1 writes out", [] { return SYSFS_GPIO_Direction(4, SYSFS_GPIO_OUT); }, 0,
         [&] { return line(4).output && line(4).value == 0; }},
        {"write 1 writes the character 1", [] { return SYSFS_GPIO_Write(4, 1); }, 0,
         [&] { return line(4).value == 1; }},
        {"read of a value file holding 1 and a line feed", [] { return SYSFS_GPIO_Read(4); }, 1,
         [] { return true; }},
        {"write 0 writes the character 0", [] { return SYSFS_GPIO_Write(4, 0); }, 0,
         [&] { return line(4).value == 0; }},
        {"write 2 writes the character 1", [] { return SYSFS_GPIO_Write(4, 2); }, 0,
         [&] { return line(4).value == 1; }},
        {"read after writing 2", [] { return SYSFS_GPIO_Read(4); }, 1, [] { return true; }},
        {"direction 0 writes in", [] { return SYSFS_GPIO_Direction(4, SYSFS_GPIO_IN); }, 0,
         [&] { return !line(4).output; }},
        {"write to an input: the kernel refuses, -1", [] { return SYSFS_GPIO_Write(4, 1); }, -1,
         [] { return true; }},
        {"read of an input driven low from outside",
         [] {
             // The last value written to pin 4 was 1, so reading 0 shows that the result comes
             // from the line and not from the earlier write.
             board().drive_line(4, 0);
             return SYSFS_GPIO_Read(4);
         },
         0, [] { return true; }},
        {"direction 7 writes out", [] { return SYSFS_GPIO_Direction(17, 7); }, 0,
         [&] { return line(17).output; }},
        {"direction -1 writes out",
         [] {
             // The step before left pin 17 as an output. Turning it to input first means that the
             // output state found afterwards can only come from the -1.
             SYSFS_GPIO_Direction(17, 0);
             return SYSFS_GPIO_Direction(17, -1);
         },
         0, [&] { return line(17).output; }},
        {"read fails: -1",
         [] {
             board().fail_read("/sys/class/gpio/gpio17/value", EIO);
             // The result is kept so that the injected error can be cleared before returning; left
             // in place, it would go on failing reads of pin 17.
             int r = SYSFS_GPIO_Read(17);
             board().fail_read("/sys/class/gpio/gpio17/value", 0);
             return r;
         },
         -1, [] { return true; }},
        {"direction of a pin not exported: -1", [] { return SYSFS_GPIO_Direction(5, 1); }, -1,
         [&] { return !line(5).output; }},
        {"read of a pin not exported: -1", [] { return SYSFS_GPIO_Read(5); }, -1,
         [] { return true; }},
        {"write of a pin not exported: -1", [] { return SYSFS_GPIO_Write(5, 1); }, -1,
         [] { return true; }},
        {"direction of a negative pin: no such path", [] { return SYSFS_GPIO_Direction(-4, 1); },
         -1, [] { return true; }},
        {"read of a negative pin", [] { return SYSFS_GPIO_Read(-4); }, -1, [] { return true; }},
        {"write of a negative pin", [] { return SYSFS_GPIO_Write(-4, 1); }, -1,
         [] { return true; }},
        {"unexport 4", [] { return SYSFS_GPIO_Unexport(4); }, 0,
         [&] { return !exported(4) && exported(17); }},
        {"unexport of a pin not exported: refused, still 0", [] { return SYSFS_GPIO_Unexport(4); },
         0, [&] { return !exported(4); }},
        {"read after unexport: -1", [] { return SYSFS_GPIO_Read(4); }, -1, [] { return true; }},
    };
    // A failed step does not stop the loop, so when several fail, start with the first: the later
    // ones may only follow from it.
    for (const Step &s : STEPS) {
        EXPECT_EQ(s.call(), s.result) << s.why;
        EXPECT_TRUE(s.after()) << s.why;
        // Run after failing calls too, so an error path that returns without closing its file is
        // named by its step.
        EXPECT_EQ(board().open_descriptors(), 0) << s.why << ": a file was left open";
    }
}

// -99 and 999 are the ends of what the 4-byte text holds: both still go to
// the kernel, which refuses them (no such line), and the result is 0.
TEST(SysfsGpio, TheEndsOfTheRangeAreStillWritten)
{
    board().reset();
    EXPECT_EQ(SYSFS_GPIO_Export(-99), 0);
    EXPECT_EQ(SYSFS_GPIO_Export(999), 0);
    EXPECT_EQ(SYSFS_GPIO_Unexport(-99), 0);
    EXPECT_EQ(SYSFS_GPIO_Unexport(999), 0);
    const std::vector<std::string> written = {"export -99", "export 999", "unexport -99",
                                              "unexport 999"};
    // A result of 0 does not tell whether the text was right, so the recorded writes are compared,
    // including their order. Both -99 and 999 take three characters, which with the terminator
    // fills the 4 bytes.
    EXPECT_EQ(board().sysfs_control_writes(), written);
    EXPECT_EQ(board().open_descriptors(), 0);
}

TEST(SysfsGpio, WithoutTheControlFilesExportAndUnexportFail)
{
    board().reset();
    // Here the open itself fails, unlike the refused writes above: that is the case in which
    // export and unexport of a number that fits return -1.
    board().fail_open("/sys/class/gpio/export", EACCES);
    board().fail_open("/sys/class/gpio/unexport", EACCES);
    EXPECT_EQ(SYSFS_GPIO_Export(4), -1);
    EXPECT_EQ(SYSFS_GPIO_Unexport(4), -1);
    EXPECT_EQ(board().open_descriptors(), 0);
}

}  // namespace
