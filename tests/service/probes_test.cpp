// The probes in-process on the virtual board: the thermal file and the
// interface list as the kernel and libc would hand them over.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CPU.h"
#include "board.h"

namespace {

using vboard::board;

// One byte beyond the digit buffer shows a write past its 20 bytes.
constexpr size_t GUARDED = CPU_DIGITS_SIZE + 4;

// Fixture for the probe tests. Each one starts on a reset board, and the teardown then checks that
// what the probe acquired was given back, on failing paths too: a read that ends in EIO must still
// close its file.
class Probes : public ::testing::Test {
protected:
    // The board's state outlives a single call, so files, scripted readings and injected failures
    // of an earlier test would otherwise carry over.
    void SetUp() override { board().reset(); }
    void TearDown() override
    {
        EXPECT_EQ(board().open_descriptors(), 0) << "a probe left a descriptor open";
        // getifaddrs hands over a list that the caller must release, also when no entry in it
        // matched.
        EXPECT_EQ(board().ifaddrs_outstanding(), 0) << "an interface list was not freed";
    }
};

// One row: the state of the thermal file, the expected return value and the expected buffer, byte
// for byte. With `present` false, `content` and `read_errno` are not used.
struct ThermalCase {
    const char *why;
    bool present;
    std::string content;
    // 0 injects nothing; another value makes reads of the file fail with that errno although the
    // file exists.
    int read_errno;
    // -1 stands for a missing file or a failed read, 0 for text that does not start with a digit;
    // readings above 2147483647 are held at that value.
    int32_t result;
    // What `digits` holds afterwards; the buffer starts as all '#'.
    std::string digits_after;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const ThermalCase &c, std::ostream *os)
{
    *os << c.why;
}

// The untouched tail of a buffer. A five-digit reading leaves 5 digits, 1 NUL and 18 hashes,
// together the 24 bytes of GUARDED.
std::string Hashes(size_t n)
{
    return std::string(n, '#');
}

// Each `digits_after` must be exactly GUARDED bytes long, as the whole array is compared. The NUL
// is added as a one-character std::string because a NUL inside a plain literal would end the text
// there.
const ThermalCase THERMAL_CASES[] = {
    {"kernel line", true, "48312\n", 0, 48312, "48312" + std::string(1, '\0') + Hashes(18)},
    {"space ends the scan", true, "45000 123", 0, 45000,
     "45000" + std::string(1, '\0') + Hashes(18)},
    {"NUL ends the scan", true,
     std::string("41\0"
                 "99",
                 5),
     0, 41, "41" + std::string(1, '\0') + Hashes(21)},
    {"end of file without line feed", true, "7", 0, 7, "7" + std::string(1, '\0') + Hashes(22)},
    {"leading minus: no digits", true, "-5000\n", 0, 0, Hashes(GUARDED)},
    {"empty file", true, "", 0, 0, Hashes(GUARDED)},
    {"other first character", true, "x48312\n", 0, 0, Hashes(GUARDED)},
    {"digits end at the first non-digit", true, "12a45\n", 0, 12,
     "12" + std::string(1, '\0') + Hashes(21)},
    {"missing file", false, "", 0, -1, Hashes(GUARDED)},
    {"read fails", true, "48312\n", EIO, -1, Hashes(GUARDED)},
    {"largest 32-bit reading", true, "2147483647\n", 0, 2147483647,
     "2147483647" + std::string(1, '\0') + Hashes(13)},
    {"one past 32 bits saturates", true, "2147483648\n", 0, 2147483647,
     "2147483648" + std::string(1, '\0') + Hashes(13)},
    {"20 digits, no end: parsed as read, no NUL past the buffer", true, "98765432109876543210", 0,
     2147483647, "98765432109876543210" + Hashes(4)},
    {"longer than 20 bytes: only the first 20 count", true, "0000000000000000001234\n", 0, 12,
     "00000000000000000012" + Hashes(4)},
    {"20 bytes of line feeds and text", true, "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n", 0, 0,
     Hashes(GUARDED)},
};

// Deriving from Probes gives each row its own reset and its own leak checks.
class ThermalFile : public Probes, public ::testing::WithParamInterface<ThermalCase> {};

TEST_P(ThermalFile, ReadingAndDigits)
{
    const ThermalCase &c = GetParam();
    SCOPED_TRACE(c.why);
    if (c.present) {
        board().set_file(vboard::THERMAL_PATH, c.content);
        if (c.read_errno != 0) board().fail_read(vboard::THERMAL_PATH, c.read_errno);
    } else {
        // Removed explicitly, so the row does not depend on which files a reset board has.
        board().remove_file(vboard::THERMAL_PATH);
    }
    char digits[GUARDED];
    // '#' is neither a digit nor NUL, so a byte the probe wrote can be told from one it left
    // alone.
    memset(digits, '#', sizeof digits);

    EXPECT_EQ(Get_CPU_Temperature(digits), c.result);
    // Built with an explicit length so that bytes after a NUL are compared too. A C string
    // comparison would stop at the NUL, and in the 20-digit rows it would find none inside the
    // array.
    EXPECT_EQ(std::string(digits, sizeof digits), c.digits_after);
}

// Test names may not contain the spaces and punctuation of `why`, so the row's index names the
// test; a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, ThermalFile, ::testing::ValuesIn(THERMAL_CASES),
                         [](const ::testing::TestParamInfo<ThermalCase> &i) {
                             return "case" + std::to_string(i.index);
                         });

