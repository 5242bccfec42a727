// The descriptor calls of the virtual board and the OS seam (platform/os.h)
// over them. Inside the board every call answers 0, a count, or a negative
// errno; os_result() below turns that into -1 and errno, once, at the seam.
#include <linux/gpio.h>

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_impl.h"
#include "os.h"

namespace vboard {

namespace {

// rfind with position 0 can only match at index 0, so this tests the start without scanning the
// rest of the string.
bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// Joins several lambdas into one callable for std::visit. The using line brings every base's
// operator() into one overload set, so the alternative a descriptor holds picks its lambda, and an
// auto & lambda takes what no exact match claims.
template <class... F> struct overloaded : F... {
    using F::operator()...;
};
// The deduction guide lets overloaded{...} work out its lambda types, which C++17 does not do for
// an aggregate by itself.
template <class... F> overloaded(F...) -> overloaded<F...>;

}  // namespace

// Maps "/dev/gpiochip" plus one to three digits to a chip, or null. open() and create() both use
// it to decide whether a path is a chip at all, so a null here sends the path on to the later
// cases.
GpioChip *Board::Impl::chip_of_path(const std::string &path)
{
    const std::string prefix = "/dev/gpiochip";
    // Needs at least one character after the prefix and at most three, which also bounds index at
    // 999, far from overflow.
    if (!starts_with(path, prefix.c_str()) || path.size() == prefix.size() ||
        path.size() > prefix.size() + 3)
        return nullptr;
    int index = 0;
    for (size_t i = prefix.size(); i < path.size(); i++) {
        // Only digits pass, and a leading zero only when it stands alone: gpiochip0 is accepted,
        // gpiochip04 is not.
        if (path[i] < '0' || path[i] > '9' ||
            (i == prefix.size() && path[i] == '0' && path.size() > i + 1))
            return nullptr;
        index = index * 10 + (path[i] - '0');
    }
    GpioChip *c = chip_at(index);
    // A chip that exists in the model but is not present is treated like a path that names no
    // chip.
    return c && c->present() ? c : nullptr;
}

// Resolves a path to one kind of descriptor, and the kind then decides what every later call on
// the fd does. The order of the tests is the rule: fault, null device, special types, bus, chips,
// sysfs, and whatever is left is a file. Returns the new fd or a negative errno.
int Board::Impl::open(const std::string &path, int flags)
{
    // An injected open error comes before any look at the path's kind, so it works on devices and
    // files alike.
    if (int err = files.faults_of(path).open_err) return -err;
    int acc = flags & O_ACCMODE;
    if (path == DEV_NULL_PATH) return add({path, acc, DevNull{}});
    if (mode_t type = files.special(path)) {
        if (type == S_IFDIR && acc != O_RDONLY) return -EISDIR;
        if (type == S_IFIFO && !(flags & O_NONBLOCK)) {
            // The kernel would hold the open until a writer came, and none will.
            std::fprintf(stderr,
                         "hatmon-board: open of the FIFO %s without O_NONBLOCK waits for ever\n",
                         path.c_str());
            std::abort();
        }
        return add({path, acc, Special{type}});
    }
    if (path == I2C_BUS_PATH) {
        i2c.opened();
        return add({path, acc, I2cClient{}});
    }
    // The handle holds the chip's index, not a pointer; ioctl() looks the chip up again through
    // chip_at().
    if (GpioChip *c = chip_of_path(path)) return add({path, acc, ChipHandle{c->index()}});
    if (starts_with(path, SYSFS_GPIO)) {
        SysfsAttr a;
        // The sysfs and file models answer with errnos that are already negative, so they are
        // returned without a change of sign.
        if (int err = sysfs.open(path, acc, &a)) return err;
        return add({path, acc, std::move(a)});
    }
    OpenFile f;
    if (int err = files.open(path, flags, &f)) return err;
    return add({path, acc, std::move(f)});
}

// Device and sysfs paths are there already, so creating one is just an open and mode is not used.
// Other paths go to the file model with the mode.
int Board::Impl::create(const std::string &path, int flags, unsigned mode)
{
    if (int err = files.faults_of(path).open_err) return -err;
    if (path == DEV_NULL_PATH || path == I2C_BUS_PATH || chip_of_path(path) ||
        starts_with(path, SYSFS_GPIO))
        return open(path, flags);
    OpenFile f;
    if (int err = files.create(path, flags, mode, &f)) return err;
    return add({path, flags & O_ACCMODE, std::move(f)});
}

// Only regular files have a mode to change here; other kinds give -EPERM. The change is made by
// the path the descriptor was opened with.
int Board::Impl::fchmod(int fd, unsigned mode)
{
    Descriptor *d = find(fd);
    if (!d) return -EBADF;
    if (!std::holds_alternative<OpenFile>(d->kind)) return -EPERM;
    return files.chmod(d->path, mode);
}

// Closing an unknown fd, a second close included, is counted in bad_closes as well as refused.
// Erasing the entry also drops its flock, since the lock is a flag in the descriptor.
int Board::Impl::close(int fd)
{
    auto it = state.fds.find(fd);
    if (it == state.fds.end()) {
        state.bad_closes++;
        return -EBADF;
    }
    // The chip must get its lines back before the erase: r points into the entry that the erase
    // destroys.
    if (auto *r = std::get_if<LineRequest>(&it->second.kind)) chip_at(r->chip)->release(*r);
    state.fds.erase(it);
    return 0;
}

// Checks the access mode, then the injected read error, then lets the descriptor's kind answer.
// The fault record is fetched by path on each call, so a fault set after the open still applies.
// read_at_most is passed on only for sysfs attributes and files.
long Board::Impl::read(int fd, void *buf, size_t len)
{
    Descriptor *d = find(fd);
    if (!d || d->accmode == O_WRONLY) return -EBADF;
    FileFaults f = files.faults_of(d->path);
    if (f.read_err) return -f.read_err;
    return std::visit(
        overloaded{
            [&](I2cClient &c) -> long { return i2c.read(c, buf, len, before_transfer(fd)); },
            [&](ChipHandle &) -> long {
                return -EAGAIN;
            },  // no watched lines, so no line info events
            [&](LineRequest &) -> long {
                // A buffer too small for one event is an error in itself; a large enough one finds
                // nothing to read.
                return len < sizeof(gpio_v2_line_event) ? -EINVAL : -EAGAIN;  // no edge events
            },
            [&](SysfsAttr &a) -> long { return sysfs.read(a, buf, len, f.read_at_most); },
            [&](DevNull &) -> long { return 0; },
            [&](Special &s) -> long {
                if (s.type == S_IFDIR) return -EISDIR;
                if (s.type == S_IFIFO) return 0;  // no writer: its end at once
                // The remaining special types read as endless zeros and fill the whole buffer.
                std::memset(buf, 0, len);
                return static_cast<long>(len);
            },
            [&](OpenFile &o) -> long {
                return static_cast<long>(read_text(o.text, &o.offset, buf, len, f.read_at_most));
            },
        },
        d->kind);
}

// A line request is added as O_RDONLY, so the access check already refuses it; its lambda is there
// because std::visit must cover every kind.
long Board::Impl::write(int fd, const void *buf, size_t len)
{
    Descriptor *d = find(fd);
    if (!d || d->accmode == O_RDONLY) return -EBADF;
    const std::string &path = d->path;
    return std::visit(
        overloaded{
            [&](I2cClient &c) -> long { return i2c.write(c, buf, len, before_transfer(fd)); },
            [&](ChipHandle &) -> long { return -EINVAL; },
            [&](LineRequest &) -> long { return -EBADF; },
            [&](SysfsAttr &a) -> long {
                return sysfs.write(a, std::string(static_cast<const char *>(buf), len));
            },
            [&](OpenFile &o) -> long { return files.write(path, o, buf, len); },
            [&](DevNull &) -> long { return static_cast<long>(len); },
            [&](Special &s) -> long { return s.type == S_IFIFO ? -EPIPE : static_cast<long>(len); },
        },
        d->kind);
}

// Bus clients, chips and line requests each have their own ioctl code; every other kind answers
// -ENOTTY. A request to a chip can itself create a descriptor, through add_request.
int Board::Impl::ioctl(int fd, unsigned long req, void *arg)
{
    Descriptor *d = find(fd);
    if (!d) return -EBADF;
    // Given to the chip so it can turn a line request into an fd without knowing the descriptor
    // table. The chip's index is stamped on the request first, because close() and later ioctls on
    // the new fd find their chip by it.
    auto add_request = [this, d](LineRequest &&r) {
        r.chip = std::get<ChipHandle>(d->kind).index;
        return add({"anon_inode:gpio-line", O_RDONLY, std::move(r)});
    };
    return std::visit(
        overloaded{
            [&](I2cClient &c) { return i2c.ioctl(c, req, arg, before_transfer(fd)); },
            [&](ChipHandle &h) { return chip_at(h.index)->chip_ioctl(req, arg, add_request); },
            [&](LineRequest &r) { return chip_at(r.chip)->request_ioctl(r, req, arg); },
            [&](auto &) { return -ENOTTY; },
        },
        d->kind);
}

int Board::Impl::fstat(int fd, struct stat *st)
{
    Descriptor *d = find(fd);
    if (!d) return -EBADF;
    if (!st) return -EFAULT;
    *st = {};
    st->st_nlink = 1;
    st->st_blksize = 4096;
    // The visitor returns the mode and, for files and attributes, sets st_size on the way. The
    // auto & case covers the bus, the chips and the null device as character devices.
    st->st_mode =
        std::visit(overloaded{
                       [&](OpenFile &o) -> mode_t {
                           st->st_size = static_cast<off_t>(o.text.size());
                           return S_IFREG | 0644;
                       },
                       [&](SysfsAttr &) -> mode_t {
                           st->st_size = 4096;  // what sysfs says of every attribute
                           return S_IFREG | 0644;
                       },
                       [&](Special &s) -> mode_t { return s.type | 0644; },
                       [&](LineRequest &) -> mode_t { return 0600; },  // an anonymous inode
                       [&](auto &) -> mode_t { return S_IFCHR | 0660; },
                   },
                   d->kind);
    return 0;
}

// Locks conflict by path across descriptors, and with paths in locked_outside, which stand for
// holders outside this table. The lock is one flag, so LOCK_SH and LOCK_EX are treated alike.
int Board::Impl::flock(int fd, int operation)
{
    Descriptor *d = find(fd);
    if (!d) return -EBADF;
    // LOCK_NB is only a modifier, so it is masked off before the operation is compared and looked
    // at again on a conflict.
    const int op = operation & ~LOCK_NB;
    if (op == LOCK_UN) {
        d->locked = false;
        return 0;
    }
    if (op != LOCK_EX && op != LOCK_SH) return -EINVAL;
    bool held = state.locked_outside.count(d->path) != 0;
    // The descriptor's own lock is skipped, so locking the same fd twice succeeds.
    for (const auto &[other, o] : state.fds)
        if (other != fd && o.locked && o.path == d->path) held = true;
    if (held) {
        if (operation & LOCK_NB) return -EWOULDBLOCK;
        std::fprintf(stderr, "hatmon-board: flock of %s, held elsewhere, waits for ever\n",
                     d->path.c_str());
        // Nothing could release the lock while this call waited, so a blocking request stops the
        // program instead of hanging it.
        std::abort();
    }
    d->locked = true;
    return 0;
}

namespace {

bool valid_sleep(const timespec *req)
{
    return req->tv_nsec >= 0 && req->tv_nsec < NS_PER_S && req->tv_sec >= 0;
}

// A pending signal that *mask lets through and that a handler catches: it is
// delivered as soon as the mask is in place, and ends a pause.
bool pending_through(const sigset_t &mask)
{
    // sigpending reports signals that are raised but blocked now; those are the ones a looser mask
    // would release.
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(&pending, sig) != 1 || sigismember(&mask, sig) == 1) continue;
        struct sigaction sa;
        // A null new action only reads the current one. Default and ignored signals do not count,
        // since no handler would run for them.
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL &&
            sa.sa_handler != SIG_IGN)
            return true;
    }
    return false;
}

}  // namespace

