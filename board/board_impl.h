// The board's inside, shared by board.cpp (the owner and the test interface)
// and seam.cpp (the descriptor calls and the OS seam). Not for other modules.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "board.h"
#include "call_log.h"
#include "clock.h"
#include "gpio_sysfs.h"
#include "wall_clock.h"
#include "wear.h"

namespace vboard {

constexpr const char *DEV_NULL_PATH = "/dev/null";

// /dev/null: reads find its end, writes take every byte.
struct DevNull {};

// A FIFO, a character device or a directory (Files::set_special).
struct Special {
    mode_t type;
};

// One open descriptor: a file, a sysfs attribute, the I2C bus, the GPIO chip,
// a line request, /dev/null or a special file.
struct Descriptor {
    std::string path;  // what was opened; per-path faults apply to it
    int accmode = O_RDONLY;
    std::variant<OpenFile, SysfsAttr, I2cClient, ChipHandle, LineRequest, DevNull, Special> kind;
    bool locked = false;  // holds flock's exclusive lock on path
};

struct Board::Impl {
    // Attached by a program (BOARD_TRACE, BOARD_PANEL), not part of the board:
    // reset() leaves them as they are.
    struct Attached {
        TraceFile trace;
        FILE *calls = nullptr;           // BOARD_CALLS: the call log's lines
        void (*sleep_hook)() = nullptr;  // after each sleep or pause
    } attached;

    Clock clock;
    WallClock wall;
    Wear wear;
    Files files{clock};
    GpioChip chip;  // gpiochip0, which sysfs GPIO numbers from base 0
    SysfsGpio sysfs{chip};
    std::map<int, GpioChip> more_chips;  // /dev/gpiochip1 and on, by index
    I2cDev i2c{attached.trace};
    IfAddrs ifaddrs;
    CallLog calls{attached.calls};
    std::shared_ptr<Ssd1306> panel;
    std::shared_ptr<Expander> expander;

    // The seam's own: the descriptor table, the count of OS calls and the
    // signals planted on calls.
    struct State {
        std::map<int, Descriptor> fds;
        long bad_closes = 0;
        long raise_tx = 0, raise_sleep = 0, raise_call = 0;  // calls still to go, 0 = none
        int raise_tx_sig = SIGINT, raise_sleep_sig = SIGINT, raise_call_sig = SIGINT;
        int64_t raise_sleep_after = 0;  // of a sleep's time before its signal
        long calls = 0;
        int64_t raised_at = -1;
        bool notify_socket = false;
        long notify_calls = 0;
        std::map<long, int> notify_failures;  // by call number: the errno
        long notifications = 0;
        std::string first_notification, last_notification;
        // Which of 0-2 the process was seen to hold open: a frame opens the bus
        // 524 times, and asking the kernel each time costs three calls.
        bool own_open[STDERR_FILENO + 1] = {};
        // Paths another process holds an exclusive flock on (hold_lock).
        std::set<std::string> locked_outside;
        std::set<std::string> folders;  // made by OS_Mkdir
    } state;

    void reset()
    {
        clock.reset();
        wall.reset();
        wear.reset();
        files.reset();
        chip.reset();
        more_chips.clear();
        sysfs.reset();
        i2c.reset();
        ifaddrs.reset();
        calls.reset();
        state = {};
        panel = std::make_shared<Ssd1306>();
        expander = std::make_shared<Expander>(clock);
        files.thermal().cooled_by(expander.get());
        i2c.plug(PANEL_ADDR, panel);
        i2c.plug(EXPANDER_ADDR, expander);
    }

    // The lowest free number, as the kernel gives it: 0, 1 and 2 count as
    // taken while the process itself has them open, so a program started
    // with one of them closed gets that one at its next open. One seen open
    // counts as open until reset().
    bool own_open(int n)
    {
        if (!state.own_open[n]) state.own_open[n] = fcntl(n, F_GETFD) != -1;
        return state.own_open[n];
    }
    int add(Descriptor d)
    {
        int n = 0;
        while (state.fds.count(n) || (n <= STDERR_FILENO && own_open(n))) n++;
        state.fds.emplace(n, std::move(d));
        return n;
    }

    Descriptor *find(int fd)
    {
        auto it = state.fds.find(fd);
        return it == state.fds.end() ? nullptr : &it->second;
    }

    GpioChip *chip_at(int index)
    {
        if (index == 0) return &chip;
        auto it = more_chips.find(index);
        return it == more_chips.end() ? nullptr : &it->second;
    }

    // The chip a path names ("/dev/gpiochip4"), if the board has it.
    GpioChip *chip_of_path(const std::string &path);

    // Runs where a transfer on fd is about to go on the bus, before anything of
    // it is built, so a handler that runs finds the board as it was; the handler
    // may close or reopen fd, so the client is looked up again after it.
    I2cDev::BeforeTransfer before_transfer(int fd)
    {
        return [this, fd]() -> I2cClient * {
            if (state.raise_tx > 0 && --state.raise_tx == 0) raise(state.raise_tx_sig);
            Descriptor *d = find(fd);
            return d ? std::get_if<I2cClient>(&d->kind) : nullptr;
        };
    }

    int open(const std::string &path, int flags);
    int create(const std::string &path, int flags, unsigned mode);
    int fchmod(int fd, unsigned mode);
    int close(int fd);
    long read(int fd, void *buf, size_t len);
    long write(int fd, const void *buf, size_t len);
    int ioctl(int fd, unsigned long req, void *arg);
    int fstat(int fd, struct stat *st);
    int flock(int fd, int operation);
    int sleep(const timespec *req, timespec *rem);
    int pause(const timespec *req, timespec *rem, const sigset_t *mask);
    void after_sleep();
};

}  // namespace vboard
