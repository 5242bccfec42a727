// The virtual board: the OS seam answered in process, as the kernel of a Pi
// with the add-on board would answer it. Each behaviour follows the kernel's
// documented interface (i2c-dev, the SMBus emulation of i2c-core, the Pi's
// i2c-bcm2835, the GPIO character device v2, sysfs GPIO, thermal sysfs,
// getifaddrs) rather than what our own code happens to send.
//
// Choices where the kernel leaves room or a Pi differs from board to board:
// - the NACK errno is EREMOTEIO, as i2c-bcm2835 reports every NACK;
// - a NACKed or unperformed read message is traced with zero bytes of its
//   length, so a trace keeps the shape of what was asked;
// - nack_writes() counts transactions without a read message; the device
//   sees nothing of a NACKed one (its address went unanswered);
// - a 10-bit client is refused at transfer time with EOPNOTSUPP (the Pi's
//   controller has no 10-bit addressing);
// - SMBus block read and block process call give EOPNOTSUPP (not in the
//   controller's functionality mask);
// - sysfs GPIO numbers start at base 0 (kernels before 6.6);
// - GPIO power-on pulls: 0-8 up, 9-27 down, the rest none; a floating input
//   reads 0; a released output keeps its level (Pi OS default);
// - the in-memory trace keeps the most recent 2^20 transactions.
#include "board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "os.h"

namespace vboard {

// ---------------------------------------------------------------- expander

bool Expander::write(const uint8_t *data, size_t len) {
  // Every acknowledged byte is latched in turn; the chip never NACKs data.
  for (size_t i = 0; i < len; i++) {
    writes_.push_back(data[i]);
    set_latch(data[i]);
  }
  return true;
}

bool Expander::read(uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; i++) data[i] = pins();  // each byte a new sample
  return true;
}

void Expander::power_on() { set_latch(0xFF); }

uint8_t Expander::latch() const { return latch_; }
uint8_t Expander::pins() const { return static_cast<uint8_t>(latch_ & ~driven_low_); }
void Expander::drive_low(uint8_t mask) { driven_low_ = static_cast<uint8_t>(mask & 0xFE); }
bool Expander::fan_running() const { return (pins() & 0x01) == 0; }
const std::vector<Expander::FanEvent> &Expander::fan_history() const { return fan_history_; }
const std::vector<uint8_t> &Expander::writes() const { return writes_; }

void Expander::set_latch(uint8_t v) {
  bool before = fan_running();
  latch_ = v;
  if (fan_running() != before) fan_history_.push_back({board().now_ns(), fan_running()});
}

// ---------------------------------------------------------------- state

namespace {

constexpr const char *SYSFS_GPIO = "/sys/class/gpio/";
constexpr unsigned long BCM2835_I2C_FUNCS = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;  // 0x0EFF0009
constexpr size_t I2C_MAX_IO = 8192;   // i2c-dev cuts plain read/write to this
constexpr unsigned RDWR_MAX_MSGS = 42;
constexpr size_t TRACE_KEEP = size_t{1} << 20;
constexpr int64_t NS = 1000000000;

enum class Kind { File, Sysfs, I2c, Chip, LineReq };
enum class Attr { Export, Unexport, Direction, Value, ActiveLow, Edge, ChipBase, ChipLabel, ChipNgpio };

struct Descriptor {
  Kind kind = Kind::File;
  std::string path;
  int accmode = O_RDONLY;
  bool append = false;
  std::string text;  // file content at open, or the sysfs attribute's text
  size_t offset = 0;
  bool text_made = false;
  Attr attr = Attr::Value;
  int pin = -1;
  uint16_t addr = 0;  // i2c client address, 0 (general call) until I2C_SLAVE
  bool tenbit = false;
  std::vector<uint32_t> offsets;  // line request
  std::vector<bool> active_low;
};

struct PathFaults {
  int open_err = 0;
  int read_err = 0;
  bool one_byte = false;
};

struct IfNode {
  ifaddrs ifa;  // first, so the head pointer is the node's address
  sockaddr_storage addr;
  sockaddr_storage mask;
  char name[IFNAMSIZ + 16];
};

int64_t mono_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * NS + t.tv_nsec;
}

int fail(int err) {
  errno = err;
  return -1;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// kstrtol(buf, 0, ...) as sysfs stores use it: one trailing newline allowed,
// 0x hex, leading-zero octal, nothing else after the digits.
bool parse_kstrtol(std::string s, long *out) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i + 1 < s.size() && s[i] == '0') {
    base = 8;
    i += 1;
  }
  if (i >= s.size()) return false;
  long v = 0;
  for (; i < s.size(); i++) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (v > (0x7fffffffL - d) / base) return false;
    v = v * base + d;
  }
  *out = neg ? -v : v;
  return true;
}

// sysfs_streq: equal but for one trailing newline on either side.
bool sysfs_streq(std::string a, const char *b) {
  if (!a.empty() && a.back() == '\n') a.pop_back();
  return a == b;
}

}  // namespace

struct Board::Impl {
  // files
  std::map<std::string, std::string> files;
  std::map<std::string, PathFaults> faults;
  bool thermal_present = true;
  enum { FIXED, SCRIPT, MODEL } temp_mode = FIXED;
  int fixed_temp = 45000;
  std::vector<int> script;
  size_t script_pos = 0;
  double model_temp = 45000;
  int64_t model_last = 0;
  size_t model_seen = 0;
  bool model_fan = false;
  int model_ambient = 30000, model_max = 70000;

  // descriptors
  std::map<int, Descriptor> fds;
  long bad_closes = 0;

  // I2C
  std::map<uint8_t, std::shared_ptr<I2CDevice>> bus, known;
  std::shared_ptr<Ssd1306> panel;
  std::shared_ptr<Expander> expander;
  std::map<uint8_t, int> nacks;
  long raise_tx = 0, raise_sleep = 0;
  int raise_tx_sig = SIGINT, raise_sleep_sig = SIGINT;
  std::vector<Transaction> trace;
  FILE *trace_file = nullptr;
  std::map<uint8_t, long> counts;
  long i2c_opens = 0;

  // GPIO
  bool chip_present = true;
  std::string chip_label = "pinctrl-bcm2711";
  std::array<GpioLine, GPIO_LINES> lines;
  std::array<uint64_t, GPIO_LINES> line_flags{};  // as requested through the chip
  std::set<int> exported;
  std::array<bool, GPIO_LINES> sysfs_active_low{};

