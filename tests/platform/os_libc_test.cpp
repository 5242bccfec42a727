// The OS seam's libc backend, on this machine's own kernel: the registered
// check before every call, and the pause's signal mask.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"
#include "scratch.h"

namespace {

int g_checks;

TEST(OsLibc, TheRegisteredCheckRunsBeforeEveryCall)
{
    g_checks = 0;
    OS_Set_Check([] { g_checks++; });
    int fd = OS_Open("/dev/null", O_RDWR);  // 1
    ASSERT_GE(fd, 0);
    char c = 0;
    OS_Read(fd, &c, 1);   // 2
    OS_Write(fd, &c, 1);  // 3
    int n = 0;
    OS_Ioctl(fd, FIONREAD, &n);  // 4
    OS_Close(fd);                // 5
    ifaddrs *list = nullptr;
    if (OS_GetIfAddrs(&list) == 0)
        OS_FreeIfAddrs(list);  // 6, 7
    else
        g_checks++;
    timespec t{0, 1000}, rem;
    OS_Sleep(&t, &rem);  // 8
    sigset_t none;
    sigemptyset(&none);
    OS_Pause(&t, &rem, &none);  // 9
    OS_Clock(&t);               // 10
    OS_Set_Check(nullptr);
    EXPECT_EQ(g_checks, 10);
    OS_Clock(&t);
    EXPECT_EQ(g_checks, 10) << "none once it is taken away";
}

// The calls that make, rename and remove files: the check first, then what
// libc does, in a folder of the test's own.
TEST(OsLibc, TheFileCallsRunTheCheckThenLibc)
{
    scratch::Folder dir;
    const std::string tmp = dir.path + "/f.tmp", dst = dir.path + "/f";
    g_checks = 0;
    OS_Set_Check([] { g_checks++; });
    const mode_t old_mask = umask(077);
    int fd = OS_Create(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);  // 1
    umask(old_mask);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the umask applies at creation";
    EXPECT_EQ(OS_Fchmod(fd, 0644), 0);  // 2
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(OS_Write(fd, "x\n", 2), 2);               // 3
    EXPECT_EQ(OS_Close(fd), 0);                         // 4
    EXPECT_EQ(OS_Rename(tmp.c_str(), dst.c_str()), 0);  // 5
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    EXPECT_EQ(access(dst.c_str(), F_OK), 0);
    EXPECT_EQ(OS_Unlink(tmp.c_str()), -1);  // 6
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(OS_Unlink(dst.c_str()), 0);  // 7
    timespec now{}, mono{};
    EXPECT_EQ(OS_Time(&now), 0);    // 8
    EXPECT_EQ(OS_Clock(&mono), 0);  // 9
    OS_Set_Check(nullptr);
    EXPECT_EQ(g_checks, 9);
    EXPECT_GT(now.tv_sec, 1700000000) << "the time of day, not the monotonic clock";
}

int g_handled;

// A signal that the pause's mask lets through ends it at once, also one that
// was pending before it began; one that the mask holds waits until after it.
// The local time in the zone as it stands at each call: a change of zone
// (here TZ, as /etc/localtime changed under a running service) counts from
// the next call, without a restart.
TEST(OsLibc, TheLocalTimeRunsTheCheckAndReadsTheZoneAfresh)
{
    const char *was = getenv("TZ");
    const std::string kept = was ? was : "";
    g_checks = 0;
    OS_Set_Check([] { g_checks++; });
    setenv("TZ", "UTC0", 1);
    struct tm utc {
    }, east{};
    ASSERT_EQ(OS_LocalTime(&utc), 0);
    setenv("TZ", "XST-5", 1);
    ASSERT_EQ(OS_LocalTime(&east), 0);
    OS_Set_Check(nullptr);
    if (was)
        setenv("TZ", kept.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(g_checks, 2);
    EXPECT_EQ(utc.tm_gmtoff, 0);
    EXPECT_EQ(east.tm_gmtoff, 5 * 3600);
    const int minutes = (east.tm_hour * 60 + east.tm_min) - (utc.tm_hour * 60 + utc.tm_min);
    EXPECT_TRUE(minutes == 300 || minutes == 300 - 24 * 60 || minutes == 301 ||
                minutes == 301 - 24 * 60)
        << minutes;
}

TEST(OsLibc, APauseTakesOnlyTheSignalsItsMaskLetsThrough)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) { g_handled++; };
    sigaction(SIGUSR1, &sa, &old);
    sigset_t usr1, outside;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &outside);
    sigset_t open_mask = outside, held_mask = outside;
    sigdelset(&open_mask, SIGUSR1);
    sigaddset(&held_mask, SIGUSR1);

    g_handled = 0;
    raise(SIGUSR1);
    const timespec long_pause{5, 0};
    timespec rem{0, 0};
    EXPECT_EQ(OS_Pause(&long_pause, &rem, &open_mask), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(g_handled, 1);
    EXPECT_GE(rem.tv_sec, 4) << "the pause ended long before its five seconds";

    g_handled = 0;
    raise(SIGUSR1);
    const timespec short_pause{0, 20000000};
    EXPECT_EQ(OS_Pause(&short_pause, &rem, &held_mask), 0);
    EXPECT_EQ(g_handled, 0) << "held through the pause";
    sigprocmask(SIG_SETMASK, &outside, nullptr);
    EXPECT_EQ(g_handled, 1) << "taken once the caller lets it in";
    sigaction(SIGUSR1, &old, nullptr);
}

