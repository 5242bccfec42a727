// Configures the virtual board for programs (hatmon-sim, the tools) from
// BOARD_* environment variables before the program's work starts (hatmon-sim
// in its main, the other tools through env_start.cpp), and starts the
// outputs they ask for (env_outputs.h); trace lines are written and flushed
// as they happen. Every variable is one row of SETTINGS below: its name,
// syntax, help and default, and the function that applies it. A malformed
// or empty value, one out of range, a BOARD_ variable of no such name, or a
// file to write that cannot be created ends the program with status 2 and a
// line on standard error that says which and why.
//
// Addresses are hexadecimal with or without 0x (3c, 0x3c); masks and counts
// take C notation (6, 0x06); temperatures are decimal millidegrees.
#include "env.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "clock.h"
#include "env_outputs.h"
#include "paths.h"
#include "wall_clock.h"

// POSIX leaves this declaration to the program. configure_from_env() walks the whole list to find
// BOARD_ names that no row of SETTINGS would ask getenv for.
extern char **environ;

namespace {

using vboard::board;

// Every configuration error ends here: one line, then status 2 before main().
[[noreturn]] void refuse(const std::string &what)
{
    std::fprintf(stderr, "hatmon-board: %s\n", what.c_str());
    std::exit(2);
}

// BOARD_TEMP=abc, for one, ends with "hatmon-board: BOARD_TEMP: bad value 'abc': 'abc' is not a
// number". Callers go on after a check as if the value were good, so this must never return.
[[noreturn]] void bad(const char *name, const std::string &value, const std::string &why = "")
{
    refuse(std::string(name) + ": bad value '" + value + "'" + (why.empty() ? "" : ": ") + why);
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty field.
// Callers may therefore read the first element without a check, and a stray comma reaches their
// own checks as an empty item.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    // Runs one step past the last character, so that the end of the string closes the last field
    // just as a separator would.
    for (size_t i = 0; i <= s.size(); i++)
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Parses into a long long, so that the range check below sees every value a
// long holds: a number past lo..hi is refused, never truncated.
bool number(const std::string &s, int base, long long *out, bool *too_big)
{
    *too_big = false;
    // strtoll would return 0 for an empty string with end on its terminating zero, which the check
    // of *end below would take for a good number.
    if (s.empty()) return false;
    char *end = nullptr;
    // strtoll sets errno on failure but does not clear it on success, so an ERANGE left by an
    // earlier call would be read as this one's.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, base);
    // Refuses text left over after the digits (12x) as well as text with no digits at all, where
    // end stays at the start.
    if (*end != '\0') return false;
    if (errno == ERANGE)
        *too_big = true;
    else if (errno)
        return false;
    *out = v;
    // A number too big for long long is still a number: it returns true with too_big set, so
    // callers can word "not a number" and "out of range" apart.
    return true;
}

// whole is the variable's full value, for the message, and s the piece of it to parse. Both lo and
// hi are allowed values. The default base 0 reads 0x10 as 16 and 010 as 8; callers that want plain
// decimal pass 10.
long long number_or_die(const char *name, const std::string &whole, const std::string &s,
                        long long lo, long long hi, int base = 0)
{
    long long v = 0;
    bool too_big = false;
    if (!number(s, base, &v, &too_big)) bad(name, whole, "'" + s + "' is not a number");
    // too_big needs its own test: strtoll answers an overflow with the largest long long, which is
    // not above hi where hi is LONG_MAX and long has 64 bits.
    if (too_big || v < lo || v > hi)
        bad(name, whole,
            "'" + s + "' is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
                ")");
    return v;
}

int millideg_or_die(const char *name, const std::string &whole, const std::string &s)
{
    // The bounds are those of int, so the cast cannot change the value. Base 10 keeps a leading
    // zero from meaning octal.
    return static_cast<int>(number_or_die(name, whole, s, INT_MIN, INT_MAX, 10));
}

uint8_t address_or_die(const char *name, const std::string &whole, const std::string &s)
{
    long long v = 0;
    bool too_big = false;
    // Base 16 takes the digits with or without 0x, so 20 means 0x20, the expander, and not decimal
    // 20. strtoll also accepts a minus sign, hence the lower bound.
    if (!number(s, 16, &v, &too_big) || too_big || v < 0 || v > 0x7F)
        bad(name, whole, "'" + s + "' is not a 7-bit address (0 to 7f)");
    return static_cast<uint8_t>(v);
}

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash that ends the text has nothing to escape and is copied as it is by the other
        // branch.
        if (s[i] == '\\' && i + 1 < s.size()) {
            // Stepping over the escaped character keeps it from being read again: in \\n the
            // second backslash is used up here, and the n after it is copied as a letter, not as a
            // newline.
            char c = s[++i];
            // \0 becomes a real zero byte inside the string, which an environment value cannot
            // carry itself. A character with no meaning of its own here stands for itself, the
            // backslash dropped.
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<vboard::Interface> interfaces_or_die(const char *name, const std::string &v)
{
    std::vector<vboard::Interface> list;
    for (const std::string &item : split(v, ',')) {
        size_t eq = item.find('=');
        // The name ends at the first equals sign and may not be empty. A comma at the end of the
        // table gives an empty item, which is refused here too.
        if (eq == std::string::npos || eq == 0) bad(name, v, "'" + item + "' is not name=entry");
        vboard::Interface i;
        i.name = item.substr(0, eq);
        // IFNAMSIZ counts the terminating zero, so a name may have at most IFNAMSIZ - 1
        // characters.
        if (i.name.size() >= IFNAMSIZ)
            bad(name, v,
                "'" + i.name + "' is longer than " + std::to_string(IFNAMSIZ - 1) + " characters");
        std::string entry = item.substr(eq + 1);
        // Room for the larger of the two address kinds. inet_pton is called just to check the
        // text; its bytes are dropped, and the interface keeps the address as text.
        unsigned char probe[sizeof(in6_addr)];
        if (entry == "packet") {
            // addr stays empty: such an entry has a family but no IP address.
            i.family = AF_PACKET;
        } else if (entry.rfind("inet6:", 0) == 0) {
            i.family = AF_INET6;
            // Skips the six characters of "inet6:", so inet6:fe80::1 leaves fe80::1 to be checked.
            i.addr = entry.substr(6);
            if (inet_pton(AF_INET6, i.addr.c_str(), probe) != 1)
                bad(name, v, "'" + i.addr + "' is not an IPv6 address");
        } else {
            i.family = AF_INET;
            i.addr = entry;
            // "eth0=" is valid and means an interface without an address: family AF_INET and an
            // empty addr. Anything else must be a full dotted IPv4 address.
            if (!entry.empty() && inet_pton(AF_INET, entry.c_str(), probe) != 1)
                bad(name, v,
                    "'" + entry + "' is not an IPv4 address (nor inet6:..., packet or empty)");
        }
        list.push_back(i);
    }
    return list;
}

}  // namespace

namespace vboard {

// Handed by reference to each setting's function in turn. What they do to board takes effect at
// once, while out only gathers what start_outputs() is to open.
struct Setup {
    Board &board;
    Outputs out;  // its files are created once every setting has been read
};

}  // namespace vboard

namespace {

using vboard::Setting;
using vboard::Setup;

// Model range: Board::thermal_model's ambient and maximum.
constexpr int MODEL_MIN = 30000, MODEL_MAX = 70000;

void clock(const Setting &s, const std::string &v, Setup &u)
{
    // "virtual" needs no call, as the board starts on the virtual clock. A program with
    // BOARD_CLOCK unset still gets the real one, because the row's value for that case is "real".
    if (v == "real")
        u.board.use_real_clock(true);
    else if (v != "virtual")
        bad(s.name, v, "not real or virtual");
}

// <time>[,<seconds>=<time>...]
void localtime(const Setting &s, const std::string &v, Setup &u)
{
    std::vector<std::string> items = split(v, ',');
    // The first item is the time at the start and has no "<seconds>=" part; the later ones must
    // have it. In "2027-01-04T22:59:00+01:00,60=2027-01-04T23:30:00+01:00" the second item changes
    // the clock at board second 60.
    for (size_t i = 0; i < items.size(); i++) {
        std::string when = items[i];
        int64_t at_s = 0;
        if (i > 0) {
            size_t eq = when.find('=');
            if (eq == std::string::npos) bad(s.name, v, "'" + when + "' is not <seconds>=<time>");
            // The upper bound is the largest number of seconds whose nanoseconds still fit an
            // int64_t, so the multiplication by NS_PER_S below cannot overflow.
            at_s =
                number_or_die(s.name, v, when.substr(0, eq), 0, INT64_MAX / vboard::NS_PER_S, 10);
            when = when.substr(eq + 1);
        }
        int64_t utc_s = 0;
        int offset_s = 0;
        if (!vboard::WallClock::parse(when, &utc_s, &offset_s))
            bad(s.name, v, "'" + when + "' is not a time such as 2027-01-04T22:59:00+01:00");
        if (i == 0)
            u.board.set_local_time(utc_s, offset_s);
        else
            u.board.change_local_time_at(at_s * vboard::NS_PER_S, utc_s, offset_s);
    }
}

void temp(const Setting &s, const std::string &v, Setup &u)
{
    u.board.set_temperature(millideg_or_die(s.name, v, v));
}

void temp_script(const Setting &s, const std::string &v, Setup &u)
{
    std::vector<int> temps;
    // All the readings are parsed before the board is given any. An empty item, as in
    // "45000,,50000", is refused as not a number.
    for (const std::string &t : split(v, ',')) temps.push_back(millideg_or_die(s.name, v, t));
    u.board.script_temperatures(temps);
}

void thermal(const Setting &s, const std::string &v, Setup &u)
{
    std::vector<std::string> parts = split(v, ':');
    if (parts[0] != "model" || parts.size() > 2) bad(s.name, v, "not model or model:start");
    int start = parts.size() == 2
                    ? static_cast<int>(number_or_die(s.name, v, parts[1], MODEL_MIN, MODEL_MAX, 10))
                    : 45000;
    // Only the start is passed on, so ambient and maximum are the defaults of Board::thermal_model
    // in board.h. MODEL_MIN and MODEL_MAX must stay equal to those, or a start outside the model's
    // range would be let through.
    u.board.thermal_model(true, start);
}

void thermal_file(const Setting &s, const std::string &v, Setup &u)
{
    if (v != "none") bad(s.name, v, "only none");
    u.board.remove_file(vboard::THERMAL_PATH);
}

void i2c_bus(const Setting &s, const std::string &v, Setup &u)
{
    if (v != "none") bad(s.name, v, "only none");
    // Only opening the path fails. The bus and its devices stay on the board, so settings for the
    // panel's address or the expander still apply without error.
    u.board.fail_open(vboard::I2C_BUS_PATH, ENOENT);
}

void issue(const Setting &, const std::string &v, Setup &u)
{
    // An empty value is not the same as none: it makes an empty file, where none leaves no file at
    // all. Unset, this function is not called and the board's default text stays.
    if (v == "none")
        u.board.remove_file(vboard::ISSUE_PATH);
    else
        u.board.set_file(vboard::ISSUE_PATH, unescape(v));
}

void model(const Setting &, const std::string &v, Setup &u)
{
    // Called even when the variable is unset, since its row supplies a text for that case; the \0
    // at the end of that text becomes a zero byte in the file. none leaves the board's files as
    // they are.
    if (v != "none") u.board.set_file(vboard::MODEL_PATH, unescape(v));
}

// The service's own setting file (HATMON_CONF_PATH); the board has none
// unless given.
void config(const Setting &, const std::string &v, Setup &u)
{
    if (v == "none")
        u.board.remove_file(HATMON_CONF_PATH);
    else
        u.board.set_file(HATMON_CONF_PATH, unescape(v));
}

void config_file(const Setting &s, const std::string &v, Setup &u)
{
    // 0 marks a word that is none of the three. It has to be refused before set_special(), to
    // which 0 means a plain file again.
    const mode_t type = v == "fifo" ? S_IFIFO : v == "zero" ? S_IFCHR : v == "folder" ? S_IFDIR : 0;
    if (type == 0) bad(s.name, v, "not fifo, zero or folder");
    u.board.set_special(HATMON_CONF_PATH, type);
}

// The service's one-instance lock, as the device layer names it.
constexpr const char *HATMON_LOCK_PATH = "/run/hatmon/hatmon.lock";

// held[:pid]
void lock(const Setting &s, const std::string &v, Setup &u)
{
    std::vector<std::string> parts = split(v, ':');
    if (parts[0] != "held" || parts.size() > 2) bad(s.name, v, "not held or held:pid");
    // "held:99" puts 99 in the lock file, "held" alone 4321. The range starts at 1 because
    // hold_lock() takes pid 0 as the release of the lock.
    int pid = parts.size() == 2
                  ? static_cast<int>(number_or_die(s.name, v, parts[1], 1, INT_MAX, 10))
                  : 4321;
    u.board.hold_lock(HATMON_LOCK_PATH, pid);
}

void ifaces(const Setting &s, const std::string &v, Setup &u)
{
    // "host" cannot be mistaken for a table, since each item of a table has an equals sign.
    if (v == "host")
        u.board.use_host_interfaces(true);
    else
        u.board.set_interfaces(interfaces_or_die(s.name, v));
}

void gpiochip(const Setting &, const std::string &v, Setup &u)
{
    // Any other text is a label, so this setting has no bad value to refuse.
    if (v == "none")
        u.board.set_gpiochip(false);
    else
        u.board.set_gpiochip(true, v);
}

void nack(const Setting &s, const std::string &v, Setup &u)
{
    for (const std::string &item : split(v, ',')) {
        std::vector<std::string> parts = split(item, ':');
        if (parts.size() != 2) bad(s.name, v, "'" + item + "' is not addr:n");
        // The two halves differ in base: "20:10" is ten NACKs for address 0x20, as the count is
        // read in C notation and the address as hexadecimal. A bad count is reported before a bad
        // address.
        int n = static_cast<int>(number_or_die(s.name, v, parts[1], 1, INT_MAX));
        u.board.nack_writes(address_or_die(s.name, v, parts[0]), n);
    }
}

// addr@n[,...]
void glitch(const Setting &s, const std::string &v, Setup &u)
{
    for (const std::string &item : split(v, ',')) {
        std::vector<std::string> parts = split(item, '@');
        if (parts.size() != 2) bad(s.name, v, "'" + item + "' is not addr@n");
        // n counts transactions to every address from reset on, not just those to the device that
        // is to glitch. The bound LONG_MAX lets the cast keep the value.
        long n = static_cast<long>(number_or_die(s.name, v, parts[1], 1, LONG_MAX));
        u.board.glitch_at(address_or_die(s.name, v, parts[0]), n);
    }
}

void notify(const Setting &s, const std::string &v, Setup &u)
{
    if (v != "socket" && v != "none") bad(s.name, v, "not socket or none");
    u.board.notify_socket(v == "socket");
}

// n[,...]
void notify_fail(const Setting &s, const std::string &v, Setup &u)
{
    // Each number plants one failure. Nothing here checks BOARD_NOTIFY: with no socket the
    // service's messages are not sent, so a planted failure does not come up.
    for (const std::string &item : split(v, ','))
        u.board.fail_notify(static_cast<long>(number_or_die(s.name, v, item, 1, LONG_MAX)),
                            ECONNREFUSED);
}

void unplug(const Setting &s, const std::string &v, Setup &u)
{
    for (const std::string &a : split(v, ',')) u.board.unplug(address_or_die(s.name, v, a));
}

void expander_latch(const Setting &s, const std::string &v, Setup &u)
{
    // 0xFE, for one, leaves bit 0 clear and so the fan running before the program starts; the
    // limit of 0xFF makes the cast exact.
    u.board.expander().left_latched(static_cast<uint8_t>(number_or_die(s.name, v, v, 0, 0xFF)));
}

void expander_low(const Setting &s, const std::string &v, Setup &u)
{
    long long mask = number_or_die(s.name, v, v, 0, 0xFF);
    // 0x06 holds pins 1 and 2 low and passes; 0x07 has bit 0 set as well and is refused whole, not
    // applied without that bit.
    if (mask & 1) bad(s.name, v, "bit 0 is the fan's pin, which only the service drives");
    u.board.expander().drive_low(static_cast<uint8_t>(mask));
}

// n[:signo]
template <void (vboard::Board::*SET)(long, int)>
void raise_at(const Setting &s, const std::string &v, Setup &u)
{
    // One body serves three rows: SET is the Board method that plants the signal, fixed at compile
    // time, so each raise_at<...> is an ordinary function with the same signature as the other
    // setters.
    std::vector<std::string> parts = split(v, ':');
    if (parts.size() > 2) bad(s.name, v, "more than n:signo");
    long n = static_cast<long>(number_or_die(s.name, v, parts[0], 1, LONG_MAX));
    // NSIG is one more than the highest signal number. 0 is left out because raising it delivers
    // no signal.
    int sig = parts.size() == 2 ? static_cast<int>(number_or_die(s.name, v, parts[1], 1, NSIG - 1))
                                : SIGINT;
    // One the service ignores, or whose default is to be ignored, changes
    // nothing: a run on the virtual clock waiting for it would never end.
    for (int ignored : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGURG, SIGWINCH, SIGCONT})
        if (sig == ignored)
            bad(s.name, v,
                "signal " + std::to_string(sig) + " (" + strsignal(sig) +
                    ") is ignored by the service, so nothing would happen");
    (u.board.*SET)(n, sig);
}

void panel(const Setting &s, const std::string &v, Setup &u)
{
    if (v == "terminal")
        u.out.terminal = true;
    else if (v != "none")
        bad(s.name, v, "not terminal or none");
}

// The outputs only take their paths here: files are opened once every
// setting has been read.
template <vboard::Outputs::File vboard::Outputs::*FILE>
void output(const Setting &s, const std::string &v, Setup &u)
{
    // FILE is the template's parameter here, a pointer to one of the members of Outputs, and not
    // the stdio type: output<&Outputs::png> fills u.out.png with the variable's name and the path.
    u.out.*FILE = {s.name, v};
}

}  // namespace

namespace vboard {

// In the order they are applied, which is the order --help and docs/board.md
// list them in. To add a setting: a row here, its function above, its row in
// docs/board.md's table (a test compares the two).
const Setting SETTINGS[] = {
    // name, syntax, help, default as shown, value when unset or empty,
    // empty is a value, names an output, apply
    {"BOARD_CLOCK", "real|virtual",
     "real: sleeps take real time; virtual: they return at once and advance the clock", "real",
     "real", false, false, clock},
    {"BOARD_LOCALTIME", "<time>[,<s>=<time>...]",
     "the wall clock and zone: a time such as 2027-01-04T22:59:00+01:00 (the offset is the "
     "zone's) at the start, then at the board's second s the clock set to another (a step by "
     "NTP, a change of zone)",
     "the host's on the real clock; on the virtual one 2026-01-01T00:00:00Z at the start, in UTC",
     nullptr, false, false, localtime},
    {"BOARD_TEMP", "<millideg>", "a fixed reading", "45000", nullptr, false, false, temp},
    {"BOARD_TEMP_SCRIPT", "a,b,c", "one reading per opening of the thermal file; the last repeats",
     "none", nullptr, false, false, temp_script},
    {"BOARD_THERMAL", "model[:start]",
     "the thermal model: +0.3 degC a second with the fan off, -0.5 with it running, within "
     "30-70 degC, from start (30000-70000)",
     "off; start 45000", nullptr, false, false, thermal},
    {"BOARD_THERMAL_FILE", "none", "no thermal zone file", "the file is there", nullptr, false,
     false, thermal_file},
    {"BOARD_ISSUE", "<text>|none", "/etc/issue (\\n, \\t, \\0, \\\\ escapes), or no such file",
     "Raspbian GNU/Linux 10 \\n \\l", nullptr, true, false, issue},
    {"BOARD_MODEL", "<text>|none",
     "the device tree's model file, the same escapes (a Pi's ends in \\0), or none, as on a PC",
     "Raspberry Pi 4 Model B Rev 1.4\\0", "Raspberry Pi 4 Model B Rev 1.4\\0", true, false, model},
    {"BOARD_CONFIG", "<text>|none",
     "/etc/hatmon.conf, the fan's thresholds, with the same escapes (fan_on = 40\\nfan_off = 35), "
     "or no such file",
     "none", nullptr, true, false, config},
    {"BOARD_CONFIG_FILE", "fifo|zero|folder",
     "/etc/hatmon.conf no plain file: a FIFO no writer opens (an open that would wait for one "
     "aborts the run), a link to /dev/zero, a folder",
     "a plain file", nullptr, false, false, config_file},
    {"BOARD_LOCK", "held[:<pid>]",
     "another process (4321 unless pid) holds the service's lock, /run/hatmon/hatmon.lock, "
     "with its pid in it",
     "free", nullptr, false, false, lock},
    {"BOARD_IFACES", "host|<table>",
     "the host's first wired and wireless IPv4 addresses as eth0 and wlan0, or a table such as "
     "eth0=192.168.1.20,wlan0=10.0.0.7 (an entry may also be inet6:<address>, packet, or empty "
     "for no address)",
     "no interfaces (make run: host)", nullptr, false, false, ifaces},
    {"BOARD_GPIOCHIP", "none|<label>", "no GPIO chip, or its label", "pinctrl-bcm2711", nullptr,
     false, false, gpiochip},
    {"BOARD_I2C_BUS", "none",
     "no /dev/i2c-1, as with I2C switched off or i2c-dev not loaded: every open fails (ENOENT)",
     "the bus is there", nullptr, false, false, i2c_bus},
    {"BOARD_NACK", "<addr>:<n>[,...]", "NACK the next n writes to addr", "none", nullptr, false,
     false, nack},
    {"BOARD_UNPLUG", "<addr>[,...]", "remove the device at addr from the bus", "none", nullptr,
     false, false, unplug},
    {"BOARD_GLITCH", "<addr>@<n>[,...]",
     "the device at addr back at its power-on state at the n-th bus transaction, refusing "
     "nothing (a dip in its supply)",
     "none", nullptr, false, false, glitch},
    {"BOARD_EXPANDER_LOW", "<mask>",
     "expander pins 1-7 held low from outside; bit 0, the fan, cannot be", "0", nullptr, false,
     false, expander_low},
    {"BOARD_EXPANDER_LATCH", "<byte>",
     "the expander's port as an earlier program left it (bit 0 clear: the fan running)",
     "0xff, its power-on state", nullptr, false, false, expander_latch},
    {"BOARD_RAISE_AT_TRANSACTION", "<n>[:<signo>]",
     "raise a signal (SIGINT unless signo) at the n-th bus transaction", "never", nullptr, false,
     false, raise_at<&Board::raise_at_transaction>},
    {"BOARD_RAISE_AT_SLEEP", "<n>[:<signo>]",
     "raise a signal (SIGINT unless signo) at the n-th sleep or pause", "never", nullptr, false,
     false, raise_at<&Board::raise_at_sleep>},
    {"BOARD_RAISE_AT_CALL", "<n>[:<signo>]",
     "raise a signal (SIGINT unless signo) at the start of the n-th OS call of any kind", "never",
     nullptr, false, false, raise_at<&Board::raise_at_call>},
    {"BOARD_NOTIFY", "socket|none",
     "a service manager's notification socket (NOTIFY_SOCKET): the service's messages are "
     "counted and the first and last kept for the report",
     "none", nullptr, false, false, notify},
    {"BOARD_NOTIFY_FAIL", "<n>[,...]",
     "the n-th message to the service manager fails (ECONNREFUSED, as when it has gone); needs "
     "BOARD_NOTIFY=socket",
     "none", nullptr, false, false, notify_fail},
    {"BOARD_PANEL", "terminal|none",
     "draw the panel on standard error after every sleep and at exit",
     "terminal when standard error is a terminal, else none", nullptr, false, false, panel},
    {"BOARD_PNG", "<file>", "at exit, the last panel with the fan's state at exit", "none", nullptr,
     false, true, output<&Outputs::png>},
    {"BOARD_ANIMATION", "<file>",
     "the panel over the run as an animated PNG, one frame a sleep, shown for the time it lasted",
     "none", nullptr, false, true, output<&Outputs::animation>},
    {"BOARD_TRACE", "<file>",
     "every bus transaction, one line each; the file is created or truncated", "none", nullptr,
     false, true, output<&Outputs::trace>},
    {"BOARD_CALLS", "<file>",
     "every OS call as it returns, one line each (\"open /dev/i2c-1 = 5\"); the file is created "
     "or truncated",
     "none", nullptr, false, true, output<&Outputs::calls>},
    {"BOARD_REPORT", "<file>", "at exit, a text report of the board's state", "none", nullptr,
     false, true, output<&Outputs::report>},
};
// Taken from the table itself, so a new row is at once in the help, applied, and known to the
// check for misspelt names.
const size_t SETTING_COUNT = sizeof SETTINGS / sizeof *SETTINGS;

std::string env_help()
{
    // Read in a terminal of 80 columns: the text starts at column 32, or two
    // spaces after a longer name.
    constexpr size_t WIDTH = 80, TEXT_COLUMN = 32;
    std::string out = "The virtual board is set up from these variables (defaults in brackets):\n";
    for (size_t i = 0; i < SETTING_COUNT; i++) {
        const Setting &s = SETTINGS[i];
        std::string line = std::string("  ") + s.name + "=" + s.syntax;
        // "  BOARD_CLOCK=real|virtual" is 26 characters long and is padded with 6 spaces to 32. "
        // BOARD_RAISE_AT_TRANSACTION=<n>[:<signo>]" is 42 long, already past the column, and gets
        // 2 spaces.
        line.append(line.size() + 2 <= TEXT_COLUMN ? TEXT_COLUMN - line.size() : 2, ' ');
        size_t text_start = line.size();
        for (const std::string &word :
             split(std::string(s.help) + " [" + s.shown_default + "]", ' ')) {
            // The 1 is the space before the word: a line of 75 characters still takes a word of 4
            // (80 in all) but not one of 5. The first test lets an overlong word stand alone
            // instead of leaving an empty line before it.
            if (line.size() > text_start && line.size() + 1 + word.size() > WIDTH) {
                out += line + "\n";
                line.assign(TEXT_COLUMN, ' ');
                // Lines after the first start at TEXT_COLUMN even where a long name pushed the
                // first one further right, so the mark has to move with them.
                text_start = line.size();
            }
            if (line.size() > text_start) line += ' ';
            line += word;
        }
        out += line + "\n";
    }
    return out + "Addresses are hexadecimal (3c, 0x3c); masks and counts take C notation.\n";
}

void configure_from_env()
{
    Setup u{board(), {}};
    // A program's trace goes to BOARD_TRACE; nothing reads it from memory.
    u.board.keep_trace(false);

    for (size_t i = 0; i < SETTING_COUNT; i++) {
        const Setting &s = SETTINGS[i];
        const char *v = std::getenv(s.name);
        // Set but empty is a mistake (a shell variable that expanded to
        // nothing), not the default.
        if (v != nullptr && *v == '\0' && !s.empty_is_a_value) bad(s.name, v, "empty");
        // A set variable wins, then the row's value for an unset one. Where that is null too,
        // nothing is called and the board keeps its state from reset: BOARD_TEMP unset leaves
        // 45000.
        if (v == nullptr) v = s.unset;
        if (v != nullptr) s.apply(s, v, u);
    }

    for (char **e = environ; *e; ++e) {
        // Entries have the form NAME=value; strcspn gives the length up to the equals sign, or the
        // whole entry if it has none.
        const std::string name(*e, std::strcspn(*e, "="));
        if (name.rfind("BOARD_", 0) != 0) continue;
        bool known = false;
        // The whole name must match. Without this check a slip such as BOARD_TMEP=60000 would be
        // ignored, and the run would go on with the default temperature.
        for (size_t i = 0; i < SETTING_COUNT && !known; i++) known = name == SETTINGS[i].name;
        if (!known) refuse(name + ": no such variable (hatmon-sim --help lists them)");
    }

    // Files last: a run refused above leaves an earlier run's files as they were.
    std::string err;
    if (!start_outputs(u.out, &err)) refuse(err);
}

}  // namespace vboard