  // interface list
  std::vector<Interface> ifaces;
  bool host_ifaces = false;
  std::map<ifaddrs *, IfNode *> outstanding;  // nullptr: the host's own list
  int getifaddrs_err = 0;
  long bad_frees = 0;

  // clock
  bool real_clock = false;
  int64_t virtual_ns = 0;
  int64_t real_start = 0;
  long sleeps = 0;
  int64_t slept = 0;
  void (*sleep_hook)() = nullptr;

  int64_t now() const { return real_clock ? mono_ns() - real_start : virtual_ns; }

  // ---- temperature ----

  void integrate_to(int64_t t) {
    if (t > model_last) {
      double secs = static_cast<double>(t - model_last) / NS;
      // Per second: +0.3 degC with the fan off, -0.5 degC with it running.
      model_temp += (model_fan ? -500.0 : 300.0) * secs;
      model_temp = std::min<double>(std::max<double>(model_temp, model_ambient), model_max);
      model_last = t;
    }
  }

  void advance_model() {
    const auto &h = expander->fan_history();
    int64_t t = now();
    for (; model_seen < h.size() && h[model_seen].time_ns <= t; model_seen++) {
      integrate_to(h[model_seen].time_ns);
      model_fan = h[model_seen].running;
    }
    integrate_to(t);
  }

  int temperature(bool consume) {
    switch (temp_mode) {
      case SCRIPT: {
        if (script.empty()) return fixed_temp;
        int v = script[std::min(script_pos, script.size() - 1)];
        if (consume) script_pos++;
        return v;
      }
      case MODEL:
        advance_model();
        return static_cast<int>(model_temp + (model_temp < 0 ? -0.5 : 0.5));
      default:
        return fixed_temp;
    }
  }

  static std::string thermal_text(int millideg) { return std::to_string(millideg) + "\n"; }

  // ---- GPIO ----

  void settle(GpioLine &l) {
    if (!l.output) l.value = l.external >= 0 ? l.external : (l.bias == GpioLine::PULL_UP ? 1 : 0);
  }

  void power_on_gpio() {
    for (int i = 0; i < GPIO_LINES; i++) {
      GpioLine l;
      l.bias = i <= 8 ? GpioLine::PULL_UP : i <= 27 ? GpioLine::PULL_DOWN : GpioLine::AS_IS;
      settle(l);
      lines[i] = l;
      line_flags[i] = 0;
      sysfs_active_low[i] = false;
    }
    exported.clear();
  }

  bool line_busy(int n) const { return lines[n].requested; }

  // ---- descriptors ----

  int add(Descriptor d) {
    int n = 3;
    while (fds.count(n)) n++;
    fds.emplace(n, std::move(d));
    return n;
  }

  Descriptor *find(int fd) {
    auto it = fds.find(fd);
    return it == fds.end() ? nullptr : &it->second;
  }

  // ---- I2C bus ----

  // Called where a transfer is about to go on the bus, before anything of it
  // is built, so a handler that runs finds the board as it was.
  void before_transaction() {
    if (raise_tx > 0 && --raise_tx == 0) raise(raise_tx_sig);
  }

  // One transaction: 0, or the errno of the failure.
  int transfer(uint16_t addr, std::vector<Message> &msgs) {
    Transaction t;
    t.addr = static_cast<uint8_t>(addr);
    counts[t.addr]++;
    bool has_read = std::any_of(msgs.begin(), msgs.end(), [](const Message &m) { return m.read; });
    auto dev = bus.find(t.addr);
    bool nacked = false;
    if (!has_read) {
      auto n = nacks.find(t.addr);
      if (n != nacks.end() && n->second > 0) {
        nacked = true;
        if (--n->second == 0) nacks.erase(n);
      }
    }
    bool ok = dev != bus.end() && !nacked;
    size_t done = 0;
    if (ok) {
      for (; done < msgs.size() && ok; done++) {
        Message &m = msgs[done];
        ok = m.read ? dev->second->read(m.data.data(), m.data.size())
                    : dev->second->write(m.data.data(), m.data.size());
      }
      dev->second->stop();
    }
    if (!ok)
      for (size_t i = done; i < msgs.size(); i++)
        if (msgs[i].read) std::fill(msgs[i].data.begin(), msgs[i].data.end(), 0);
    t.msgs = msgs;
    t.ok = ok;
    record(std::move(t));
    return ok ? 0 : EREMOTEIO;
  }

  void record(Transaction t) {
    if (trace_file) {
      std::string line = format_transaction(t) + "\n";
      fputs(line.c_str(), trace_file);
      fflush(trace_file);
    }
    if (trace.size() >= TRACE_KEEP) trace.erase(trace.begin(), trace.begin() + TRACE_KEEP / 2);
    trace.push_back(std::move(t));
  }

  // ---- the seam ----

  int open(const std::string &path, int flags);
  int close(int fd);
  ssize_t read(int fd, void *buf, size_t len);
  ssize_t write(int fd, const void *buf, size_t len);
  int ioctl(int fd, unsigned long req, void *arg);

  int open_sysfs(const std::string &path, int acc);
  ssize_t write_sysfs(Descriptor &d, const std::string &text);
  std::string sysfs_text(const Descriptor &d);
  ssize_t i2c_plain(int fd, bool tenbit, bool is_read, void *into, const void *from, size_t len);
  int i2c_ioctl(int fd, Descriptor &d, unsigned long req, void *arg);
  int smbus(int fd, Descriptor &d, i2c_smbus_ioctl_data *a);
  int rdwr(i2c_rdwr_ioctl_data *a);
  int chip_ioctl(unsigned long req, void *arg);
  int linereq_ioctl(Descriptor &d, unsigned long req, void *arg);
  int check_config(const gpio_v2_line_config &c, uint32_t num_lines);
  void apply_config(const gpio_v2_line_config &c, Descriptor &d);

  int getifaddrs(ifaddrs **list);
  void freeifaddrs(ifaddrs *list);
  void free_all_ifaddrs();
};

// ---------------------------------------------------------------- files

