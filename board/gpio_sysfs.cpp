/*
 * Plays the sysfs GPIO files on top of the chip's lines. open() turns a path into a SysfsAttr,
 * read() renders that attribute's text, and write() parses text and acts on the line. Claims and
 * levels live in the chip, so they are shared with the character device, while the exported set
 * and the active-low settings are kept here. A line has to be exported before its own attributes
 * can be opened.
 */
#include "gpio_sysfs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files.h"

namespace vboard {

namespace {

bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// kstrtol(buf, 0, ...) as sysfs stores use it: one trailing newline allowed,
// 0x hex, leading-zero octal, nothing else after the digits.
bool parse_kstrtol(std::string s, long *out)
{
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    int base = 10;
    // A lone "0" has no character after it and stays decimal, while "0x" without digits fails
    // below.
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i + 1 < s.size() && s[i] == '0') {
        // Octal: "017" gives 15, and "08" is refused by the digit test.
        base = 8;
        i += 1;
    }
    if (i >= s.size()) return false;
    long v = 0;
    for (; i < s.size(); i++) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        if (d >= base) return false;
        // Tests before multiplying, so v never overflows even where long has 32 bits: 2147483647
        // passes, 2147483648 is refused.
        if (v > (0x7fffffffL - d) / base) return false;
        v = v * base + d;
    }
    *out = neg ? -v : v;
    return true;
}

// sysfs_streq: equal but for one trailing newline on either side.
bool sysfs_streq(std::string a, const char *b)
{
    if (!a.empty() && a.back() == '\n') a.pop_back();
    return a == b;
}

}  // namespace

int SysfsGpio::open(const std::string &path, int acc, SysfsAttr *out) const
{
    // The path must begin with SYSFS_GPIO; just its length is cut off here, without a comparison.
    std::string rest = path.substr(std::strlen(SYSFS_GPIO));
    SysfsAttr &d = *out;
    bool write_only = false, read_only = false;
    if (rest == "export" || rest == "unexport") {
        d.attr = rest == "export" ? SysfsAttr::Export : SysfsAttr::Unexport;
        write_only = true;
    } else if (starts_with(rest, "gpiochip0/") && chip_.present()) {
        // This branch has to come before the "gpio" one, whose prefix matches too. With the chip
        // absent the path does fall through to it, and "chip0" then matches no exported pin.
        std::string a = rest.substr(10);
        if (a == "base")
            d.attr = SysfsAttr::ChipBase;
        else if (a == "label")
            d.attr = SysfsAttr::ChipLabel;
        else if (a == "ngpio")
            d.attr = SysfsAttr::ChipNgpio;
        else
            return -ENOENT;
        read_only = true;
    } else if (starts_with(rest, "gpio")) {
        size_t slash = rest.find('/');
        if (slash == std::string::npos) return -ENOENT;
        // For "gpio17/value" this gives "17" and "value". The number is compared as text, so
        // "gpio017" does not find pin 17.
        std::string dir = rest.substr(4, slash - 4), a = rest.substr(slash + 1);
        auto pin = std::find_if(state_.exported.begin(), state_.exported.end(),
                                [&](int n) { return std::to_string(n) == dir; });
        if (pin == state_.exported.end()) return -ENOENT;
        d.pin = *pin;
        if (a == "direction")
            d.attr = SysfsAttr::Direction;
        else if (a == "value")
            d.attr = SysfsAttr::Value;
        else if (a == "active_low")
            d.attr = SysfsAttr::ActiveLow;
        else if (a == "edge")
            d.attr = SysfsAttr::Edge;
        else
            return -ENOENT;
    } else {
        return -ENOENT;
    }
    // kernfs refuses a read open of an attribute without show, and the reverse.
    if (write_only && acc != O_WRONLY) return -EACCES;
    if (read_only && acc != O_RDONLY) return -EACCES;
    return 0;
}

std::string SysfsGpio::text(const SysfsAttr &d) const
{
    switch (d.attr) {
        case SysfsAttr::Direction: return chip_.line(d.pin).output ? "out\n" : "in\n";
        case SysfsAttr::Value:
            // The stored level is physical; an active-low line at level 0 reads as 1.
            return std::to_string(chip_.line(d.pin).value ^ (state_.active_low[d.pin] ? 1 : 0)) +
                   "\n";
        case SysfsAttr::ActiveLow: return state_.active_low[d.pin] ? "1\n" : "0\n";
        case SysfsAttr::Edge: return "none\n";
        case SysfsAttr::ChipBase: return "0\n";
        case SysfsAttr::ChipLabel: return chip_.label() + "\n";
        case SysfsAttr::ChipNgpio: return std::to_string(GPIO_LINES) + "\n";
        default: return "";
    }
}

