// Presentation of the panel view: a terminal drawing and a PNG file, and the
// replay of a recorded bus trace onto a fresh board.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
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

// Columns the drawing takes with the fan's state beside it.
constexpr int TERMINAL_COLUMNS = 78;

// Scaled-up picture of the lit panel: each pixel a PNG_SCALE square with a
// one-pixel dark gap, inside a PNG_MARGIN border; when fan >= 0 a fan icon
// and label (green running, grey stopped) take PNG_FAN_WIDTH more on the right,
// with the words of note (letters of "FAN ON OFF AT EXIT END"), one a line,
// under the label. Returns false (with *err) on failure.
bool save_png(const PanelImage &img, const std::string &path, int fan = -1,
              std::string *err = nullptr, const char *note = nullptr);
constexpr int PNG_SCALE = 4;
constexpr int PNG_MARGIN = 8;
constexpr int PNG_FAN_WIDTH = 48;

// An animated PNG (APNG) of the panel view, written as a run goes: every
// frame is save_png's picture, shown until the next one comes. Only the last
// frame is held in memory. The file is a valid APNG once finish() has run;
// decoders without APNG support show the first frame.
class PngAnimation {
 public:
  PngAnimation();
  ~PngAnimation();
  PngAnimation(const PngAnimation &) = delete;
  PngAnimation &operator=(const PngAnimation &) = delete;

  // Creates (or truncates) the file. False with *err when it cannot.
  bool open(const std::string &path, std::string *err = nullptr);
  // A frame shown from time_ns on; times must not go back. One added at the
  // same time as the frame before replaces it. A frame of another size than
  // the first (fan shown or not) is left out.
  void add(const PanelImage &img, int fan, int64_t time_ns, const char *note = nullptr);
  // Shows the last frame for hold_ns, then writes the frame count and closes
  // the file. False with *err when a write failed or no frame was added.
  bool finish(int64_t hold_ns, std::string *err = nullptr);
  long frames() const;  // added so far

 private:
  struct Frame;
  void write(const std::string &bytes);
  void write_frame(const Frame &f, int64_t delay_ns);
  FILE *file_ = nullptr;
  std::string path_;
  bool failed_ = false;
  long frames_ = 0;        // written
  uint32_t sequence_ = 0;  // of fcTL and fdAT chunks
  long actl_at_ = 0;
  std::unique_ptr<Frame> pending_;  // added, waiting for its delay
  std::unique_ptr<Frame> shown_;    // the last one written
};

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