int Board::Impl::open(const std::string &path, int flags) {
  auto f = faults.find(path);
  if (f != faults.end() && f->second.open_err) return fail(f->second.open_err);
  int acc = flags & O_ACCMODE;
  Descriptor d;
  d.path = path;
  d.accmode = acc;
  d.append = (flags & O_APPEND) != 0;
  if (path == I2C_BUS_PATH) {
    d.kind = Kind::I2c;
    i2c_opens++;
    return add(std::move(d));
  }
  if (path == GPIOCHIP_PATH && chip_present) {
    d.kind = Kind::Chip;
    return add(std::move(d));
  }
  if (starts_with(path, SYSFS_GPIO)) return open_sysfs(path, acc);
  if (path == THERMAL_PATH && thermal_present && !files.count(path)) {
    if (acc != O_RDONLY) return fail(EACCES);  // read-only attribute
    d.text = thermal_text(temperature(true));
    return add(std::move(d));
  }
  auto it = files.find(path);
  if (it == files.end()) {
    if (!(flags & O_CREAT) || starts_with(path, "/sys/") || starts_with(path, "/dev/") ||
        starts_with(path, "/proc/"))
      return fail(ENOENT);
    it = files.emplace(path, std::string()).first;
  }
  if ((flags & O_TRUNC) && acc != O_RDONLY) it->second.clear();
  d.text = it->second;
  return add(std::move(d));
}

int Board::Impl::close(int fd) {
  auto it = fds.find(fd);
  if (it == fds.end()) {
    bad_closes++;
    return fail(EBADF);
  }
  if (it->second.kind == Kind::LineReq) {
    // Released lines keep their direction and level (persist_gpio_outputs).
    for (uint32_t off : it->second.offsets) {
      lines[off].requested = false;
      lines[off].consumer.clear();
      line_flags[off] = 0;
    }
  }
  fds.erase(it);
  return 0;
}

// A plain read into `into` or write from `from` on an I2C descriptor: one
// message to its address, cut to what i2c-dev moves at once. The signal hook
// may close or reopen fd, so the descriptor is looked up again after it and
// the message is made only then.
ssize_t Board::Impl::i2c_plain(int fd, bool tenbit, bool is_read, void *into, const void *from, size_t len) {
  if (tenbit) return fail(EOPNOTSUPP);
  before_transaction();
  Descriptor *d = find(fd);
  if (!d || d->kind != Kind::I2c) return fail(EBADF);
  std::vector<Message> msgs(1);
  Message &m = msgs[0];
  len = std::min(len, I2C_MAX_IO);
  m.read = is_read;
  if (is_read) {
    m.data.assign(len, 0);
  } else {
    const char *p = static_cast<const char *>(from);
    m.data.assign(p, p + len);
  }
  int err = transfer(d->addr, msgs);
  if (err) return fail(err);
  if (is_read && !m.data.empty()) std::memcpy(into, m.data.data(), m.data.size());
  return static_cast<ssize_t>(m.data.size());
}

ssize_t Board::Impl::read(int fd, void *buf, size_t len) {
  Descriptor *d = find(fd);
  if (!d) return fail(EBADF);
  if (d->accmode == O_WRONLY) return fail(EBADF);
  auto f = faults.find(d->path);
  if (f != faults.end() && f->second.read_err) return fail(f->second.read_err);
  switch (d->kind) {
    case Kind::I2c:
      return i2c_plain(fd, d->tenbit, true, buf, nullptr, len);
    case Kind::Chip:
      return fail(EAGAIN);  // no watched lines, so no line info events
    case Kind::LineReq:
      return fail(len < sizeof(gpio_v2_line_event) ? EINVAL : EAGAIN);  // no edge events
    case Kind::Sysfs:
      // An attribute's text is made by the read at offset 0.
      if (d->offset == 0 && !d->text_made) {
        d->text = sysfs_text(*d);
        d->text_made = true;
      }
      break;
    case Kind::File:
      break;
  }
  if (d->offset >= d->text.size() || len == 0) return 0;
  size_t n = std::min(len, d->text.size() - d->offset);
  if (f != faults.end() && f->second.one_byte) n = 1;
  std::memcpy(buf, d->text.data() + d->offset, n);
  d->offset += n;
  return static_cast<ssize_t>(n);
}

ssize_t Board::Impl::write(int fd, const void *buf, size_t len) {
  Descriptor *d = find(fd);
  if (!d) return fail(EBADF);
  if (d->accmode == O_RDONLY) return fail(EBADF);
  const char *p = static_cast<const char *>(buf);
  switch (d->kind) {
    case Kind::I2c:
      return i2c_plain(fd, d->tenbit, false, nullptr, p, len);
    case Kind::Chip:
      return fail(EINVAL);
    case Kind::LineReq:
      return fail(EBADF);
    case Kind::Sysfs:
      return write_sysfs(*d, std::string(p, len));
    case Kind::File:
      break;
  }
  if (d->append) d->offset = d->text.size();
  if (d->text.size() < d->offset) d->text.resize(d->offset, '\0');
  d->text.replace(d->offset, std::min(len, d->text.size() - d->offset), p, len);
  d->offset += len;
  auto it = files.find(d->path);
  if (it != files.end()) it->second = d->text;
  return static_cast<ssize_t>(len);
}

// ---------------------------------------------------------------- sysfs GPIO

int Board::Impl::open_sysfs(const std::string &path, int acc) {
  std::string rest = path.substr(std::strlen(SYSFS_GPIO));
  Descriptor d;
  d.kind = Kind::Sysfs;
  d.path = path;
  d.accmode = acc;
  bool write_only = false, read_only = false;
  if (rest == "export" || rest == "unexport") {
    d.attr = rest == "export" ? Attr::Export : Attr::Unexport;
    write_only = true;
  } else if (starts_with(rest, "gpiochip0/") && chip_present) {
    std::string a = rest.substr(10);
    if (a == "base") d.attr = Attr::ChipBase;
    else if (a == "label") d.attr = Attr::ChipLabel;
    else if (a == "ngpio") d.attr = Attr::ChipNgpio;
    else return fail(ENOENT);
    read_only = true;
  } else if (starts_with(rest, "gpio")) {
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return fail(ENOENT);
    std::string dir = rest.substr(4, slash - 4), a = rest.substr(slash + 1);
    auto pin = std::find_if(exported.begin(), exported.end(),
                            [&](int n) { return std::to_string(n) == dir; });
    if (pin == exported.end()) return fail(ENOENT);
    d.pin = *pin;
    if (a == "direction") d.attr = Attr::Direction;
    else if (a == "value") d.attr = Attr::Value;
    else if (a == "active_low") d.attr = Attr::ActiveLow;
    else if (a == "edge") d.attr = Attr::Edge;
    else return fail(ENOENT);
  } else {
    return fail(ENOENT);
  }
  // kernfs refuses a read open of an attribute without show, and the reverse.
  if (write_only && acc != O_WRONLY) return fail(EACCES);
  if (read_only && acc != O_RDONLY) return fail(EACCES);
  return add(std::move(d));
}

