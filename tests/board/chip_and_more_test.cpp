// The board's GPIO character device (uAPI v2), interface list and clock
// against the kernel's and libc's documented behaviour.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/gpio.h>
#include <linux/i2c.h>
#include <linux/i2c-dev.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "os.h"

using vboard::board;

namespace {

// Makes calls through the OS_* seam as a program would, then checks both what comes back (result,
// errno, filled structs) and what the board recorded behind the call. The board keeps its state
// between tests, so the ones that use it begin with a reset. The Chip fixture opens gpiochip0 and
// turns line requests into plain integers; the interface, clock and seam tests below do without
// it. Signal handlers and masks belong to the whole process, so tests that change them put the old
// ones back at their end.
class Chip : public ::testing::Test {
protected:
    // The reset comes before the open because it also forgets descriptors that earlier tests left
    // open; RequestsTheKernelRefuses counts on finding exactly one. A failed ASSERT here keeps the
    // test body from running with a bad chip descriptor.
    void SetUp() override
    {
        board().reset();
        chip = OS_Open(vboard::GPIOCHIP_PATH, O_RDWR);
        ASSERT_GE(chip, 0);
    }
    // One line; the request's descriptor, or -errno.
    int request(uint32_t line, uint64_t flags, int out_value = -1)
    {
        // Zeroed as a whole, because the uAPI wants the padding and the unused attributes to be
        // zero.
        gpio_v2_line_request req{};
        req.offsets[0] = line;
        req.num_lines = 1;
        std::strcpy(req.consumer, "test");
        req.config.flags = flags;
        if (out_value >= 0) {
            req.config.num_attrs = 1;
            req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
            req.config.attrs[0].attr.values = static_cast<uint64_t>(out_value);
            req.config.attrs[0].mask = 1;
        }
        // Folding errno into the result lets a table compare one integer. A descriptor is never
        // negative, so the two cannot be confused.
        return OS_Ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) < 0 ? -errno : req.fd;
    }
    int get(int fd)
    {
        // The fields are bits, then mask. Mask 1 selects the first line of the request whatever
        // its GPIO number; an empty mask would be refused with EINVAL.
        gpio_v2_line_values v{0, 1};
        return OS_Ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v) < 0 ? -errno
                                                                   : static_cast<int>(v.bits);
    }
    // The value is logical: on an active-low line a 1 here is a low level on the pin. Gives 0, or
    // -errno when refused, as for a line that is an input.
    int set(int fd, int value)
    {
        gpio_v2_line_values v{static_cast<uint64_t>(value), 1};
        return OS_Ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v) < 0 ? -errno : 0;
    }
    int chip = -1;
};

constexpr uint64_t IN = GPIO_V2_LINE_FLAG_INPUT, OUT = GPIO_V2_LINE_FLAG_OUTPUT;
// A bias is accepted only together with a direction, and only one bias at a time;
// RequestsTheKernelRefuses holds both rules.
constexpr uint64_t UP = GPIO_V2_LINE_FLAG_BIAS_PULL_UP, DOWN = GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;

