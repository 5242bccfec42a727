// hatmon-fan-off: the stop's fan step alone, for the service manager to run
// after any end of the service (ExecStopPost=), also one by SIGKILL, a crash
// or the watchdog, which leave the fan as the last screen set it. The port
// byte is read and written back with bit 0 set (the fan stopped) and bits
// 1-7 as read. The panel is not touched. An expander that does not answer the
// read is not written: one attempt, at once.
#include <stdio.h>

#include "DEV_Config.h"

#define FAN_OFF_EXPANDER_ADDR 0x20
#define FAN_OFF_BIT 0x01

int main(void)
{
    DEV_Std_Streams();
    I2C_SET_Addr(FAN_OFF_EXPANDER_ADDR);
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
