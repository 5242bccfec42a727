// The device layer's state and how it keeps its contracts (DEV_Config.h).
#include "DEV_Config.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "os.h"
#include "pinlib.h"

int INT_PIN = 0;
int fd = -1;

// ---- Cooperative stop ----
//
// The rule: once a stop is requested, nothing reaches the outside but the
// routine. The OS seam runs DEV_Stop_Check before every call it makes. Every
// pin-library call and console line of this file goes through Guarded(),
// which runs the check first. So a pin library that does not go through our
// seam is stopped all the same. So is a console line after the request. The
// OS calls that come next after a pin-library call (the close before a
// re-selection, the pause before a write is tried again) are checked by the
// seam. While the routine runs, its own calls pass the check.

static void (*stop_routine)(void) = nullptr;
static volatile sig_atomic_t stop_pending = 0;
static volatile sig_atomic_t stop_running = 0;

static void DEV_Stop_Check(void)
{
    if (!stop_pending || stop_running || stop_routine == nullptr) {
        return;
    }
    stop_running = 1;
    stop_routine();
}

template <typename F, typename... A>
static inline auto Guarded(F call, A... args) -> decltype(call(args...))
{
    DEV_Stop_Check();
    return call(args...);
}

const int DEV_STOP_SIGNALS[DEV_STOP_SIGNAL_COUNT] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void DEV_Stop_Arm(void (*routine)(void))
{
    stop_routine = routine;
    OS_Set_Check(routine != nullptr ? DEV_Stop_Check : nullptr);
}

void DEV_Stop_Request(void)
{
    if (!stop_running) {
        stop_pending = 1;
    }
}

// ---- Pins, delay, SPI ----

void DEV_GPIO_Mode(UWORD pin, UWORD mode)
{
    if (mode == 0) {
        Guarded(pinMode, pin, INPUT);
        Guarded(pullUpDnControl, pin, PUD_UP);
    } else {
        Guarded(pinMode, pin, OUTPUT);
    }
}

void DEV_Digital_Write(UWORD pin, UBYTE value)
{
    Guarded(digitalWrite, pin, value);
}

UBYTE DEV_Digital_Read(UWORD pin)
{
    return (UBYTE)(Guarded(digitalRead, pin) & 0xFF);
}

// The stop signals are held from the test of the request on. They are let in
// for the sleep alone. So a request that comes after the test ends the sleep
// at once.
void DEV_Delay_ms(UDOUBLE ms)
{
    if (stop_routine == nullptr) {
        delay(ms);
        return;
    }
    sigset_t stop_signals, outside;
    sigemptyset(&stop_signals);
    for (int sig : DEV_STOP_SIGNALS) {
        sigaddset(&stop_signals, sig);
    }
    sigprocmask(SIG_BLOCK, &stop_signals, &outside);
    sigset_t during = outside;
    for (int sig : DEV_STOP_SIGNALS) {
        sigdelset(&during, sig);
    }

    struct timespec req, rem;
    req.tv_sec = (time_t)(ms / 1000);
    req.tv_nsec = (long)(ms % 1000) * 1000000L;
    // Another signal's handler may cut the sleep short: the rest is slept.
    while (!stop_pending && OS_Pause(&req, &rem, &during) < 0 && errno == EINTR) {
        req = rem;
    }
    sigprocmask(SIG_SETMASK, &outside, nullptr);
    DEV_Stop_Check();
}

void DEV_SPI_Init(void)
{
}

void DEV_SPI_WriteByte(UBYTE value)
{
    (void)value;
}

void DEV_SPI_Write_nByte(UBYTE *buf, UDOUBLE len)
{
    (void)buf;
    (void)len;
}

// ---- Start-up and the platform check ----

#define ISSUE_PATH "/etc/issue"
#define ISSUE_BUF_SIZE 20
#define PLATFORM_NAME "Raspbian"
#define PLATFORM_MATCH_LEN 6  // "Raspbi": the first word must begin with it
#define PLATFORM_MIN_WORD 5   // shorter first words are not even compared
#define PLATFORM_RASPBIAN 'R'
#define PLATFORM_WORD_TOO_SHORT -2  // not Raspbian, and "Unrecognizable" is due
#define PANEL_BUS_ADDR 0x3C
#define INT_PIN_GPIO 4
#define DEV_NULL_PATH "/dev/null"

// 64-bit Raspberry Pi OS says "Debian" in /etc/issue; a Pi is then known by
// its device tree, whose model is a NUL-terminated text such as
// "Raspberry Pi 4 Model B Rev 1.4". The longest a Pi gives is well under the
// buffer; a file that fills it is too long.
#define MODEL_PATH "/sys/firmware/devicetree/base/model"
#define MODEL_BUF_SIZE 64
#define MODEL_PREFIX "Raspberry Pi"

