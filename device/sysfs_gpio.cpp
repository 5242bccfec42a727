// GPIO through sysfs: one open, one transfer and one close per call.
#include "sysfs_gpio.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include "os.h"

#define SYSFS_GPIO_EXPORT "/sys/class/gpio/export"
#define SYSFS_GPIO_UNEXPORT "/sys/class/gpio/unexport"
#define SYSFS_GPIO_DIRECTION "/sys/class/gpio/gpio%d/direction"
#define SYSFS_GPIO_VALUE "/sys/class/gpio/gpio%d/value"

#define SYSFS_PIN_TEXT_SIZE 4  // three characters and the terminator
#define SYSFS_PIN_MIN -99
#define SYSFS_PIN_MAX 999
#define SYSFS_PATH_SIZE 60  // the longest path, with an 11-character pin, takes 42
#define SYSFS_VALUE_READ 3

// A pin that does not fit the buffer is refused rather than cut to another pin.
static int SYSFS_GPIO_Control(const char *path, int pin)
{
    if (pin < SYSFS_PIN_MIN || pin > SYSFS_PIN_MAX) {
        return -1;
    }
    int file = OS_Open(path, O_WRONLY);
    if (file < 0) {
        return -1;
    }
    char text[SYSFS_PIN_TEXT_SIZE];
    int len = snprintf(text, sizeof text, "%d", pin);
    OS_Write(file, text, (size_t)len);
    OS_Close(file);
    return 0;
}

int SYSFS_GPIO_Export(int pin)
{
    return SYSFS_GPIO_Control(SYSFS_GPIO_EXPORT, pin);
}

int SYSFS_GPIO_Unexport(int pin)
{
    return SYSFS_GPIO_Control(SYSFS_GPIO_UNEXPORT, pin);
}

int SYSFS_GPIO_Direction(int pin, int dir)
{
    char path[SYSFS_PATH_SIZE];
    snprintf(path, sizeof path, SYSFS_GPIO_DIRECTION, pin);
    int file = OS_Open(path, O_WRONLY);
    if (file < 0) {
        return -1;
    }
    ssize_t written = dir == SYSFS_GPIO_IN ? OS_Write(file, "in", 2) : OS_Write(file, "out", 3);
    OS_Close(file);
    return written < 0 ? -1 : 0;
}

int SYSFS_GPIO_Read(int pin)
{
    char path[SYSFS_PATH_SIZE];
    snprintf(path, sizeof path, SYSFS_GPIO_VALUE, pin);
    int file = OS_Open(path, O_RDONLY);
    if (file < 0) {
        return -1;
    }
    char text[SYSFS_VALUE_READ + 1];
    ssize_t got = OS_Read(file, text, SYSFS_VALUE_READ);
    OS_Close(file);
    if (got < 0) {
        return -1;
    }
    // atoi needs the text ended; the kernel's own line feed may not fit.
    text[got] = '\0';
    return atoi(text);
}

int SYSFS_GPIO_Write(int pin, int value)
{
    char path[SYSFS_PATH_SIZE];
    snprintf(path, sizeof path, SYSFS_GPIO_VALUE, pin);
    int file = OS_Open(path, O_WRONLY);
    if (file < 0) {
        return -1;
    }
    ssize_t written = OS_Write(file, value != SYSFS_GPIO_LOW ? "1" : "0", 1);
    OS_Close(file);
    return written < 0 ? -1 : 0;
}
