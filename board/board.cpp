// The virtual board: the owner of the parts that emulate the kernel of a Pi
// with the add-on board (files.h, gpio_sysfs.h, gpio_chip.h, i2c_dev.h,
// ifaddrs.h, clock.h) and of its devices (ssd1306.h, expander.h), the table
// of descriptors they hand out, and the OS seam (platform/os.h) on top. Each
// part follows the kernel's documented interface rather than what our own
// code happens to send.
//
// Inside the board every call answers 0, a count, or a negative errno; the
// seam functions at the end of this file turn that into -1 and errno once.
#include "board.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <variant>

#include "clock.h"
#include "os.h"
#include "gpio_sysfs.h"

namespace vboard {

namespace {

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

// One open descriptor: a file, a sysfs attribute, the I2C bus, the GPIO chip
// or a line request.
struct Descriptor {
  std::string path;  // what was opened; per-path faults apply to it
  int accmode = O_RDONLY;
  std::variant<OpenFile, SysfsAttr, I2cClient, ChipHandle, LineRequest> kind;
};

struct Board::Impl {
  // Attached by a program (BOARD_TRACE, BOARD_PANEL), not part of the board:
  // reset() leaves them as they are.
  struct Attached {
    TraceFile trace;
    FILE *calls = nullptr;           // BOARD_CALLS: a line per OS call
    void (*sleep_hook)() = nullptr;  // after each sleep or pause and at exit
  } attached;

  Clock clock;
  Files files{clock};
  GpioChip chip;  // gpiochip0, which sysfs GPIO numbers from base 0
  SysfsGpio sysfs{chip};
  std::map<int, GpioChip> more_chips;  // /dev/gpiochip1 and on, by index
  I2cDev i2c{attached.trace};
  IfAddrs ifaddrs;
  std::shared_ptr<Ssd1306> panel;
  std::shared_ptr<Expander> expander;

  // The seam's own: the descriptor table, the count and log of OS calls and
  // the signals planted on calls.
  struct State {
    std::map<int, Descriptor> fds;
    long bad_closes = 0;
    long raise_tx = 0, raise_sleep = 0, raise_call = 0;  // calls still to go, 0 = none
    int raise_tx_sig = SIGINT, raise_sleep_sig = SIGINT, raise_call_sig = SIGINT;
    int64_t raise_sleep_after = 0;  // of a sleep's time before its signal
    long calls = 0;
    int64_t raised_at = -1;
    bool log_calls = false;
    std::vector<std::string> call_log;
  } state;

  void reset() {
    clock.reset();
    files.reset();
    chip.reset();
    more_chips.clear();
    sysfs.reset();
    i2c.reset();
    ifaddrs.reset();
    state = {};
    panel = std::make_shared<Ssd1306>();
    expander = std::make_shared<Expander>(clock);
    files.thermal().cooled_by(expander.get());
    i2c.plug(PANEL_ADDR, panel);
    i2c.plug(EXPANDER_ADDR, expander);
  }

  int add(Descriptor d) {
    int n = 3;
    while (state.fds.count(n)) n++;
    state.fds.emplace(n, std::move(d));
    return n;
  }

  Descriptor *find(int fd) {
    auto it = state.fds.find(fd);
    return it == state.fds.end() ? nullptr : &it->second;
  }

  GpioChip *chip_at(int index) {
    if (index == 0) return &chip;
    auto it = more_chips.find(index);
    return it == more_chips.end() ? nullptr : &it->second;
  }

  // The chip a path names ("/dev/gpiochip4"), if the board has it.
  GpioChip *chip_of_path(const std::string &path) {
    const std::string prefix = "/dev/gpiochip";
    if (!starts_with(path, prefix.c_str()) || path.size() == prefix.size() || path.size() > prefix.size() + 3)
      return nullptr;
    int index = 0;
    for (size_t i = prefix.size(); i < path.size(); i++) {
      if (path[i] < '0' || path[i] > '9' || (i == prefix.size() && path[i] == '0' && path.size() > i + 1))
        return nullptr;
      index = index * 10 + (path[i] - '0');
    }
    GpioChip *c = chip_at(index);
    return c && c->present() ? c : nullptr;
  }

