// Drives the sysfs GPIO module and the direct I2C device module from commands
// on standard input, one per line, for the guest script to check against the
// kernel's files. Every command answers with one line that starts with "= ";
// the modules' own console lines appear as they print them.
//
//   export P | unexport P | direction P D | read P | write P V
//   hw-begin PATH | hw-addr A | hw-write B... | hw-read REG LEN | hw-readnb LEN
//   hw-fd | hw-end
//
// hw-begin and hw-addr end the process with status 1 on failure, as the
// module does; the script runs those cases as their own process.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dev_hardware_i2c.h"
#include "errname.h"
#include "probe.h"
#include "sysfs_gpio.h"

namespace {

// sysfs results are 0/-1 (or the level); errno tells what the kernel refused.
bool Run(int argc, char **argv)
{
    const char *c = argv[0];
    int a1 = ProbeArg(argv, argc, 1), a2 = ProbeArg(argv, argc, 2);
    char buf[32] = {};
    errno = 0;
    if (!strcmp(c, "export")) {
        ProbeAnswer(SYSFS_GPIO_Export(a1));
    } else if (!strcmp(c, "unexport")) {
        ProbeAnswer(SYSFS_GPIO_Unexport(a1));
    } else if (!strcmp(c, "direction")) {
        ProbeAnswer(SYSFS_GPIO_Direction(a1, a2));
    } else if (!strcmp(c, "read")) {
        ProbeAnswer(SYSFS_GPIO_Read(a1));
    } else if (!strcmp(c, "write")) {
        ProbeAnswer(SYSFS_GPIO_Write(a1, a2));
    } else if (!strcmp(c, "hw-begin")) {
        DEV_HARDWARE_I2C_begin(argc > 1 ? argv[1] : "");
        puts("= done");
    } else if (!strcmp(c, "hw-addr")) {
        DEV_HARDWARE_I2C_setSlaveAddress(static_cast<uint8_t>(a1));
        puts("= done");
    } else if (!strcmp(c, "hw-fd")) {
        printf("= %d\n", hardware_i2c.Fd);
    } else if (!strcmp(c, "hw-write")) {
        uint32_t n = 0;
        for (int i = 1; i < argc && n < 32; i++)
            buf[n++] = static_cast<char>(strtol(argv[i], nullptr, 0));
        int st = DEV_HARDWARE_I2C_write(buf, n);
        printf("= %d %s\n", st, ErrName(errno));
    } else if (!strcmp(c, "hw-read")) {
        uint32_t len = a2 < 32 ? static_cast<uint32_t>(a2) : 32;
        int st = DEV_HARDWARE_I2C_read(static_cast<uint8_t>(a1), buf, len);
        printf("= %d %s\n", st, ErrName(errno));
    } else if (!strcmp(c, "hw-readnb")) {
        uint32_t len = a1 < 32 ? static_cast<uint32_t>(a1) : 32;
        int st = DEV_HARDWARE_I2C_read_NB(buf, len);
        printf("= %d %s\n", st, ErrName(errno));
    } else if (!strcmp(c, "hw-end")) {
        DEV_HARDWARE_I2C_end();
        printf("= done %s\n", ErrName(errno));
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main()
{
    return ProbeMain<40>(Run);
}
