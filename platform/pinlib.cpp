// Our pin library over the OS seam: I2C through i2c-dev with SMBus transfers,
// GPIO through the character device (uAPI v2), delay through the seam's sleep.
#include "pinlib.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "os.h"

namespace {

// ---- I2C ----

constexpr const char *I2C_BUS = "/dev/i2c-1";  // the bus of the 40-pin header

int smbus(int fd, uint8_t read_write, uint8_t command, uint32_t size, i2c_smbus_data *data)
{
    i2c_smbus_ioctl_data args;
    args.read_write = read_write;
    args.command = command;
    args.size = size;
    args.data = data;
    return OS_Ioctl(fd, I2C_SMBUS, &args);
}

// ---- GPIO ----

// Labels of the pin controllers that serve the Pi's 40-pin header.
const char *const HEADER_CHIP_LABELS[] = {"pinctrl-bcm2711", "pinctrl-bcm2835", "pinctrl-rp1"};
constexpr int MAX_CHIPS = 16;
constexpr int MAX_PINS = GPIO_V2_LINES_MAX;
constexpr const char *CONSUMER = "hatmon";

enum { BIAS_AS_IS = -1 };

struct PinState {
    int fd;       // line request, -1 = not requested yet
    bool output;  // direction of the held request
    int bias;     // PUD_OFF/PUD_DOWN/PUD_UP, or BIAS_AS_IS until set
    int level;    // last level written, the start value when it becomes an output
};

int chip_fd = -1;
PinState pins[MAX_PINS];  // valid while chip_fd is: wiringPiSetupGpio sets both

void forget_pins()
{
    for (PinState &p : pins) p = PinState{-1, false, BIAS_AS_IS, 0};
}

PinState *pin_state(int pin)
{
    if (chip_fd < 0 || pin < 0 || pin >= MAX_PINS) return nullptr;
    return &pins[pin];
}

uint64_t bias_flag(int bias)
{
    switch (bias) {
        case PUD_OFF: return GPIO_V2_LINE_FLAG_BIAS_DISABLED;
        case PUD_DOWN: return GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
        case PUD_UP: return GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
        default: return 0;
    }
}

// Direction and bias together: the kernel applies a config as a whole, and an
// output reconfigured without a start value would drop to 0.
void fill_config(gpio_v2_line_config *cfg, const PinState &p, bool output)
{
    memset(cfg, 0, sizeof *cfg);
    cfg->flags = (output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT) | bias_flag(p.bias);
    if (output) {
        cfg->num_attrs = 1;
        cfg->attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        cfg->attrs[0].attr.values = p.level ? 1 : 0;
        cfg->attrs[0].mask = 1;
    }
}

// Requests one line for us, with cfg (nullptr: no flags, which leaves the
// line as it is). The request's descriptor, or -1 with errno.
int request_line(int pin, const gpio_v2_line_config *cfg)
{
    gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    req.offsets[0] = static_cast<uint32_t>(pin);
    req.num_lines = 1;
    snprintf(req.consumer, sizeof req.consumer, "%s", CONSUMER);
    if (cfg) req.config = *cfg;
    if (OS_Ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &req) < 0) return -1;
    return req.fd;
}

// Requests the line, or reconfigures the held request. 0 or -1 with errno.
int configure(int pin, PinState &p, bool output)
{
    if (p.fd >= 0) {
        gpio_v2_line_config cfg;
        fill_config(&cfg, p, output);
        if (OS_Ioctl(p.fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &cfg) == 0) {
            p.output = output;
            return 0;
        }
        // A request that is no longer open is requested afresh; any other
        // refusal stands.
        if (errno != EBADF) return -1;
        p.fd = -1;
    }
    gpio_v2_line_config cfg;
    fill_config(&cfg, p, output);
    int fd = request_line(pin, &cfg);
    if (fd < 0) return -1;
    p.fd = fd;
    p.output = output;
    return 0;
}

bool is_header_chip(int fd)
{
    gpiochip_info info;
    memset(&info, 0, sizeof info);
    if (OS_Ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) return false;
    info.label[sizeof info.label - 1] = '\0';
    for (const char *label : HEADER_CHIP_LABELS)
        if (strcmp(info.label, label) == 0) return true;
    return false;
}

int open_chip(int n)
{
    char path[32];
    snprintf(path, sizeof path, "/dev/gpiochip%d", n);
    return OS_Open(path, O_RDWR | O_CLOEXEC);
}

// True while the chip descriptor still refers to an open GPIO chip.
bool chip_still_open()
{
    gpiochip_info info;
    return chip_fd >= 0 && OS_Ioctl(chip_fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0;
}

// The address of the setup in progress. It waits here during the open, not
// in a register that the open's call would have to save: the panel's every
// byte is a setup. A stop routine that runs at the open's check never returns
// to the setup it cut short, as to no other call.
unsigned i2c_binding;

// The address refused: the descriptor is closed, errno kept. Out of the way
// of the open of every byte of a frame.
__attribute__((noinline, cold)) int refused(int fd)
{
    int err = errno;
    OS_Close(fd);
    errno = err;
    return -1;
}

}  // namespace