std::string Board::Impl::sysfs_text(const Descriptor &d) {
  switch (d.attr) {
    case Attr::Direction: return lines[d.pin].output ? "out\n" : "in\n";
    case Attr::Value: return std::to_string(lines[d.pin].value ^ (sysfs_active_low[d.pin] ? 1 : 0)) + "\n";
    case Attr::ActiveLow: return sysfs_active_low[d.pin] ? "1\n" : "0\n";
    case Attr::Edge: return "none\n";
    case Attr::ChipBase: return "0\n";
    case Attr::ChipLabel: return chip_label + "\n";
    case Attr::ChipNgpio: return std::to_string(GPIO_LINES) + "\n";
    default: return "";
  }
}

ssize_t Board::Impl::write_sysfs(Descriptor &d, const std::string &text) {
  ssize_t all = static_cast<ssize_t>(text.size());
  long v = 0;
  switch (d.attr) {
    case Attr::Export:
      if (!parse_kstrtol(text, &v)) return fail(EINVAL);
      if (!chip_present || v < 0 || v >= GPIO_LINES) return fail(EINVAL);  // no chip owns it
      if (line_busy(static_cast<int>(v))) return fail(EBUSY);
      exported.insert(static_cast<int>(v));
      lines[v].requested = true;
      lines[v].consumer = "sysfs";
      return all;
    case Attr::Unexport:
      if (!parse_kstrtol(text, &v)) return fail(EINVAL);
      if (!exported.count(static_cast<int>(v))) return fail(EINVAL);
      exported.erase(static_cast<int>(v));
      lines[v].requested = false;
      lines[v].consumer.clear();
      sysfs_active_low[v] = false;
      return all;
    case Attr::Direction: {
      if (!exported.count(d.pin)) return fail(ENODEV);
      GpioLine &l = lines[d.pin];
      if (sysfs_streq(text, "in")) {
        l.output = false;
        settle(l);
      } else if (sysfs_streq(text, "out") || sysfs_streq(text, "low")) {
        l.output = true;
        l.value = 0;
      } else if (sysfs_streq(text, "high")) {
        l.output = true;
        l.value = 1;
      } else {
        return fail(EINVAL);
      }
      return all;
    }
    case Attr::Value: {
      if (!exported.count(d.pin)) return fail(ENODEV);
      if (!parse_kstrtol(text, &v)) return fail(EINVAL);
      GpioLine &l = lines[d.pin];
      if (!l.output) return fail(EPERM);
      l.value = (v != 0) ^ sysfs_active_low[d.pin];
      return all;
    }
    case Attr::ActiveLow:
      if (!exported.count(d.pin)) return fail(ENODEV);
      if (!parse_kstrtol(text, &v)) return fail(EINVAL);
      sysfs_active_low[d.pin] = v != 0;
      return all;
    case Attr::Edge:
      if (!exported.count(d.pin)) return fail(ENODEV);
      for (const char *e : {"none", "rising", "falling", "both"})
        if (sysfs_streq(text, e)) return all;
      return fail(EINVAL);
    default:
      return fail(EACCES);
  }
}

// ---------------------------------------------------------------- i2c-dev

int Board::Impl::ioctl(int fd, unsigned long req, void *arg) {
  Descriptor *d = find(fd);
  if (!d) return fail(EBADF);
  switch (d->kind) {
    case Kind::I2c: return i2c_ioctl(fd, *d, req, arg);
    case Kind::Chip: return chip_ioctl(req, arg);
    case Kind::LineReq: return linereq_ioctl(*d, req, arg);
    default: return fail(ENOTTY);
  }
}

int Board::Impl::i2c_ioctl(int fd, Descriptor &d, unsigned long req, void *arg) {
  unsigned long value = reinterpret_cast<uintptr_t>(arg);
  switch (req) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
      if (value > (d.tenbit ? 0x3FFUL : 0x7FUL)) return fail(EINVAL);
      d.addr = static_cast<uint16_t>(value);
      return 0;  // nothing goes on the bus: a missing device shows at the first transfer
    case I2C_TENBIT:
      d.tenbit = value != 0;
      return 0;
    case I2C_FUNCS:
      if (!arg) return fail(EFAULT);
      *static_cast<unsigned long *>(arg) = BCM2835_I2C_FUNCS;
      return 0;
    case I2C_RETRIES:
    case I2C_TIMEOUT:
    case I2C_PEC:
      return 0;
    case I2C_SMBUS:
      if (!arg) return fail(EFAULT);
      return smbus(fd, d, static_cast<i2c_smbus_ioctl_data *>(arg));
    case I2C_RDWR:
      if (!arg) return fail(EFAULT);
      return rdwr(static_cast<i2c_rdwr_ioctl_data *>(arg));
    default:
      return fail(ENOTTY);
  }
}