TEST_F(Probes, ThermalFileIsReopenedForEachReading)
{
    // Three different values, one lower and one higher than the one before, so a probe that kept
    // its first descriptor or text would repeat 48312 and fail.
    board().script_temperatures({48312, 35999, 70000});
    char digits[CPU_DIGITS_SIZE];
    EXPECT_EQ(Get_CPU_Temperature(digits), 48312);
    EXPECT_EQ(Get_CPU_Temperature(digits), 35999);
    EXPECT_EQ(Get_CPU_Temperature(digits), 70000);
    // Five digits leave room for the NUL in the 20 bytes, which this comparison needs.
    EXPECT_STREQ(digits, "70000");
}

// ---- interface list ----

struct IfaceCase {
    const char *why;
    // Order matters: entries are walked as listed, and a later IPv4 match overwrites an earlier
    // one.
    std::vector<vboard::Interface> list;
    // The starting text must fit 20 bytes with its NUL, as the test copies both into the buffer.
    const char *wired_before;
    const char *wireless_before;
    // Equal to the text before when no entry of that kind has an IPv4 address.
    const char *wired_after;
    const char *wireless_after;
};

const IfaceCase IFACE_CASES[] = {
    {"wired and wireless",
     {{"lo", AF_INET, "127.0.0.1"},
      {"eth0", AF_INET, "192.168.1.20"},
      {"wlan0", AF_INET, "10.0.0.7"}},
     "",
     "",
     "192.168.1.20",
     "10.0.0.7"},
    {"only the first two letters decide",
     {{"eth1", AF_INET, "172.16.0.1"}, {"wlp2s0", AF_INET, "10.1.1.1"}},
     "",
     "",
     "172.16.0.1",
     "10.1.1.1"},
    {"lo, usb0 and enp1s0 count as neither",
     {{"lo", AF_INET, "127.0.0.1"},
      {"usb0", AF_INET, "192.168.7.2"},
      {"enp1s0", AF_INET, "10.9.9.9"}},
     "",
     "",
     "",
     ""},
    {"wired with IPv6 only keeps its buffer",
     {{"eth0", AF_INET6, "fe80::1"}, {"wlan0", AF_INET, "10.0.0.7"}},
     "192.168.1.20",
     "",
     "192.168.1.20",
     "10.0.0.7"},
    {"last match wins: two addresses on one interface",
     {{"eth0", AF_INET, "192.168.1.20"}, {"eth0", AF_INET, "192.168.1.21"}},
     "",
     "",
     "192.168.1.21",
     ""},
    {"last match wins: two wired interfaces",
     {{"eth1", AF_INET, "10.0.0.1"},
      {"eth0", AF_INET, "10.0.0.2"},
      {"wlan0", AF_INET, "10.0.0.3"},
      {"wlan1", AF_INET, "10.0.0.4"}},
     "",
     "",
     "10.0.0.2",
     "10.0.0.4"},
    {"entry without an address is skipped",
     {{"eth0", AF_INET, ""}, {"wlan0", AF_INET6, "fe80::2"}},
     "1.2.3.4",
     "5.6.7.8",
     "1.2.3.4",
     "5.6.7.8"},
    {"15-character address fits with its NUL",
     {{"eth0", AF_INET, "192.168.100.100"}, {"wlan0", AF_INET, "255.255.255.255"}},
     "",
     "",
     "192.168.100.100",
     "255.255.255.255"},
    {"shorter address replaces a longer one whole",
     {{"eth0", AF_INET, "1.2.3.4"}},
     "192.168.100.100",
     "",
     "1.2.3.4",
     ""},
    {"empty list", {}, "10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"},
};

void PrintTo(const IfaceCase &c, std::ostream *os)
{
    *os << c.why;
}

class InterfaceList : public Probes, public ::testing::WithParamInterface<IfaceCase> {};