  // Runs where a transfer on fd is about to go on the bus, before anything of
  // it is built, so a handler that runs finds the board as it was; the handler
  // may close or reopen fd, so the client is looked up again after it.
  I2cDev::BeforeTransfer before_transfer(int fd) {
    return [this, fd]() -> I2cClient * {
      if (state.raise_tx > 0 && --state.raise_tx == 0) raise(state.raise_tx_sig);
      Descriptor *d = find(fd);
      return d ? std::get_if<I2cClient>(&d->kind) : nullptr;
    };
  }

  int open(const std::string &path, int flags);
  int close(int fd);
  long read(int fd, void *buf, size_t len);
  long write(int fd, const void *buf, size_t len);
  int ioctl(int fd, unsigned long req, void *arg);
  int sleep(const timespec *req, timespec *rem);
  int pause(const timespec *req, timespec *rem, const sigset_t *mask);
  void after_sleep();
};

int Board::Impl::open(const std::string &path, int flags) {
  if (int err = files.faults_of(path).open_err) return -err;
  int acc = flags & O_ACCMODE;
  if (path == I2C_BUS_PATH) {
    i2c.opened();
    return add({path, acc, I2cClient{}});
  }
  if (GpioChip *c = chip_of_path(path)) return add({path, acc, ChipHandle{c->index()}});
  if (starts_with(path, SYSFS_GPIO)) {
    SysfsAttr a;
    if (int err = sysfs.open(path, acc, &a)) return err;
    return add({path, acc, std::move(a)});
  }
  OpenFile f;
  if (int err = files.open(path, flags, &f)) return err;
  return add({path, acc, std::move(f)});
}

int Board::Impl::close(int fd) {
  auto it = state.fds.find(fd);
  if (it == state.fds.end()) {
    state.bad_closes++;
    return -EBADF;
  }
  if (auto *r = std::get_if<LineRequest>(&it->second.kind)) chip_at(r->chip)->release(*r);
  state.fds.erase(it);
  return 0;
}

long Board::Impl::read(int fd, void *buf, size_t len) {
  Descriptor *d = find(fd);
  if (!d || d->accmode == O_WRONLY) return -EBADF;
  FileFaults f = files.faults_of(d->path);
  if (f.read_err) return -f.read_err;
  return std::visit(
      overloaded{
          [&](I2cClient &c) -> long { return i2c.read(c, buf, len, before_transfer(fd)); },
          [&](ChipHandle &) -> long { return -EAGAIN; },  // no watched lines, so no line info events
          [&](LineRequest &) -> long {
            return len < sizeof(gpio_v2_line_event) ? -EINVAL : -EAGAIN;  // no edge events
          },
          [&](SysfsAttr &a) -> long { return sysfs.read(a, buf, len, f.one_byte); },
          [&](OpenFile &o) -> long { return static_cast<long>(read_text(o.text, &o.offset, buf, len, f.one_byte)); },
      },
      d->kind);
}

long Board::Impl::write(int fd, const void *buf, size_t len) {
  Descriptor *d = find(fd);
  if (!d || d->accmode == O_RDONLY) return -EBADF;
  const std::string &path = d->path;
  return std::visit(
      overloaded{
          [&](I2cClient &c) -> long { return i2c.write(c, buf, len, before_transfer(fd)); },
          [&](ChipHandle &) -> long { return -EINVAL; },
          [&](LineRequest &) -> long { return -EBADF; },
          [&](SysfsAttr &a) -> long { return sysfs.write(a, std::string(static_cast<const char *>(buf), len)); },
          [&](OpenFile &o) -> long { return files.write(path, o, buf, len); },
      },
      d->kind);
}

int Board::Impl::ioctl(int fd, unsigned long req, void *arg) {
  Descriptor *d = find(fd);
  if (!d) return -EBADF;
  auto add_request = [this, d](LineRequest &&r) {
    r.chip = std::get<ChipHandle>(d->kind).index;
    return add({"anon_inode:gpio-line", O_RDONLY, std::move(r)});
  };
  return std::visit(
      overloaded{
          [&](I2cClient &c) { return i2c.ioctl(c, req, arg, before_transfer(fd)); },
          [&](ChipHandle &h) { return chip_at(h.index)->chip_ioctl(req, arg, add_request); },
          [&](LineRequest &r) { return chip_at(r.chip)->request_ioctl(r, req, arg); },
          [&](auto &) { return -ENOTTY; },
      },
      d->kind);
}

namespace {

bool valid_sleep(const timespec *req) {
  return req->tv_nsec >= 0 && req->tv_nsec < NS_PER_S && req->tv_sec >= 0;
}

// A pending signal that *mask lets through and that a handler catches: it is
// delivered as soon as the mask is in place, and ends a pause.
bool pending_through(const sigset_t &mask) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&pending, sig) != 1 || sigismember(&mask, sig) == 1) continue;
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) return true;
  }
  return false;
}

}  // namespace

