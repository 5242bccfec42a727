// The virtual board: an in-process emulation of what the Linux kernel of a
// Raspberry Pi with the add-on board offers, and of the board's devices. It
// implements the OS seam (platform/os.h). Tests drive it through this
// interface; programs configure it from BOARD_* environment variables (env.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expander.h"
#include "files.h"
#include "gpio_chip.h"
#include "i2c_dev.h"
#include "i2c_device.h"
#include "interfaces.h"
#include "ssd1306.h"
#include "trace.h"
#include "wear.h"

namespace vboard {

constexpr uint8_t PANEL_ADDR = 0x3C;
constexpr uint8_t EXPANDER_ADDR = 0x20;

class Board {
public:
    static Board &get();

    // A freshly powered board: default files (/etc/issue "Raspbian GNU/Linux 10 \n \l",
    // thermal 45000), the panel at 0x3C and the expander at 0x20 at power-on state,
    // the GPIO chip, an empty interface list, the virtual clock at 0, no faults,
    // empty trace and counters. Descriptors still open are forgotten (counted as 0).
    void reset();

    // ---- files ----
    void set_file(const std::string &path, const std::string &content);
    // THERMAL_PATH removed: a kernel without the thermal zone (no driver, another board).
    void remove_file(const std::string &path);
    bool has_file(const std::string &path) const;
    std::string file(const std::string &path) const;  // current content
    // Faults: a file we may not read (EACCES) or that is gone (ENOENT); a driver
    // whose read fails (a thermal sensor answering EIO); a short read, which any
    // read may give (a signal, a slow file system).
    void fail_open(const std::string &path, int err);       // every open fails with err (0 = clear)
    void fail_read(const std::string &path, int err);       // every read fails with err (0 = clear)
    void one_byte_reads(const std::string &path, bool on);  // each read delivers at most 1 byte
    void short_reads(const std::string &path, size_t at_most);  // at most that many (0 = clear)
    // A folder whose files cannot be made, renamed or removed: not there
    // (ENOENT), on a file system mounted read-only (EROFS), not the user's
    // to write (EACCES); 0 clears.
    void fail_folder(const std::string &dir, int err);
    // A full disk: the files of the folder may hold that many bytes together
    // (-1: no limit); past it a write takes what fits, then fails (ENOSPC).
    void folder_space(const std::string &dir, long bytes);
    // Permission bits given at creation or by fchmod, 0 when none were.
    unsigned file_mode(const std::string &path) const;
    // A path that is no plain file (0 = a plain file again): a FIFO (S_IFIFO)
    // no writer ever opens, so an open without O_NONBLOCK would wait for ever
    // (the board aborts the program there instead) and reads find its end at
    // once; a character device that reads as /dev/zero does, without end
    // (S_IFCHR); a directory (S_IFDIR), whose reads fail with EISDIR.
    void set_special(const std::string &path, mode_t type);

    // ---- flock ----
    // Another process holds an exclusive flock(2) on path, a plain file with
    // its pid and a newline (pid 0: released; the file stays). A lock asked
    // for there without LOCK_NB would wait for ever: the board aborts then.
    void hold_lock(const std::string &path, int pid);
    // Whether a descriptor of the program holds an exclusive lock on path.
    bool locked(const std::string &path) const;

    // ---- temperature (the thermal file) ----
    void set_temperature(int millideg);
    // One reading per open of the thermal file; the last one repeats.
    void script_temperatures(const std::vector<int> &millideg);
    // Rises while the fan is off, falls while it runs, between ambient and max.
    void thermal_model(bool on, int start = 45000, int ambient = 30000, int max = 70000);

    // ---- I2C ----
    void plug(uint8_t addr, std::shared_ptr<I2CDevice> dev);
    // A device that drops off the bus (a loose wire, a panel pulled mid-frame):
    // every transaction to addr goes unanswered, until replug().
    void unplug(uint8_t addr);
    void replug(uint8_t addr);  // the original device back (power-on state)
    Ssd1306 &panel();
    // The glass's wear from reset to now (wear.h).
    Wear::Figure wear();
    double wear_of(int x, int y);  // the fraction of the time pixel (x, y) was lit
    Expander &expander();
    I2CDevice *device(uint8_t addr);  // on the bus at addr now, nullptr when none
    // A connector that makes poor contact for a moment, or noise that corrupts
    // the address: the next n write transactions to addr are NACKed.
    void nack_writes(uint8_t addr, int n);
    // A moment without supply: the device at addr back at its power-on state
    // (the panel dark with its charge pump off, the expander's pins all high)
    // at the n-th bus transaction (1-based, counted from reset, every
    // address), before that transaction reaches it. Nothing is refused.
    void glitch_at(uint8_t addr, long n);
    // Ctrl-C or systemd's SIGTERM arriving mid-frame: raise sig in process at
    // the start of the n-th bus transaction (1-based, counted from now), before
    // the transaction happens.
    void raise_at_transaction(long n, int sig);
    // The same signal arriving in a pause: raise sig at the n-th sleep or pause
    // (1-based, from now), as if it came before any of the time passed: a sleep
    // returns EINTR, and so does a pause whose mask lets the signal through.
    void raise_at_sleep(long n, int sig);
    // A signal that comes while a sleep or a pause is part-way through: as
    // raise_at_sleep, but once after_ns of its time has passed; the sleep, and
    // a pause whose mask lets the signal through, returns EINTR with the rest
    // in *rem.
    void raise_in_sleep(long n, int sig, int64_t after_ns);
    // A signal at any point of the program's run: raise sig in process at the
    // n-th OS call of any kind (1-based, counted from now), after the seam's
    // check has run, before the call does anything.
    void raise_at_call(long n, int sig);
    long os_calls() const;  // OS calls since reset (the seam's check may stop one before it counts)
    int64_t raised_ns() const;  // clock when raise_at_call last raised, -1 if it has not
    // A line per OS call when on, once the call returns: "open /dev/i2c-1 = 5",
    // "ioctl 5 I2C_SMBUS w byte = 0", "pause 1000000000 = 0" (format in board.cpp).
    void log_calls(bool on);
    const std::vector<std::string> &call_log() const;
    // Also write each line to a file, created or truncated now, flushed as it
    // goes ("" stops). False with errno when the file cannot be opened.
    bool calls_to_file(const std::string &path);
    // Closes the calls file: 0, or the errno of the first write, flush or
    // close of it that failed.
    int close_calls_file();
    const std::vector<Transaction> &trace() const;
    void clear_trace();
    // The in-memory trace is kept from every reset() on; a program that reads
    // its trace from the file (trace_to_file) turns it off to save the memory.
    void keep_trace(bool on);
    // Also write each line to a file, created or truncated now, flushed as it
    // goes ("" stops). False with errno when the file cannot be opened.
    bool trace_to_file(const std::string &path);
    // Closes the trace file: 0, or the errno of the first write, flush or
    // close of it that failed.
    int close_trace_file();
    long transactions(uint8_t addr) const;  // count since reset
    long i2c_opens() const;                 // opens of /dev/i2c-1 since reset

