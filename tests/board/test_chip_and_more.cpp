// The board's GPIO character device (uAPI v2), interface list and clock
// against the kernel's and libc's documented behaviour.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/gpio.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "board.h"
#include "os.h"

using vboard::board;

namespace {

// Opens the chip on a freshly reset board for each test. The board is one shared object, so lines
// driven or requested by an earlier test would otherwise show. The helpers fold errno into the
// result as a negative number, so one EXPECT can check either a success or a particular error.
class Chip : public ::testing::Test {
 protected:
  void SetUp() override {
    board().reset();
    chip = OS_Open(vboard::GPIOCHIP_PATH, O_RDWR);
    ASSERT_GE(chip, 0);
  }
  // One line; the request's descriptor, or -errno.
  int request(uint32_t line, uint64_t flags, int out_value = -1) {
    // Zeroed as a whole, since the kernel's interface wants unused fields and padding to be zero.
    gpio_v2_line_request req{};
    req.offsets[0] = line;
    req.num_lines = 1;
    std::strcpy(req.consumer, "test");
    req.config.flags = flags;
    // Without a value no attribute is sent, and an output then starts inactive.
    if (out_value >= 0) {
      req.config.num_attrs = 1;
      req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
      // Values and mask are bitmaps over the request's own line list, not GPIO numbers. Bit 0 is
      // offsets[0], so it is right for any line.
      req.config.attrs[0].attr.values = static_cast<uint64_t>(out_value);
      req.config.attrs[0].mask = 1;
    }
    return OS_Ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) < 0 ? -errno : req.fd;
  }
  int get(int fd) {
    // The fields are bits, then mask. Mask 1 selects the request's single line, and the ioctl
    // fills in bits.
    gpio_v2_line_values v{0, 1};
    return OS_Ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v) < 0 ? -errno : static_cast<int>(v.bits);
  }
  int set(int fd, int value) {
    gpio_v2_line_values v{static_cast<uint64_t>(value), 1};
    return OS_Ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v) < 0 ? -errno : 0;
  }
  int chip = -1;
};

constexpr uint64_t IN = GPIO_V2_LINE_FLAG_INPUT, OUT = GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t UP = GPIO_V2_LINE_FLAG_BIAS_PULL_UP, DOWN = GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;

TEST_F(Chip, InfoOfTheChipAndItsLines) {
  gpiochip_info info{};
  ASSERT_EQ(OS_Ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info), 0);
  EXPECT_STREQ(info.name, "gpiochip0");
  EXPECT_STREQ(info.label, "pinctrl-bcm2711");
  EXPECT_EQ(info.lines, 54u);
  // The descriptor is kept open while the line info is read, because the line counts as used only
  // as long as its request lives.
  int fd = request(4, IN | UP);
  gpio_v2_line_info li{};
  li.offset = 4;
  ASSERT_EQ(OS_Ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
  EXPECT_STREQ(li.consumer, "test");
  EXPECT_EQ(li.flags, GPIO_V2_LINE_FLAG_USED | IN | UP);
  // Closing the request releases the line. The used flag and the pull-up must disappear, leaving a
  // plain input.
  OS_Close(fd);
  ASSERT_EQ(OS_Ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), 0);
  EXPECT_EQ(li.flags, IN) << "released";
  // The chip has 54 lines, so 53 is the last valid offset.
  li.offset = 54;
  EXPECT_EQ(OS_Ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &li), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OS_Ioctl(chip, 0xB4FF, &li), -1);
  EXPECT_EQ(errno, EINVAL) << "unknown requests on a chip give EINVAL, not ENOTTY";
}

TEST_F(Chip, InputsReadTheirBiasUnlessDriven) {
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
  for (const auto &c : cases) {
    int fd = request(c.line, IN | c.bias);
    ASSERT_GE(fd, 0) << c.why;
    EXPECT_EQ(get(fd), c.reads) << c.why;
    board().drive_line(static_cast<int>(c.line), !c.reads);
    EXPECT_EQ(get(fd), !c.reads) << c.why << ", then driven from outside";
    OS_Close(fd);
  }
}

TEST_F(Chip, OutputsAndTheirErrors) {
  int fd = request(18, OUT, 1);
  EXPECT_TRUE(board().line(18).output);
  EXPECT_EQ(board().line(18).value, 1) << "starts at the given output value";
  EXPECT_EQ(set(fd, 0), 0);
  EXPECT_EQ(get(fd), 0);
  EXPECT_EQ(request(18, IN), -EBUSY);
  // Reconfigures the line through the descriptor that owns it, without releasing it in between.
  gpio_v2_line_config cfg{};
  cfg.flags = IN | UP;
  ASSERT_EQ(OS_Ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
  EXPECT_FALSE(board().line(18).output);
  EXPECT_EQ(board().line(18).bias, vboard::GpioLine::PULL_UP);
  EXPECT_EQ(set(fd, 1), -EPERM) << "an input cannot be set";
  // A mask of 0 selects no line, which is an error rather than an empty success.
  gpio_v2_line_values none{0, 0};
  EXPECT_EQ(OS_Ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &none), -1);
  EXPECT_EQ(errno, EINVAL) << "empty mask";
  cfg.flags = OUT;
  ASSERT_EQ(OS_Ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg), 0);
  EXPECT_EQ(board().line(18).value, 0) << "reconfigured to output with no value: inactive";
  // Active-low inverts between the logical and the physical level in both directions, so the board
  // sees 0 where the program wrote 1 and reads 1 back.
  int low = request(23, OUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW, 1);
  EXPECT_EQ(board().line(23).value, 0) << "active-low 1 is a physical low";
  EXPECT_EQ(get(low), 1) << "and reads back as the logical 1";
}