extern "C" {

void PINLIB_Reset_State(void)
{
    chip_fd = -1;
    forget_pins();
}

int wiringPiSetupGpio(void)
{
    if (chip_still_open()) return 0;
    // Descriptors that are gone are forgotten, not closed: their numbers may
    // already belong to someone else.
    chip_fd = -1;
    forget_pins();
    // A chip we may not open may be the header's: then gpiochip0 is no stand-in
    // for it, its lines are another controller's.
    int refused = 0;
    for (int n = 0; n < MAX_CHIPS; n++) {
        int fd = open_chip(n);
        if (fd < 0) {
            if ((errno == EACCES || errno == EPERM) && refused == 0) refused = errno;
            continue;
        }
        if (is_header_chip(fd)) {
            chip_fd = fd;
            return 0;
        }
        OS_Close(fd);
    }
    if (refused != 0) {
        errno = refused;
        return -1;
    }
    chip_fd = open_chip(0);
    return chip_fd < 0 ? -1 : 0;
}

void pinMode(int pin, int mode)
{
    PinState *p = pin_state(pin);
    if (p != nullptr) configure(pin, *p, mode == OUTPUT);
}

void pullUpDnControl(int pin, int pud)
{
    PinState *p = pin_state(pin);
    if (p == nullptr || bias_flag(pud) == 0) return;
    p->bias = pud;
    // A pin never configured is an input, as every pin is at power-on.
    configure(pin, *p, p->fd >= 0 && p->output);
}

void digitalWrite(int pin, int value)
{
    PinState *p = pin_state(pin);
    if (p == nullptr) return;
    p->level = value ? 1 : 0;
    // An input keeps the level for when it becomes an output.
    if (p->fd < 0 || !p->output) return;
    gpio_v2_line_values v;
    v.bits = static_cast<uint64_t>(p->level);
    v.mask = 1;
    OS_Ioctl(p->fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v);
}

int digitalRead(int pin)
{
    PinState *p = pin_state(pin);
    if (p == nullptr) return -1;
    if (p->fd < 0) {
        // Taken as it is: no direction or bias flag leaves the pin untouched.
        int fd = request_line(pin, nullptr);
        if (fd < 0) return -1;
        gpio_v2_line_info info;
        memset(&info, 0, sizeof info);
        info.offset = static_cast<uint32_t>(pin);
        p->fd = fd;
        p->output = OS_Ioctl(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0 &&
                    (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    }
    gpio_v2_line_values v;
    v.bits = 0;
    v.mask = 1;
    if (OS_Ioctl(p->fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v) < 0) return -1;
    return static_cast<int>(v.bits & 1);
}

void delay(unsigned int ms)
{
    timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    timespec rem;
    while (OS_Sleep(&req, &rem) < 0 && errno == EINTR) req = rem;
}

int wiringPiI2CSetup(int addr)
{
    i2c_binding = static_cast<unsigned>(addr);
    int fd = OS_Open(I2C_BUS, O_RDWR);
    if (fd < 0) return -1;
    if (OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(static_cast<uintptr_t>(i2c_binding))) < 0)
        return refused(fd);
    return fd;
}

int wiringPiI2CRead(int fd)
{
    i2c_smbus_data data;
    if (smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) < 0) return -1;
    return data.byte & 0xFF;
}

int wiringPiI2CWrite(int fd, int value)
{
    return smbus(fd, I2C_SMBUS_WRITE, static_cast<uint8_t>(value), I2C_SMBUS_BYTE, nullptr);
}

// The panel's every byte is one of these. Its request block is kept from call
// to call, so that only the register and the value are written each time: the
// library runs in one thread, and a stop routine that runs at the seam's check
// before the transfer never returns into it.
int wiringPiI2CWriteReg8(int fd, int reg, int value)
{
    static i2c_smbus_data data;
    static i2c_smbus_ioctl_data args = {I2C_SMBUS_WRITE, 0, I2C_SMBUS_BYTE_DATA, &data};
    args.command = static_cast<uint8_t>(reg);
    data.byte = static_cast<uint8_t>(value);
    return OS_Ioctl(fd, I2C_SMBUS, &args);
}

int wiringPiI2CReadReg8(int fd, int reg)
{
    i2c_smbus_data data;
    if (smbus(fd, I2C_SMBUS_READ, static_cast<uint8_t>(reg), I2C_SMBUS_BYTE_DATA, &data) < 0)
        return -1;
    return data.byte & 0xFF;
}

int wiringPiI2CReadReg16(int fd, int reg)
{
    i2c_smbus_data data;
    if (smbus(fd, I2C_SMBUS_READ, static_cast<uint8_t>(reg), I2C_SMBUS_WORD_DATA, &data) < 0)
        return -1;
    return data.word & 0xFFFF;
}
}
