// Start-up on the virtual board, then a given number of status cycles or of
// frame transfers, and nothing else: the program that scripts/bench.sh runs
// under callgrind to count our own instructions.
//
// Method. callgrind toggles collection off on entry to every OS_* seam
// function and on again at its return, so what the board does to emulate the
// kernel and the devices is not counted. Start-up, loading and exit cost the
// same in two runs that differ only in the count, so the difference of the
// two totals divided by the difference of the counts is one cycle (or one
// frame) of our code: the modules, the pin library and the libc functions
// they call.
//
//   cycle_cost cycles N           the service's own start-up, then N of its cycles
//   cycle_cost cycles-metrics N   the same with the metrics file written each cycle
//   cycle_cost cycles-shift N     the same with shift = on
//   cycle_cost cycles-dark N      the same with the panel dark by the local time
//   cycle_cost frames N           the panel initialised, then N OLED_SendBuf
//   cycle_cost startup 0          the service's main, until the pause after its
//                                 first status frame, where the run ends
//
// startup is counted in one run, with collection on only inside the
// service's main (service/main.cpp as hatmon-sim has it, called from
// COST_Startup) and off in the seam as ever; the run ends inside that pause, so neither the
// board's set-up before main nor the exit is counted.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Cycle.h"
#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "board.h"

namespace {

// The screen of bench_cycle's first cycle, every cycle alike: a running Pi
// with a wired and a wireless address at 36.5 degrees, fan off.
void SetUpBoard()
{
    vboard::Board &b = vboard::board();
    b.reset();
    b.set_interfaces({{"lo", AF_INET, "127.0.0.1"},
                      {"eth0", AF_INET, "192.168.1.20"},
                      {"eth0", AF_INET6, "fe80::1"},
                      {"wlan0", AF_INET, "10.0.0.7"}});
    b.set_temperature(36500);
}

void Cycles(long n)
{
    SERVICE_Start();
    for (long i = 0; i < n; i++) SERVICE_Cycle();
}

void Frames(long n)
{
    static UBYTE frame[OLED_BUF_SIZE];
    for (int i = 0; i < OLED_BUF_SIZE; i++) frame[i] = static_cast<UBYTE>(i * 37 + 11);
    DEV_I2C_Init(OLED_ADDR);
    OLED_Init();
    for (long i = 0; i < n; i++) OLED_SendBuf(frame);
}

// The start-up's first pause is the fan's pulse, its second the first cycle's.
void EndAtTheSecondPause()
{
    static int pauses = 0;
    if (++pauses == 2) _exit(0);
}

}  // namespace

int SERVICE_Main(int argc, char **argv);

// The call that startup counts, by this name (scripts/own-instructions.sh).
extern "C" __attribute__((noinline)) int COST_Startup(void)
{
    char name[] = "hatmon";
    char *args[] = {name, nullptr};
    return SERVICE_Main(1, args);
}

int main(int argc, char **argv)
{
    long n = argc == 3 ? strtol(argv[2], nullptr, 10) : -1;
    const bool metrics = n >= 0 && strcmp(argv[1], "cycles-metrics") == 0;
    const bool startup = n >= 0 && strcmp(argv[1], "startup") == 0;
    const bool shift = n >= 0 && strcmp(argv[1], "cycles-shift") == 0;
    const bool dark = n >= 0 && strcmp(argv[1], "cycles-dark") == 0;
    if (n < 0 || (strcmp(argv[1], "cycles") != 0 && strcmp(argv[1], "frames") != 0 && !metrics &&
                  !startup && !shift && !dark)) {
        fprintf(stderr,
                "usage: cycle_cost cycles|cycles-metrics|cycles-shift|cycles-dark|frames|startup "
                "N\n");
        return 2;
    }
    SetUpBoard();
    if (startup) {
        vboard::board().on_sleep(EndAtTheSecondPause);
        return COST_Startup();
    }
    if (metrics) {
        vboard::board().set_file("/etc/hatmon.conf",
                                 "metrics = /var/lib/prometheus/node-exporter\n");
    }
    if (shift || dark) {
        vboard::board().set_file("/etc/hatmon.conf",
                                 shift ? "shift = on\n" : "panel = 23:00-07:00\n");
        // 02:00 local time, an hour east of UTC.
        vboard::board().set_local_time(1799110800 - 3600, 3600);
        Cycles(n);
        return 0;
    }
    if (strcmp(argv[1], "cycles") == 0 || metrics) {
        Cycles(n);
    } else {
        Frames(n);
    }
    return 0;
}
