// Device access layer: start-up of the pin library, the platform check, pin and
// delay wrappers, the SPI stubs, and I2C register access over one shared bus
// handle.
#pragma once

#include <stdint.h>

#define UBYTE uint8_t
#define UWORD uint16_t
#define UDOUBLE uint32_t

// GPIO 4 once the platform check has recognised the board; 0 before.
extern int INT_PIN;
// The shared I2C bus handle; -1 until DEV_I2C_Init.
extern int fd;

// Starts the pin library, checks the platform, makes INT_PIN an input with
// pull-up and opens the bus handle on the panel. 0 on success, 1 when the pin
// library cannot be started. On an unrecognised platform it does not return:
// the process ends with status 1.
UBYTE DEV_ModuleInit(void);
void DEV_ModuleExit(void);
// Each of descriptors 0, 1 and 2 that is closed is opened on /dev/null, so no
// later open (the bus node) can take one and receive the console's lines. The
// first thing a program of the board does, before any other open.
void DEV_Std_Streams(void);
// The platform check, then INT_PIN as an input with pull-up; part of
// DEV_ModuleInit. On an unrecognised platform it does not return (status 1).
void GPIO_Config(void);

// The platform check alone and silent, as GPIO_Config makes it (the same
// files in the same order): 1 when the system is recognised as a Pi.
UBYTE DEV_Platform_Recognised(void);

// One instance on the bus: an exclusive flock(2) on DEV_LOCK_PATH, under the
// unit's RuntimeDirectory (made here when it is not there, as by hand as
// root), held by the process until it ends, however it ends. The holder
// writes its process number into the file. create 0: the file is only
// opened, and no file is no holder. 0 when the lock is taken; 1 after one
// console line, `who` in front and `held_then` behind, naming the process
// that holds it, or why it cannot be opened.
#define DEV_LOCK_DIR "/run/hatmon"
#define DEV_LOCK_PATH DEV_LOCK_DIR "/hatmon.lock"
int DEV_Instance_Lock(const char *who, int create, const char *held_then);

void DEV_GPIO_Mode(UWORD pin, UWORD mode);  // 0 input with pull-up, else output
void DEV_Digital_Write(UWORD pin, UBYTE value);
UBYTE DEV_Digital_Read(UWORD pin);
// Holds the caller for ms milliseconds; ends at once on a stop request.
void DEV_Delay_ms(UDOUBLE ms);

void DEV_SPI_Init(void);
void DEV_SPI_WriteByte(UBYTE value);
void DEV_SPI_Write_nByte(UBYTE *buf, UDOUBLE len);

// Prints "WIRINGPI I2C Device\r", then opens the bus handle bound to addr
// (fd takes the library's result, -1 when the open fails). Closes nothing first.
void DEV_I2C_Init(UBYTE addr);
// Re-selection: closes the handle in fd if one is open, then opens one bound to
// addr, also when addr is the address already bound.
void I2C_SET_Addr(UBYTE addr);
// Both print "I2C bus open failed !!!\r" at the first open that fails and
// "I2C bus open success !!!\r" at the first that succeeds after that; an open
// like the one before prints nothing.

// A write the library rejects is repeated with no message and no re-selection,
// after a pause that doubles each time (100, 200, 400, 800, 1600 us), until it
// is accepted or I2C_WRITE_ATTEMPTS writes have been made; then it is given up
// and returns with nothing reported. The pauses ride out a glitch of a few
// milliseconds (a loose connector); the bound keeps an unplugged device from
// holding the caller longer than I2C_RETRY_SPAN_US of pauses per write.
#define I2C_WRITE_ATTEMPTS 6
#define I2C_RETRY_FIRST_PAUSE_US 100
#define I2C_RETRY_SPAN_US (I2C_RETRY_FIRST_PAUSE_US * ((1 << (I2C_WRITE_ATTEMPTS - 1)) - 1))
// 1 when the last I2C_Write_Byte or I2C_Write_OnlyByte was given up, else 0.
UBYTE I2C_Write_Given_Up(void);
// Since start, by kind of write: writes refused at their first try (however
// they ended), and of those the ones given up. Kept by kind, not by address,
// so that the writes that go through cost nothing more; the panel takes
// register writes, the port expander plain bytes.
#define I2C_REGISTER_WRITES 0  // I2C_Write_Byte
#define I2C_BYTE_WRITES 1      // I2C_Write_OnlyByte
#define I2C_WRITE_KINDS 2
UDOUBLE I2C_Writes_Retried(int kind);
UDOUBLE I2C_Writes_Given_Up(int kind);

// Register write: reg, then value, in one transfer on the bound device.
void I2C_Write_Byte(UBYTE reg, UBYTE value);
// For each of `count` values in turn, what I2C_SET_Addr(addr) and then
// I2C_Write_Byte(reg, value) do, call for call, up to and including the first
// write given up. Returns how many values that was (count when none was);
// I2C_Write_Given_Up then tells of the last one.
UWORD I2C_Write_Reselected(UBYTE addr, UBYTE reg, const UBYTE *values, UWORD count);
int I2C_Read_Byte(UBYTE reg);          // the library's result, unmasked (-1 on failure)
int I2C_Read_Word(UBYTE reg);          // the library's result, unmasked (-1 on failure)
void I2C_Write_OnlyByte(UBYTE value);  // one byte, no register; retried as above
UBYTE I2C_Read_OnlyByte(void);         // low eight bits of the library's result
int I2C_Read_OnlyByte_Result(void);    // the library's result, unmasked (-1 on failure)
// 1 while the last open of the bus node failed (no /dev/i2c-1: I2C switched
// off, i2c-dev not loaded, the node refused), else 0.
UBYTE DEV_I2C_Unavailable(void);
// Opens of the bus handle that failed since start (the node, or the binding
// of the address).
UDOUBLE DEV_I2C_Open_Failures(void);

// Cooperative stop. The stop signals' handler calls DEV_Stop_Request (async-signal-safe);
// the routine given to DEV_Stop_Arm then runs in the main flow before the next
// OS call of any kind (the OS seam runs the check), before the next pin-library
// call or console line of this layer, and at once from within DEV_Delay_ms,
// whose pause takes the stop signals only while it sleeps. The routine is expected not to
// return; while it runs, further requests are ignored and its own OS calls go
// through. With no routine armed, DEV_Delay_ms is the pin library's delay().
// The signals that stop the service, each in the same way: SIGINT (Ctrl-C,
// systemctl stop), SIGTERM (kill, systemctl kill), SIGHUP (the terminal or
// ssh session gone) and SIGQUIT. DEV_Delay_ms lets them in only while it sleeps.
#define DEV_STOP_SIGNAL_COUNT 4
extern const int DEV_STOP_SIGNALS[DEV_STOP_SIGNAL_COUNT];
void DEV_Stop_Arm(void (*routine)(void));
void DEV_Stop_Request(void);

// For tests, which run many cases in one process: this layer as at program
// start (INT_PIN 0, fd -1, the bus taken as there, no write given up, the
// counters at 0, no stop armed or requested). An open fd is forgotten, not closed: a test resets the
// board with it, which forgets every descriptor.
void DEV_Reset_State(void);
