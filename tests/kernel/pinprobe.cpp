// Drives our pin library from commands on standard input, one per line, so
// that the guest script can check each result against the kernel's own view
// (i2c-tools, gpio-sim's files, gpioinfo) while this process keeps its bus
// descriptors and line requests. Every command answers with exactly one line
// that starts with "= "; anything else on standard output came from the
// library itself.
//
//   setup | mode P M | pud P V | write P V | read P | delay MS
//   i2c-setup ADDR | i2c-wreg8 REG V | i2c-rreg8 REG | i2c-rreg16 REG
//   i2c-write V | i2c-read | i2c-close
//
// The i2c- commands act on the handle of the last i2c-setup. Failures answer
// with the result and the errno name, e.g. "= -1 ENODEV".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "errname.h"
#include "pinlib.h"
#include "probe.h"

namespace {

int handle = -1;

long ElapsedMs(const timespec &a, const timespec &b)
{
    return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_nsec - a.tv_nsec) / 1000000L;
}

bool Run(int argc, char **argv)
{
    const char *c = argv[0];
    int a1 = ProbeArg(argv, argc, 1), a2 = ProbeArg(argv, argc, 2);
    errno = 0;
    if (!strcmp(c, "setup")) {
        ProbeAnswer(wiringPiSetupGpio());
    } else if (!strcmp(c, "mode")) {
        pinMode(a1, a2);
        puts("= done");
    } else if (!strcmp(c, "pud")) {
        pullUpDnControl(a1, a2);
        puts("= done");
    } else if (!strcmp(c, "write")) {
        digitalWrite(a1, a2);
        puts("= done");
    } else if (!strcmp(c, "read")) {
        ProbeAnswer(digitalRead(a1));
    } else if (!strcmp(c, "delay")) {
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        delay(static_cast<unsigned>(a1));
        clock_gettime(CLOCK_MONOTONIC, &t1);
        printf("= %ld\n", ElapsedMs(t0, t1));
    } else if (!strcmp(c, "i2c-setup")) {
        handle = wiringPiI2CSetup(a1);
        ProbeAnswer(handle);
    } else if (!strcmp(c, "i2c-wreg8")) {
        ProbeAnswer(wiringPiI2CWriteReg8(handle, a1, a2));
    } else if (!strcmp(c, "i2c-rreg8")) {
        ProbeAnswer(wiringPiI2CReadReg8(handle, a1), "= 0x%02x\n");
    } else if (!strcmp(c, "i2c-rreg16")) {
        ProbeAnswer(wiringPiI2CReadReg16(handle, a1), "= 0x%04x\n");
    } else if (!strcmp(c, "i2c-write")) {
        ProbeAnswer(wiringPiI2CWrite(handle, a1));
    } else if (!strcmp(c, "i2c-read")) {
        ProbeAnswer(wiringPiI2CRead(handle), "= 0x%02x\n");
    } else if (!strcmp(c, "i2c-close")) {
        ProbeAnswer(close(handle));
        handle = -1;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main()
{
    return ProbeMain<8>(Run);
}
