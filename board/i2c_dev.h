// The I2C bus of the Pi (i2c-bcm2835) and its character device /dev/i2c-1:
// the bus map of devices by address, the i2c-dev ioctls, plain read and
// write, I2C_RDWR, and the SMBus calls as i2c-core emulates them, each turned
// into one transaction of raw messages. Every transaction is counted and
// traced.
//
// Choices where the kernel leaves room:
// - the NACK errno is EREMOTEIO, as i2c-bcm2835 reports every NACK;
// - a NACKed or unperformed read message is traced with zero bytes of its
//   length, so a trace keeps the shape of what was asked;
// - nack_writes() counts transactions without a read message; the device
//   sees nothing of a NACKed one (its address went unanswered);
// - a 10-bit client is refused at transfer time with EOPNOTSUPP (the Pi's
//   controller has no 10-bit addressing);
// - SMBus block read and block process call give EOPNOTSUPP (not in the
//   controller's functionality mask);
// - the in-memory trace keeps the most recent 2^20 transactions (none when
//   a program turns it off).
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "i2c_device.h"
#include "trace.h"

namespace vboard {

constexpr const char *I2C_BUS_PATH = "/dev/i2c-1";

// An open /dev/i2c-1: the client address it talks to.
struct I2cClient {
    uint16_t addr = 0;  // 0 (general call) until I2C_SLAVE
    bool tenbit = false;
};

class I2cDev {
public:
    // Trace lines also go to out, which outlives reset().
    explicit I2cDev(TraceFile &out) : out_(out) {}
    // No devices, no faults, empty trace and counters.
    void reset() { state_ = {}; }

    // ---- the bus map ----
    void plug(uint8_t addr, std::shared_ptr<I2CDevice> dev);
    void unplug(uint8_t addr);
    void replug(uint8_t addr);              // the device last plugged there, at power-on state
    I2CDevice *device(uint8_t addr) const;  // nullptr when none answers there
    // A loose connector: the next n write transactions to addr go unanswered.
    void nack_writes(uint8_t addr, int n);
    // A dip in the device's supply (a marginal 3.3 V rail, ESD): the device
    // at addr is back at its power-on state as the n-th transaction on the
    // bus (1-based, counted from reset) begins, and that transaction reaches
    // it so. It refuses nothing, so nobody on the bus is told.
    void glitch_at(uint8_t addr, long n);

    const std::vector<Transaction> &trace() const { return state_.trace; }
    void clear_trace() { state_.trace.clear(); }
    // Off: transactions still go to the trace file, none is kept in memory.
    void keep_trace(bool on)
    {
        state_.keep_trace = on;
        if (!on) clear_trace();
    }
    long transactions(uint8_t addr) const;
    long opens() const { return state_.opens; }
    void opened() { state_.opens++; }

    // What the board does just before a transfer goes on the bus (a planted
    // signal, whose handler may close or reopen the descriptor); returns the
    // descriptor's client found again, nullptr when it is no longer one.
    using BeforeTransfer = std::function<I2cClient *()>;

    // ---- the character device: a count, 0, or a negative errno ----
    long read(const I2cClient &c, void *buf, size_t len, const BeforeTransfer &before);
    long write(const I2cClient &c, const void *buf, size_t len, const BeforeTransfer &before);
    int ioctl(I2cClient &c, unsigned long req, void *arg, const BeforeTransfer &before);

private:
    long plain(const I2cClient &c, bool is_read, void *into, const void *from, size_t len,
               const BeforeTransfer &before);
    int smbus(const I2cClient &c, i2c_smbus_ioctl_data *a, const BeforeTransfer &before);
    int rdwr(i2c_rdwr_ioctl_data *a, const BeforeTransfer &before);
    // One transaction on the bus: 0, or -EREMOTEIO when it was not acknowledged.
    int transfer(uint16_t addr, std::vector<Message> &msgs);
    void record(Transaction t);

    TraceFile &out_;
    struct State {
        std::map<uint8_t, std::shared_ptr<I2CDevice>> bus, known;
        std::map<uint8_t, int> nacks;
        std::vector<Transaction> trace;
        bool keep_trace = true;
        std::map<uint8_t, long> counts;
        long opens = 0;
        long total = 0;                         // transactions on the bus, every address
        std::multimap<long, uint8_t> glitches;  // by transaction number
    };
    State state_;
};

}  // namespace vboard
