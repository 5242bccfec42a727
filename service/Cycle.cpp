// The service's start-up in its fixed order and the status cycle.
#include "Cycle.h"

#include <stdio.h>
#include <stdlib.h>

#include "CPU.h"
#include "Config.h"
#include "Metrics.h"
#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "Panel.h"
#include "os.h"

#define SERVICE_FAN_PULSE_MS 20
#define SERVICE_CYCLE_PAUSE_MS 1000

static struct ConfigRead config;
// The display is off (panel_dark), and its display-off was taken.
static bool panel_dark = false;
static bool panel_off_taken = false;
// The frame's way to the panel: SERVICE_Panel_Send when a dark time or the
// shift is in force.
static void (*SERVICE_Send)(const UBYTE *frame) = OLED_SendBuf;
static int32_t temp_m;
static char temp[CPU_DIGITS_SIZE];
static char Eth0_IP[20];
static char Wlan0_IP[20];

// Under a service manager (NOTIFY_SOCKET), one line for systemctl status and
// the watchdog's ping each cycle. Not notifying when start-up found no
// manager: then no call at all is made.
static bool SERVICE_Notifying = false;
static char SERVICE_StatusBuf[384];
static char SERVICE_ConfigBuf[CONFIG_PROBLEM_SIZE + 64];
// Notifying or writing metrics: the one test a cycle makes when neither is on.
static bool SERVICE_Reporting = false;

#define SERVICE_I2C_HELP                                                                           \
    "/dev/i2c-1 cannot be opened: switch I2C on with sudo raspi-config, Interface Options, I2C"

// The thresholds in force, and why they are the defaults when the file was
// refused: "; fan 60/50 C".
static void SERVICE_ConfigStatus(void)
{
    const int n = snprintf(SERVICE_ConfigBuf, sizeof SERVICE_ConfigBuf, "; fan %d/%d C",
                           (int)config.set.fan.on, (int)config.set.fan.off);
    if (config.refused && n > 0 && (size_t)n < sizeof SERVICE_ConfigBuf) {
        snprintf(SERVICE_ConfigBuf + n, sizeof SERVICE_ConfigBuf - (size_t)n,
                 ", the defaults: " CONFIG_PATH "%s", config.why);
    }
}

static void SERVICE_Status(int32_t temperature)
{
    char shown[5];
    GUI_TemperatureText(temperature, shown);
    if (DEV_I2C_Unavailable()) {
        snprintf(SERVICE_StatusBuf, sizeof SERVICE_StatusBuf,
                 "STATUS=Temp %s C; " SERVICE_I2C_HELP "%s\nWATCHDOG=1", shown, SERVICE_ConfigBuf);
    } else {
        snprintf(SERVICE_StatusBuf, sizeof SERVICE_StatusBuf,
                 "STATUS=Temp %s C, fan %s; panel %s, expander %s%s\nWATCHDOG=1", shown,
                 GUI_Fan_State() ? "on" : "off",
                 panel_dark        ? "dark"
                 : OLED_Answered() ? "ok"
                                   : "not answering",
                 GUI_Fan_Answered() ? "ok" : "not answering", SERVICE_ConfigBuf);
    }
    OS_Notify(SERVICE_StatusBuf);
}

// Out of the cycle's way when neither is on.
__attribute__((noinline)) static void SERVICE_Report(void)
{
    if (SERVICE_Notifying) {
        SERVICE_Status(temp_m);
    }
    if (METRICS_On()) {
        METRICS_Write(temp_m);
    }
}

// In the dark the drawn frame stays unsent (the fan was switched as it was
// drawn) and the display goes off by its own command; lit again, the frame
// goes first and then the display-on; with the shift, the picture is moved on
// its walk.
static void SERVICE_Panel_Send(const UBYTE *frame)
{
    if (PANEL_Dark(&config.set.panel)) {
        // Until a display-off is taken: a refused one leaves the glass lit.
        if (!panel_dark || !panel_off_taken) {
            panel_off_taken = OLED_Display_Off() != 0;
        }
        panel_dark = true;
        return;
    }
    if (config.set.panel.shift) {
        int32_t dx, dy;
        PANEL_Shift_Offset(&dx, &dy);
        GUI_Shift(dx, dy);
    }
    if (panel_dark) {
        OLED_Display_On(frame);
        panel_dark = false;
    } else {
        OLED_SendBuf(frame);
    }
}

void SERVICE_Start(void)
{
    // One service on the bus: a second one ends here, before it has touched
    // a device (1: not restarted by the unit).
    if (DEV_Instance_Lock("hatmon", 1, "not started") != 0) {
        exit(1);
    }
    CONFIG_Read(CONFIG_PATH, CONFIG_JOURNAL_WARNING, &config);
    SERVICE_ConfigStatus();
    METRICS_Start(config.set.metrics, config.set.fan);
    const struct PanelSettings *panel = &config.set.panel;
    OLED_Set_Panel((UBYTE)panel->contrast, panel->rotate == 180 ? 1 : 0);
    DEV_ModuleInit();
    if (panel->dark != CONFIG_PANEL_LIT || panel->shift) {
        SERVICE_Send = SERVICE_Panel_Send;
    }
    // Started in the dark (a reboot at night), the panel is never lit.
    panel_dark = PANEL_Dark(panel);
    if (panel_dark) {
        OLED_Init_Dark();
    } else {
        OLED_Init();
    }
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);
    GUI_Clear();

    GUI_Fan_Switch(1);
    DEV_Delay_ms(SERVICE_FAN_PULSE_MS);
    GUI_Fan_Switch(0);
    SERVICE_Notifying = OS_Notify("READY=1") != 0;
    SERVICE_Reporting = SERVICE_Notifying || METRICS_On();
}

// The one cycle for every setting: its readings and screen have this single
// caller, so that the compiler folds them into it.
void SERVICE_Cycle(void)
{
    temp_m = Get_CPU_Temperature(temp);
    Get_IP(Eth0_IP, Wlan0_IP);
    TALVEN_Draw_Fan(Wlan0_IP, Eth0_IP, temp_m, config.set.fan.on, config.set.fan.off);
    SERVICE_Send(Buffer);
    if (SERVICE_Reporting) {
        SERVICE_Report();
    }
    DEV_Delay_ms(SERVICE_CYCLE_PAUSE_MS);
}