// The SMBus emulation of i2c-core: each call becomes one transaction of one
// or two plain messages.
int Board::Impl::smbus(int fd, Descriptor &dref, i2c_smbus_ioctl_data *a) {
  const i2c_smbus_ioctl_data args = *a;
  bool rd = args.read_write == I2C_SMBUS_READ;
  if (args.read_write != I2C_SMBUS_READ && args.read_write != I2C_SMBUS_WRITE) return fail(EINVAL);
  if (args.size > I2C_SMBUS_I2C_BLOCK_DATA) return fail(EINVAL);
  if (!args.data && args.size != I2C_SMBUS_QUICK && !(args.size == I2C_SMBUS_BYTE && !rd))
    return fail(EINVAL);
  if (args.size == I2C_SMBUS_BLOCK_PROC_CALL || (args.size == I2C_SMBUS_BLOCK_DATA && rd))
    return fail(EOPNOTSUPP);
  uint8_t block_len = 0;
  if (args.size == I2C_SMBUS_BLOCK_DATA || args.size == I2C_SMBUS_I2C_BLOCK_DATA ||
      args.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
    block_len = args.data->block[0];
    if (args.size == I2C_SMBUS_I2C_BLOCK_BROKEN && rd) block_len = I2C_SMBUS_BLOCK_MAX;
    if (block_len > I2C_SMBUS_BLOCK_MAX || (block_len == 0 && args.size != I2C_SMBUS_BLOCK_DATA))
      return fail(EINVAL);
  }
  if (dref.tenbit) return fail(EOPNOTSUPP);

  before_transaction();
  Descriptor *d = find(fd);
  if (!d || d->kind != Kind::I2c) return fail(EBADF);

  auto wr = [](std::initializer_list<uint8_t> b) { return Message{false, std::vector<uint8_t>(b)}; };
  auto rdm = [](size_t n) { return Message{true, std::vector<uint8_t>(n, 0)}; };
  std::vector<Message> msgs;
  const uint8_t c = args.command;
  i2c_smbus_data *data = args.data;
  switch (args.size) {
    case I2C_SMBUS_QUICK:
      msgs.push_back(rd ? rdm(0) : wr({}));
      break;
    case I2C_SMBUS_BYTE:
      msgs.push_back(rd ? rdm(1) : wr({c}));
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (rd) msgs = {wr({c}), rdm(1)};
      else msgs = {wr({c, data->byte})};
      break;
    case I2C_SMBUS_WORD_DATA:
      if (rd) msgs = {wr({c}), rdm(2)};
      else msgs = {wr({c, static_cast<uint8_t>(data->word), static_cast<uint8_t>(data->word >> 8)})};
      break;
    case I2C_SMBUS_PROC_CALL:
      msgs = {wr({c, static_cast<uint8_t>(data->word), static_cast<uint8_t>(data->word >> 8)}), rdm(2)};
      break;
    case I2C_SMBUS_BLOCK_DATA:  // write only here: the count byte goes on the wire
      msgs = {wr({c, block_len})};
      msgs[0].data.insert(msgs[0].data.end(), data->block + 1, data->block + 1 + block_len);
      break;
    default:  // I2C block transfers: no count byte on the wire
      if (rd) {
        msgs = {wr({c}), rdm(block_len)};
      } else {
        msgs = {wr({c})};
        msgs[0].data.insert(msgs[0].data.end(), data->block + 1, data->block + 1 + block_len);
      }
      break;
  }
  int err = transfer(d->addr, msgs);
  if (err) return fail(err);
  // Results reach the caller only on success, as the kernel copies them back.
  const std::vector<uint8_t> &in = msgs.back().data;
  switch (args.size) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
      if (rd) data->byte = in[0];
      break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
      if (rd || args.size == I2C_SMBUS_PROC_CALL) data->word = static_cast<uint16_t>(in[0] | in[1] << 8);
      break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
      if (rd) {
        data->block[0] = block_len;
        std::memcpy(data->block + 1, in.data(), block_len);
      }
      break;
    default:
      break;
  }
  return 0;
}

int Board::Impl::rdwr(i2c_rdwr_ioctl_data *a) {
  if (!a->msgs || a->nmsgs == 0 || a->nmsgs > RDWR_MAX_MSGS) return fail(EINVAL);
  for (unsigned i = 0; i < a->nmsgs; i++) {
    const i2c_msg &m = a->msgs[i];
    if (m.len > I2C_MAX_IO) return fail(EINVAL);
    if ((m.flags & I2C_M_RD) && i + 1 < a->nmsgs) return fail(EOPNOTSUPP);  // bcm2835: read only last
    if (m.flags & I2C_M_TEN) return fail(EOPNOTSUPP);
  }
  before_transaction();
  // Each message names its own address; runs to one address are traced as one
  // transaction.
  for (unsigned i = 0; i < a->nmsgs;) {
    uint16_t addr = a->msgs[i].addr;
    std::vector<Message> msgs;
    unsigned first = i;
    for (; i < a->nmsgs && a->msgs[i].addr == addr; i++) {
      const i2c_msg &m = a->msgs[i];
      Message msg;
      msg.read = (m.flags & I2C_M_RD) != 0;
      if (msg.read) msg.data.assign(m.len, 0);
      else msg.data.assign(m.buf, m.buf + m.len);
      msgs.push_back(std::move(msg));
    }
    int err = transfer(addr, msgs);
    if (err) return fail(err);
    for (unsigned k = 0; k < msgs.size(); k++)
      if (msgs[k].read && !msgs[k].data.empty())
        std::memcpy(a->msgs[first + k].buf, msgs[k].data.data(), msgs[k].data.size());
  }
  return static_cast<int>(a->nmsgs);
}

// ---------------------------------------------------------------- GPIO chip