// The hook draws and allocates; the stop's handler only records, so signals
// may come while it runs.
void Board::Impl::after_sleep() {
  if (attached.sleep_hook) attached.sleep_hook();
}

int Board::Impl::sleep(const timespec *req, timespec *rem) {
  if (!req) return -EFAULT;
  if (!valid_sleep(req)) return -EINVAL;
  if (state.raise_sleep > 0 && --state.raise_sleep == 0) {
    // The signal comes once raise_sleep_after of the time has passed (0:
    // before any), and the sleep ends with the rest.
    clock.sleep_cut(*req, state.raise_sleep_after, rem);
    raise(state.raise_sleep_sig);
    return -EINTR;
  }
  int result = clock.sleep(*req, rem);
  after_sleep();
  return result;
}

int Board::Impl::pause(const timespec *req, timespec *rem, const sigset_t *mask) {
  if (!req || !mask) return -EFAULT;
  if (!valid_sleep(req)) return -EINVAL;
  bool fault = state.raise_sleep > 0 && --state.raise_sleep == 0;
  if (fault || !clock.real()) {
    // As ppoll does: the mask goes in for the sleep only, and a signal it
    // lets through is delivered at once. One already pending ends the pause
    // before any of its time passes, and so does the fault's signal.
    bool woke = pending_through(*mask);
    sigset_t outside;
    sigprocmask(SIG_SETMASK, mask, &outside);
    if (fault && !woke) {
      raise(state.raise_sleep_sig);
      woke = sigismember(mask, state.raise_sleep_sig) != 1;
    }
    sigprocmask(SIG_SETMASK, &outside, nullptr);
    if (woke) {
      clock.sleep_interrupted();
      if (rem) *rem = *req;
      after_sleep();
      return -EINTR;
    }
  }
  // A real pause is ppoll's own; a fault's signal that the mask holds waits.
  int result = clock.pause(*req, rem, *mask);
  after_sleep();
  return result;
}

// ---------------------------------------------------------------- Board

Board &Board::get() {
  // Never destroyed: atexit handlers and late signal handlers still reach it.
  static Board *b = new Board;
  return *b;
}

Board::Board() : impl_(new Impl) { reset(); }

void Board::reset() { impl_->reset(); }

void Board::set_file(const std::string &path, const std::string &content) { impl_->files.set(path, content); }
void Board::remove_file(const std::string &path) { impl_->files.remove(path); }
bool Board::has_file(const std::string &path) const { return impl_->files.has(path); }
std::string Board::file(const std::string &path) const { return impl_->files.content(path); }
void Board::fail_open(const std::string &path, int err) { impl_->files.faults(path).open_err = err; }
void Board::fail_read(const std::string &path, int err) { impl_->files.faults(path).read_err = err; }
void Board::one_byte_reads(const std::string &path, bool on) { impl_->files.faults(path).one_byte = on; }

