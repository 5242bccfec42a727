// The virtual board: the owner of the parts that emulate the kernel of a Pi
// with the add-on board (files.h, gpio_sysfs.h, gpio_chip.h, i2c_dev.h,
// interfaces.h, clock.h) and of its devices (ssd1306.h, expander.h), the
// table of descriptors they hand out (board_impl.h), and the OS seam on top
// (seam.cpp). Each part follows the kernel's documented interface rather
// than what our own code happens to send.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "board_impl.h"
#include "host_file.h"

namespace vboard {

// ---------------------------------------------------------------- Board

Board &Board::get()
{
    // Never destroyed: atexit handlers and late signal handlers still reach it.
    static Board *b = new Board;
    return *b;
}

Board::Board() : impl_(new Impl)
{
    // Impl's own construction leaves panel and expander null. reset() makes both and plugs them
    // in, so it must run before panel(), expander() or wear() dereference them.
    reset();
}

void Board::reset()
{
    // The Impl object stays, but the panel and expander are made anew, so a reference taken from
    // panel() or expander() before a reset no longer names the device on the bus. What a program
    // attached (trace file, calls file, sleep hook) is left as it was.
    impl_->reset();
}

void Board::set_file(const std::string &path, const std::string &content)
{
    impl_->files.set(path, content);
}
void Board::remove_file(const std::string &path)
{
    impl_->files.remove(path);
}
bool Board::has_file(const std::string &path) const
{
    return impl_->files.has(path);
}
std::string Board::file(const std::string &path) const
{
    return impl_->files.content(path);
}
void Board::fail_open(const std::string &path, int err)
{
    // Each fault is a field of its own in the path's record, so failing opens, failing reads and
    // short reads can be set together, and an err of 0 here clears the open fault alone.
    impl_->files.faults(path).open_err = err;
}
void Board::fail_folder(const std::string &dir, int err)
{
    impl_->files.folder_faults(dir).change_err = err;
}
void Board::folder_space(const std::string &dir, long bytes)
{
    impl_->files.folder_faults(dir).space = bytes;
}
unsigned Board::file_mode(const std::string &path) const
{
    return impl_->files.mode(path);
}
void Board::fail_read(const std::string &path, int err)
{
    impl_->files.faults(path).read_err = err;
}
void Board::one_byte_reads(const std::string &path, bool on)
{
    // Shares one field with short_reads(), so switching this off also clears a larger limit set
    // there for the same path.
    short_reads(path, on ? 1 : 0);
}
void Board::short_reads(const std::string &path, size_t at_most)
{
    impl_->files.faults(path).read_at_most = at_most;
}

void Board::set_special(const std::string &path, mode_t type)
{
    impl_->files.set_special(path, type);
}

void Board::hold_lock(const std::string &path, int pid)
{
    if (pid == 0) {
        // Only the lock goes. The file and the pid written in it stay, so its content alone does
        // not tell whether the lock is held.
        impl_->state.locked_outside.erase(path);
        return;
    }
    impl_->files.set(path, std::to_string(pid) + "\n");
    impl_->state.locked_outside.insert(path);
}
bool Board::locked(const std::string &path) const
{
    // Looks through the whole table, since a path may be open more than once with the lock on a
    // later descriptor. A lock planted by hold_lock() is kept in locked_outside and does not count
    // here.
    for (const auto &[fd, d] : impl_->state.fds)
        if (d.path == path && d.locked) return true;
    return false;
}

void Board::set_temperature(int millideg)
{
    impl_->files.use_thermal_source();
    impl_->files.thermal().set_fixed(millideg);
}

void Board::script_temperatures(const std::vector<int> &millideg)
{
    impl_->files.use_thermal_source();
    impl_->files.thermal().script(millideg);
}

void Board::thermal_model(bool on, int start, int ambient, int max)
{
    if (on) impl_->files.use_thermal_source();
    impl_->files.thermal().model(on, start, ambient, max);
}

void Board::plug(uint8_t addr, std::shared_ptr<I2CDevice> dev)
{
    impl_->i2c.plug(addr, std::move(dev));
}
void Board::unplug(uint8_t addr)
{
    impl_->i2c.unplug(addr);
}
void Board::replug(uint8_t addr)
{
    impl_->i2c.replug(addr);
}
Ssd1306 &Board::panel()
{
    return *impl_->panel;
}
Wear::Figure Board::wear()
{
    // The record is brought up to the present clock and panel before it is read, so that the time
    // since the last observation is part of the figure.
    impl_->wear.observe(impl_->clock.now_ns(), *impl_->panel);
    return impl_->wear.figure();
}
double Board::wear_of(int x, int y)
{
    impl_->wear.observe(impl_->clock.now_ns(), *impl_->panel);
    return impl_->wear.fraction(x, y);
}
Expander &Board::expander()
{
    return *impl_->expander;
}
I2CDevice *Board::device(uint8_t addr)
{
    return impl_->i2c.device(addr);
}
void Board::glitch_at(uint8_t addr, long n)
{
    impl_->i2c.glitch_at(addr, n);
}

void Board::nack_writes(uint8_t addr, int n)
{
    impl_->i2c.nack_writes(addr, n);
}

void Board::raise_at_transaction(long n, int sig)
{
    // before_transfer() counts this down and raises when it reaches 0: with n = 3 it goes 2, 1, 0
    // and the signal comes at the third transfer from now. Storing 0 for n below 1 therefore
    // plants nothing and cancels an earlier one.
    impl_->state.raise_tx = n > 0 ? n : 0;
    impl_->state.raise_tx_sig = sig;
}

void Board::raise_at_sleep(long n, int sig)
{
    raise_in_sleep(n, sig, 0);
}

void Board::raise_in_sleep(long n, int sig, int64_t after_ns)
{
    // There is one planted sleep signal, and all three fields are written together, so a later
    // raise_at_sleep() also puts an earlier after_ns back to 0.
    impl_->state.raise_sleep = n > 0 ? n : 0;
    impl_->state.raise_sleep_sig = sig;
    impl_->state.raise_sleep_after = after_ns;
}

void Board::raise_at_call(long n, int sig)
{
    impl_->state.raise_call = n > 0 ? n : 0;
    impl_->state.raise_call_sig = sig;
}

long Board::os_calls() const
{
    return impl_->state.calls;
}
int64_t Board::raised_ns() const
{
    return impl_->state.raised_at;
}
void Board::log_calls(bool on)
{
    impl_->calls.keep(on);
}
const std::vector<std::string> &Board::call_log() const
{
    return impl_->calls.lines();
}

bool Board::calls_to_file(const std::string &path)
{
    // The earlier file is closed first, because attached.calls is the pointer it would be closed
    // through. The call log holds a reference to that same pointer, so assigning it below switches
    // the log to the new file at once.
    close_calls_file();
    impl_->attached.calls = path.empty() ? nullptr : host_create(path.c_str(), "w");
    return path.empty() || impl_->attached.calls != nullptr;
}

int Board::close_calls_file()
{
    // The log's own error is taken first, as it came before the close: fclose's errno counts only
    // when no write or flush had failed. The pointer is cleared even after a failed fclose, since
    // the stream may not be used again either way.
    int err = impl_->calls.take_file_error();
    if (impl_->attached.calls && std::fclose(impl_->attached.calls) != 0 && err == 0) err = errno;
    impl_->attached.calls = nullptr;
    return err;
}

const std::vector<Transaction> &Board::trace() const
{
    return impl_->i2c.trace();
}
void Board::clear_trace()
{
    impl_->i2c.clear_trace();
}
void Board::keep_trace(bool on)
{
    impl_->i2c.keep_trace(on);
}
bool Board::trace_to_file(const std::string &path)
{
    return impl_->attached.trace.open(path);
}
int Board::close_trace_file()
{
    return impl_->attached.trace.close();
}
long Board::transactions(uint8_t addr) const
{
    return impl_->i2c.transactions(addr);
}
long Board::i2c_opens() const
{
    return impl_->i2c.opens();
}

void Board::set_gpiochip(bool present, const std::string &label)
{
    impl_->chip.set_present(present, label);
}

void Board::add_gpiochip(int index, const std::string &label)
{
    // Index 0 is impl_->chip, the one sysfs GPIO is bound to and chip_at(0) returns; an entry for
    // it in more_chips would never be found.
    if (index < 1) return;
    // The first index is the map's key, the second the argument GpioChip is built from. For an
    // index already there nothing is built: the same chip is kept and gets the new label.
    GpioChip &c = impl_->more_chips.try_emplace(index, index).first->second;
    c.set_present(true, label);
}

const GpioLine &Board::line(int n) const
{
    return impl_->chip.line(n);
}

const GpioLine &Board::line(int chip_index, int n) const
{
    const GpioChip *c = impl_->chip_at(chip_index);
    // A reference cannot say "none", so an index that was never added throws. Index 0 does not get
    // here, even with the chip set as not present.
    if (!c) throw std::out_of_range("no gpiochip" + std::to_string(chip_index));
    return c->line(n);
}
void Board::drive_line(int n, int level)
{
    impl_->chip.drive(n, level);
}
bool Board::sysfs_exported(int n) const
{
    return impl_->sysfs.exported(n);
}
const std::vector<std::string> &Board::sysfs_control_writes() const
{
    return impl_->sysfs.control_writes();
}

void Board::set_interfaces(const std::vector<Interface> &list)
{
    impl_->ifaddrs.set(list);
}
void Board::use_host_interfaces(bool on)
{
    impl_->ifaddrs.use_host(on);
}
int Board::ifaddrs_outstanding() const
{
    return impl_->ifaddrs.outstanding();
}
void Board::fail_getifaddrs(int err)
{
    impl_->ifaddrs.fail(err);
}
long Board::bad_frees() const
{
    return impl_->ifaddrs.bad_frees();
}

void Board::set_local_time(int64_t utc_s, int offset_s)
{
    impl_->wall.set(utc_s, offset_s);
}

void Board::change_local_time_at(int64_t at_ns, int64_t utc_s, int offset_s)
{
    impl_->wall.change_at(at_ns, utc_s, offset_s);
}

void Board::use_real_clock(bool on)
{
    impl_->clock.use_real(on);
}
int64_t Board::now_ns() const
{
    return impl_->clock.now_ns();
}
long Board::sleeps() const
{
    return impl_->clock.sleeps();
}
int64_t Board::slept_ns() const
{
    return impl_->clock.slept_ns();
}

void Board::notify_socket(bool on)
{
    impl_->state.notify_socket = on;
}
void Board::fail_notify(long n, int err)
{
    // Keyed by the message's number since reset, not from now as the raise_ methods count, so
    // several failures can wait at once; the same n again replaces its errno.
    impl_->state.notify_failures[n] = err;
}
long Board::notifications() const
{
    return impl_->state.notifications;
}
const std::string &Board::first_notification() const
{
    return impl_->state.first_notification;
}
const std::string &Board::last_notification() const
{
    return impl_->state.last_notification;
}

int Board::open_descriptors() const
{
    return static_cast<int>(impl_->state.fds.size());
}
void Board::end_process()
{
    // The numbers are copied out before anything is closed: close() works on this same table, and
    // an entry erased during a loop over it would invalidate the loop's iterator.
    std::vector<int> fds;
    for (const auto &fd : impl_->state.fds) fds.push_back(fd.first);
    for (int fd : fds) impl_->close(fd);
}
long Board::bad_closes() const
{
    return impl_->state.bad_closes;
}

void Board::on_sleep(void (*fn)())
{
    impl_->attached.sleep_hook = fn;
}

}  // namespace vboard
