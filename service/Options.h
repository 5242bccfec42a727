// The command line of the service's programs (hatmon, hatmon-sim). With no
// argument the service runs; each option answers and ends the program, and
// none of them opens the bus or the GPIO chip, takes the lock or notifies.
#pragma once

#include <stdio.h>

// SERVICE_Options' answer when there is no argument: the service is to run.
#define SERVICE_RUN (-1)

// --help, --version or --check-config [FILE] carried out, or one line naming
// an argument it does not know and the usage on standard error: the exit
// status (0, 1 for a file that would be refused, 2 for a wrong argument); or
// SERVICE_RUN. The program's name is argv[0]'s last part.
int SERVICE_Options(int argc, char **argv);
// The usage, as --help prints it.
void SERVICE_Usage(FILE *to, const char *name);