namespace {

constexpr uint64_t BIAS_FLAGS =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t EDGE_FLAGS = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t DRIVE_FLAGS = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t VALID_FLAGS = GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_INPUT |
                                 GPIO_V2_LINE_FLAG_OUTPUT | EDGE_FLAGS | DRIVE_FLAGS | BIAS_FLAGS |
                                 GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

// gpio_v2_line_flags_validate: 0 or the errno.
int check_flags(uint64_t f) {
  bool in = f & GPIO_V2_LINE_FLAG_INPUT, out = f & GPIO_V2_LINE_FLAG_OUTPUT;
  if (f & ~VALID_FLAGS) return EINVAL;
  if (in && out) return EINVAL;
  if ((f & EDGE_FLAGS) && !in) return EINVAL;
  if ((f & DRIVE_FLAGS) == DRIVE_FLAGS) return EINVAL;
  if ((f & DRIVE_FLAGS) && !out) return EINVAL;
  if ((f & BIAS_FLAGS) && !in && !out) return EINVAL;
  if (__builtin_popcountll(f & BIAS_FLAGS) > 1) return EINVAL;
  if (f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) return EOPNOTSUPP;
  return 0;
}

// The first attribute of the given id whose mask holds line index i.
const gpio_v2_line_attribute *line_attr(const gpio_v2_line_config &c, uint32_t id, unsigned i) {
  for (uint32_t k = 0; k < c.num_attrs && k < GPIO_V2_LINE_NUM_ATTRS_MAX; k++)
    if (c.attrs[k].attr.id == id && ((c.attrs[k].mask >> i) & 1)) return &c.attrs[k].attr;
  return nullptr;
}

uint64_t line_config_flags(const gpio_v2_line_config &c, unsigned i) {
  const gpio_v2_line_attribute *a = line_attr(c, GPIO_V2_LINE_ATTR_ID_FLAGS, i);
  return a ? a->flags : c.flags;
}

bool all_zero(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

}  // namespace

int Board::Impl::check_config(const gpio_v2_line_config &c, uint32_t num_lines) {
  if (c.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !all_zero(c.padding, sizeof c.padding)) return EINVAL;
  for (unsigned i = 0; i < num_lines; i++) {
    uint64_t f = line_config_flags(c, i);
    if (int err = check_flags(f)) return err;
    if (line_attr(c, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, i) && !(f & GPIO_V2_LINE_FLAG_INPUT)) return EINVAL;
  }
  return 0;
}

void Board::Impl::apply_config(const gpio_v2_line_config &c, Descriptor &d) {
  for (unsigned i = 0; i < d.offsets.size(); i++) {
    GpioLine &l = lines[d.offsets[i]];
    uint64_t f = line_config_flags(c, i);
    bool al = f & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    d.active_low[i] = al;
    line_flags[d.offsets[i]] = f;
    if (f & GPIO_V2_LINE_FLAG_OUTPUT) {
      const gpio_v2_line_attribute *v = line_attr(c, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, i);
      int logical = v ? static_cast<int>((v->values >> i) & 1) : 0;  // no value given: inactive
      l.output = true;
      l.value = logical ^ (al ? 1 : 0);
    } else if (f & GPIO_V2_LINE_FLAG_INPUT) {
      l.output = false;
    }
    // No bias flag leaves the pull as it was.
    if (f & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) l.bias = GpioLine::PULL_UP;
    else if (f & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) l.bias = GpioLine::PULL_DOWN;
    else if (f & GPIO_V2_LINE_FLAG_BIAS_DISABLED) l.bias = GpioLine::DISABLED;
    settle(l);
  }
}

int Board::Impl::chip_ioctl(unsigned long req, void *arg) {
  if (!arg) return fail(EFAULT);
  switch (req) {
    case GPIO_GET_CHIPINFO_IOCTL: {
      auto *info = static_cast<gpiochip_info *>(arg);
      std::memset(info, 0, sizeof *info);
      std::snprintf(info->name, sizeof info->name, "gpiochip0");
      std::snprintf(info->label, sizeof info->label, "%s", chip_label.c_str());
      info->lines = GPIO_LINES;
      return 0;
    }
    case GPIO_V2_GET_LINEINFO_IOCTL:
    case GPIO_V2_GET_LINEINFO_WATCH_IOCTL: {
      auto *info = static_cast<gpio_v2_line_info *>(arg);
      if (!all_zero(info->padding, sizeof info->padding)) return fail(EINVAL);
      if (info->offset >= static_cast<uint32_t>(GPIO_LINES)) return fail(EINVAL);
      uint32_t off = info->offset;
      const GpioLine &l = lines[off];
      std::memset(info, 0, sizeof *info);
      info->offset = off;
      std::snprintf(info->name, sizeof info->name, "GPIO%u", off);
      std::snprintf(info->consumer, sizeof info->consumer, "%s", l.consumer.c_str());
      info->flags = (l.requested ? GPIO_V2_LINE_FLAG_USED : 0) |
                    (l.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT) |
                    (line_flags[off] & (GPIO_V2_LINE_FLAG_ACTIVE_LOW | BIAS_FLAGS | EDGE_FLAGS | DRIVE_FLAGS));
      return 0;
    }
    case GPIO_V2_GET_LINE_IOCTL: {
      auto *r = static_cast<gpio_v2_line_request *>(arg);
      if (r->num_lines == 0 || r->num_lines > GPIO_V2_LINES_MAX) return fail(EINVAL);
      if (!all_zero(r->padding, sizeof r->padding)) return fail(EINVAL);
      if (int err = check_config(r->config, r->num_lines)) return fail(err);
      std::set<uint32_t> seen;
      for (uint32_t i = 0; i < r->num_lines; i++) {
        uint32_t off = r->offsets[i];
        if (off >= static_cast<uint32_t>(GPIO_LINES)) return fail(EINVAL);
        if (line_busy(static_cast<int>(off)) || !seen.insert(off).second) return fail(EBUSY);
      }
      Descriptor d;
      d.kind = Kind::LineReq;
      d.path = "anon_inode:gpio-line";
      d.accmode = O_RDONLY;
      d.offsets.assign(r->offsets, r->offsets + r->num_lines);
      d.active_low.assign(r->num_lines, false);
      std::string consumer(r->consumer, strnlen(r->consumer, sizeof r->consumer));
      for (uint32_t off : d.offsets) {
        lines[off].requested = true;
        lines[off].consumer = consumer;
      }
      apply_config(r->config, d);
      r->fd = add(std::move(d));
      return 0;
    }
    default:
      return fail(EINVAL);
  }
}

int Board::Impl::linereq_ioctl(Descriptor &d, unsigned long req, void *arg) {
  if (!arg) return fail(EFAULT);
  switch (req) {
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
      auto *v = static_cast<gpio_v2_line_values *>(arg);
      if (v->mask == 0) return fail(EINVAL);
      uint64_t bits = 0;
      for (unsigned i = 0; i < d.offsets.size(); i++)
        if ((v->mask >> i) & 1)
          bits |= static_cast<uint64_t>(lines[d.offsets[i]].value ^ (d.active_low[i] ? 1 : 0)) << i;
      v->bits = bits;
      return 0;
    }
    case GPIO_V2_LINE_SET_VALUES_IOCTL: {
      auto *v = static_cast<gpio_v2_line_values *>(arg);
      if (v->mask == 0) return fail(EINVAL);
      for (unsigned i = 0; i < d.offsets.size(); i++)
        if (((v->mask >> i) & 1) && !lines[d.offsets[i]].output) return fail(EPERM);
      for (unsigned i = 0; i < d.offsets.size(); i++)
        if ((v->mask >> i) & 1)
          lines[d.offsets[i]].value = static_cast<int>((v->bits >> i) & 1) ^ (d.active_low[i] ? 1 : 0);
      return 0;
    }
    case GPIO_V2_LINE_SET_CONFIG_IOCTL: {
      auto *c = static_cast<gpio_v2_line_config *>(arg);
      if (int err = check_config(*c, static_cast<uint32_t>(d.offsets.size()))) return fail(err);
      apply_config(*c, d);
      return 0;
    }
    default:
      return fail(EINVAL);
  }
}

// ---------------------------------------------------------------- interface list