void Board::set_temperature(int millideg) {
  impl_->files.use_thermal_source();
  impl_->files.thermal().set_fixed(millideg);
}

void Board::script_temperatures(const std::vector<int> &millideg) {
  impl_->files.use_thermal_source();
  impl_->files.thermal().script(millideg);
}

void Board::thermal_model(bool on, int start, int ambient, int max) {
  if (on) impl_->files.use_thermal_source();
  impl_->files.thermal().model(on, start, ambient, max);
}

void Board::plug(uint8_t addr, std::shared_ptr<I2CDevice> dev) { impl_->i2c.plug(addr, std::move(dev)); }
void Board::unplug(uint8_t addr) { impl_->i2c.unplug(addr); }
void Board::replug(uint8_t addr) { impl_->i2c.replug(addr); }
Ssd1306 &Board::panel() { return *impl_->panel; }
Expander &Board::expander() { return *impl_->expander; }
void Board::nack_writes(uint8_t addr, int n) { impl_->i2c.nack_writes(addr, n); }

void Board::raise_at_transaction(long n, int sig) {
  impl_->state.raise_tx = n > 0 ? n : 0;
  impl_->state.raise_tx_sig = sig;
}

void Board::raise_at_sleep(long n, int sig) { raise_in_sleep(n, sig, 0); }

void Board::raise_in_sleep(long n, int sig, int64_t after_ns) {
  impl_->state.raise_sleep = n > 0 ? n : 0;
  impl_->state.raise_sleep_sig = sig;
  impl_->state.raise_sleep_after = after_ns;
}

void Board::raise_at_call(long n, int sig) {
  impl_->state.raise_call = n > 0 ? n : 0;
  impl_->state.raise_call_sig = sig;
}

long Board::os_calls() const { return impl_->state.calls; }
int64_t Board::raised_ns() const { return impl_->state.raised_at; }
void Board::log_calls(bool on) { impl_->state.log_calls = on; }
const std::vector<std::string> &Board::call_log() const { return impl_->state.call_log; }

void Board::calls_to_file(const std::string &path) {
  if (impl_->attached.calls) std::fclose(impl_->attached.calls);
  impl_->attached.calls = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

const std::vector<Transaction> &Board::trace() const { return impl_->i2c.trace(); }
void Board::clear_trace() { impl_->i2c.clear_trace(); }
bool Board::trace_to_file(const std::string &path) { return impl_->attached.trace.open(path); }
long Board::transactions(uint8_t addr) const { return impl_->i2c.transactions(addr); }
long Board::i2c_opens() const { return impl_->i2c.opens(); }

void Board::set_gpiochip(bool present, const std::string &label) { impl_->chip.set_present(present, label); }

void Board::add_gpiochip(int index, const std::string &label) {
  if (index < 1) return;
  GpioChip &c = impl_->more_chips.try_emplace(index, index).first->second;
  c.set_present(true, label);
}

const GpioLine &Board::line(int n) const { return impl_->chip.line(n); }

const GpioLine &Board::line(int chip_index, int n) const {
  const GpioChip *c = impl_->chip_at(chip_index);
  if (!c) throw std::out_of_range("no gpiochip" + std::to_string(chip_index));
  return c->line(n);
}
void Board::drive_line(int n, int level) { impl_->chip.drive(n, level); }
bool Board::sysfs_exported(int n) const { return impl_->sysfs.exported(n); }
const std::vector<std::string> &Board::sysfs_control_writes() const { return impl_->sysfs.control_writes(); }

void Board::set_interfaces(const std::vector<Interface> &list) { impl_->ifaddrs.set(list); }
void Board::use_host_interfaces(bool on) { impl_->ifaddrs.use_host(on); }
int Board::ifaddrs_outstanding() const { return impl_->ifaddrs.outstanding(); }
void Board::fail_getifaddrs(int err) { impl_->ifaddrs.fail(err); }
long Board::bad_frees() const { return impl_->ifaddrs.bad_frees(); }

void Board::use_real_clock(bool on) { impl_->clock.use_real(on); }
int64_t Board::now_ns() const { return impl_->clock.now_ns(); }
long Board::sleeps() const { return impl_->clock.sleeps(); }
int64_t Board::slept_ns() const { return impl_->clock.slept_ns(); }

int Board::open_descriptors() const { return static_cast<int>(impl_->state.fds.size()); }
long Board::bad_closes() const { return impl_->state.bad_closes; }

namespace {
void run_sleep_hook_at_exit() {
  if (auto hook = Board::get().impl().attached.sleep_hook) hook();
}
}  // namespace

void Board::on_sleep(void (*fn)()) {
  static bool registered = false;
  impl_->attached.sleep_hook = fn;
  if (fn && !registered) {
    registered = true;
    std::atexit(run_sleep_hook_at_exit);
  }
}

}  // namespace vboard