// The hook draws and allocates; the stop's handler only records, so signals
// may come while it runs.
void Board::Impl::after_sleep()
{
    if (attached.sleep_hook) attached.sleep_hook();
}

// Checks the request, shows the panel to the wear model before time moves, then sleeps on the
// board's clock. The hook runs after a sleep that was not cut by the fault.
int Board::Impl::sleep(const timespec *req, timespec *rem)
{
    if (!req) return -EFAULT;
    if (!valid_sleep(req)) return -EINVAL;
    wear.observe(clock.now_ns(), *panel);
    // A countdown shared with pause(): set to 3, the third sleep or pause gets the signal. Zero
    // means no fault, and the count stays at zero once it has fired.
    if (state.raise_sleep > 0 && --state.raise_sleep == 0) {
        // The signal comes once raise_sleep_after of the time has passed (0:
        // before any), and the sleep ends with the rest.
        clock.sleep_cut(*req, state.raise_sleep_after, rem);
        // Raised after the clock has moved, so a handler that reads the time sees the cut sleep's
        // end.
        raise(state.raise_sleep_sig);
        return -EINTR;
    }
    int result = clock.sleep(*req, rem);
    after_sleep();
    return result;
}

// Models ppoll on a simulated clock, and on a real one when the fault is due; otherwise
// clock.pause() does the whole job. Returns -EINTR when a signal ended it, and the hook runs on
// both ways out.
int Board::Impl::pause(const timespec *req, timespec *rem, const sigset_t *mask)
{
    if (!req || !mask) return -EFAULT;
    if (!valid_sleep(req)) return -EINVAL;
    wear.observe(clock.now_ns(), *panel);
    bool fault = state.raise_sleep > 0 && --state.raise_sleep == 0;
    if (fault || !clock.real()) {
        // As ppoll does: the mask goes in for the sleep only, and a signal it
        // lets through is delivered at once. One already pending ends the pause
        // before any of its time passes, and so does the fault's signal.
        bool woke = pending_through(*mask);
        // pending_through() must be asked before the mask goes in: sigprocmask delivers a released
        // signal before it returns, and the signal is then no longer pending.
        sigset_t outside;
        sigprocmask(SIG_SETMASK, mask, &outside);
        bool cut = false;
        if (fault && !woke) {
            // A signal the mask lets through comes once raise_sleep_after of
            // the pause has passed (0: before any), and the pause ends with
            // the rest; one it holds waits.
            cut = woke = sigismember(mask, state.raise_sleep_sig) != 1;
            if (cut) clock.sleep_cut(*req, state.raise_sleep_after, rem);
            // Raised while the pause's mask is in place, so a signal it lets through runs its
            // handler here and one it blocks stays pending.
            raise(state.raise_sleep_sig);
        }
        sigprocmask(SIG_SETMASK, &outside, nullptr);
        if (woke) {
            // Without a cut no time has passed, so the whole request is still left to wait.
            if (!cut) {
                clock.sleep_interrupted();
                if (rem) *rem = *req;
            }
            after_sleep();
            return -EINTR;
        }
    }
    // A real pause is ppoll's own; a fault's signal that the mask holds waits.
    int result = clock.pause(*req, rem, *mask);
    after_sleep();
    return result;
}

}  // namespace vboard

