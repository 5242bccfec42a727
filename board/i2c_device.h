// A device on the virtual I2C bus. The bus hands it the messages of one
// transaction in order (a combined write-then-read arrives as two calls with a
// repeated start between them) and calls stop() when the transaction ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vboard {

class I2CDevice {
public:
    virtual ~I2CDevice() = default;
    // A write message. Returns false when the device NACKs a byte of it.
    virtual bool write(const uint8_t *data, size_t len) = 0;
    // A read message: fills len bytes. Returns false when the device cannot answer.
    virtual bool read(uint8_t *data, size_t len) = 0;
    // STOP condition at the end of a transaction.
    virtual void stop() {}
    // Back to the power-on state.
    virtual void power_on() = 0;
};

}  // namespace vboard
