// The glass's wear: for each pixel, how long it has been lit since the board
// was reset. An OLED pixel fades with the time it is lit, so a picture that
// never moves leaves its shadow. The panel is looked at whenever time is about
// to pass (each sleep or pause, on any clock) and held as it was until it
// changes, so on the virtual clock the figure is exact; on the real clock the
// moments of bus traffic between two sleeps count for the picture before them.
#pragma once

#include <array>
#include <cstdint>

#include "ssd1306.h"

namespace vboard {

class Wear {
public:
    void reset() { *this = Wear(); }
    // The panel as it stands at now_ns, which must not go back. Cheap while
    // nothing on the glass has changed.
    void observe(int64_t now_ns, const Ssd1306 &panel);

    // Of the time from 0 to the last observe, the part pixel (x, y) was lit.
    double fraction(int x, int y) const;
    struct Figure {
        double worst = 0;  // the largest fraction of any pixel
        int worst_x = 0, worst_y = 0;
        int over_90 = 0;  // pixels lit more than 90 % of the time
    };
    Figure figure() const;

private:
    std::array<std::array<int64_t, PANEL_WIDTH>, PANEL_HEIGHT> lit_ns_{};  // up to since_
    PanelImage shown_;  // what the glass has shown since since_
    int64_t since_ = 0;
    int64_t now_ = 0;
    const Ssd1306 *panel_ = nullptr;  // the one last looked at, and its changes then
    uint64_t changes_ = 0;
};

}  // namespace vboard
