// What a program on the virtual board shows and leaves behind, as env.cpp
// sets it up from BOARD_PANEL, BOARD_ANIMATION, BOARD_PNG and BOARD_REPORT:
// the panel redrawn on the terminal after each sleep, the animation, and the
// PNG and the report when the program exits normally (exit() or a return
// from main; the service's stop sequence exits with 0). A program killed by
// a signal writes no report, PNG or animation.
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
//   panel                    then 32 lines of 128 characters, '#' lit, '.' dark
//   end
#pragma once

#include <string>

namespace vboard {

struct Outputs {
    bool terminal = false;  // BOARD_PANEL=terminal
    std::string animation;  // BOARD_ANIMATION, "" for none
    std::string png;        // BOARD_PNG
    std::string report;     // BOARD_REPORT
    // The settings that named them, for the lines that say a file failed.
    const char *animation_setting = "", *png_setting = "", *report_setting = "";
};

// Creates the animation file (false with *err when it cannot be), then hooks
// what o asks for after each sleep and at exit.
bool start_outputs(const Outputs &o, std::string *err);

}  // namespace vboard
