// The log of OS calls, one line per call once it returns, as "<what> =
// <result>": "open /dev/i2c-1 = 5", "ioctl 5 I2C_SMBUS w byte = 0",
// "pause 1000000000 = 0". Kept in memory when asked for, and written to the
// program's calls file (BOARD_CALLS) when it has one.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace vboard {

class CallLog {
public:
    // Lines also go to *file when it is open; it belongs to the program and
    // outlives reset().
    explicit CallLog(FILE *const &file) : file_(file) {}
    void reset() { state_ = {}; }

    void keep(bool on) { state_.keep = on; }
    const std::vector<std::string> &lines() const { return state_.lines; }
    bool on() const { return state_.keep || file_; }
    // The end of a logged call. errno survives it.
    void add(const std::string &what, long result);
    // 0, or the errno of the first write or flush to the file that failed
    // since the last call; outlives reset() as the file does.
    int take_file_error();

    // What an ioctl asks, taken before it runs (the call may write into arg):
    // "ioctl 5 I2C_SLAVE 0x20", "ioctl 5 I2C_SMBUS r byte", "ioctl 4 0x1234".
    static std::string ioctl_words(int fd, unsigned long req, const void *arg);
    static std::string ns_words(const timespec *t);  // nanoseconds, or "null"
    // A text on one line: newline as \n, backslash as \\, other control
    // bytes as \xHH; "null" for none.
    static std::string text_words(const char *s);

private:
    FILE *const &file_;
    int file_error_ = 0;
    struct State {
        bool keep = false;
        std::vector<std::string> lines;
    };
    State state_;
};

}  // namespace vboard
