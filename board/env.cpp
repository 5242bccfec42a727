// Configures the virtual board for programs (hatmon-sim, the tools) from
// BOARD_* environment variables before main() runs, and writes the requested
// outputs when the program exits normally (exit() or a return from main; the
// service's stop sequence exits with 0). A program killed by a signal writes
// no report and no PNG; trace lines are written and flushed as they happen.
// A malformed value ends the program before main() with status 2.
//
//   BOARD_CLOCK=virtual|real   virtual (default): sleeps return at once and
//                              advance the clock; real: they take real time
//   BOARD_TEMP=<millideg>      fixed thermal reading (default 45000)
//   BOARD_TEMP_SCRIPT=a,b,c    one reading per open of the thermal file; the
//                              last one repeats
//   BOARD_THERMAL=model[:start]  thermal model: +0.3 degC per second while the
//                              fan is off, -0.5 while it runs, 30-70 degC;
//                              starts at <start> millideg (default 45000)
//   BOARD_THERMAL_FILE=none    no thermal zone file
//   BOARD_ISSUE=<text>|none    content of /etc/issue (\n, \t, \0, \\ escapes),
//                              or no such file
//   BOARD_MODEL=<text>|none    content of the device tree's model file, the
//                              same escapes; a Pi's ends in its NUL (\0).
//                              Default "Raspberry Pi 4 Model B Rev 1.4\0";
//                              none: no device tree, as on a PC
//   BOARD_IFACES=host|<table>  the host's own interface list, or a table of
//                              name=entry separated by commas, where entry is
//                              an IPv4 address, inet6:<IPv6 address>, packet
//                              (the link entry) or empty (no address), e.g.
//                              eth0=192.168.1.20,wlan0=10.0.0.7,eth0=inet6:fe80::1
//   BOARD_GPIOCHIP=none|<label>  no GPIO chip, or the chip's label
//                              (default pinctrl-bcm2711)
//   BOARD_NACK=<addr>:<n>[,...]  NACK the next n write transactions to addr
//   BOARD_UNPLUG=<addr>[,...]  remove the device at addr from the bus
//   BOARD_EXPANDER_LOW=<mask>  expander pins held low from outside (bit 0,
//                              the fan, is never held)
//   BOARD_RAISE_AT_TRANSACTION=<n>[:<signo>]  raise signo (default SIGINT)
//                              at the start of the n-th bus transaction
//   BOARD_RAISE_AT_SLEEP=<n>[:<signo>]  raise signo at the n-th sleep or pause
//   BOARD_RAISE_AT_CALL=<n>[:<signo>]  raise signo at the start of the n-th OS
//                              call of any kind
//   BOARD_PANEL=terminal|none  terminal: redraw the panel view in place on
//                              standard error after every sleep and at exit
//                              (standard output stays the console log)
//   BOARD_PNG=<file>           save the final panel view, with the fan state
//   BOARD_TRACE=<file>         append every bus transaction, one line each
//                              (format in trace.h), flushed as it happens
//   BOARD_CALLS=<file>         append every OS call, one line each, as it
//                              returns ("open /dev/i2c-1 = 5"), flushed
//   BOARD_REPORT=<file>        at exit, the report below
//
// Addresses are hexadecimal with or without 0x (3c, 0x3c); masks and counts
// take C notation (6, 0x06).
//
// Report: one item per line, "<key> <value...>", in this order:
//   time_ns <n>              clock at exit (virtual, or real since start)
//   sleeps <n>               sleep calls
//   slept_ns <n>             time spent sleeping
//   open_descriptors <n>
//   bad_closes <n>           closes of descriptors the board never handed out
//   i2c_opens <n>            opens of /dev/i2c-1
//   os_calls <n>             OS calls of any kind
//   transactions <aa> <n>    one line per address that saw traffic, ascending
//   expander_latch <hh>
//   expander_pins <hh>
//   expander_writes [<hh> ...]  every byte written to the expander, in order
//   fan_running 0|1
//   fan <time_ns> on|off     one line per change of the fan, in order
//   panel_on 0|1             display on (0xAF)
//   panel                    then 32 lines of 128 characters, '#' lit, '.' dark
//   end
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "board.h"
#include "view.h"