TEST_P(InterfaceList, Addresses)
{
    const IfaceCase &c = GetParam();
    SCOPED_TRACE(c.why);
    board().set_interfaces(c.list);
    // 20-byte buffers as the service has them; bytes past the text stay '#'.
    char wired[20], wireless[20];
    memset(wired, '#', sizeof wired);
    memset(wireless, '#', sizeof wireless);
    // The copy takes the NUL along, so an empty starting text still makes the buffer a valid
    // string and the hashes begin right after it.
    memcpy(wired, c.wired_before, strlen(c.wired_before) + 1);
    memcpy(wireless, c.wireless_before, strlen(c.wireless_before) + 1);

    Get_IP(wired, wireless);

    EXPECT_STREQ(wired, c.wired_after);
    EXPECT_STREQ(wireless, c.wireless_after);
    size_t wired_used = std::max(strlen(c.wired_before), strlen(c.wired_after)) + 1;
    size_t wireless_used = std::max(strlen(c.wireless_before), strlen(c.wireless_after)) + 1;
    EXPECT_EQ(std::string(wired + wired_used, sizeof wired - wired_used),
              std::string(sizeof wired - wired_used, '#'));
    EXPECT_EQ(std::string(wireless + wireless_used, sizeof wireless - wireless_used),
              std::string(sizeof wireless - wireless_used, '#'));
}

INSTANTIATE_TEST_SUITE_P(Cases, InterfaceList, ::testing::ValuesIn(IFACE_CASES),
                         [](const ::testing::TestParamInfo<IfaceCase> &i) {
                             return "case" + std::to_string(i.index);
                         });

TEST_F(Probes, InterfaceListUnavailableLeavesBothBuffers)
{
    // The list holds a usable address for both buffers, so only the injected failure can explain
    // that they stay unchanged.
    board().set_interfaces({{"eth0", AF_INET, "192.168.1.20"}, {"wlan0", AF_INET, "10.0.0.7"}});
    board().fail_getifaddrs(ENOBUFS);
    char wired[20] = "10.0.0.1";
    char wireless[20] = "";
    Get_IP(wired, wireless);
    EXPECT_STREQ(wired, "10.0.0.1");
    EXPECT_STREQ(wireless, "");
    // After a failed getifaddrs there is no list to release, so a freeifaddrs on that path would
    // be an error.
    EXPECT_EQ(board().bad_frees(), 0);
}

TEST_F(Probes, AddressKeptAfterItDisappears)
{
    char wired[20] = {0}, wireless[20] = {0};
    board().set_interfaces({{"eth0", AF_INET, "192.168.1.20"}, {"wlan0", AF_INET, "10.0.0.7"}});
    Get_IP(wired, wireless);
    // Two ways to lose an address: eth0 is still there but with IPv6 only, and wlan0 is gone
    // altogether.
    board().set_interfaces({{"eth0", AF_INET6, "fe80::1"}, {"lo", AF_INET, "127.0.0.1"}});
    Get_IP(wired, wireless);
    EXPECT_STREQ(wired, "192.168.1.20");
    EXPECT_STREQ(wireless, "10.0.0.7");
}

// The address text is written by the probe itself, not by inet_ntop: every
// byte value in each of the four places, against inet_ntop's text of the same
// address.
TEST_F(Probes, AddressTextIsInetNtopsForEveryByteInEveryPlace)
{
    for (int v = 0; v < 256; v++) {
        const uint8_t bytes[][4] = {{(uint8_t)v, 0, 255, 9},
                                    {99, (uint8_t)v, 100, 10},
                                    {1, 200, (uint8_t)v, 0},
                                    {255, 10, 1, (uint8_t)v}};
        for (const uint8_t *b : bytes) {
            struct in_addr addr;
            // s_addr is in network order, so copying the bytes as they stand gives the same
            // address on a host of either byte order.
            memcpy(&addr.s_addr, b, 4);
            char expected[INET_ADDRSTRLEN];
            ASSERT_NE(inet_ntop(AF_INET, &addr, expected, sizeof expected), nullptr);
            board().set_interfaces({{"wlan0", AF_INET, expected}, {"eth0", AF_INET, expected}});
            char wired[20], wireless[20];
            memset(wired, '#', sizeof wired);
            memset(wireless, '#', sizeof wireless);
            Get_IP(wired, wireless);
            // ASSERT ends the test at the first mismatch; a fault in the formatting could
            // otherwise report up to 1024 addresses.
            ASSERT_STREQ(wired, expected);
            ASSERT_STREQ(wireless, expected);
            // Nothing past the text's NUL.
            const size_t used = strlen(expected) + 1;
            ASSERT_EQ(std::string(wired + used, sizeof wired - used),
                      std::string(sizeof wired - used, '#'));
        }
    }
}

}  // namespace
