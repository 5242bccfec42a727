// hatmon-fan-off: the stop's fan step alone, for the service manager to run
// after any end of the service (ExecStopPost=), also one by SIGKILL, a crash
// or the watchdog, which leave the fan as the last screen set it. The port
// byte is read and written back with bit 0 set (the fan stopped) and bits
// 1-7 as read. The panel is not touched. An expander that does not answer the
// read is not written: one attempt, at once.
//
// It touches no device where the service would not have: a system the
// service's platform check does not recognise (the same check, silent), a
// service that ended with status 1 (systemd's EXIT_CODE and EXIT_STATUS: the
// platform not recognised, or another service holding the bus), and while a
// service holds the one-instance lock (by hand beside a running service):
// then it says so and leaves the fan to that service, without waiting.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "DEV_Config.h"

#define FAN_OFF_EXPANDER_ADDR 0x20
#define FAN_OFF_BIT 0x01

// Under systemd: the service exited with status 1, which it gives before it
// touches the bus.
static int FAN_OFF_Service_Refused(void)
{
    const char *code = getenv("EXIT_CODE");
    const char *status = getenv("EXIT_STATUS");
    return code != NULL && status != NULL && strcmp(code, "exited") == 0 &&
           strcmp(status, "1") == 0;
}

int main(void)
{
    DEV_Std_Streams();
    if (!DEV_Platform_Recognised()) {
        return 0;
    }
    if (FAN_OFF_Service_Refused()) {
        puts(
            "hatmon-fan-off: hatmon exited with status 1, before the bus: the bus is left alone\r");
        return 0;
    }
    if (DEV_Instance_Lock("hatmon-fan-off", 0, "the fan is left to it") != 0) {
        return 1;
    }
    I2C_SET_Addr(FAN_OFF_EXPANDER_ADDR);
    if (DEV_I2C_Unavailable()) {
        puts("hatmon-fan-off: the bus /dev/i2c-1 cannot be opened\r");
        return 1;
    }
    const int port = I2C_Read_OnlyByte_Result();
    if (port < 0) {
        puts("hatmon-fan-off: the expander at 0x20 does not answer\r");
        return 1;
    }
    I2C_Write_OnlyByte((UBYTE)(port | FAN_OFF_BIT));
    if (I2C_Write_Given_Up()) {
        puts("hatmon-fan-off: the expander at 0x20 refused the write\r");
        return 1;
    }
    return 0;
}
