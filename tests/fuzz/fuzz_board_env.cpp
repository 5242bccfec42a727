// The board's BOARD_* variables with any values: each is taken exactly as
// written or refused with status 2 and a line that names it; a number is
// never cut to fit. Variables that name files to write are left out: the
// fuzzer must not write where a value points.
#include <fuzzer/FuzzedDataProvider.h>
#include <arpa/inet.h>
#include <ctype.h>
#include <limits.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "env.h"
#include "fuzz.h"
#include "view.h"

// The configuration code itself, so that the target can run it again and
// again, its exit() turned into an exception: the way back unwinds, so what
// the code holds on the way is freed as it would be.
namespace fuzz {
struct Exit {
    int status;
};
[[noreturn]] void ThrowExit(int status)
{
    throw Exit{status};
}
}  // namespace fuzz
namespace std {
using fuzz::ThrowExit;
}
#define exit ThrowExit
#include "env.cpp"
#undef exit

namespace {

// Every setting but those that name files to write.
std::vector<std::string> Variables()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < vboard::SETTING_COUNT; i++)
        if (!vboard::SETTINGS[i].names_output) names.push_back(vboard::SETTINGS[i].name);
    return names;
}

// The exact value of a number as strtoll reads it in `base` (leading blanks,
// a sign, 0x for 16 and 0, a leading 0 for octal in 0), capped far beyond any
// range; false when the text is not one whole number.
bool Exact(const std::string &s, int base, __int128 *out)
{
    size_t i = 0;
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if ((base == 0 || base == 16) && i + 2 < s.size() + 1 && i + 1 < s.size() && s[i] == '0' &&
        (s[i + 1] == 'x' || s[i + 1] == 'X') && i + 2 < s.size() &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        base = 16;
        i += 2;
    } else if (base == 0) {
        base = i < s.size() && s[i] == '0' ? 8 : 10;
    }
    if (i >= s.size()) return false;
    __int128 v = 0;
    for (; i < s.size(); i++) {
        const char c = static_cast<char>(tolower(static_cast<unsigned char>(s[i])));
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
        if (d >= base) return false;
        if (v < (__int128)1 << 100) v = v * base + d;
    }
    *out = neg ? -v : v;
    return true;
}

bool InRange(const std::string &s, int base, __int128 lo, __int128 hi)
{
    __int128 v = 0;
    return Exact(s, base, &v) && v >= lo && v <= hi;
}