// The first word of /etc/issue ends at its first space, at the end of the file
// or when the buffer is full, whichever comes first. *line_open tells whether
// the "Current environment: " line was left without its end.
// The platform check's own console lines; hatmon-fan-off makes it silently.
static bool platform_quiet = false;

template <typename F, typename... A> static inline void Said(F call, A... args)
{
    if (!platform_quiet) {
        Guarded(call, args...);
    }
}

static int DEV_Issue_Testing(bool *line_open)
{
    *line_open = true;
    int file = OS_Open(ISSUE_PATH, O_RDONLY);
    Said(fputs, "Current environment: ", stdout);
    if (file < 0) {
        return -1;
    }

    char issue[ISSUE_BUF_SIZE];
    int len = 0;
    while (len < ISSUE_BUF_SIZE) {
        ssize_t got = OS_Read(file, &issue[len], 1);
        if (got < 0) {
            OS_Close(file);
            return -1;
        }
        if (got == 0 || issue[len] == ' ') {
            break;
        }
        Said(putchar, issue[len]);
        len++;
    }
    OS_Close(file);

    Said(puts, "\r");
    *line_open = false;
    if (len < PLATFORM_MIN_WORD) {
        return PLATFORM_WORD_TOO_SHORT;
    }
    // The word's end counts as a space, which differs from every letter.
    for (int i = 0; i < PLATFORM_MATCH_LEN; i++) {
        if (i >= len || issue[i] != PLATFORM_NAME[i]) {
            return -1;
        }
    }
    return PLATFORM_RASPBIAN;
}

// Whether the device tree names a Raspberry Pi. Anything but a whole model
// text that ends inside the buffer is not one: no file, a failed read, an
// empty file, one without its NUL or one too long.
static bool DEV_Model_Testing(void)
{
    int file = OS_Open(MODEL_PATH, O_RDONLY);
    if (file < 0) {
        return false;
    }
    char model[MODEL_BUF_SIZE];
    size_t len = 0;
    while (len < sizeof model) {
        ssize_t got = OS_Read(file, &model[len], sizeof model - len);
        if (got < 0) {
            OS_Close(file);
            return false;
        }
        if (got == 0) {
            break;
        }
        len += (size_t)got;
    }
    OS_Close(file);

    if (len == 0 || len == sizeof model || model[len - 1] != '\0') {
        return false;
    }
    return strncmp(model, MODEL_PREFIX, strlen(MODEL_PREFIX)) == 0;
}

static int DEV_Equipment_Testing(void)
{
    bool line_open;
    const int issue = DEV_Issue_Testing(&line_open);
    if (issue == PLATFORM_RASPBIAN) {
        return PLATFORM_RASPBIAN;
    }
    // "Unrecognizable" only once the model has refused too: a Pi known by its
    // device tree runs, and the console must not say otherwise.
    if (!DEV_Model_Testing()) {
        if (issue == PLATFORM_WORD_TOO_SHORT) {
            Said(puts, "Unrecognizable\r");
        }
        return -1;
    }
    if (line_open) {
        Said(puts, "\r");
    }
    return PLATFORM_RASPBIAN;
}

UBYTE DEV_Platform_Recognised(void)
{
    platform_quiet = true;
    const bool pi = DEV_Equipment_Testing() == PLATFORM_RASPBIAN;
    platform_quiet = false;
    return pi ? 1 : 0;
}

void GPIO_Config(void)
{
    if (DEV_Equipment_Testing() == PLATFORM_RASPBIAN) {
        INT_PIN = INT_PIN_GPIO;
    } else {
        Guarded(puts, "Device read failed or unrecognized!!!\r");
        Guarded(exit, 1);
    }
    DEV_GPIO_Mode((UWORD)INT_PIN, 0);
}

// An open that gives 3 or more shows that all three are there.
void DEV_Std_Streams(void)
{
    int got;
    while ((got = OS_Open(DEV_NULL_PATH, O_RDWR)) >= 0 && got <= STDERR_FILENO) {}
    if (got > STDERR_FILENO) {
        OS_Close(got);
    }
}

// ---- One instance ----

// The holder writes its process number here, right-aligned in a field of
// fixed width, so that it covers an earlier holder's whole.
#define DEV_LOCK_PID_FORMAT "%10ld\n"
#define DEV_LOCK_PID_SIZE 11

static int lock_fd = -1;

// The holder's process number as it wrote it; 0 when there is none to read
// (a holder that has not written it yet).
static long DEV_Lock_Holder(int file)
{
    char text[DEV_LOCK_PID_SIZE + 1];
    const ssize_t got = OS_Read(file, text, DEV_LOCK_PID_SIZE);
    long pid = 0;
    for (ssize_t i = 0; i < got && text[i] != '\n'; i++) {
        if (text[i] >= '0' && text[i] <= '9' && pid < 100000000L) {
            pid = pid * 10 + (text[i] - '0');
        } else if (text[i] != ' ') {
            return 0;
        }
    }
    return pid;
}

