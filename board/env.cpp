// Configures the virtual board for programs (hatmon-sim, the tools) from
// BOARD_* environment variables before main() runs, and starts the outputs
// they ask for (env_outputs.h); trace lines are written and flushed as they
// happen. The variables, their values and defaults are in ENV_HELP below
// (hatmon-sim --help prints it). A malformed value, one out of range, a
// BOARD_ variable of no such name, or a trace or animation file that cannot
// be created ends the program before main() with status 2 and a line on
// standard error that says which and why.
//
// Addresses are hexadecimal with or without 0x (3c, 0x3c); masks and counts
// take C notation (6, 0x06); temperatures are decimal millidegrees.
#include "env.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "env_outputs.h"

extern char **environ;

namespace vboard {

const char ENV_HELP[] =
    "The virtual board is set up from these variables (defaults in brackets):\n"
    "  BOARD_CLOCK=real|virtual      real: sleeps take real time; virtual: they\n"
    "                                return at once and advance the clock [real]\n"
    "  BOARD_TEMP=<millideg>         a fixed reading [45000]\n"
    "  BOARD_TEMP_SCRIPT=a,b,c       one reading per opening of the thermal file; the\n"
    "                                last repeats [none]\n"
    "  BOARD_THERMAL=model[:start]   the thermal model: +0.3 degC a second with the\n"
    "                                fan off, -0.5 with it running, within 30-70\n"
    "                                degC, from start (30000-70000) [off; start\n"
    "                                45000]\n"
    "  BOARD_THERMAL_FILE=none       no thermal zone file [the file is there]\n"
    "  BOARD_ISSUE=<text>|none       /etc/issue (\\n, \\t, \\0, \\\\ escapes), or no such\n"
    "                                file [\"Raspbian GNU/Linux 10 \\n \\l\"]\n"
    "  BOARD_MODEL=<text>|none       the device tree's model file, the same escapes\n"
    "                                (a Pi's ends in \\0), or none, as on a PC\n"
    "                                [\"Raspberry Pi 4 Model B Rev 1.4\\0\"]\n"
    "  BOARD_IFACES=host|<table>     the host's first wired and wireless IPv4\n"
    "                                addresses as eth0 and wlan0, or a table such as\n"
    "                                eth0=192.168.1.20,wlan0=10.0.0.7 (an entry may\n"
    "                                also be inet6:<address>, packet, or empty for no\n"
    "                                address) [no interfaces]\n"
    "  BOARD_GPIOCHIP=none|<label>   no GPIO chip, or its label [pinctrl-bcm2711]\n"
    "  BOARD_NACK=<addr>:<n>[,...]   NACK the next n writes to addr [none]\n"
    "  BOARD_UNPLUG=<addr>[,...]     remove the device at addr from the bus [none]\n"
    "  BOARD_EXPANDER_LOW=<mask>     expander pins 1-7 held low from outside; bit 0,\n"
    "                                the fan, cannot be [0]\n"
    "  BOARD_RAISE_AT_TRANSACTION=<n>[:<signo>]  raise a signal (SIGINT) at the n-th\n"
    "                                bus transaction [never]\n"
    "  BOARD_RAISE_AT_SLEEP=<n>[:<signo>]  raise a signal (SIGINT) at the n-th sleep\n"
    "                                or pause [never]\n"
    "  BOARD_RAISE_AT_CALL=<n>[:<signo>]  raise a signal (SIGINT) at the start of the\n"
    "                                n-th OS call of any kind [never]\n"
    "  BOARD_PANEL=terminal|none     draw the panel on standard error after every\n"
    "                                sleep and at exit [hatmon-sim: terminal when\n"
    "                                standard error is a terminal; none]\n"
    "  BOARD_PNG=<file>              at exit, the last panel with the fan's state at\n"
    "                                exit [none]\n"
    "  BOARD_ANIMATION=<file>        the panel over the run as an animated PNG, one\n"
    "                                frame a sleep, shown for the time it lasted\n"
    "                                [none]\n"
    "  BOARD_TRACE=<file>            every bus transaction, one line each; the file\n"
    "                                is created or truncated [none]\n"
    "  BOARD_CALLS=<file>            every OS call as it returns, one line each\n"
    "                                (\"open /dev/i2c-1 = 5\"); the file is created or\n"
    "                                truncated [none]\n"
    "  BOARD_REPORT=<file>           at exit, a text report of the board's state\n"
    "                                [none]\n"
    "Addresses are hexadecimal (3c, 0x3c); masks and counts take C notation.\n";

}  // namespace vboard