    // ---- GPIO chip ----
    // Not present: a kernel without the GPIO character device (before 4.8, or no
    // driver); another label: another Pi's controller (pinctrl-bcm2835, pinctrl-rp1).
    void set_gpiochip(bool present, const std::string &label = "pinctrl-bcm2711");
    // Another controller at /dev/gpiochip<index> (index 1 and up), 54 lines,
    // with its label: a Pi 5 on an older kernel has the RP1's header chip
    // beside the SoC's own, not at gpiochip0. sysfs GPIO stays on gpiochip0.
    void add_gpiochip(int index, const std::string &label);
    const GpioLine &line(int n) const;                  // of gpiochip0
    const GpioLine &line(int chip_index, int n) const;  // of /dev/gpiochip<chip_index>
    // A button, jumper or short on the header pin driving it; -1 = released.
    void drive_line(int n, int level);

    // ---- sysfs GPIO ----
    bool sysfs_exported(int n) const;
    // Every write to /sys/class/gpio/export and unexport: "export <text>" or
    // "unexport <text>", refused or not.
    const std::vector<std::string> &sysfs_control_writes() const;

    // ---- interface list ----
    void set_interfaces(const std::vector<Interface> &list);
    void use_host_interfaces(bool on);  // the host's list, as host_as_pi names it
    int ifaddrs_outstanding() const;    // lists handed out and not yet freed
    // The netlink query refused (ENOMEM; EMFILE, no descriptors left); 0 = clear.
    void fail_getifaddrs(int err);
    long bad_frees() const;  // freeifaddrs of a pointer not handed out

    // ---- clock ----
    // The time of day (OS_Time) is VIRTUAL_EPOCH_S plus now_ns() on the virtual
    // clock, the host's on the real one.
    void use_real_clock(bool on);  // default: virtual (sleeps return at once)
    int64_t now_ns() const;
    long sleeps() const;
    int64_t slept_ns() const;
    // The wall clock and zone that OS_Time and OS_LocalTime read
    // (wall_clock.h): after reset() as above, in UTC on the virtual clock and
    // in the host's zone on the real one; or utc_s (UTC seconds) at board
    // time 0 in a zone offset_s seconds east of UTC; then, at board time
    // at_ns, the clock set to utc_s and the zone to offset_s (NTP stepping
    // it, the zone changed).
    void set_local_time(int64_t utc_s, int offset_s);
    void change_local_time_at(int64_t at_ns, int64_t utc_s, int offset_s);

    // ---- descriptors ----
    int open_descriptors() const;
    // What the kernel does at a process's end: every descriptor it left open
    // is closed, so that a program run again on the board starts with none.
    void end_process();
    // OS_Close calls on descriptors the board never handed out (a closed one, or
    // one of the process's own such as 0): each fails with EBADF and is counted.
    long bad_closes() const;

    // ---- the service manager ----
    // On: run by a service manager that listens (NOTIFY_SOCKET set), so
    // OS_Notify sends. Off after reset(): OS_Notify makes no call.
    void notify_socket(bool on);
    // The n-th message from reset on (1-based, counting every OS_Notify call
    // made) fails with err, as when the manager's socket is gone: sent with
    // nothing delivered. Each fails once.
    void fail_notify(long n, int err);
    long notifications() const;  // messages sent since reset
    // The first and the last message, "" before any.
    const std::string &first_notification() const;
    const std::string &last_notification() const;

    // Hook for programs: called after each sleep or pause (presentation).
    // Signals are not held while it runs.
    void on_sleep(void (*fn)());

    struct Impl;
    Impl &impl() { return *impl_; }  // the parts and the OS seam's side (board.cpp)

private:
    Board();
    Impl *impl_;
};

inline Board &board()
{
    return Board::get();
}

}  // namespace vboard