int Board::Impl::getifaddrs(ifaddrs **list) {
  if (getifaddrs_err) return fail(getifaddrs_err);
  if (host_ifaces) {
    if (::getifaddrs(list) < 0) return -1;
    if (*list) outstanding[*list] = nullptr;
    return 0;
  }
  *list = nullptr;
  if (ifaces.empty()) return 0;
  IfNode *nodes = new IfNode[ifaces.size()];
  std::memset(static_cast<void *>(nodes), 0, sizeof(IfNode) * ifaces.size());
  for (size_t i = 0; i < ifaces.size(); i++) {
    const Interface &in = ifaces[i];
    IfNode &n = nodes[i];
    std::snprintf(n.name, sizeof n.name, "%s", in.name.c_str());
    n.ifa.ifa_name = n.name;
    n.ifa.ifa_next = i + 1 < ifaces.size() ? &nodes[i + 1].ifa : nullptr;
    n.ifa.ifa_flags = in.name == "lo" ? IFF_UP | IFF_LOOPBACK | IFF_RUNNING
                                      : IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    if (in.family == AF_PACKET) {
      auto *ll = reinterpret_cast<sockaddr_ll *>(&n.addr);
      ll->sll_family = AF_PACKET;
      ll->sll_ifindex = static_cast<int>(i + 1);
      n.ifa.ifa_addr = reinterpret_cast<sockaddr *>(&n.addr);
    } else if (in.family == AF_INET && !in.addr.empty()) {
      auto *a = reinterpret_cast<sockaddr_in *>(&n.addr);
      auto *m = reinterpret_cast<sockaddr_in *>(&n.mask);
      if (inet_pton(AF_INET, in.addr.c_str(), &a->sin_addr) == 1) {
        a->sin_family = m->sin_family = AF_INET;
        m->sin_addr.s_addr = htonl(in.name == "lo" ? 0xFF000000u : 0xFFFFFF00u);
        n.ifa.ifa_addr = reinterpret_cast<sockaddr *>(a);
        n.ifa.ifa_netmask = reinterpret_cast<sockaddr *>(m);
      }
    } else if (in.family == AF_INET6 && !in.addr.empty()) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&n.addr);
      auto *m = reinterpret_cast<sockaddr_in6 *>(&n.mask);
      if (inet_pton(AF_INET6, in.addr.c_str(), &a->sin6_addr) == 1) {
        a->sin6_family = m->sin6_family = AF_INET6;
        std::memset(&m->sin6_addr, 0xFF, in.name == "lo" ? 16 : 8);
        n.ifa.ifa_addr = reinterpret_cast<sockaddr *>(a);
        n.ifa.ifa_netmask = reinterpret_cast<sockaddr *>(m);
      }
    }
  }
  *list = &nodes[0].ifa;
  outstanding[*list] = nodes;
  return 0;
}

void Board::Impl::freeifaddrs(ifaddrs *list) {
  if (!list) return;
  auto it = outstanding.find(list);
  if (it == outstanding.end()) {
    bad_frees++;
    return;
  }
  if (it->second) delete[] it->second;
  else ::freeifaddrs(list);
  outstanding.erase(it);
}

void Board::Impl::free_all_ifaddrs() {
  while (!outstanding.empty()) freeifaddrs(outstanding.begin()->first);
}

// ---------------------------------------------------------------- Board

Board &Board::get() {
  // Never destroyed: atexit handlers and late signal handlers still reach it.
  static Board *b = new Board;
  return *b;
}

Board::Board() : impl_(new Impl) { reset(); }

void Board::reset() {
  Impl &s = *impl_;
  s.files.clear();
  s.files[ISSUE_PATH] = "Raspbian GNU/Linux 10 \\n \\l\n\n";
  s.faults.clear();
  s.thermal_present = true;
  s.temp_mode = Impl::FIXED;
  s.fixed_temp = 45000;
  s.script.clear();
  s.script_pos = 0;
  s.fds.clear();
  s.bad_closes = 0;
  s.bus.clear();
  s.known.clear();
  s.panel = std::make_shared<Ssd1306>();
  s.expander = std::make_shared<Expander>();
  plug(PANEL_ADDR, s.panel);
  plug(EXPANDER_ADDR, s.expander);
  s.nacks.clear();
  s.raise_tx = s.raise_sleep = 0;
  s.trace.clear();
  s.counts.clear();
  s.i2c_opens = 0;
  s.chip_present = true;
  s.chip_label = "pinctrl-bcm2711";
  s.power_on_gpio();
  s.ifaces.clear();
  s.host_ifaces = false;
  s.free_all_ifaddrs();
  s.getifaddrs_err = 0;
  s.bad_frees = 0;
  s.real_clock = false;
  s.virtual_ns = 0;
  s.sleeps = 0;
  s.slept = 0;
}

void Board::set_file(const std::string &path, const std::string &content) { impl_->files[path] = content; }

void Board::remove_file(const std::string &path) {
  impl_->files.erase(path);
  if (path == THERMAL_PATH) impl_->thermal_present = false;
}

bool Board::has_file(const std::string &path) const {
  return impl_->files.count(path) || (path == THERMAL_PATH && impl_->thermal_present);
}

std::string Board::file(const std::string &path) const {
  auto it = impl_->files.find(path);
  if (it != impl_->files.end()) return it->second;
  if (path == THERMAL_PATH && impl_->thermal_present) return Impl::thermal_text(impl_->temperature(false));
  return "";
}

void Board::fail_open(const std::string &path, int err) { impl_->faults[path].open_err = err; }
void Board::fail_read(const std::string &path, int err) { impl_->faults[path].read_err = err; }
void Board::one_byte_reads(const std::string &path, bool on) { impl_->faults[path].one_byte = on; }

void Board::set_temperature(int millideg) {
  impl_->files.erase(THERMAL_PATH);
  impl_->thermal_present = true;
  impl_->temp_mode = Impl::FIXED;
  impl_->fixed_temp = millideg;
}

void Board::script_temperatures(const std::vector<int> &millideg) {
  impl_->files.erase(THERMAL_PATH);
  impl_->thermal_present = true;
  impl_->temp_mode = Impl::SCRIPT;
  impl_->script = millideg;
  impl_->script_pos = 0;
}

void Board::thermal_model(bool on, int start, int ambient, int max) {
  Impl &s = *impl_;
  if (!on) {
    if (s.temp_mode == Impl::MODEL) s.fixed_temp = s.temperature(false);
    s.temp_mode = Impl::FIXED;
    return;
  }
  s.files.erase(THERMAL_PATH);
  s.thermal_present = true;
  s.temp_mode = Impl::MODEL;
  s.model_temp = start;
  s.model_ambient = ambient;
  s.model_max = max;
  s.model_last = s.now();
  s.model_seen = s.expander->fan_history().size();
  s.model_fan = s.expander->fan_running();
}