// ---------------------------------------------------------------- the seam

namespace {

using vboard::Board;

Board::Impl &S() { return vboard::board().impl(); }

// The one place where the board's negative errno becomes -1 and errno.
template <class T>
T os_result(T r) {
  if (r >= 0) return r;
  errno = static_cast<int>(-r);
  return -1;
}

void (*seam_check)(void) = nullptr;

// The start of every OS call: the registered check first (when it ends the
// process the call is never made, nor counted), then the count and the
// signal fault.
Board::Impl &Enter() {
  if (seam_check) seam_check();
  Board::Impl &s = S();
  s.state.calls++;
  if (s.state.raise_call > 0 && --s.state.raise_call == 0) {
    s.state.raised_at = s.clock.now_ns();
    raise(s.state.raise_call_sig);
  }
  return s;
}

bool Logging(const Board::Impl &s) { return s.state.log_calls || s.attached.calls; }

// The end of a logged call: "<what> = <result>". errno survives the logging.
void Logged(Board::Impl &s, const std::string &what, long result) {
  if (!Logging(s)) return;
  int err = errno;
  std::string line = what + " = " + std::to_string(result);
  if (s.state.log_calls) s.state.call_log.push_back(line);
  if (s.attached.calls) {
    std::fputs((line + "\n").c_str(), s.attached.calls);
    std::fflush(s.attached.calls);
  }
  errno = err;
}

const char *ioctl_name(unsigned long req) {
  switch (req) {
    case I2C_SLAVE: return "I2C_SLAVE";
    case I2C_SLAVE_FORCE: return "I2C_SLAVE_FORCE";
    case I2C_TENBIT: return "I2C_TENBIT";
    case I2C_FUNCS: return "I2C_FUNCS";
    case I2C_RDWR: return "I2C_RDWR";
    case I2C_SMBUS: return "I2C_SMBUS";
    case GPIO_GET_CHIPINFO_IOCTL: return "GPIO_GET_CHIPINFO";
    case GPIO_V2_GET_LINEINFO_IOCTL: return "GPIO_V2_GET_LINEINFO";
    case GPIO_V2_GET_LINE_IOCTL: return "GPIO_V2_GET_LINE";
    case GPIO_V2_LINE_SET_CONFIG_IOCTL: return "GPIO_V2_LINE_SET_CONFIG";
    case GPIO_V2_LINE_GET_VALUES_IOCTL: return "GPIO_V2_LINE_GET_VALUES";
    case GPIO_V2_LINE_SET_VALUES_IOCTL: return "GPIO_V2_LINE_SET_VALUES";
    default: return nullptr;
  }
}

// What an ioctl asks, taken before it runs (the call may write into arg):
// "ioctl 5 I2C_SLAVE 0x20", "ioctl 5 I2C_SMBUS r byte", "ioctl 4 0x1234".
std::string ioctl_words(int fd, unsigned long req, const void *arg) {
  char buf[32];
  const char *name = ioctl_name(req);
  std::snprintf(buf, sizeof buf, "0x%lx", req);
  std::string what = "ioctl " + std::to_string(fd) + " " + (name ? name : buf);
  if (req == I2C_SLAVE || req == I2C_SLAVE_FORCE) {
    std::snprintf(buf, sizeof buf, " 0x%02lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg)));
    what += buf;
  } else if (req == I2C_SMBUS && arg) {
    static const char *const kSize[] = {"quick", "byte", "byte_data", "word_data", "proc_call",
                                        "block_data", "i2c_block_broken", "block_proc_call", "i2c_block_data"};
    const auto *a = static_cast<const i2c_smbus_ioctl_data *>(arg);
    what += a->read_write == I2C_SMBUS_READ ? " r " : " w ";
    what += a->size < sizeof kSize / sizeof *kSize ? kSize[a->size] : std::to_string(a->size);
  }
  return what;
}

std::string ns_words(const timespec *t) {
  return t ? std::to_string(static_cast<int64_t>(t->tv_sec) * vboard::NS_PER_S + t->tv_nsec) : "null";
}

}  // namespace

extern "C" {

void OS_Set_Check(void (*check)(void)) { seam_check = check; }

int OS_Open(const char *path, int flags) {
  Board::Impl &s = Enter();
  int r = os_result(path ? s.open(path, flags) : -EFAULT);
  if (Logging(s)) Logged(s, std::string("open ") + (path ? path : "null"), r);
  return r;
}

int OS_Close(int fd) {
  Board::Impl &s = Enter();
  int r = os_result(s.close(fd));
  if (Logging(s)) Logged(s, "close " + std::to_string(fd), r);
  return r;
}

ssize_t OS_Read(int fd, void *buf, size_t len) {
  Board::Impl &s = Enter();
  ssize_t r = os_result<ssize_t>(s.read(fd, buf, len));
  if (Logging(s)) Logged(s, "read " + std::to_string(fd) + " " + std::to_string(len), r);
  return r;
}

ssize_t OS_Write(int fd, const void *buf, size_t len) {
  Board::Impl &s = Enter();
  ssize_t r = os_result<ssize_t>(s.write(fd, buf, len));
  if (Logging(s)) Logged(s, "write " + std::to_string(fd) + " " + std::to_string(len), r);
  return r;
}

int OS_Ioctl(int fd, unsigned long request, void *arg) {
  Board::Impl &s = Enter();
  std::string what = Logging(s) ? ioctl_words(fd, request, arg) : "";
  int r = os_result(s.ioctl(fd, request, arg));
  if (Logging(s)) Logged(s, what, r);
  return r;
}

int OS_GetIfAddrs(struct ifaddrs **list) {
  Board::Impl &s = Enter();
  int r = os_result(s.ifaddrs.get(list));
  if (Logging(s)) Logged(s, "getifaddrs", r);
  return r;
}

void OS_FreeIfAddrs(struct ifaddrs *list) {
  Board::Impl &s = Enter();
  s.ifaddrs.free(list);
  if (Logging(s)) Logged(s, "freeifaddrs", 0);
}

int OS_Sleep(const struct timespec *req, struct timespec *rem) {
  Board::Impl &s = Enter();
  int r = os_result(s.sleep(req, rem));
  if (Logging(s)) Logged(s, "sleep " + ns_words(req), r);
  return r;
}

int OS_Pause(const struct timespec *req, struct timespec *rem, const sigset_t *mask) {
  Board::Impl &s = Enter();
  int r = os_result(s.pause(req, rem, mask));
  if (Logging(s)) Logged(s, "pause " + ns_words(req), r);
  return r;
}

int OS_Clock(struct timespec *now) {
  Board::Impl &s = Enter();
  int r = 0;
  if (!now) {
    r = os_result(-EFAULT);
  } else {
    int64_t t = s.clock.now_ns();
    now->tv_sec = static_cast<time_t>(t / vboard::NS_PER_S);
    now->tv_nsec = static_cast<long>(t % vboard::NS_PER_S);
  }
  if (Logging(s)) Logged(s, "clock", r);
  return r;
}

}