// A signal part-way through: the pause answers the time that was left, not
// its whole request (glibc's ppoll keeps the kernel's figure to itself).
TEST(OsLibc, APauseCutPartWayAnswersTheTimeLeft)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, &old);
    sigset_t open_mask;
    sigprocmask(SIG_SETMASK, nullptr, &open_mask);
    sigdelset(&open_mask, SIGALRM);
    const timespec pause{2, 0};
    timespec rem{0, 0};
    itimerval in_50ms{};
    in_50ms.it_value.tv_usec = 50000;
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_EQ(setitimer(ITIMER_REAL, &in_50ms, nullptr), 0);
    EXPECT_EQ(OS_Pause(&pause, &rem, &open_mask), -1);
    EXPECT_EQ(errno, EINTR);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const long long left = rem.tv_sec * 1000000000LL + rem.tv_nsec;
    // What the pause counted as slept: more than nothing (the fault answers
    // the whole request), and not more than passed around it. Under emulation
    // the time from the timer's start to the pause's may be several ms of the
    // 50, so the 50 ms are not a bound.
    const long long counted = 2000000000LL - left;
    const long long passed = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
    EXPECT_GT(left, 0);
    EXPECT_GT(counted, 0) << "the whole request answered";
    EXPECT_LE(counted, passed) << "more counted than passed";
    sigaction(SIGALRM, &old, nullptr);
}

// The service manager's side of sd_notify: a datagram socket at a path, or
// at an abstract name, as systemd gives NOTIFY_SOCKET.
TEST(OsLibc, NotifySendsOneDatagramToTheSocketNotifySocketNames)
{
    const std::string path = scratch::dir() + "/notify";
    const std::string abstract = "@hatmon-test-" + std::to_string(getpid());
    for (const std::string &name : {path, abstract}) {
        SCOPED_TRACE(name);
        if (name[0] == '/') unlink(name.c_str());
        int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.c_str(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
                  0)
            << std::strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        g_checks = 0;
        OS_Set_Check([] { g_checks++; });
        EXPECT_EQ(OS_Notify("STATUS=45.0 C\nWATCHDOG=1"), 1);
        OS_Set_Check(nullptr);
        EXPECT_EQ(g_checks, 1);
        char got[64] = {};
        EXPECT_EQ(recv(sock, got, sizeof got, MSG_DONTWAIT), 24);
        EXPECT_STREQ(got, "STATUS=45.0 C\nWATCHDOG=1");
        close(sock);
        unsetenv("NOTIFY_SOCKET");
    }
}

// A name of n bytes in all: "/nonexistent/" and x's.
std::string NameOf(size_t n)
{
    return "/nonexistent/" + std::string(n - 13, 'x');
}

TEST(OsLibc, NotifyWithoutASocketMakesNoCall)
{
    // sun_path holds 108 bytes, its NUL among them: 107 is the longest name
    // there is room for, tried (no such socket); 108 is refused unsent.
    static const std::string longest = NameOf(sizeof(sockaddr_un{}.sun_path) - 1),
                             too_long = NameOf(sizeof(sockaddr_un{}.sun_path)),
                             abstract_too_long = "@" + std::string(107, 'x');
    const struct {
        const char *value;  // nullptr: not set
        int result, err;
    } cases[] = {
        {longest.c_str(), -1, ENOENT},
        {too_long.c_str(), -1, EINVAL},
        {abstract_too_long.c_str(), -1, EINVAL},
        {nullptr, 0, 0},
        {"", 0, 0},
        {"relative/name", -1, EINVAL},
        {"/a/path/that/is/far/too/long/for/a/unix/socket/address/which/holds/one/hundred/and/eight/bytes/at/most/so/this/fails",
         -1, EINVAL},
        {"/nonexistent/notify", -1, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("NOTIFY_SOCKET", c.value, 1);
        else
            unsetenv("NOTIFY_SOCKET");
        g_checks = 0;
        OS_Set_Check([] { g_checks++; });
        errno = 0;
        EXPECT_EQ(OS_Notify("READY=1"), c.result);
        OS_Set_Check(nullptr);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(g_checks, c.result == 0 ? 0 : 1);
    }
    unsetenv("NOTIFY_SOCKET");
}

int OpenDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// Every message's socket is closed after it, sent or not: a service that
// notifies once a cycle for months holds no more descriptors than at its start.
TEST(OsLibc, NotifyLeavesNoDescriptorOpen)
{
    // An abstract name: no folder's length to fit in the address.
    const std::string path = "@hatmon-test-fds-" + std::to_string(getpid());
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, path.c_str() + 1, path.size() - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())),
              0)
        << std::strerror(errno);
    for (const std::string &name : {path, std::string("/nonexistent/notify")}) {
        SCOPED_TRACE(name);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        const int before = OpenDescriptors();
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(OS_Notify("WATCHDOG=1"), name == path ? 1 : -1);
            char got[16];
            if (name == path) {
                EXPECT_EQ(recv(sock, got, sizeof got, MSG_DONTWAIT), 10);
            }
        }
        EXPECT_EQ(OpenDescriptors(), before);
    }
    unsetenv("NOTIFY_SOCKET");
    close(sock);
}

}  // namespace
