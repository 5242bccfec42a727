/*
 * Turns OS calls into one-line text records. The static helpers word a call's arguments, and add()
 * joins that text to the result once the call has returned, then stores the line in memory, writes
 * it to the program's file, or both. A file failure does not disturb the logged call: the first
 * one is remembered until take_file_error() collects it.
 */
#include "call_log.h"

#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdint>

#include "clock.h"

namespace vboard {

namespace {

// Null for an unknown request, which makes ioctl_words() print the number in hex.
const char *ioctl_name(unsigned long req)
{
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

}  // namespace

void CallLog::add(const std::string &what, long result)
{
    if (!on()) return;
    // Building the string and writing the file may change errno, which still belongs to the logged
    // call; it is put back at the end.
    int err = errno;
    std::string line = what + " = " + std::to_string(result);
    if (state_.keep) state_.lines.push_back(line);
    // The flush after each line leaves the file complete up to the last call if the program dies.
    // A later failure does not overwrite the first.
    if (file_ && (std::fputs((line + "\n").c_str(), file_) < 0 || std::fflush(file_) != 0) &&
        file_error_ == 0)
        file_error_ = errno;
    errno = err;
}

int CallLog::take_file_error()
{
    const int e = file_error_;
    file_error_ = 0;
    return e;
}

std::string CallLog::ioctl_words(int fd, unsigned long req, const void *arg)
{
    char buf[32];
    const char *name = ioctl_name(req);
    std::snprintf(buf, sizeof buf, "0x%lx", req);
    std::string what = "ioctl " + std::to_string(fd) + " " + (name ? name : buf);
    // For these two requests arg is the address itself, not a pointer, so it is printed and never
    // dereferenced.
    if (req == I2C_SLAVE || req == I2C_SLAVE_FORCE) {
        std::snprintf(buf, sizeof buf, " 0x%02lx",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg)));
        what += buf;
    } else if (req == I2C_SMBUS && arg) {
        // Indexed by the kernel's SMBus size codes, so the order matters: 1 is "byte", 8 is
        // "i2c_block_data". A code past the end is printed as a number.
        static const char *const SMBUS_SIZE_NAMES[] = {
            "quick",         "byte",       "byte_data",        "word_data",
            "proc_call",     "block_data", "i2c_block_broken", "block_proc_call",
            "i2c_block_data"};
        const auto *a = static_cast<const i2c_smbus_ioctl_data *>(arg);
        what += a->read_write == I2C_SMBUS_READ ? " r " : " w ";
        what += a->size < sizeof SMBUS_SIZE_NAMES / sizeof *SMBUS_SIZE_NAMES
                    ? SMBUS_SIZE_NAMES[a->size]
                    : std::to_string(a->size);
    }
    return what;
}

std::string CallLog::ns_words(const timespec *t)
{
    return t ? std::to_string(static_cast<int64_t>(t->tv_sec) * NS_PER_S + t->tv_nsec) : "null";
}

std::string CallLog::text_words(const char *s)
{
    if (!s) return "null";
    std::string out;
    for (; *s; s++) {
        // Unsigned, so bytes from 0x80 up are not negative and do not pass for control bytes;
        // UTF-8 text goes through unchanged.
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace vboard
