// What a program on the virtual board shows and leaves behind, as env.cpp
// sets it up from BOARD_PANEL, BOARD_TRACE, BOARD_CALLS, BOARD_ANIMATION,
// BOARD_PNG and BOARD_REPORT: the panel redrawn on the terminal after each
// sleep, the trace and the call log as they happen, the animation, and the
// PNG and the report at the end of the run (end_outputs, when the program
// exits normally: exit() or a return from main; the service's stop exits
// with 0). Every file is created or truncated when the outputs start, so
// that one that cannot be is refused before the run. A program killed by a
// signal writes no report, PNG or animation; its trace and call log are
// complete.
//
// Report: one item per line, "<key> <value...>", in this order:
//   time_ns <n>              clock at exit (virtual, or real since start)
//   sleeps <n>               sleep calls
//   slept_ns <n>             time spent sleeping
//   open_descriptors <n>
//   bad_closes <n>           closes of descriptors the board never handed out
//   i2c_opens <n>            opens of /dev/i2c-1
//   os_calls <n>             OS calls of any kind
//   transactions <aa> <n>    one line per address that saw traffic, ascending
//   expander_latch <hh>
//   expander_pins <hh>
//   expander_writes [<hh> ...]  the bytes written to the expander, in order:
//                            all of them up to 4096, at least the last 4096
//   fan_running 0|1
//   fan <time_ns> on|off     one line per change of the fan, in order (as
//                            for expander_writes, at least the last 4096)
//   panel_on 0|1             display on (0xAF)
//   panel_contrast <hh>      the contrast setting (0x81)
//   wear_worst <f>           the largest part of the run's time (0 to 1,
//                            four decimals) that any pixel of the glass was lit
//   wear_worst_pixel <x> <y> that pixel (the first such, row by row)
//   wear_over_90 <n>         pixels lit more than 90 % of the run's time
//   notifications <n>        messages to the service manager
//   notify_first <text>, notify_last <text>
//   panel                    then 32 lines of 128 characters, '#' lit, '.' dark
//   end
#pragma once

#include <string>
#include <vector>

namespace vboard {

struct Outputs {
    // A file the run writes, "" for none, and the setting that named it (for
    // the lines that say it failed).
    struct File {
        const char *setting = "";
        std::string path;
    };
    bool terminal = false;  // BOARD_PANEL=terminal
    File trace, calls, animation, png, report;
};

// Creates or truncates every file o names, in the order above, then hooks
// the terminal's panel and the animation's frames after each sleep. False
// with *err ("BOARD_PNG: <path>: <why>") for the first that cannot be
// created; the files before it are then created and left empty.
bool start_outputs(const Outputs &o, std::string *err);

// The end of the run, in this order: the panel drawn once more on the
// terminal, with the fan as it stopped; the animation's last frame, the PNG
// and the report written; every file flushed and closed. One line for each
// file a write, flush or close failed for, "BOARD_TRACE: <path>: <why>".
std::vector<std::string> finish_outputs();

// finish_outputs at a program's exit: each failure said on standard error.
// Returns the status to end with: 2 when a file failed and status was 0,
// status otherwise (the service's own failure is what the run ends with).
int end_outputs(int status);
// end_outputs as an on_exit(3) handler: a status it changes is the one the
// program ends with.
void end_outputs_at_exit(int status, void *);

}  // namespace vboard