long SysfsGpio::read(SysfsAttr &a, void *buf, size_t len, size_t at_most) const
{
    // The text is made at the first read and kept, so a value delivered in several short reads
    // stays consistent even if the line changes in between.
    if (a.offset == 0 && !a.text_made) {
        a.text = text(a);
        a.text_made = true;
    }
    return static_cast<long>(read_text(a.text, &a.offset, buf, len, at_most));
}

long SysfsGpio::write(const SysfsAttr &d, const std::string &text)
{
    long all = static_cast<long>(text.size());
    long v = 0;
    std::set<int> &exported = state_.exported;
    // Recorded before any check, so refused exports and unexports are in the list as well.
    if (d.attr == SysfsAttr::Export || d.attr == SysfsAttr::Unexport)
        state_.control_writes.push_back((d.attr == SysfsAttr::Export ? "export " : "unexport ") +
                                        text);
    switch (d.attr) {
        case SysfsAttr::Export:
            if (!parse_kstrtol(text, &v)) return -EINVAL;
            // The range is tested before busy(), which throws for a line the chip does not have.
            if (!chip_.present() || v < 0 || v >= GPIO_LINES) return -EINVAL;  // no chip owns it
            // Covers lines held by a character device request and a second export of the same
            // line, since the first one marked it requested.
            if (chip_.busy(static_cast<int>(v))) return -EBUSY;
            exported.insert(static_cast<int>(v));
            chip_.line(static_cast<int>(v)).requested = true;
            chip_.line(static_cast<int>(v)).consumer = "sysfs";
            return all;
        case SysfsAttr::Unexport:
            if (!parse_kstrtol(text, &v)) return -EINVAL;
            // Only lines exported here can be given back, so a character device request keeps its
            // lines.
            if (!exported.count(static_cast<int>(v))) return -EINVAL;
            exported.erase(static_cast<int>(v));
            chip_.line(static_cast<int>(v)).requested = false;
            chip_.line(static_cast<int>(v)).consumer.clear();
            // The next export starts active-high again; direction and level stay as they are.
            state_.active_low[v] = false;
            return all;
        case SysfsAttr::Direction: {
            // An attribute opened earlier can outlive its export, so each write to a pin checks
            // again.
            if (!exported.count(d.pin)) return -ENODEV;
            GpioLine &l = chip_.line(d.pin);
            if (sysfs_streq(text, "in")) {
                l.output = false;
                // The value was the driven level until now; this replaces it with the outside
                // level or the pull.
                GpioChip::settle(l);
            } else if (sysfs_streq(text, "out") || sysfs_streq(text, "low")) {
                l.output = true;
                // "out", "low" and "high" set the physical level and ignore active_low, unlike a
                // write to value.
                l.value = 0;
            } else if (sysfs_streq(text, "high")) {
                l.output = true;
                l.value = 1;
            } else {
                return -EINVAL;
            }
            return all;
        }
        case SysfsAttr::Value: {
            if (!exported.count(d.pin)) return -ENODEV;
            if (!parse_kstrtol(text, &v)) return -EINVAL;
            GpioLine &l = chip_.line(d.pin);
            if (!l.output) return -EPERM;
            // Any non-zero number counts as 1, and active-low inverts it: writing "1" then drives
            // 0.
            l.value = (v != 0) ^ state_.active_low[d.pin];
            return all;
        }
        case SysfsAttr::ActiveLow:
            if (!exported.count(d.pin)) return -ENODEV;
            if (!parse_kstrtol(text, &v)) return -EINVAL;
            // Changes the meaning, not the level: a line at level 1 that read "1" now reads "0".
            state_.active_low[d.pin] = v != 0;
            return all;
        case SysfsAttr::Edge:
            if (!exported.count(d.pin)) return -ENODEV;
            // The name is checked but not stored, so edge still reads "none" afterwards.
            for (const char *e : {"none", "rising", "falling", "both"})
                if (sysfs_streq(text, e)) return all;
            return -EINVAL;
        default: return -EACCES;
    }
}

}  // namespace vboard
