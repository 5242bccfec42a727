// The command loop and reply helpers shared by the kernel test probes. A probe
// reads commands from standard input, one per line, splits each into words
// and answers every command with one line that starts with "= ".
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "errname.h"

// Word i of a command as a number (decimal, 0x hex or 0 octal); 0 if absent.
inline int ProbeArg(char *const *argv, int argc, int i)
{
    return i < argc ? static_cast<int>(strtol(argv[i], nullptr, 0)) : 0;
}

// Answers a result: a negative one with the errno name ("= -1 ENODEV"), any
// other in decimal, or through hexfmt when one is given.
inline void ProbeAnswer(int result, const char *hexfmt = nullptr)
{
    if (result < 0)
        printf("= %d %s\n", result, ErrName(errno));
    else if (hexfmt)
        printf(hexfmt, result);
    else
        printf("= %d\n", result);
}

// Runs each line of standard input through run, with at most MaxWords words
// (further words are dropped); blank lines are skipped and a command run does
// not know is answered "= unknown command NAME". Standard output is line
// buffered so the script sees each answer as it is made. Returns the exit
// status.
template <int MaxWords> int ProbeMain(bool (*run)(int argc, char **argv))
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        char *argv[MaxWords];
        int argc = 0;
        for (char *t = strtok(line, " \t\r\n"); t && argc < MaxWords;
             t = strtok(nullptr, " \t\r\n"))
            argv[argc++] = t;
        if (argc == 0) continue;
        if (!run(argc, argv)) printf("= unknown command %s\n", argv[0]);
    }
    return 0;
}