TEST_F(Chip, InfoOfTheChipAndItsLines)
{
    gpiochip_info info{};
    ASSERT_EQ(OS_Ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
    EXPECT_STREQ(info.name, "gpiochip0");
    EXPECT_STREQ(info.label, "pinctrl-bcm2711");
    EXPECT_EQ(info.lines, 54u);
    int fd = request(4, IN | UP);
    gpio_v2_line_info li{};
    li.offset = 4;
    ASSERT_EQ(OS_Ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
    EXPECT_STREQ(li.consumer, "test");
    EXPECT_EQ(li.flags, GPIO_V2_LINE_FLAG_USED | IN | UP);
    OS_Close(fd);
    // The struct still holds the earlier answer, so finding IN alone proves that the call rewrote
    // the flags: closing the descriptor dropped both USED and the pull-up.
    ASSERT_EQ(OS_Ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
    EXPECT_EQ(li.flags, IN) << "released";
    li.offset = 54;
    EXPECT_EQ(OS_Ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(OS_Ioctl(chip, 0xB4FF, &li), -1);
    EXPECT_EQ(errno, EINVAL) << "unknown requests on a chip give EINVAL, not ENOTTY";
}

TEST_F(Chip, InputsReadTheirBiasUnlessDriven)
{
    const struct {
        uint32_t line;
        uint64_t bias;
        int reads;
        const char *why;
    } cases[] = {
        {20, UP, 1, "pull-up, nothing driving"},
        {5, DOWN, 0, "pull-down beats the power-on pull-up"},
        {6, 0, 1, "no bias flag keeps the power-on pull-up of GPIO 0-8"},
        {21, 0, 0, "no bias flag keeps the power-on pull-down of GPIO 9-27"},
    };
    // Every row has a line of its own, so a level driven in one row cannot disturb the next.
    for (const auto &c : cases) {
        int fd = request(c.line, IN | c.bias);
        ASSERT_GE(fd, 0) << c.why;
        EXPECT_EQ(get(fd), c.reads) << c.why;
        board().drive_line(static_cast<int>(c.line), !c.reads);
        EXPECT_EQ(get(fd), !c.reads) << c.why << ", then driven from outside";
        OS_Close(fd);
    }
}

// Takes one descriptor from output to input and back to output, since reconfiguring must change
// the line without a new request. The board's own view is checked beside the ioctl results.
TEST_F(Chip, OutputsAndTheirErrors)
{
    int fd = request(18, OUT, 1);
    EXPECT_TRUE(board().line(18).output);
    EXPECT_EQ(board().line(18).value, 1) << "starts at the given output value";
    EXPECT_EQ(set(fd, 0), 0);
    EXPECT_EQ(get(fd), 0);
    EXPECT_EQ(request(18, IN), -EBUSY);
    gpio_v2_line_config cfg{};
    cfg.flags = IN | UP;
    ASSERT_EQ(OS_Ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
    EXPECT_FALSE(board().line(18).output);
    EXPECT_EQ(board().line(18).bias, vboard::GpioLine::PULL_UP);
    EXPECT_EQ(set(fd, 1), -EPERM) << "an input cannot be set";
    gpio_v2_line_values none{0, 0};
    EXPECT_EQ(OS_Ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &none), -1);
    EXPECT_EQ(errno, EINVAL) << "empty mask";
    // Only the flags change; num_attrs is still 0 from the initialisation, so no output value goes
    // with the new direction.
    cfg.flags = OUT;
    ASSERT_EQ(OS_Ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
    EXPECT_EQ(board().line(18).value, 0) << "reconfigured to output with no value: inactive";
    // Two views of one line: board().line() shows the physical level and get() the logical one.
    // Logical 1 with active-low gives physical 0, which is turned round again on reading.
    int low = request(23, OUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW, 1);
    EXPECT_EQ(board().line(23).value, 0) << "active-low 1 is a physical low";
    EXPECT_EQ(get(low), 1) << "and reads back as the logical 1";
}

// Each row breaks one rule: an offset past the last line, two directions, a bias without a
// direction, two biases, open drain on an input, and the USED flag, which the kernel reports but
// does not accept in a request.
TEST_F(Chip, RequestsTheKernelRefuses)
{
    const struct {
        uint32_t line;
        uint64_t flags;
        int err;
    } cases[] = {
        {54, IN, -EINVAL},
        {4, IN | OUT, -EINVAL},
        {4, UP, -EINVAL},  // bias needs a direction
        {4, IN | UP | DOWN, -EINVAL},
        {4, IN | GPIO_V2_LINE_FLAG_OPEN_DRAIN, -EINVAL},
        {4, OUT | GPIO_V2_LINE_FLAG_USED, -EINVAL},
    };
    for (const auto &c : cases) EXPECT_EQ(request(c.line, c.flags), c.err) << std::hex << c.flags;
    // A refused request must not leave a descriptor behind. The one still open is the chip from
    // SetUp.
    EXPECT_EQ(board().open_descriptors(), 1) << "only the chip";
    board().set_gpiochip(false);
    EXPECT_EQ(OS_Open(vboard::GPIOCHIP_PATH, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Further chips at chosen indexes: each has its own name, label and lines;
// an index the board has not is no device.
TEST_F(Chip, FurtherChipsAtTheirOwnIndexes)
{
    // The new chip joins gpiochip0, which SetUp already has open; index 3 stays empty to show that
    // indexes may have gaps.
    board().add_gpiochip(4, "pinctrl-rp1");
    EXPECT_EQ(OS_Open("/dev/gpiochip3", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    // The leading zero matters: reading the suffix merely as a number would turn 04 into 4 and
    // open the wrong path.
    EXPECT_EQ(OS_Open("/dev/gpiochip04", O_RDWR), -1);
    int rp1 = OS_Open("/dev/gpiochip4", O_RDWR);
    ASSERT_GE(rp1, 0);
    gpiochip_info info{};
    ASSERT_EQ(OS_Ioctl(rp1, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
    EXPECT_STREQ(info.name, "gpiochip4");
    EXPECT_STREQ(info.label, "pinctrl-rp1");
    // Asked again after the second chip was opened, to show that each descriptor keeps answering
    // for its own chip.
    ASSERT_EQ(OS_Ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
    EXPECT_STREQ(info.name, "gpiochip0");

    // Built by hand because request() sends its ioctl to the fixture's chip, which is gpiochip0.
    gpio_v2_line_request req{};
    req.offsets[0] = 4;
    req.num_lines = 1;
    std::strcpy(req.consumer, "test");
    req.config.flags = IN | UP;
    ASSERT_EQ(OS_Ioctl(rp1, GPIO_V2_GET_LINE_IOCTL, &req), 0);
    EXPECT_TRUE(board().line(4, 4).requested);
    EXPECT_EQ(board().line(4, 4).bias, vboard::GpioLine::PULL_UP);
    EXPECT_FALSE(board().line(4).requested) << "gpiochip0's line 4";
    int line0 = request(4, IN);
    EXPECT_GE(line0, 0) << "line 4 of gpiochip0 is free";
    EXPECT_EQ(OS_Close(req.fd), 0);
    EXPECT_FALSE(board().line(4, 4).requested);
    EXPECT_TRUE(board().line(4).requested) << "the close released the other chip's line";
}

// ---- interface list ----

TEST(InterfaceList, EntriesAsLibcBuildsThem)
{
    board().reset();
    board().set_interfaces({{"lo", AF_INET, "127.0.0.1"},
                            {"eth0", AF_PACKET, ""},
                            {"eth0", AF_INET6, "fe80::1"},
                            {"eth0", AF_INET, "192.168.1.20"},
                            {"tun0", AF_INET, ""}});
    ifaddrs *list = nullptr;
    ASSERT_EQ(OS_GetIfAddrs(&list), 0);
    // Counts lists handed out and not yet freed: 1 here, 0 after the free below. This is how a
    // leak in the code under test would show.
    EXPECT_EQ(board().ifaddrs_outstanding(), 1);
    // The whole list is flattened into one string, so a single comparison covers names, families,
    // addresses and order.
    std::string seen;
    char text[INET6_ADDRSTRLEN];
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        seen += std::string(i->ifa_name) + ":";
        // getifaddrs may give an entry without an address, as for tun0 here, so the pointer is
        // tested before the family is read through it.
        if (!i->ifa_addr)
            seen += "null";
        else if (i->ifa_addr->sa_family == AF_INET)
            seen += inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr,
                              text, sizeof text);
        else if (i->ifa_addr->sa_family == AF_INET6)
            seen += inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr,
                              text, sizeof text);
        else if (i->ifa_addr->sa_family == AF_PACKET)
            seen += "packet";
        seen += " ";
    }
    EXPECT_EQ(seen, "lo:127.0.0.1 eth0:packet eth0:fe80::1 eth0:192.168.1.20 tun0:null ");
    OS_FreeIfAddrs(list);
    EXPECT_EQ(board().ifaddrs_outstanding(), 0);
    // Passes the stale pointer on purpose. The board recognises it and only counts the call, so
    // the test process survives; the list must not be read after the first free.
    OS_FreeIfAddrs(list);
    EXPECT_EQ(board().bad_frees(), 1) << "a second free is caught, not done";
    board().fail_getifaddrs(ENOMEM);
    EXPECT_EQ(OS_GetIfAddrs(&list), -1);
    EXPECT_EQ(errno, ENOMEM);
}

// A PC's interfaces, as the kernel shows them in sysfs, and what the board
// hands the service for BOARD_IFACES=host.
TEST(InterfaceList, TheHostsFirstWiredAndWirelessAsEth0AndWlan0)
{
    // mkdtemp writes the final name over the X's in place, so it needs a writable string, and root
    // is copied only afterwards.
    std::string tmpl = ::testing::TempDir() + "hatmon_sysfs_net_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string root = tmpl;
    struct Host {
        const char *name;
        int type;          // ARPHRD_*
        bool device;       // device/ link: on hardware of its own
        bool wireless;     // wireless/ (or phy80211) entry
        const char *ipv4;  // nullptr: no IPv4 address
    } const hosts[] = {
        {"lo", 772, false, false, "127.0.0.1"},
        {"docker0", 1, false, false, "172.17.0.1"},  // a bridge
        {"veth1a2b", 1, false, false, "169.254.3.4"},
        {"wlp2s0", 1, true, true, "192.168.1.31"},
        {"enp3s0", 1, true, false, nullptr},  // cable out: no address
        {"enp3s0", 1, true, false, nullptr},
        {"eno1", 1, true, false, "10.0.0.5"},
        {"enx001122", 1, true, false, "10.0.0.6"},  // a second wired one
        {"wlx3344", 1, true, true, "192.168.1.32"},
        {"tun0", 65534, false, false, "10.8.0.2"},
    };
    // Both vectors get their full size before any pointer is taken. The entries point at each
    // other and into addrs, so growing either one later could leave those pointers dangling.
    std::vector<ifaddrs> list(std::size(hosts));
    std::vector<sockaddr_in> addrs(std::size(hosts));
    // Builds two things from each row: a directory like the one sysfs has for the interface, and a
    // node of the list getifaddrs would return. enp3s0 has two rows because an interface can have
    // several entries; its second mkdir finds the directory there already, which does no harm.
    for (size_t i = 0; i < std::size(hosts); ++i) {
        const Host &h = hosts[i];
        const std::string dir = root + "/" + h.name;
        mkdir(dir.c_str(), 0755);
        FILE *type = std::fopen((dir + "/type").c_str(), "w");
        ASSERT_NE(type, nullptr);
        std::fprintf(type, "%d\n", h.type);
        std::fclose(type);
        // An empty directory is enough to stand for the entry. In real sysfs, device is a link.
        if (h.device) mkdir((dir + "/device").c_str(), 0755);
        if (h.wireless) mkdir((dir + "/wireless").c_str(), 0755);
        std::memset(&list[i], 0, sizeof list[i]);
        list[i].ifa_name = const_cast<char *>(h.name);
        list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
        // Without an IPv4 address ifa_addr stays null from the memset, which is how an interface
        // with its cable out appears here.
        if (h.ipv4) {
            addrs[i].sin_family = AF_INET;
            inet_pton(AF_INET, h.ipv4, &addrs[i].sin_addr);
            list[i].ifa_addr = reinterpret_cast<sockaddr *>(&addrs[i]);
        }
    }
    // docker0 and veth1a2b have the same type as real Ethernet but no device entry, so they are
    // passed over. enp3s0 is hardware but has no address, which leaves eno1 as the first wired
    // one; wlp2s0 is the first wireless one. The wired result comes first although wlp2s0 stands
    // earlier in the list.
    const std::vector<vboard::Interface> pi = vboard::host_as_pi(list.data(), root);
    ASSERT_EQ(pi.size(), 2u);
    EXPECT_EQ(pi[0].name, "eth0");
    EXPECT_EQ(pi[0].family, AF_INET);
    EXPECT_EQ(pi[0].addr, "10.0.0.5");
    EXPECT_EQ(pi[1].name, "wlan0");
    EXPECT_EQ(pi[1].addr, "192.168.1.31");

    // No wireless one: eth0 alone; nothing of either: an empty list.
    list[3].ifa_addr = list[8].ifa_addr = nullptr;
    // Entries 3 and 8 are wlp2s0 and wlx3344. Their directories still mark them as wireless, but
    // without an address neither can become wlan0.
    const std::vector<vboard::Interface> wired = vboard::host_as_pi(list.data(), root);
    ASSERT_EQ(wired.size(), 1u);
    EXPECT_EQ(wired[0].name, "eth0");
    EXPECT_TRUE(vboard::host_as_pi(&list[0], root + "/none").empty())
        << "no sysfs entries, nothing is wired";
    std::string rm = "rm -rf " + root;
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

// ---- clock ----

TEST(Clock, VirtualSleepsAdvanceTheClockAndASignalCutsOneShort)
{
    board().reset();
    // Static so that the handler, a lambda without captures, can reach it. A static is initialised
    // only once, so it is set to 0 apart from its declaration in case the test is repeated in one
    // process.
    static int handled;
    handled = 0;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) { handled++; };
    sigaction(SIGUSR1, &sa, &old);
    board().raise_at_sleep(2, SIGUSR1);
    // The 9s in rem are markers: if an interrupted sleep failed to write the remainder, they would
    // still be there.
    timespec req{0, 250000000}, rem{9, 9};
    EXPECT_EQ(OS_Sleep(&req, &rem), 0);
    EXPECT_EQ(OS_Sleep(&req, &rem), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(rem.tv_sec, 0);
    EXPECT_EQ(rem.tv_nsec, 250000000) << "the signal came before any of the time passed";
    // After this call three sleeps of 250 ms were asked for, but the second was cut at its very
    // start. The clock therefore stands at 500 ms, while sleeps() counts all three.
    EXPECT_EQ(OS_Sleep(&req, &rem), 0);
    timespec now{};
    OS_Clock(&now);
    EXPECT_EQ(now.tv_sec, 0);
    EXPECT_EQ(now.tv_nsec, 500000000);
    EXPECT_EQ(board().now_ns(), 500000000);
    EXPECT_EQ(board().sleeps(), 3);
    // Nanoseconds may go up to 999999999, so this is the smallest value that is out of range.
    timespec bad{0, 1000000000};
    EXPECT_EQ(OS_Sleep(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // Cut part-way: that part passes first, the rest comes back.
    board().raise_in_sleep(1, SIGUSR1, 100000000);
    // The signal was set for the next sleep, 100 ms into it. Of the 1.5 s asked for, 0.1 s passes
    // and 1.4 s comes back in rem; the clock moves from 0.5 s to 0.6 s.
    timespec long_req{1, 500000000};
    EXPECT_EQ(OS_Sleep(&long_req, &rem), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(rem.tv_sec, 1);
    EXPECT_EQ(rem.tv_nsec, 400000000);
    EXPECT_EQ(board().now_ns(), 600000000);
    EXPECT_EQ(board().slept_ns(), 600000000);
    sigaction(SIGUSR1, &old, nullptr);
}

// A pause is ppoll's sleep: the caller's mask gives way to the given one for
// the sleep only, so a signal that it lets through ends the pause at once,
// whether it was pending before or comes during the sleep; one it holds waits.
TEST(Clock, APauseTakesOnlyTheSignalsItsMaskLetsThrough)
{
    board().reset();
    static int handled;
    handled = 0;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) { handled++; };
    sigaction(SIGUSR1, &sa, &old);
    // Both masks are copies of the mask found on entry and differ only in SIGUSR1, so the result
    // of a row can depend on no other signal.
    sigset_t usr1, outside, open_mask, held_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // SIGUSR1 stays blocked outside the pauses. Otherwise the raise() in the loop would run the
    // handler at once and no signal would ever be pending.
    sigprocmask(SIG_BLOCK, &usr1, &outside);
    open_mask = outside;
    sigdelset(&open_mask, SIGUSR1);
    held_mask = outside;
    sigaddset(&held_mask, SIGUSR1);
    const timespec req{0, 250000000};

    struct Case {
        const char *why;
        bool pending;   // raised before the pause, while held
        bool at_sleep;  // raised by the board during the pause
        const sigset_t *mask;
        int result;
        int handled;  // handler runs by the end of the pause
        int64_t slept_ns;
    } cases[] = {
        {"no signal: the whole time", false, false, &open_mask, 0, 0, 250000000},
        {"pending and let through: at once", true, false, &open_mask, -1, 1, 0},
        {"during the pause and let through: at once", false, true, &open_mask, -1, 1, 0},
        {"pending but held by the mask: the whole time", true, false, &held_mask, 0, 0, 250000000},
        {"during the pause but held: the whole time", false, true, &held_mask, 0, 0, 250000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        board().reset();
        handled = 0;
        // Comes after the counters are cleared and while SIGUSR1 is blocked, so the signal waits
        // until some mask lets it through.
        if (c.pending) raise(SIGUSR1);
        // A pause counts as a sleep for the board, so 1 means the pause below.
        if (c.at_sleep) board().raise_at_sleep(1, SIGUSR1);
        timespec rem{9, 9};
        errno = 0;
        EXPECT_EQ(OS_Pause(&req, &rem, c.mask), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, EINTR);
            EXPECT_EQ(rem.tv_sec, req.tv_sec);
            EXPECT_EQ(rem.tv_nsec, req.tv_nsec) << "none of the time passed";
        }
        // Read before the mask is opened further down. For a held signal it must still be 0: the
        // handler runs later, outside the pause.
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(board().slept_ns(), c.slept_ns);
        EXPECT_EQ(board().now_ns(), c.slept_ns);
        EXPECT_EQ(board().sleeps(), 1);
        // With a null new set sigprocmask changes nothing and only reports the current mask.
        sigset_t now_mask;
        sigprocmask(SIG_BLOCK, nullptr, &now_mask);
        EXPECT_EQ(sigismember(&now_mask, SIGUSR1), 1) << "the caller's mask is back";
        // A held signal is taken here, outside the pause.
        sigprocmask(SIG_SETMASK, &open_mask, nullptr);
        // Blocks SIGUSR1 again before the next row raises it. A handler run let in by the call
        // above is not counted, since the next row starts from 0.
        sigprocmask(SIG_SETMASK, &held_mask, nullptr);
    }
    timespec bad{0, 1000000000};
    EXPECT_EQ(OS_Pause(&bad, nullptr, &open_mask), -1);
    EXPECT_EQ(errno, EINVAL);
    // The mask goes back before the handler does. A SIGUSR1 still pending would then reach the
    // test's handler and not the default action, which ends the process.
    sigprocmask(SIG_SETMASK, &outside, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
}

// ---- the seam: its check, the count of OS calls, the call log ----

long g_checks;
// Kept outside the tests so that a lambda without captures can write it.
long g_calls_at_check;

// Every seam function once, in a fixed order; 10 calls.
void EveryKindOfCall()
{
    // The order and number of calls here are fixed by the tests below, which expect 12 calls with
    // the sleep as the tenth; a call added or moved changes their numbers. The results are ignored
    // on purpose: the write to a file opened for reading fails, yet counts as a call.
    int file = OS_Open(vboard::ISSUE_PATH, O_RDONLY);
    char c;
    OS_Read(file, &c, 1);
    OS_Write(file, &c, 1);
    OS_Close(file);
    int bus = OS_Open(vboard::I2C_BUS_PATH, O_RDWR);
    // I2C_SLAVE takes the address itself in the argument, not a pointer to it.
    OS_Ioctl(bus, I2C_SLAVE, reinterpret_cast<void *>(0x20));
    i2c_smbus_ioctl_data smbus{};
    smbus.read_write = I2C_SMBUS_WRITE;
    // A byte write carries its value in command, so the data pointer may stay null.
    smbus.command = 0xFE;
    smbus.size = I2C_SMBUS_BYTE;
    OS_Ioctl(bus, I2C_SMBUS, &smbus);
    ifaddrs *list = nullptr;
    OS_GetIfAddrs(&list);
    OS_FreeIfAddrs(list);
    // Sleep and pause take 1000 ns each, so the clock reads 0 up to call 10, 1000 during call 11
    // and 2000 during call 12.
    timespec t{0, 1000}, rem;
    OS_Sleep(&t, &rem);
    sigset_t none;
    sigemptyset(&none);
    OS_Pause(&t, &rem, &none);
    OS_Clock(&t);
}

TEST(Seam, TheRegisteredCheckRunsBeforeEveryCallOfAnyKind)
{
    board().reset();
    g_checks = 0;
    OS_Set_Check([] {
        g_checks++;
        g_calls_at_check = board().os_calls();
    });
    // Each check sees the count before its own call is added. The last of the 12 therefore sees
    // 11, although the board ends at 12.
    EveryKindOfCall();
    // Taken away before the second run, whose 12 calls must leave g_checks where it was.
    OS_Set_Check(nullptr);
    EXPECT_EQ(board().os_calls(), 12);
    EXPECT_EQ(g_checks, 12);
    EXPECT_EQ(g_calls_at_check, 11) << "the check comes before the call is counted";
    EveryKindOfCall();
    EXPECT_EQ(g_checks, 12) << "no check once it is taken away";
}

long g_handled_at_call;
int g_handled;

TEST(Seam, ASignalAtTheNthCallOfAnyKindAndTheCallLog)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) {
        g_handled++;
        g_handled_at_call = board().os_calls();
    };
    sigaction(SIGUSR1, &sa, &old);
    // One run for each position, each on a fresh board, so every kind of seam call gets its turn
    // at being interrupted.
    for (long n = 1; n <= 12; n++) {
        board().reset();
        g_handled = 0;
        board().raise_at_call(n, SIGUSR1);
        // -1 means not raised yet; 0 would not do, because 0 is a real clock reading.
        EXPECT_EQ(board().raised_ns(), -1);
        EveryKindOfCall();
        EXPECT_EQ(g_handled, 1) << n;
        EXPECT_EQ(g_handled_at_call, n) << "during call " << n << ", after it was counted";
        // Calls 1 to 10 begin before any time has passed. Call 11 starts after the sleep, at 1000
        // ns, and call 12 after the pause too, at 2000 ns.
        EXPECT_EQ(board().raised_ns(), n <= 10 ? 0 : (n - 10) * 1000)
            << "the clock when it was raised";
    }
    sigaction(SIGUSR1, &old, nullptr);

    board().reset();
    board().log_calls(true);
    EveryKindOfCall();
    // Both opens give 3, because the close in between makes that number free again. The failed
    // write is logged with its -1 like any other call, and times are in nanoseconds.
    std::vector<std::string> want = {
        "open /etc/issue = 3",
        "read 3 1 = 1",
        "write 3 1 = -1",
        "close 3 = 0",
        "open /dev/i2c-1 = 3",
        "ioctl 3 I2C_SLAVE 0x20 = 0",
        "ioctl 3 I2C_SMBUS w byte = 0",
        "getifaddrs = 0",
        "freeifaddrs = 0",
        "sleep 1000 = 0",
        "pause 1000 = 0",
        "clock = 0",
    };
    EXPECT_EQ(board().call_log(), want);
    board().log_calls(false);
}

}  // namespace
