// hatmon-replay: replays a recorded bus trace onto a fresh virtual board and
// shows what the panel would show, in the terminal and/or as a PNG.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "board.h"
#include "trace_replay.h"
#include "view.h"

namespace {

// Covers more than bad arguments: a trace that cannot be opened or replayed also ends with 2,
// while a PNG that cannot be written ends with 1.
constexpr int EXIT_USAGE = 2;

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was refused.
void usage(FILE *to)
{
    std::fputs("usage: hatmon-replay TRACE [--png FILE] [--no-terminal]\n"
               "Replays the bus trace TRACE (one transaction per line, e.g. \"3c w:00af ok\")\n"
               "onto a fresh virtual board, then draws the panel in the terminal and/or\n"
               "saves it as a PNG.\n",
               to);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string trace_path, png_path;
    bool terminal = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--png") {
            if (i + 1 >= argc) {
                std::fputs("hatmon-replay: --png needs a file name\n", stderr);
                return EXIT_USAGE;
            }
            // The pre-increment consumes the file name, so the loop does not take it for the
            // trace. Given twice, the last name wins.
            png_path = argv[++i];
        } else if (arg == "--no-terminal") {
            terminal = false;
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "hatmon-replay: unknown option %s\n", arg.c_str());
            usage(stderr);
            return EXIT_USAGE;
        } else if (trace_path.empty()) {
            trace_path = arg;
        } else {
            std::fprintf(stderr, "hatmon-replay: more than one trace given (%s)\n", arg.c_str());
            return EXIT_USAGE;
        }
    }
    // Also reached by an empty argument, which leaves the path as empty as no argument at all.
    if (trace_path.empty()) {
        usage(stderr);
        return EXIT_USAGE;
    }

    std::ifstream in(trace_path);
    if (!in) {
        std::fprintf(stderr, "hatmon-replay: cannot open %s: %s\n", trace_path.c_str(),
                     std::strerror(errno));
        return EXIT_USAGE;
    }
    // Read line by line as it is replayed: a day's trace needs no more memory
    // than a minute's.
    vboard::ReplayResult res;
    std::string err;
    // Cleared so that a value found after a failure does not date from before the replay. It is
    // added to the message only when the stream itself went bad; a line that was read but refused
    // has no system error to report.
    errno = 0;
    if (!vboard::replay_stream(in, &res, &err)) {
        if (in.bad() && errno != 0) err += std::string(": ") + std::strerror(errno);
        std::fprintf(stderr, "hatmon-replay: %s: %s\n", trace_path.c_str(), err.c_str());
        return EXIT_USAGE;
    }

    vboard::Ssd1306 &panel = vboard::board().panel();
    // Undocumented uses are what a user debugging their own driver needs to see.
    for (const std::string &e : panel.events())
        std::fprintf(stderr, "hatmon-replay: panel: %s\n", e.c_str());
    // Notes go to standard error, so standard output carries the drawing alone.
    if (res.skipped_unknown > 0)
        std::fprintf(stderr,
                     "hatmon-replay: %ld transaction(s) to addresses with no device skipped\n",
                     res.skipped_unknown);
    if (res.skipped_nack > 0)
        std::fprintf(stderr, "hatmon-replay: %ld NACKed transaction(s) skipped\n",
                     res.skipped_nack);

    const vboard::PanelImage img = panel.view();
    // Three states: 1 running, 0 stopped, -1 when the trace never showed the expander, as the
    // fresh board's own fan state would then say nothing about the recorded one.
    const int fan = res.expander_seen ? (vboard::board().expander().fan_running() ? 1 : 0) : -1;
    if (terminal) std::fputs(vboard::render_terminal(img, fan).c_str(), stdout);
    // Comes after the terminal drawing, which is therefore still shown when saving fails.
    if (!png_path.empty() && !vboard::save_png(img, png_path, fan, &err)) {
        std::fprintf(stderr, "hatmon-replay: cannot write the PNG: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