TEST_F(Chip, RequestsTheKernelRefuses) {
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
  // A refused request must not leave a descriptor behind.
  EXPECT_EQ(board().open_descriptors(), 1) << "only the chip";
  // Takes the device away, so opening its path fails as it does for a missing file.
  board().set_gpiochip(false);
  EXPECT_EQ(OS_Open(vboard::GPIOCHIP_PATH, O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

// ---- interface list ----

TEST(InterfaceList, EntriesAsLibcBuildsThem) {
  board().reset();
  // An interface has one entry per address, so eth0 appears three times. The tun0 entry comes back
  // with a null ifa_addr, which is why the loop tests the pointer before the family.
  board().set_interfaces({{"lo", AF_INET, "127.0.0.1"},
                          {"eth0", AF_PACKET, ""},
                          {"eth0", AF_INET6, "fe80::1"},
                          {"eth0", AF_INET, "192.168.1.20"},
                          {"tun0", AF_INET, ""}});
  ifaddrs *list = nullptr;
  ASSERT_EQ(OS_GetIfAddrs(&list), 0);
  EXPECT_EQ(board().ifaddrs_outstanding(), 1);
  std::string seen;
  char text[INET6_ADDRSTRLEN];
  // inet_ntop returns the shared text buffer, and the append copies it before the next entry
  // overwrites it.
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    seen += std::string(i->ifa_name) + ":";
    if (!i->ifa_addr) seen += "null";
    else if (i->ifa_addr->sa_family == AF_INET)
      seen += inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
    else if (i->ifa_addr->sa_family == AF_INET6)
      seen += inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, text, sizeof text);
    else if (i->ifa_addr->sa_family == AF_PACKET)
      seen += "packet";
    seen += " ";
  }
  EXPECT_EQ(seen, "lo:127.0.0.1 eth0:packet eth0:fe80::1 eth0:192.168.1.20 tun0:null ");
  OS_FreeIfAddrs(list);
  EXPECT_EQ(board().ifaddrs_outstanding(), 0);
  OS_FreeIfAddrs(list);
  EXPECT_EQ(board().bad_frees(), 1) << "a second free is caught, not done";
  board().fail_getifaddrs(ENOMEM);
  EXPECT_EQ(OS_GetIfAddrs(&list), -1);
  EXPECT_EQ(errno, ENOMEM);
}

// ---- clock ----

TEST(Clock, VirtualSleepsAdvanceTheClockAndASignalCutsOneShort) {
  board().reset();
  // Static, because a lambda used as a signal handler cannot capture. It is set to zero
  // separately, since it keeps its value if the test is repeated in one process.
  static int handled;
  handled = 0;
  struct sigaction sa{}, old{};
  sa.sa_handler = [](int) { handled++; };
  // The handler must be in place before the signal is raised, as the default action of SIGUSR1
  // ends the process. The old one is saved and put back at the end.
  sigaction(SIGUSR1, &sa, &old);
  board().raise_at_sleep(2, SIGUSR1);
  // 9 and 9 mark rem as untouched, so the values checked after the interrupted sleep must have
  // been written by it.
  timespec req{0, 250000000}, rem{9, 9};
  EXPECT_EQ(OS_Sleep(&req, &rem), 0);
  EXPECT_EQ(OS_Sleep(&req, &rem), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(rem.tv_sec, 0);
  EXPECT_EQ(rem.tv_nsec, 250000000) << "the signal came before any of the time passed";
  EXPECT_EQ(OS_Sleep(&req, &rem), 0);
  timespec now{};
  OS_Clock(&now);
  EXPECT_EQ(now.tv_sec, 0);
  // Three sleeps of 250 ms were asked for, but the interrupted one added no time: 2 x 250 ms is
  // 500 ms. The sleep counter still includes it.
  EXPECT_EQ(now.tv_nsec, 500000000);
  EXPECT_EQ(board().now_ns(), 500000000);
  EXPECT_EQ(board().sleeps(), 3);
  // One more than the largest valid tv_nsec, 999999999.
  timespec bad{0, 1000000000};
  EXPECT_EQ(OS_Sleep(&bad, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