namespace {

using vboard::board;

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

[[noreturn]] void bad(const char *name, const std::string &value) {
  std::fprintf(stderr, "hatmon-board: %s: bad value '%s'\n", name, value.c_str());
  std::exit(2);
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++)
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

bool number(const std::string &s, int base, long *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, base);
  if (errno || *end != '\0') return false;
  *out = v;
  return true;
}

long number_or_die(const char *name, const std::string &s, int base = 0) {
  long v;
  if (!number(s, base, &v)) bad(name, s);
  return v;
}

uint8_t address_or_die(const char *name, const std::string &s) {
  long v;
  if (!number(s, 16, &v) || v < 0 || v > 0x7F) bad(name, s);
  return static_cast<uint8_t>(v);
}

// n[:signo]
void raise_setting(const char *name, void (vboard::Board::*set)(long, int)) {
  std::string v = env(name);
  if (v.empty()) return;
  std::vector<std::string> parts = split(v, ':');
  if (parts.size() > 2) bad(name, v);
  long n = number_or_die(name, parts[0]);
  long sig = parts.size() == 2 ? number_or_die(name, parts[1]) : SIGINT;
  if (n <= 0 || sig <= 0 || sig >= NSIG) bad(name, v);
  (board().*set)(n, static_cast<int>(sig));
}

std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<vboard::Interface> interfaces_or_die(const std::string &v) {
  std::vector<vboard::Interface> list;
  for (const std::string &item : split(v, ',')) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) bad("BOARD_IFACES", v);
    vboard::Interface i;
    i.name = item.substr(0, eq);
    std::string entry = item.substr(eq + 1);
    if (entry == "packet") {
      i.family = AF_PACKET;
    } else if (entry.rfind("inet6:", 0) == 0) {
      i.family = AF_INET6;
      i.addr = entry.substr(6);
    } else {
      i.family = AF_INET;
      i.addr = entry;
    }
    list.push_back(i);
  }
  return list;
}

// ---- outputs ----

std::string report_path, png_path;
size_t drawn_lines = 0;

int fan_state() { return board().expander().fan_running() ? 1 : 0; }

void draw_terminal() {
  std::string pic = vboard::render_terminal(board().panel().view(), fan_state());
  if (drawn_lines) std::fprintf(stderr, "\x1b[%zuA", drawn_lines);
  std::fputs(pic.c_str(), stderr);
  std::fflush(stderr);
  drawn_lines = 0;
  for (char c : pic) drawn_lines += c == '\n';
}

void write_report(FILE *f) {
  vboard::Board &b = board();
  std::fprintf(f, "time_ns %lld\n", static_cast<long long>(b.now_ns()));
  std::fprintf(f, "sleeps %ld\n", b.sleeps());
  std::fprintf(f, "slept_ns %lld\n", static_cast<long long>(b.slept_ns()));
  std::fprintf(f, "open_descriptors %d\n", b.open_descriptors());
  std::fprintf(f, "bad_closes %ld\n", b.bad_closes());
  std::fprintf(f, "i2c_opens %ld\n", b.i2c_opens());
  std::fprintf(f, "os_calls %ld\n", b.os_calls());
  for (int a = 0; a <= 0x7F; a++)
    if (long n = b.transactions(static_cast<uint8_t>(a))) std::fprintf(f, "transactions %02x %ld\n", a, n);
  const vboard::Expander &x = b.expander();
  std::fprintf(f, "expander_latch %02x\n", x.latch());
  std::fprintf(f, "expander_pins %02x\n", x.pins());
  std::fputs("expander_writes", f);
  for (uint8_t w : x.writes()) std::fprintf(f, " %02x", w);
  std::fputs("\n", f);
  std::fprintf(f, "fan_running %d\n", x.fan_running() ? 1 : 0);
  for (const auto &e : x.fan_history())
    std::fprintf(f, "fan %lld %s\n", static_cast<long long>(e.time_ns), e.running ? "on" : "off");
  std::fprintf(f, "panel_on %d\n", b.panel().display_on() ? 1 : 0);
  std::fprintf(f, "panel\n%send\n", b.panel().view().ascii().c_str());
}

void write_outputs() {
  if (!png_path.empty()) {
    std::string err;
    if (!vboard::save_png(board().panel().view(), png_path, fan_state(), &err))
      std::fprintf(stderr, "hatmon-board: BOARD_PNG: %s\n", err.c_str());
  }
  if (!report_path.empty()) {
    FILE *f = std::fopen(report_path.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "hatmon-board: BOARD_REPORT: %s: %s\n", report_path.c_str(), std::strerror(errno));
      return;
    }
    write_report(f);
    std::fclose(f);
  }
}