int DEV_Instance_Lock(const char *who, int create, const char *held_then)
{
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    int file = create ? OS_Create(DEV_LOCK_PATH, flags, 0644)
                      : OS_Open(DEV_LOCK_PATH, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (file < 0 && errno == ENOENT && create) {
        // Started by hand as root: the folder the unit makes for it is not there.
        if (OS_Mkdir(DEV_LOCK_DIR, 0755) == 0 || errno == EEXIST) {
            file = OS_Create(DEV_LOCK_PATH, flags, 0644);
        }
    }
    if (file < 0) {
        if (errno == ENOENT && !create) {
            return 0;  // no service has run since the boot
        }
        Guarded(printf, "%s: " DEV_LOCK_PATH " cannot be opened (%s); %s\r\n", who, strerror(errno),
                held_then);
        return 1;
    }
    if (OS_Flock(file, LOCK_EX | LOCK_NB) < 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            const long pid = DEV_Lock_Holder(file);
            if (pid > 0) {
                Guarded(printf,
                        "%s: " DEV_LOCK_PATH " is held by process %ld, a hatmon running; %s\r\n",
                        who, pid, held_then);
            } else {
                Guarded(printf, "%s: " DEV_LOCK_PATH " is held, by a hatmon running; %s\r\n", who,
                        held_then);
            }
        } else {
            Guarded(printf, "%s: " DEV_LOCK_PATH " cannot be locked (%s); %s\r\n", who,
                    strerror(err), held_then);
        }
        OS_Close(file);
        return 1;
    }
    if (create) {
        char pid[24];
        const int len = snprintf(pid, sizeof pid, DEV_LOCK_PID_FORMAT, (long)getpid());
        // A holder that cannot say its number still holds the lock.
        (void)OS_Write(file, pid, len > 0 ? (size_t)len : 0);
    }
    lock_fd = file;
    return 0;
}

UBYTE DEV_ModuleInit(void)
{
    if (Guarded(wiringPiSetupGpio) < 0) {
        Guarded(puts, "set wiringPi lib failed\t!!! \r");
        return 1;
    }
    Guarded(puts, "set wiringPi lib success  !!! \r");
    GPIO_Config();
    DEV_I2C_Init(PANEL_BUS_ADDR);
    return 0;
}

void DEV_ModuleExit(void)
{
}

// ---- I2C register access ----

// The bus node can be missing (i2c-dev not loaded, I2C switched off) or
// refused. Every byte opens the bus anew, so the service comes back by itself
// once it is there; the console says so at each change, not at every byte.
static bool bus_unavailable = false;
static UDOUBLE open_failures = 0;
static UDOUBLE writes_retried[I2C_WRITE_KINDS];
static UDOUBLE writes_given_up[I2C_WRITE_KINDS];

// Out of the way of the usual open. Nearly every byte's open succeeds as the
// one before did. Such an open prints nothing. So it has no line to hold for
// a pending stop.
__attribute__((noinline)) static void DEV_I2C_Open_Changed(void)
{
    const bool unavailable = fd < 0;
    if (unavailable) {
        open_failures++;
    }
    if (unavailable == bus_unavailable) {
        return;
    }
    Guarded(puts, unavailable ? "I2C bus open failed !!!\r" : "I2C bus open success !!!\r");
    bus_unavailable = unavailable;
}

static inline void DEV_I2C_Note_Open(void)
{
    if (fd >= 0 && !bus_unavailable) {
        return;
    }
    DEV_I2C_Open_Changed();
}

UDOUBLE DEV_I2C_Open_Failures(void)
{
    return open_failures;
}

UDOUBLE I2C_Writes_Retried(int kind)
{
    return kind >= 0 && kind < I2C_WRITE_KINDS ? writes_retried[kind] : 0;
}

UDOUBLE I2C_Writes_Given_Up(int kind)
{
    return kind >= 0 && kind < I2C_WRITE_KINDS ? writes_given_up[kind] : 0;
}

UBYTE DEV_I2C_Unavailable(void)
{
    return bus_unavailable ? 1 : 0;
}

void DEV_I2C_Init(UBYTE addr)
{
    Guarded(puts, "WIRINGPI I2C Device\r");
    fd = Guarded(wiringPiI2CSetup, addr);
    DEV_I2C_Note_Open();
}

void I2C_SET_Addr(UBYTE addr)
{
    if (fd >= 0) {
        Guarded(OS_Close, fd);
    }
    // Nothing is open until the new handle arrives, so a stop routine that
    // re-selects from here closes nothing twice.
    fd = -1;
    fd = Guarded(wiringPiI2CSetup, addr);
    DEV_I2C_Note_Open();
}

