// GPIO through the kernel's sysfs files under /sys/class/gpio. Each call opens
// the one file it needs, makes one read or write and closes it again; nothing
// is kept between calls and nothing is printed. Pins are the kernel's global
// GPIO numbers.
#pragma once

#define SYSFS_GPIO_IN 0
#define SYSFS_GPIO_OUT 1
#define SYSFS_GPIO_LOW 0
#define SYSFS_GPIO_HIGH 1

// Writes pin in decimal to the export (unexport) file. 0 even when the kernel
// refuses the pin (already exported, not exported, no such pin); -1 when the
// file cannot be opened, or for a pin outside -99..999, which is not written.
int SYSFS_GPIO_Export(int pin);
int SYSFS_GPIO_Unexport(int pin);

// "in" for dir 0, "out" for any other value. 0, or -1 when the direction file
// cannot be opened or written.
int SYSFS_GPIO_Direction(int pin, int dir);

// The level in the value file (up to 3 bytes taken as a decimal number), or
// -1 when the file cannot be opened or read.
int SYSFS_GPIO_Read(int pin);

// '1' for any value but 0, else '0'. 0, or -1 when the value file cannot be
// opened or written.
int SYSFS_GPIO_Write(int pin, int value);