void configure() {
  vboard::Board &b = board();
  std::string v;

  if (!(v = env("BOARD_CLOCK")).empty()) {
    if (v == "real") b.use_real_clock(true);
    else if (v != "virtual") bad("BOARD_CLOCK", v);
  }
  if (!(v = env("BOARD_TEMP")).empty()) b.set_temperature(static_cast<int>(number_or_die("BOARD_TEMP", v, 10)));
  if (!(v = env("BOARD_TEMP_SCRIPT")).empty()) {
    std::vector<int> temps;
    for (const std::string &t : split(v, ',')) temps.push_back(static_cast<int>(number_or_die("BOARD_TEMP_SCRIPT", t, 10)));
    b.script_temperatures(temps);
  }
  if (!(v = env("BOARD_THERMAL")).empty()) {
    std::vector<std::string> parts = split(v, ':');
    if (parts[0] != "model" || parts.size() > 2) bad("BOARD_THERMAL", v);
    int start = parts.size() == 2 ? static_cast<int>(number_or_die("BOARD_THERMAL", parts[1], 10)) : 45000;
    b.thermal_model(true, start);
  }
  if (!(v = env("BOARD_THERMAL_FILE")).empty()) {
    if (v != "none") bad("BOARD_THERMAL_FILE", v);
    b.remove_file(vboard::THERMAL_PATH);
  }
  if (const char *issue = std::getenv("BOARD_ISSUE")) {
    if (std::string(issue) == "none") b.remove_file(vboard::ISSUE_PATH);
    else b.set_file(vboard::ISSUE_PATH, unescape(issue));
  }
  // The board is a Pi 4 unless told otherwise.
  const char *model = std::getenv("BOARD_MODEL");
  if (model == nullptr) b.set_file(vboard::MODEL_PATH, std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0');
  else if (std::string(model) != "none") b.set_file(vboard::MODEL_PATH, unescape(model));
  if (!(v = env("BOARD_IFACES")).empty()) {
    if (v == "host") b.use_host_interfaces(true);
    else b.set_interfaces(interfaces_or_die(v));
  }
  if (!(v = env("BOARD_GPIOCHIP")).empty()) {
    if (v == "none") b.set_gpiochip(false);
    else b.set_gpiochip(true, v);
  }
  if (!(v = env("BOARD_NACK")).empty()) {
    for (const std::string &item : split(v, ',')) {
      std::vector<std::string> parts = split(item, ':');
      if (parts.size() != 2) bad("BOARD_NACK", v);
      long n = number_or_die("BOARD_NACK", parts[1]);
      if (n <= 0 || n > 0x7fffffff) bad("BOARD_NACK", v);
      b.nack_writes(address_or_die("BOARD_NACK", parts[0]), static_cast<int>(n));
    }
  }
  if (!(v = env("BOARD_UNPLUG")).empty())
    for (const std::string &a : split(v, ',')) b.unplug(address_or_die("BOARD_UNPLUG", a));
  if (!(v = env("BOARD_EXPANDER_LOW")).empty()) {
    long mask = number_or_die("BOARD_EXPANDER_LOW", v);
    if (mask < 0 || mask > 0xFF) bad("BOARD_EXPANDER_LOW", v);
    b.expander().drive_low(static_cast<uint8_t>(mask));
  }
  raise_setting("BOARD_RAISE_AT_TRANSACTION", &vboard::Board::raise_at_transaction);
  raise_setting("BOARD_RAISE_AT_SLEEP", &vboard::Board::raise_at_sleep);
  raise_setting("BOARD_RAISE_AT_CALL", &vboard::Board::raise_at_call);
  if (!(v = env("BOARD_PANEL")).empty()) {
    if (v == "terminal") b.on_sleep(draw_terminal);
    else if (v != "none") bad("BOARD_PANEL", v);
  }
  if (!(v = env("BOARD_TRACE")).empty()) b.trace_to_file(v);
  if (!(v = env("BOARD_CALLS")).empty()) b.calls_to_file(v);
  png_path = env("BOARD_PNG");
  report_path = env("BOARD_REPORT");
  if (!png_path.empty() || !report_path.empty()) std::atexit(write_outputs);
}

struct Configure {
  Configure() { configure(); }
} configure_at_start;

}  // namespace