static UBYTE write_given_up = 0;

UBYTE I2C_Write_Given_Up(void)
{
    return write_given_up;
}

// After a rejected try: pauses and returns 1 when another try is due, or
// records the write as given up and returns 0. A signal ends the pause early.
static int I2C_Retry(int tries, int kind)
{
    if (tries == 1) {
        writes_retried[kind]++;
    }
    if (tries >= I2C_WRITE_ATTEMPTS) {
        writes_given_up[kind]++;
        write_given_up = 1;
        return 0;
    }
    const long pause_us = (long)I2C_RETRY_FIRST_PAUSE_US << (tries - 1);
    const struct timespec pause = {0, pause_us * 1000L};
    Guarded(OS_Sleep, &pause, nullptr);
    return 1;
}

// The tries after a rejected first one, out of the way of the first: a frame
// makes that one 524 times and nearly always needs no other.
__attribute__((noinline)) static void I2C_Write_Byte_Again(UBYTE reg, UBYTE value)
{
    for (int tries = 1; I2C_Retry(tries, I2C_REGISTER_WRITES); tries++) {
        if (Guarded(wiringPiI2CWriteReg8, fd, reg, value) == 0) {
            write_given_up = 0;
            return;
        }
    }
}

void I2C_Write_Byte(UBYTE reg, UBYTE value)
{
    if (Guarded(wiringPiI2CWriteReg8, fd, reg, value) == 0) {
        write_given_up = 0;
        return;
    }
    I2C_Write_Byte_Again(reg, value);
}

// The panel driver's path: each value a re-selection and a register write,
// the frame's 524 times over. While the handle is open on a bus that is
// there, the re-selection is I2C_SET_Addr's without its tests. That state
// makes them void. The close needs no check of its own: the seam checks
// before every call.
// False when the write was given up. The value is read where it lies for each
// try. So none is kept across the library call.
static inline bool I2C_Write_Taken(UBYTE reg, const UBYTE *value)
{
    if (Guarded(wiringPiI2CWriteReg8, fd, reg, *value) == 0) {
        return true;
    }
    I2C_Write_Byte_Again(reg, *value);
    return !write_given_up;
}

UWORD I2C_Write_Reselected(UBYTE addr, UBYTE reg, const UBYTE *values, UWORD count)
{
    const UBYTE *const end = values + count;
    for (const UBYTE *p = values; p != end; p++) {
        if (fd >= 0 && !bus_unavailable) {
            // Opens that succeed keep the bus there: only the handle is tested.
            for (;;) {
                OS_Close(fd);
                fd = -1;
                fd = Guarded(wiringPiI2CSetup, addr);
                if (fd < 0) {
                    DEV_I2C_Open_Changed();
                    break;
                }
                if (!I2C_Write_Taken(reg, p)) {
                    return (UWORD)(p - values + 1);
                }
                if (++p == end) {
                    write_given_up = 0;
                    return count;
                }
            }
        } else {
            I2C_SET_Addr(addr);
        }
        if (!I2C_Write_Taken(reg, p)) {
            return (UWORD)(p - values + 1);
        }
    }
    if (count > 0) {
        write_given_up = 0;
    }
    return count;
}

int I2C_Read_Byte(UBYTE reg)
{
    return Guarded(wiringPiI2CReadReg8, fd, reg);
}

int I2C_Read_Word(UBYTE reg)
{
    return Guarded(wiringPiI2CReadReg16, fd, reg);
}

__attribute__((noinline)) static void I2C_Write_OnlyByte_Again(UBYTE value)
{
    for (int tries = 1; I2C_Retry(tries, I2C_BYTE_WRITES); tries++) {
        if (Guarded(wiringPiI2CWrite, fd, value) == 0) {
            write_given_up = 0;
            return;
        }
    }
}

void I2C_Write_OnlyByte(UBYTE value)
{
    if (Guarded(wiringPiI2CWrite, fd, value) == 0) {
        write_given_up = 0;
        return;
    }
    I2C_Write_OnlyByte_Again(value);
}

int I2C_Read_OnlyByte_Result(void)
{
    return Guarded(wiringPiI2CRead, fd);
}

UBYTE I2C_Read_OnlyByte(void)
{
    return (UBYTE)(Guarded(wiringPiI2CRead, fd) & 0xFF);
}

void DEV_Reset_State(void)
{
    DEV_Stop_Arm(nullptr);
    stop_pending = 0;
    stop_running = 0;
    INT_PIN = 0;
    fd = -1;
    lock_fd = -1;
    bus_unavailable = false;
    write_given_up = 0;
    open_failures = 0;
    memset(writes_retried, 0, sizeof writes_retried);
    memset(writes_given_up, 0, sizeof writes_given_up);
}