void Board::plug(uint8_t addr, std::shared_ptr<I2CDevice> dev) {
  impl_->bus[addr] = dev;
  impl_->known[addr] = std::move(dev);
}

void Board::unplug(uint8_t addr) { impl_->bus.erase(addr); }

void Board::replug(uint8_t addr) {
  auto it = impl_->known.find(addr);
  if (it == impl_->known.end()) return;
  it->second->power_on();
  impl_->bus[addr] = it->second;
}

Ssd1306 &Board::panel() { return *impl_->panel; }
Expander &Board::expander() { return *impl_->expander; }

void Board::nack_writes(uint8_t addr, int n) {
  if (n > 0) impl_->nacks[addr] = n;
  else impl_->nacks.erase(addr);
}

void Board::raise_at_transaction(long n, int sig) {
  impl_->raise_tx = n > 0 ? n : 0;
  impl_->raise_tx_sig = sig;
}

void Board::raise_at_sleep(long n, int sig) {
  impl_->raise_sleep = n > 0 ? n : 0;
  impl_->raise_sleep_sig = sig;
}

const std::vector<Transaction> &Board::trace() const { return impl_->trace; }
void Board::clear_trace() { impl_->trace.clear(); }

void Board::trace_to_file(const std::string &path) {
  if (impl_->trace_file) std::fclose(impl_->trace_file);
  impl_->trace_file = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

long Board::transactions(uint8_t addr) const {
  auto it = impl_->counts.find(addr);
  return it == impl_->counts.end() ? 0 : it->second;
}

long Board::i2c_opens() const { return impl_->i2c_opens; }

void Board::set_gpiochip(bool present, const std::string &label) {
  impl_->chip_present = present;
  impl_->chip_label = label;
}

const GpioLine &Board::line(int n) const { return impl_->lines.at(static_cast<size_t>(n)); }

void Board::drive_line(int n, int level) {
  GpioLine &l = impl_->lines.at(static_cast<size_t>(n));
  l.external = level < 0 ? -1 : (level ? 1 : 0);
  impl_->settle(l);
}

bool Board::sysfs_exported(int n) const { return impl_->exported.count(n) != 0; }

void Board::set_interfaces(const std::vector<Interface> &list) { impl_->ifaces = list; }
void Board::use_host_interfaces(bool on) { impl_->host_ifaces = on; }
int Board::ifaddrs_outstanding() const { return static_cast<int>(impl_->outstanding.size()); }
void Board::fail_getifaddrs(int err) { impl_->getifaddrs_err = err; }
long Board::bad_frees() const { return impl_->bad_frees; }

void Board::use_real_clock(bool on) {
  if (on && !impl_->real_clock) impl_->real_start = mono_ns() - impl_->virtual_ns;
  if (!on && impl_->real_clock) impl_->virtual_ns = impl_->now();
  impl_->real_clock = on;
}

int64_t Board::now_ns() const { return impl_->now(); }
long Board::sleeps() const { return impl_->sleeps; }
int64_t Board::slept_ns() const { return impl_->slept; }

int Board::open_descriptors() const { return static_cast<int>(impl_->fds.size()); }
long Board::bad_closes() const { return impl_->bad_closes; }

namespace {
void run_sleep_hook_at_exit() {
  if (Board::get().impl().sleep_hook) Board::get().impl().sleep_hook();
}
}  // namespace

void Board::on_sleep(void (*fn)()) {
  static bool registered = false;
  impl_->sleep_hook = fn;
  if (fn && !registered) {
    registered = true;
    std::atexit(run_sleep_hook_at_exit);
  }
}

}  // namespace vboard

// ---------------------------------------------------------------- the seam

using vboard::Board;

namespace {
Board::Impl &S() { return vboard::board().impl(); }
}  // namespace

extern "C" {

int OS_Open(const char *path, int flags) {
  if (!path) return vboard::fail(EFAULT);
  return S().open(path, flags);
}

int OS_Close(int fd) { return S().close(fd); }
ssize_t OS_Read(int fd, void *buf, size_t len) { return S().read(fd, buf, len); }
ssize_t OS_Write(int fd, const void *buf, size_t len) { return S().write(fd, buf, len); }
int OS_Ioctl(int fd, unsigned long request, void *arg) { return S().ioctl(fd, request, arg); }
int OS_GetIfAddrs(struct ifaddrs **list) { return S().getifaddrs(list); }
void OS_FreeIfAddrs(struct ifaddrs *list) { S().freeifaddrs(list); }

int OS_Sleep(const struct timespec *req, struct timespec *rem) {
  Board::Impl &s = S();
  if (!req || req->tv_nsec < 0 || req->tv_nsec >= vboard::NS || req->tv_sec < 0) return vboard::fail(EINVAL);
  s.sleeps++;
  if (s.raise_sleep > 0 && --s.raise_sleep == 0) {
    // The signal comes before any of the time has passed.
    raise(s.raise_sleep_sig);
    if (rem) *rem = *req;
    return vboard::fail(EINTR);
  }
  int64_t want = static_cast<int64_t>(req->tv_sec) * vboard::NS + req->tv_nsec;
  int result = 0;
  if (s.real_clock) {
    timespec left{0, 0};
    result = nanosleep(req, &left);
    int err = errno;
    if (result < 0 && rem) *rem = left;
    s.slept += result < 0 ? want - (static_cast<int64_t>(left.tv_sec) * vboard::NS + left.tv_nsec) : want;
    errno = err;
  } else {
    s.virtual_ns += want;
    s.slept += want;
  }
  if (s.sleep_hook) {
    // The hook draws and allocates; a signal handler that leaves the sleep
    // with a jump (the device layer's stop does) must not land inside it, so
    // signals wait until the hook is done, and arrive while still in the sleep.
    int err = errno;
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    s.sleep_hook();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = err;
  }
  return result;
}

int OS_Clock(struct timespec *now) {
  if (!now) return vboard::fail(EFAULT);
  int64_t t = S().real_clock ? vboard::mono_ns() : S().virtual_ns;
  now->tv_sec = static_cast<time_t>(t / vboard::NS);
  now->tv_nsec = static_cast<long>(t % vboard::NS);
  return 0;
}

}
