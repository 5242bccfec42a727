// Our pin library: the twelve wiringPi-compatible functions the device layer
// calls, with C linkage and their classic signatures. Written over the OS seam.
#pragma once

extern "C" {

// Opens the GPIO character device of the chip that serves the 40-pin header:
// the first of /dev/gpiochip0 to 15 labelled pinctrl-bcm2711 (Pi 4),
// pinctrl-bcm2835 (older Pis) or pinctrl-rp1 (Pi 5), else /dev/gpiochip0;
// none when a chip could not be opened for want of permission (it may be the
// header's). Returns 0, or a negative value with errno when none is taken.
int wiringPiSetupGpio(void);
void pinMode(int pin, int mode);         // 0 input, 1 output
void pullUpDnControl(int pin, int pud);  // 0 off, 1 down, 2 up
void digitalWrite(int pin, int value);
int digitalRead(int pin);     // the level, or -1 on failure
void delay(unsigned int ms);  // sleeps at least ms milliseconds

// Opens /dev/i2c-1 bound to addr; a new descriptor per call, -1 on failure.
int wiringPiI2CSetup(int addr);
int wiringPiI2CRead(int fd);                          // receive byte, or -1
int wiringPiI2CWrite(int fd, int data);               // send byte: 0, or negative
int wiringPiI2CWriteReg8(int fd, int reg, int data);  // write byte data: 0, or negative
int wiringPiI2CReadReg8(int fd, int reg);             // read byte data, or -1
int wiringPiI2CReadReg16(int fd, int reg);            // read word data, or -1

// Not one of the twelve: for tests, which run many cases in one process. The
// library as at program start, no chip taken; descriptors are forgotten, not
// closed (a test resets the board with it, which forgets every descriptor).
void PINLIB_Reset_State(void);
}

#define INPUT 0
#define OUTPUT 1
#define PUD_OFF 0
#define PUD_DOWN 1
#define PUD_UP 2
