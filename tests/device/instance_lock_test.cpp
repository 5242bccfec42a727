// The one-instance lock on the virtual board: taken with the holder's number
// in the file and kept; found held, one line naming the holder and nothing
// kept open; the folder made when it is not there (by hand as root); only
// looked at, without a file made, by hatmon-fan-off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "DEV_Config.h"
#include "board.h"
#include "fresh.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vboard::board;

const std::string LOCK = "/run/hatmon/hatmon.lock";

struct LockCase {
    const char *why;
    void (*set)();
    int create;
    int result;
    bool held_after;   // by this process
    std::string file;  // the lock file's content after; "-" for no file
    std::string said;
};

std::string Mine()
{
    char pid[16];
    snprintf(pid, sizeof pid, "%10ld\n", (long)getpid());
    return pid;
}

TEST(InstanceLock, TakenFoundHeldOrLookedAt)
{
    const LockCase CASES[] = {
        {"free: taken, the number written", [] {}, 1, 0, true, Mine(), ""},
        {"free, an earlier holder's longer number: covered whole",
         [] { board().set_file(LOCK, "4294967295\n"); }, 1, 0, true, Mine(), ""},
        {"the folder not there, as by hand as root: made, then taken",
         [] { board().fail_folder("/run/hatmon", ENOENT); }, 1, 0, true, Mine(), ""},
        {"held by another hatmon: named, not taken", [] { board().hold_lock(LOCK, 1234); }, 1, 1,
         false, "1234\n",
         "hatmon: /run/hatmon/hatmon.lock is held by process 1234, a hatmon running; not "
         "started\r\n"},
        {"held by one that has not written its number yet",
         [] {
             board().hold_lock(LOCK, 1234);
             board().set_file(LOCK, "");
         },
         1, 1, false, "",
         "hatmon: /run/hatmon/hatmon.lock is held, by a hatmon running; not started\r\n"},
        {"not the user's to open: said, not started", [] { board().fail_open(LOCK, EACCES); }, 1, 1,
         false, "-",
         "hatmon: /run/hatmon/hatmon.lock cannot be opened (Permission denied); not started\r\n"},
        {"looked at, no file: no service has run, nothing made", [] {}, 0, 0, false, "-", ""},
        {"looked at, free: held while the fan step runs",
         [] { board().set_file(LOCK, "      1234\n"); }, 0, 0, true, "      1234\n", ""},
        {"looked at, held", [] { board().hold_lock(LOCK, 99); }, 0, 1, false, "99\n",
         "hatmon: /run/hatmon/hatmon.lock is held by process 99, a hatmon running; not "
         "started\r\n"},
    };
    for (const LockCase &c : CASES) {
        SCOPED_TRACE(c.why);
        FreshStart();
        c.set();
        board().log_calls(true);
        CaptureStdout();
        const int got = DEV_Instance_Lock("hatmon", c.create, "not started");
        EXPECT_EQ(GetCapturedStdout(), c.said);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(board().locked(LOCK), c.held_after);
        EXPECT_EQ(board().open_descriptors(), c.held_after ? 1 : 0) << "kept open only when held";
        if (c.file == "-") {
            EXPECT_FALSE(board().has_file(LOCK));
        } else {
            EXPECT_EQ(board().file(LOCK), c.file);
        }
        for (const std::string &call : board().call_log()) {
            EXPECT_EQ(call.find("i2c"), std::string::npos) << call;
            EXPECT_EQ(call.find("gpiochip"), std::string::npos) << call;
        }
    }
}

// A second lock taken by the same program is refused as another holder's
// is: two descriptors are two holders.
TEST(InstanceLock, ASecondHolderInTheProcessIsRefusedToo)
{
    FreshStart();
    ASSERT_EQ(DEV_Instance_Lock("hatmon", 1, "not started"), 0);
    CaptureStdout();
    EXPECT_EQ(DEV_Instance_Lock("hatmon", 1, "not started"), 1);
    EXPECT_EQ(GetCapturedStdout(), "hatmon: /run/hatmon/hatmon.lock is held by process " +
                                       std::to_string(getpid()) +
                                       ", a hatmon running; not started\r\n");
}

}  // namespace
