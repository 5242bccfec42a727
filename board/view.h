// Presentation of the panel view: a terminal drawing and a PNG file, and the
// replay of a recorded bus trace onto a fresh board.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "ssd1306.h"
#include "trace.h"

namespace vboard {

// Braille cells of 2 x 4 pixels: 64 columns x 8 rows inside a frame, so it
// fits an 80-column terminal. fan: 1 running, 0 stopped, -1 not shown (the
// state is written beside the frame). Every line ends in '\n'; the string
// holds no cursor movement, so it can be printed as it is or redrawn in place
// with terminal_up().
std::string render_terminal(const PanelImage &img, int fan = -1);
// Lines of render_terminal's output.
constexpr int TERMINAL_LINES = 10;
// Terminal control that moves the cursor to the start of the line `lines`
// lines up: print it before redrawing a drawing of that many lines in place.
std::string terminal_up(int lines = TERMINAL_LINES);

// Scaled-up picture of the lit panel: each pixel a PNG_SCALE square with a
// one-pixel dark gap, inside a PNG_MARGIN border; when fan >= 0 a fan icon
// and label (green running, grey stopped) take PNG_FAN_WIDTH more on the right.
// Returns false (with *err) on failure.
bool save_png(const PanelImage &img, const std::string &path, int fan = -1,
              std::string *err = nullptr);
constexpr int PNG_SCALE = 4;
constexpr int PNG_MARGIN = 8;
constexpr int PNG_FAN_WIDTH = 48;

// Parses a trace (one transaction per line as in trace.h; comments and blank
// lines skipped). False for the first malformed line, with *err naming it by
// its 1-based number.
bool parse_trace(std::istream &in, std::vector<Transaction> *out, std::string *err);

struct ReplayResult {
  long replayed = 0;          // transactions handed to a device
  long skipped_nack = 0;      // recorded as NACKed: the device took nothing
  long skipped_unknown = 0;   // to an address with no device on the board
  bool expander_seen = false; // any transaction reached the port expander
};
// Resets the board (vboard::board().reset()) and hands every acknowledged
// transaction's messages, in order, to the panel or the expander at its
// address, ending each with stop(). The panel view is then board().panel().view().
ReplayResult replay_trace(const std::vector<Transaction> &trace);

// The longest trace line replay_stream takes: far above the longest a board
// records (42 messages of 8192 bytes, as hex).
constexpr size_t TRACE_LINE_MAX = size_t{1} << 20;
// replay_trace on a trace as it is read, one line at a time, so that memory
// stays the same whatever the trace's length. False at the first malformed or
// overlong line, or when the input cannot be read, with *err saying which;
// what came before stays replayed.
bool replay_stream(std::istream &in, ReplayResult *res, std::string *err);

}  // namespace vboard
