// The status service: the command line's options, else start-up in a fixed
// order, the status cycle once a second, and the stop on SIGINT, SIGTERM,
// SIGHUP or SIGQUIT that leaves the fan off.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "Cycle.h"
#include "DEV_Config.h"
#include "OLED_GUI.h"
#include "Options.h"

// Lines must reach a pipe or the journal as they are printed; a static buffer
// keeps stdio from allocating one.
static char SERVICE_StdoutBuf[BUFSIZ];

// Runs in the main flow once the device layer sees the stop request: before
// the next OS call of any kind, or at once from a pause, so nothing here races
// the code that the signal interrupted, and that code goes no further.
static void SERVICE_Stop(void)
{
    puts("\r\nHandler:exit\r");
    GUI_Fan_Switch(0);
    DEV_ModuleExit();
    exit(0);
}

// The stop signals: only records the request; puts, the bus and exit are not
// safe here.
void Handler(int signo)
{
    (void)signo;
    DEV_Stop_Request();
}

int main(int argc, char **argv)
{
    const int answered = SERVICE_Options(argc, argv);
    if (answered != SERVICE_RUN) {
        return answered;
    }
    // A console that has gone (a closed pipe, a file at its size limit) must
    // not end the process before the stop has switched the fan off: the write
    // fails instead and the line is lost.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    setvbuf(stdout, SERVICE_StdoutBuf, _IOLBF, sizeof SERVICE_StdoutBuf);

    DEV_Stop_Arm(SERVICE_Stop);
    for (int sig : DEV_STOP_SIGNALS) {
        signal(sig, Handler);
    }
    DEV_Std_Streams();
    SERVICE_Start();
    for (;;) {
        SERVICE_Cycle();
    }
}
