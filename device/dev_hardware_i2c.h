// One I2C device reached straight through the kernel's I2C character device
// (open, the I2C_SLAVE request, read, write, close), without the pin library
// and apart from the shared bus handle fd.
#pragma once

#include <stdint.h>

typedef struct {
    int Fd;    // descriptor of the device file; kept after DEV_HARDWARE_I2C_end
    int Open;  // 1 from a successful begin until end: Fd may be used
} HARDWARE_I2C;

extern HARDWARE_I2C hardware_i2c;

// Opens path read-write. On failure prints perror("Failed to open i2c
// device.\n") and "Failed to open i2c device\r", and ends the process with
// status 1.
void DEV_HARDWARE_I2C_begin(const char *path);
// Closes the descriptor; a failed close is reported with perror("Failed to
// close i2c device.\n") and the call returns.
void DEV_HARDWARE_I2C_end(void);
// Binds the descriptor to the 7-bit address addr. On failure prints "Failed to
// access bus." and ends the process with status 1.
void DEV_HARDWARE_I2C_setSlaveAddress(uint8_t addr);

// The transfers return 0 whatever the kernel answers; an error or a short
// count goes unnoticed. Between end and the next begin (or before the first)
// every operation but begin makes no system call at all: the number left in
// Fd may by then name another open file.
uint8_t DEV_HARDWARE_I2C_write(const char *buf, uint32_t len);
// One write of the register byte, then one read of len bytes (len 0 included).
uint8_t DEV_HARDWARE_I2C_read(uint8_t reg, char *buf, uint32_t len);
// One read of len bytes with no register byte sent first.
uint8_t DEV_HARDWARE_I2C_read_NB(char *buf, uint32_t len);
