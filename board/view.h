// Every picture of the panel: the terminal drawing and the control that
// redraws it in place, the PNG file, the stacked sheet of several panels and
// the animation. Used by the programs on the board (env.cpp), hatmon-replay
// and hatmon-demo.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ssd1306.h"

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
// The cursor `lines` lines down (nothing for 0), and the rest of the line
// cleared: the other two controls a redraw in place takes.
std::string terminal_down(int lines);
constexpr const char *TERMINAL_CLEAR_RIGHT = "\x1b[K";

// Columns the drawing takes with the fan's state beside it.
constexpr int TERMINAL_COLUMNS = 78;

// Scaled-up picture of the lit panel: each pixel a 4-pixel square with a
// one-pixel dark gap, inside an 8-pixel border; when fan >= 0 a fan icon
// and label (green running, grey stopped) take 48 pixels more on the right,
// with the words of note (letters of "FAN ON OFF AT EXIT END"), one a line,
// under the label. Returns false (with *err) on failure.
bool save_png(const PanelImage &img, const std::string &path, int fan = -1,
              std::string *err = nullptr, const char *note = nullptr);
// The same picture into a file already open for writing, which stays open;
// false with *err (libpng's message) when the encoder fails.
bool save_png(const PanelImage &img, FILE *file, int fan, std::string *err,
              const char *note = nullptr);

// Several panel views stacked top to bottom on one picture, each pixel a
// 4-pixel square with a one-pixel dark seam, 12 pixels of bezel around and
// between them (the font and shape sheets of hatmon-demo).
bool save_png_sheet(const std::vector<PanelImage> &panels, const std::string &path,
                    std::string *err = nullptr);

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
    int error_ = 0;          // errno of the failure, 0 when it was not the file's
    long frames_ = 0;        // written
    uint32_t sequence_ = 0;  // of fcTL and fdAT chunks
    long actl_at_ = 0;
    std::unique_ptr<Frame> pending_;  // added, waiting for its delay
    std::unique_ptr<Frame> shown_;    // the last one written
};

}  // namespace vboard