std::string Unescaped(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> Items(const std::string &s, char sep)
{
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::string Reading()
{
    return vboard::board().file(vboard::THERMAL_PATH);
}

// What the board shows of a value it took, against the value's own meaning.
void CheckTaken(const std::string &name, const std::string &v)
{
    vboard::Board &b = vboard::board();
    __int128 n = 0;
    if (name == "BOARD_TEMP") {
        FUZZ_CHECK(Exact(v, 10, &n) && n >= INT_MIN && n <= INT_MAX);
        FUZZ_CHECK(Reading() == std::to_string(static_cast<long long>(n)) + "\n");
    } else if (name == "BOARD_TEMP_SCRIPT") {
        const std::vector<std::string> items = Items(v, ',');
        for (const std::string &t : items) FUZZ_CHECK(InRange(t, 10, INT_MIN, INT_MAX));
        FUZZ_CHECK(Exact(items[0], 10, &n) &&
                   Reading() == std::to_string(static_cast<long long>(n)) + "\n");
    } else if (name == "BOARD_THERMAL") {
        FUZZ_CHECK(v == "model" ||
                   (v.compare(0, 6, "model:") == 0 && InRange(v.substr(6), 10, 30000, 70000)));
        if (v != "model")
            FUZZ_CHECK(Exact(v.substr(6), 10, &n) &&
                       Reading() == std::to_string(static_cast<long long>(n)) + "\n");
    } else if (name == "BOARD_EXPANDER_LOW") {
        FUZZ_CHECK(Exact(v, 0, &n) && n >= 0 && n <= 0xFF && (n & 1) == 0);
        FUZZ_CHECK(b.expander().pins() == static_cast<uint8_t>(0xFF & ~static_cast<int>(n)));
    } else if (name == "BOARD_NACK") {
        for (const std::string &item : Items(v, ',')) {
            const std::vector<std::string> parts = Items(item, ':');
            FUZZ_CHECK(parts.size() == 2 && InRange(parts[0], 16, 0, 0x7F) &&
                       InRange(parts[1], 0, 1, INT_MAX));
        }
    } else if (name == "BOARD_UNPLUG") {
        for (const std::string &a : Items(v, ',')) FUZZ_CHECK(InRange(a, 16, 0, 0x7F));
    } else if (name.compare(0, 15, "BOARD_RAISE_AT_") == 0) {
        const std::vector<std::string> parts = Items(v, ':');
        FUZZ_CHECK(parts.size() <= 2 && InRange(parts[0], 0, 1, LONG_MAX));
        if (parts.size() == 2) {
            FUZZ_CHECK(Exact(parts[1], 0, &n) && n >= 1 && n < NSIG);
            for (int ignored : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGURG, SIGWINCH, SIGCONT})
                FUZZ_CHECK(n != ignored);
        }
    } else if (name == "BOARD_ISSUE") {
        FUZZ_CHECK(v == "none" ? !b.has_file(vboard::ISSUE_PATH)
                               : b.file(vboard::ISSUE_PATH) == Unescaped(v));
    } else if (name == "BOARD_MODEL") {
        FUZZ_CHECK(v == "none" ? !b.has_file(vboard::MODEL_PATH)
                               : b.file(vboard::MODEL_PATH) == Unescaped(v));
    } else if (name == "BOARD_CONFIG") {
        FUZZ_CHECK(v == "none" ? !b.has_file("/etc/hatmon.conf")
                               : b.file("/etc/hatmon.conf") == Unescaped(v));
    } else if (name == "BOARD_CLOCK") {
        FUZZ_CHECK(v.empty() || v == "real" || v == "virtual");
    } else if (name == "BOARD_THERMAL_FILE") {
        FUZZ_CHECK(v == "none" && !b.has_file(vboard::THERMAL_PATH));
    } else if (name == "BOARD_PANEL") {
        FUZZ_CHECK(v.empty() || v == "none" || v == "terminal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Standard output no terminal: the terminal view is then never set up.
    return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static const std::vector<std::string> variables = Variables();
    const std::string name = variables[in.ConsumeIntegralInRange<size_t>(0, variables.size() - 1)];
    std::string value = in.ConsumeRemainingBytesAsString();
    value = value.substr(0, std::min(value.find('\0'), size_t{4096}));
    board().reset();
    // The virtual clock, so that the thermal model's start is read before any
    // time has passed. putenv with buffers of our own: setenv keeps every value
    // it was ever given.
    static char clock[] = "BOARD_CLOCK=virtual";
    static char setting[64 + 4096 + 2];
    snprintf(setting, sizeof setting, "%s=%s", name.c_str(), value.c_str());
    putenv(clock);
    putenv(setting);
    int status = 0;
    bool exited = false;
    const std::string err = fuzz::Caught(stderr, [&] {
        try {
            vboard::configure_from_env();
        } catch (const fuzz::Exit &e) {
            exited = true;
            status = e.status;
        }
    });
    if (exited) {
        FUZZ_CHECK(status == 2);
        const std::string said = "hatmon-board: " + name + ": bad value '" + value + "'";
        FUZZ_CHECK(err.compare(0, said.size(), said) == 0);
    } else if (!value.empty()) {
        FUZZ_CHECK(err.empty());
        CheckTaken(name, value);
    }
    unsetenv(name.c_str());
    unsetenv("BOARD_CLOCK");
    // Planted signals and faults go with the board.
    board().reset();
    return 0;
}