namespace {

using vboard::board;

// Every BOARD_ name the configuration asked for: any other in the
// environment is a typo.
std::set<std::string> &asked()
{
    static std::set<std::string> names;
    return names;
}

const char *env_raw(const char *name)
{
    asked().insert(name);
    return std::getenv(name);
}

std::string env(const char *name)
{
    const char *v = env_raw(name);
    return v ? v : "";
}

// Every configuration error ends here: one line, then status 2 before main().
[[noreturn]] void refuse(const std::string &what)
{
    std::fprintf(stderr, "hatmon-board: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void bad(const char *name, const std::string &value, const std::string &why = "")
{
    refuse(std::string(name) + ": bad value '" + value + "'" + (why.empty() ? "" : ": ") + why);
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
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
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, base);
    if (*end != '\0') return false;
    if (errno == ERANGE)
        *too_big = true;
    else if (errno)
        return false;
    *out = v;
    return true;
}

long long number_or_die(const char *name, const std::string &whole, const std::string &s,
                        long long lo, long long hi, int base = 0)
{
    long long v = 0;
    bool too_big = false;
    if (!number(s, base, &v, &too_big)) bad(name, whole, "'" + s + "' is not a number");
    if (too_big || v < lo || v > hi)
        bad(name, whole,
            "'" + s + "' is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
                ")");
    return v;
}

int millideg_or_die(const char *name, const std::string &whole, const std::string &s)
{
    return static_cast<int>(number_or_die(name, whole, s, INT_MIN, INT_MAX, 10));
}

uint8_t address_or_die(const char *name, const std::string &whole, const std::string &s)
{
    long long v = 0;
    bool too_big = false;
    if (!number(s, 16, &v, &too_big) || too_big || v < 0 || v > 0x7F)
        bad(name, whole, "'" + s + "' is not a 7-bit address (0 to 7f)");
    return static_cast<uint8_t>(v);
}

// n[:signo]
void raise_setting(const char *name, void (vboard::Board::*set)(long, int))
{
    std::string v = env(name);
    if (v.empty()) return;
    std::vector<std::string> parts = split(v, ':');
    if (parts.size() > 2) bad(name, v, "more than n:signo");
    long n = static_cast<long>(number_or_die(name, v, parts[0], 1, LONG_MAX));
    int sig = parts.size() == 2 ? static_cast<int>(number_or_die(name, v, parts[1], 1, NSIG - 1))
                                : SIGINT;
    (board().*set)(n, sig);
}

std::string unescape(const std::string &s)
{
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

std::vector<vboard::Interface> interfaces_or_die(const std::string &v)
{
    const char *name = "BOARD_IFACES";
    std::vector<vboard::Interface> list;
    for (const std::string &item : split(v, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) bad(name, v, "'" + item + "' is not name=entry");
        vboard::Interface i;
        i.name = item.substr(0, eq);
        if (i.name.size() >= IFNAMSIZ)
            bad(name, v,
                "'" + i.name + "' is longer than " + std::to_string(IFNAMSIZ - 1) + " characters");
        std::string entry = item.substr(eq + 1);
        unsigned char probe[sizeof(in6_addr)];
        if (entry == "packet") {
            i.family = AF_PACKET;
        } else if (entry.rfind("inet6:", 0) == 0) {
            i.family = AF_INET6;
            i.addr = entry.substr(6);
            if (inet_pton(AF_INET6, i.addr.c_str(), probe) != 1)
                bad(name, v, "'" + i.addr + "' is not an IPv6 address");
        } else {
            i.family = AF_INET;
            i.addr = entry;
            if (!entry.empty() && inet_pton(AF_INET, entry.c_str(), probe) != 1)
                bad(name, v,
                    "'" + entry + "' is not an IPv4 address (nor inet6:..., packet or empty)");
        }
        list.push_back(i);
    }
    return list;
}

// Model range: Board::thermal_model's ambient and maximum.
constexpr int MODEL_MIN = 30000, MODEL_MAX = 70000;

void configure()
{
    vboard::Board &b = board();
    std::string v;
    // A program's trace goes to BOARD_TRACE; nothing reads it from memory.
    b.keep_trace(false);

    v = env("BOARD_CLOCK");
    if (v.empty() || v == "real")
        b.use_real_clock(true);
    else if (v != "virtual")
        bad("BOARD_CLOCK", v, "not real or virtual");
    if (!(v = env("BOARD_TEMP")).empty()) b.set_temperature(millideg_or_die("BOARD_TEMP", v, v));
    if (!(v = env("BOARD_TEMP_SCRIPT")).empty()) {
        std::vector<int> temps;
        for (const std::string &t : split(v, ','))
            temps.push_back(millideg_or_die("BOARD_TEMP_SCRIPT", v, t));
        b.script_temperatures(temps);
    }
    if (!(v = env("BOARD_THERMAL")).empty()) {
        std::vector<std::string> parts = split(v, ':');
        if (parts[0] != "model" || parts.size() > 2)
            bad("BOARD_THERMAL", v, "not model or model:start");
        int start = parts.size() == 2 ? static_cast<int>(number_or_die("BOARD_THERMAL", v, parts[1],
                                                                       MODEL_MIN, MODEL_MAX, 10))
                                      : 45000;
        b.thermal_model(true, start);
    }
    if (!(v = env("BOARD_THERMAL_FILE")).empty()) {
        if (v != "none") bad("BOARD_THERMAL_FILE", v, "only none");
        b.remove_file(vboard::THERMAL_PATH);
    }
    if (const char *issue = env_raw("BOARD_ISSUE")) {
        if (std::string(issue) == "none")
            b.remove_file(vboard::ISSUE_PATH);
        else
            b.set_file(vboard::ISSUE_PATH, unescape(issue));
    }
    // The board is a Pi 4 unless told otherwise.
    const char *model = env_raw("BOARD_MODEL");
    if (model == nullptr)
        b.set_file(vboard::MODEL_PATH, std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0');
    else if (std::string(model) != "none")
        b.set_file(vboard::MODEL_PATH, unescape(model));
    if (!(v = env("BOARD_IFACES")).empty()) {
        if (v == "host")
            b.use_host_interfaces(true);
        else
            b.set_interfaces(interfaces_or_die(v));
    }
    if (!(v = env("BOARD_GPIOCHIP")).empty()) {
        if (v == "none")
            b.set_gpiochip(false);
        else
            b.set_gpiochip(true, v);
    }
    if (!(v = env("BOARD_NACK")).empty()) {
        for (const std::string &item : split(v, ',')) {
            std::vector<std::string> parts = split(item, ':');
            if (parts.size() != 2) bad("BOARD_NACK", v, "'" + item + "' is not addr:n");
            int n = static_cast<int>(number_or_die("BOARD_NACK", v, parts[1], 1, INT_MAX));
            b.nack_writes(address_or_die("BOARD_NACK", v, parts[0]), n);
        }
    }
    if (!(v = env("BOARD_UNPLUG")).empty())
        for (const std::string &a : split(v, ',')) b.unplug(address_or_die("BOARD_UNPLUG", v, a));
    if (!(v = env("BOARD_EXPANDER_LOW")).empty()) {
        long long mask = number_or_die("BOARD_EXPANDER_LOW", v, v, 0, 0xFF);
        if (mask & 1)
            bad("BOARD_EXPANDER_LOW", v, "bit 0 is the fan's pin, which only the service drives");
        b.expander().drive_low(static_cast<uint8_t>(mask));
    }
    raise_setting("BOARD_RAISE_AT_TRANSACTION", &vboard::Board::raise_at_transaction);
    raise_setting("BOARD_RAISE_AT_SLEEP", &vboard::Board::raise_at_sleep);
    raise_setting("BOARD_RAISE_AT_CALL", &vboard::Board::raise_at_call);
    vboard::Outputs out;
    v = env("BOARD_PANEL");
    if (v == "terminal")
        out.terminal = true;
    else if (!v.empty() && v != "none")
        bad("BOARD_PANEL", v, "not terminal or none");
    out.png = env("BOARD_PNG");
    out.report = env("BOARD_REPORT");
    const std::string trace_path = env("BOARD_TRACE");
    out.animation = env("BOARD_ANIMATION");
    const std::string calls_path = env("BOARD_CALLS");

    for (char **e = environ; *e; ++e) {
        const std::string name(*e, std::strcspn(*e, "="));
        if (name.rfind("BOARD_", 0) == 0 && !asked().count(name)) {
            refuse(name + ": no such variable (hatmon-sim --help lists them)");
        }
    }

    // Files last: a run refused above leaves an earlier run's files as they were.
    if (!trace_path.empty() && !b.trace_to_file(trace_path)) {
        refuse("BOARD_TRACE: " + trace_path + ": " + std::strerror(errno));
    }
    if (!calls_path.empty() && !b.calls_to_file(calls_path)) {
        refuse("BOARD_CALLS: " + calls_path + ": " + std::strerror(errno));
    }
    std::string err;
    if (!vboard::start_outputs(out, &err)) refuse("BOARD_ANIMATION: " + err);
}

struct Configure {
    Configure() { configure(); }
} configure_at_start;

}  // namespace
