// A bus device for tests: keeps every message it is handed and answers reads
// with a1 b2 c3 ... so the order of the bytes read is visible.
#pragma once

#include <vector>

#include "i2c_device.h"

struct Recorder : vboard::I2CDevice {
    std::vector<std::vector<uint8_t>> writes;
    int reads = 0;
    int stops = 0;
    bool write(const uint8_t *data, size_t len) override
    {
        writes.emplace_back(data, data + len);
        return true;
    }
    bool read(uint8_t *data, size_t len) override
    {
        reads++;
        for (size_t i = 0; i < len; i++) data[i] = static_cast<uint8_t>(0xA1 + 0x11 * i);
        return true;
    }
    void stop() override { stops++; }
    void power_on() override {}
};
