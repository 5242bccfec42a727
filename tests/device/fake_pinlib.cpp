/*
 * Implements the pin library's C functions without hardware: they log their arguments through one
 * shared recorder and return at once. Write and read results come from two queues that a test
 * fills beforehand, while pin reads return one fixed value. Only the I2C setup call reaches
 * further, opening a descriptor through the OS layer.
 */
#include "fake_pinlib.h"

#include <fcntl.h>

#include "board.h"
#include "os.h"
#include "pinlib.h"

namespace fakepin {

std::deque<int> write_results;
std::deque<int> read_results;
int digital_read_result = 0;
std::function<void(const Call &)> on_call;

namespace {
std::vector<Call> g_calls;

void record(const char *fn, int a = 0, int b = 0, int c = 0)
{
    g_calls.push_back(Call{fn, a, b, c});
    if (on_call) on_call(g_calls.back());
}

// Takes one scripted result per call: with {-1, 0} queued, the first write gets -1, the second 0,
// and later ones the default.
int next(std::deque<int> &q, int dflt)
{
    if (q.empty()) return dflt;
    int v = q.front();
    q.pop_front();
    return v;
}
}  // namespace

std::vector<Call> &calls()
{
    return g_calls;
}

size_t count(const std::string &fn)
{
    size_t n = 0;
    // Names must match exactly, so counting wiringPiI2CWrite leaves out wiringPiI2CWriteReg8.
    for (const Call &c : g_calls) n += c.fn == fn;
    return n;
}

void reset()
{
    g_calls.clear();
    write_results.clear();
    read_results.clear();
    digital_read_result = 0;
    on_call = nullptr;
}

}  // namespace fakepin

extern "C" {

// Drops queued results and the hook too, so a test must set them after this call.
void PINLIB_Reset_State(void)
{
    fakepin::reset();
}

int wiringPiSetupGpio(void)
{
    fakepin::record("wiringPiSetupGpio");
    return 0;
}
void pinMode(int pin, int mode)
{
    fakepin::record("pinMode", pin, mode);
}
void pullUpDnControl(int pin, int pud)
{
    fakepin::record("pullUpDnControl", pin, pud);
}
void digitalWrite(int pin, int value)
{
    fakepin::record("digitalWrite", pin, value);
}
int digitalRead(int pin)
{
    fakepin::record("digitalRead", pin);
    return fakepin::digital_read_result;
}
void delay(unsigned int ms)
{
    fakepin::record("delay", static_cast<int>(ms));
}

int wiringPiI2CSetup(int addr)
{
    // Opened before recording so the log can hold the descriptor as b, or the failure value if the
    // open fails.
    int fd = OS_Open(vboard::I2C_BUS_PATH, O_RDWR);
    fakepin::record("wiringPiI2CSetup", addr, fd);
    return fd;
}
int wiringPiI2CRead(int fd)
{
    fakepin::record("wiringPiI2CRead", fd);
    return fakepin::next(fakepin::read_results, 0);
}
int wiringPiI2CWrite(int fd, int data)
{
    // The hook runs in here, before the result is taken, so it can still change what this write
    // returns.
    fakepin::record("wiringPiI2CWrite", fd, data);
    return fakepin::next(fakepin::write_results, 0);
}
int wiringPiI2CWriteReg8(int fd, int reg, int data)
{
    fakepin::record("wiringPiI2CWriteReg8", fd, reg, data);
    return fakepin::next(fakepin::write_results, 0);
}
int wiringPiI2CReadReg8(int fd, int reg)
{
    fakepin::record("wiringPiI2CReadReg8", fd, reg);
    return fakepin::next(fakepin::read_results, 0);
}
int wiringPiI2CReadReg16(int fd, int reg)
{
    fakepin::record("wiringPiI2CReadReg16", fd, reg);
    return fakepin::next(fakepin::read_results, 0);
}
}
