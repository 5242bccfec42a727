// The virtual board: an in-process emulation of what the Linux kernel of a
// Raspberry Pi with the add-on board offers, and of the board's devices. It
// implements the OS seam (platform/os.h). Tests drive it through this
// interface; programs configure it from BOARD_* environment variables (env.cpp).
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "i2c_device.h"
#include "ssd1306.h"
#include "trace.h"

namespace vboard {

constexpr uint8_t PANEL_ADDR = 0x3C;
constexpr uint8_t EXPANDER_ADDR = 0x20;
constexpr int GPIO_LINES = 54;
constexpr const char *I2C_BUS_PATH = "/dev/i2c-1";
constexpr const char *GPIOCHIP_PATH = "/dev/gpiochip0";
constexpr const char *THERMAL_PATH = "/sys/class/thermal/thermal_zone0/temp";
constexpr const char *ISSUE_PATH = "/etc/issue";

// The 8-bit quasi-bidirectional port expander at 0x20; the fan hangs on P0
// and runs while that pin is low.
class Expander : public I2CDevice {
 public:
  bool write(const uint8_t *data, size_t len) override;
  bool read(uint8_t *data, size_t len) override;
  void power_on() override;

  uint8_t latch() const;        // output latch, 0xFF at power-on
  uint8_t pins() const;         // latch AND what outside drives low
  void drive_low(uint8_t mask); // outside pulls these pins low (bit 0 excluded: the fan)
  bool fan_running() const;     // P0 low
  // Fan state after each write that changed it, with the virtual time (ns).
  struct FanEvent { int64_t time_ns; bool running; };
  const std::vector<FanEvent> &fan_history() const;
  const std::vector<uint8_t> &writes() const;  // every byte written, in order

 private:
  void set_latch(uint8_t v);
  uint8_t latch_ = 0xFF;
  uint8_t driven_low_ = 0;
  std::vector<FanEvent> fan_history_;
  std::vector<uint8_t> writes_;
};

struct Interface {
  std::string name;
  int family;         // AF_INET or AF_INET6; AF_PACKET for the link entry
  std::string addr;   // text form; empty = an entry without an address (ifa_addr NULL)
};

// State of one line of the GPIO chip as the kernel sees it.
struct GpioLine {
  bool requested = false;
  bool output = false;
  enum Bias { AS_IS, PULL_UP, PULL_DOWN, DISABLED } bias = AS_IS;
  int value = 0;          // level driven (output) or read (input)
  int external = -1;      // level driven from outside on an input, -1 = none
  std::string consumer;
};

class Board {
 public:
  static Board &get();

  // A freshly powered board: default files (/etc/issue "Raspbian GNU/Linux 10 \n \l",
  // thermal 45000), the panel at 0x3C and the expander at 0x20 at power-on state,
  // the GPIO chip, an empty interface list, the virtual clock at 0, no faults,
  // empty trace and counters. Descriptors still open are forgotten (counted as 0).
  void reset();

  // ---- files ----
  void set_file(const std::string &path, const std::string &content);
  void remove_file(const std::string &path);
  bool has_file(const std::string &path) const;
  std::string file(const std::string &path) const;  // current content
  void fail_open(const std::string &path, int err);  // every open fails with err (0 = clear)
  void fail_read(const std::string &path, int err);  // every read fails with err (0 = clear)
  void one_byte_reads(const std::string &path, bool on);  // each read delivers at most 1 byte

  // ---- temperature (the thermal file) ----
  void set_temperature(int millideg);
  // One reading per open of the thermal file; the last one repeats.
  void script_temperatures(const std::vector<int> &millideg);
  // Rises while the fan is off, falls while it runs, between ambient and max.
  void thermal_model(bool on, int start = 45000, int ambient = 30000, int max = 70000);

  // ---- I2C ----
  void plug(uint8_t addr, std::shared_ptr<I2CDevice> dev);
  void unplug(uint8_t addr);
  void replug(uint8_t addr);  // the original device back (power-on state)
  Ssd1306 &panel();
  Expander &expander();
  void nack_writes(uint8_t addr, int n);  // NACK the next n write transactions to addr
  // Raise sig in process at the start of the n-th bus transaction (1-based, counted
  // from now), before the transaction happens.
  void raise_at_transaction(long n, int sig);
  // Raise sig at the n-th sleep (1-based, from now); the sleep then returns EINTR.
  void raise_at_sleep(long n, int sig);
  const std::vector<Transaction> &trace() const;
  void clear_trace();
  void trace_to_file(const std::string &path);  // also append each line to a file (flushed)
  long transactions(uint8_t addr) const;        // count since reset
  long i2c_opens() const;                       // opens of /dev/i2c-1 since reset

  // ---- GPIO chip ----
  void set_gpiochip(bool present, const std::string &label = "pinctrl-bcm2711");
  const GpioLine &line(int n) const;
  void drive_line(int n, int level);  // outside drives an input (-1 = release)

  // ---- sysfs GPIO ----
  bool sysfs_exported(int n) const;

  // ---- interface list ----
  void set_interfaces(const std::vector<Interface> &list);
  void use_host_interfaces(bool on);  // hand out the host's real list instead
  int ifaddrs_outstanding() const;    // lists handed out and not yet freed
  void fail_getifaddrs(int err);      // getifaddrs fails with err (0 = clear)
  long bad_frees() const;             // freeifaddrs of a pointer not handed out

  // ---- clock ----
  void use_real_clock(bool on);  // default: virtual (sleeps return at once)
  int64_t now_ns() const;
  long sleeps() const;
  int64_t slept_ns() const;

  // ---- descriptors ----
  int open_descriptors() const;
  // OS_Close calls on descriptors the board never handed out (a closed one, or
  // one of the process's own such as 0): each fails with EBADF and is counted.
  long bad_closes() const;

  // Hook for programs: called after each sleep and at exit (presentation).
  void on_sleep(void (*fn)());

  struct Impl;
  Impl &impl() { return *impl_; }  // the OS seam's side of the board (board.cpp)

 private:
  Board();
  Impl *impl_;
};

inline Board &board() { return Board::get(); }

}  // namespace vboard