// ---------------------------------------------------------------- the OS seam

namespace {

using vboard::Board;

// Reaches the board without the check or the count; OS calls go through Enter() instead.
Board::Impl &S()
{
    return vboard::board().impl();
}

// The one place where the board's negative errno becomes -1 and errno.
template <class T> T os_result(T r)
{
    // A success passes through and leaves errno alone. For example -ENOENT, which is -2 on Linux,
    // becomes a return of -1 with errno 2.
    if (r >= 0) return r;
    errno = static_cast<int>(-r);
    return -1;
}

void (*seam_check)(void) = nullptr;

// The start of every OS call: the registered check first (when it ends the
// process the call is never made, nor counted), then the count and the
// signal fault.
Board::Impl &Enter()
{
    // The order matters: a check that does not return leaves calls and the raise_call countdown
    // untouched.
    if (seam_check) seam_check();
    Board::Impl &s = S();
    s.state.calls++;
    if (s.state.raise_call > 0 && --s.state.raise_call == 0) {
        // The time is stored before raise(), because the handler runs inside it and may look at
        // the stamp or not return.
        s.state.raised_at = s.clock.now_ns();
        raise(s.state.raise_call_sig);
    }
    return s;
}

}  // namespace

extern "C" {

// Replaces the check, and null removes it. It is not an OS call itself, so it is neither counted
// nor logged.
void OS_Set_Check(void (*check)(void))
{
    seam_check = check;
}

// Null is answered here because s.open() takes a std::string, which cannot be built from a null
// pointer. The log gets the caller's view of the result, -1 rather than the errno.
int OS_Open(const char *path, int flags)
{
    Board::Impl &s = Enter();
    int r = os_result(path ? s.open(path, flags) : -EFAULT);
    s.calls.add(std::string("open ") + (path ? path : "null"), r);
    return r;
}

int OS_Create(const char *path, int flags, mode_t mode)
{
    Board::Impl &s = Enter();
    int r = os_result(path ? s.create(path, flags, mode) : -EFAULT);
    s.calls.add(std::string("create ") + (path ? path : "null"), r);
    return r;
}

int OS_Fchmod(int fd, mode_t mode)
{
    Board::Impl &s = Enter();
    int r = os_result(s.fchmod(fd, mode));
    // Logs the mode as the octal digits a reader expects, 0640 as "640"; snprintf cuts whatever
    // would not fit.
    char octal[8];
    snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    s.calls.add("fchmod " + std::to_string(fd) + " " + octal, r);
    return r;
}

int OS_Rename(const char *from, const char *to)
{
    Board::Impl &s = Enter();
    int r = os_result(from && to ? s.files.rename(from, to) : -EFAULT);
    s.calls.add(std::string("rename ") + (from ? from : "null") + " " + (to ? to : "null"), r);
    return r;
}

int OS_Unlink(const char *path)
{
    Board::Impl &s = Enter();
    int r = os_result(path ? s.files.unlink(path) : -EFAULT);
    s.calls.add(std::string("unlink ") + (path ? path : "null"), r);
    return r;
}

int OS_Close(int fd)
{
    Board::Impl &s = Enter();
    int r = os_result(s.close(fd));
    s.calls.add("close " + std::to_string(fd), r);
    return r;
}

ssize_t OS_Read(int fd, void *buf, size_t len)
{
    Board::Impl &s = Enter();
    ssize_t r = os_result<ssize_t>(s.read(fd, buf, len));
    s.calls.add("read " + std::to_string(fd) + " " + std::to_string(len), r);
    return r;
}

ssize_t OS_Write(int fd, const void *buf, size_t len)
{
    Board::Impl &s = Enter();
    ssize_t r = os_result<ssize_t>(s.write(fd, buf, len));
    s.calls.add("write " + std::to_string(fd) + " " + std::to_string(len), r);
    return r;
}

int OS_Ioctl(int fd, unsigned long request, void *arg)
{
    Board::Impl &s = Enter();
    // The words are made before the call, since an ioctl may overwrite the struct behind arg, and
    // only when the log is on, to save the formatting.
    std::string what = s.calls.on() ? vboard::CallLog::ioctl_words(fd, request, arg) : "";
    int r = os_result(s.ioctl(fd, request, arg));
    s.calls.add(what, r);
    return r;
}

int OS_Fstat(int fd, struct stat *st)
{
    Board::Impl &s = Enter();
    int r = os_result(s.fstat(fd, st));
    s.calls.add("fstat " + std::to_string(fd), r);
    return r;
}

int OS_Flock(int fd, int operation)
{
    Board::Impl &s = Enter();
    int r = os_result(s.flock(fd, operation));
    s.calls.add("flock " + std::to_string(fd) + " " + std::to_string(operation), r);
    return r;
}

// The board's tree has folders only as faults: one that is not there
// (fail_folder ENOENT) is there once made; any other is there already.
int OS_Mkdir(const char *path, mode_t mode)
{
    Board::Impl &s = Enter();
    (void)mode;
    int r = 0;
    if (!path) {
        r = os_result(-EFAULT);
    } else {
        vboard::FolderFaults &f = s.files.folder_faults(path);
        // The insert is tried only for a folder marked ENOENT. A first mkdir clears the mark and
        // returns 0; a second finds change_err at 0 and gets EEXIST.
        if (f.change_err == ENOENT && s.state.folders.insert(path).second)
            f.change_err = 0;
        else
            r = os_result(-EEXIST);
    }
    s.calls.add(std::string("mkdir ") + (path ? path : "null"), r);
    return r;
}

// On failure *list is left as it was; with no interfaces the call succeeds and sets it to null. A
// list handed out counts as outstanding until OS_FreeIfAddrs gets it back.
int OS_GetIfAddrs(struct ifaddrs **list)
{
    Board::Impl &s = Enter();
    int r = os_result(s.ifaddrs.get(list));
    s.calls.add("getifaddrs", r);
    return r;
}

// Null is ignored, and a pointer that is not an outstanding list is counted as a bad free rather
// than freed.
void OS_FreeIfAddrs(struct ifaddrs *list)
{
    Board::Impl &s = Enter();
    s.ifaddrs.free(list);
    s.calls.add("freeifaddrs", 0);
}

int OS_Sleep(const struct timespec *req, struct timespec *rem)
{
    Board::Impl &s = Enter();
    int r = os_result(s.sleep(req, rem));
    s.calls.add("sleep " + vboard::CallLog::ns_words(req), r);
    return r;
}

int OS_Pause(const struct timespec *req, struct timespec *rem, const sigset_t *mask)
{
    Board::Impl &s = Enter();
    int r = os_result(s.pause(req, rem, mask));
    s.calls.add("pause " + vboard::CallLog::ns_words(req), r);
    return r;
}

int OS_Clock(struct timespec *now)
{
    Board::Impl &s = Enter();
    int r = 0;
    if (!now) {
        r = os_result(-EFAULT);
    } else {
        int64_t t = s.clock.now_ns();
        // Splits nanoseconds into whole seconds and the rest: 1500000000 gives 1 s and 500000000
        // ns.
        now->tv_sec = static_cast<time_t>(t / vboard::NS_PER_S);
        now->tv_nsec = static_cast<long>(t % vboard::NS_PER_S);
    }
    s.calls.add("clock", r);
    return r;
}

int OS_Time(struct timespec *now)
{
    Board::Impl &s = Enter();
    int r = 0;
    if (!now) {
        r = os_result(-EFAULT);
    } else {
        // Wall time is worked out from the board's clock reading, not read from the host here, and
        // the wall model is told whether that clock is real.
        int64_t t = s.wall.utc_ns(s.clock.now_ns(), s.clock.real());
        now->tv_sec = static_cast<time_t>(t / vboard::NS_PER_S);
        now->tv_nsec = static_cast<long>(t % vboard::NS_PER_S);
    }
    s.calls.add("time", r);
    return r;
}

int OS_LocalTime(struct tm *now)
{
    Board::Impl &s = Enter();
    int r = os_result(now ? s.wall.local_time(s.clock.now_ns(), s.clock.real(), now) : -EFAULT);
    s.calls.add("localtime", r);
    return r;
}

// Returns 1 when the state was taken, 0 when there is no socket, and -1 with errno on a failure,
// much like sd_notify.
int OS_Notify(const char *state)
{
    // Tested through S(), before Enter(), so without a socket the call is not checked, counted or
    // logged.
    if (!S().state.notify_socket) return 0;
    Board::Impl &s = Enter();
    // The count goes up first, so calls are numbered from 1 and a failure stored under 2 hits the
    // second call. A null state uses up a number too.
    auto failure = s.state.notify_failures.find(++s.state.notify_calls);
    int r = 1;
    if (!state) {
        r = os_result(-EFAULT);
    } else if (failure != s.state.notify_failures.end()) {
        r = os_result(-failure->second);
        // Each failure is used once, and erased only after its errno has been read through the
        // iterator.
        s.state.notify_failures.erase(failure);
    } else {
        // Only accepted states are counted, so first_notification is the first one that got
        // through, not the first one tried.
        if (s.state.notifications++ == 0) s.state.first_notification = state;
        s.state.last_notification = state;
    }
    s.calls.add(std::string("notify ") + vboard::CallLog::text_words(state), r);
    return r;
}
}
