// The direct I2C device over the OS seam.
#include "dev_hardware_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <stdio.h>
#include <stdlib.h>

#include "os.h"

// Holds one descriptor and its open flag in a zero-initialised global, so calls made before begin
// fall through. Begin opens the device, the address call binds it, and later transfers go to the
// address last bound.
HARDWARE_I2C hardware_i2c;

void DEV_HARDWARE_I2C_begin(const char *path)
{
    hardware_i2c.Fd = OS_Open(path, O_RDWR);
    if (hardware_i2c.Fd < 0) {
        // perror goes first because puts may change errno.
        perror("Failed to open i2c device.\n");
        puts("Failed to open i2c device\r");
        exit(1);
    }
    hardware_i2c.Open = 1;
}

void DEV_HARDWARE_I2C_end(void)
{
    if (!hardware_i2c.Open) {
        return;
    }
    // The kernel releases the descriptor even when close reports an error.
    hardware_i2c.Open = 0;
    if (OS_Close(hardware_i2c.Fd) != 0) {
        perror("Failed to close i2c device.\n");
    }
}

void DEV_HARDWARE_I2C_setSlaveAddress(uint8_t addr)
{
    if (!hardware_i2c.Open) {
        return;
    }
    // The request takes the address itself as its argument, widened to pointer size, not a pointer
    // to it.
    if (OS_Ioctl(hardware_i2c.Fd, I2C_SLAVE, (void *)(uintptr_t)addr) < 0) {
        puts("Failed to access bus.");
        exit(1);
    }
}

uint8_t DEV_HARDWARE_I2C_write(const char *buf, uint32_t len)
{
    if (hardware_i2c.Open) {
        OS_Write(hardware_i2c.Fd, buf, len);
    }
    return 0;
}

uint8_t DEV_HARDWARE_I2C_read(uint8_t reg, char *buf, uint32_t len)
{
    if (hardware_i2c.Open) {
        // Two separate bus transfers, so the device must remember the selected register between
        // them.
        OS_Write(hardware_i2c.Fd, &reg, 1);
        OS_Read(hardware_i2c.Fd, buf, len);
    }
    return 0;
}

uint8_t DEV_HARDWARE_I2C_read_NB(char *buf, uint32_t len)
{
    if (hardware_i2c.Open) {
        OS_Read(hardware_i2c.Fd, buf, len);
    }
    return 0;
}
