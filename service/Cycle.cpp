// The service's start-up in its fixed order and the status cycle.
#include "Cycle.h"

#include "CPU.h"
#include "Config.h"
#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"

#define SERVICE_FAN_PULSE_MS 20
#define SERVICE_CYCLE_PAUSE_MS 1000

static struct FanThresholds fan;
static int32_t temp_m;
static char temp[CPU_DIGITS_SIZE];
static char Eth0_IP[20];
static char Wlan0_IP[20];

void SERVICE_Start(void)
{
    fan = CONFIG_Read_Fan(CONFIG_PATH);
    DEV_ModuleInit();
    OLED_Init();
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);
    GUI_Clear();

    GUI_Fan_Switch(1);
    DEV_Delay_ms(SERVICE_FAN_PULSE_MS);
    GUI_Fan_Switch(0);
}

void SERVICE_Cycle(void)
{
    temp_m = Get_CPU_Temperature(temp);
    Get_IP(Eth0_IP, Wlan0_IP);
    TALVEN_Display_Fan(Wlan0_IP, Eth0_IP, temp_m, fan.on, fan.off);
    DEV_Delay_ms(SERVICE_CYCLE_PAUSE_MS);
}
