/*
 * Adds up each pixel's lit time picture by picture: observe closes the old picture's span when the
 * glass changes, and fraction adds the span still open.
 */
#include "wear.h"

namespace vboard {

void Wear::observe(int64_t now_ns, const Ssd1306 &panel)
{
    // Moved on before the early returns, so an unchanged picture keeps gaining time.
    if (now_ns > now_) now_ = now_ns;
    if (panel_ == &panel && changes_ == panel.changes()) return;
    panel_ = &panel;
    changes_ = panel.changes();
    PanelImage next = panel.view();
    if (next == shown_) return;
    for (int y = 0; y < PANEL_HEIGHT; y++)
        for (int x = 0; x < PANEL_WIDTH; x++)
            if (shown_.lit(x, y)) lit_ns_[y][x] += now_ - since_;
    shown_ = next;
    since_ = now_;
}

double Wear::fraction(int x, int y) const
{
    if (now_ <= 0) return 0;
    const int64_t lit = lit_ns_[y][x] + (shown_.lit(x, y) ? now_ - since_ : 0);
    return static_cast<double>(lit) / static_cast<double>(now_);
}

Wear::Figure Wear::figure() const
{
    Figure f;
    for (int y = 0; y < PANEL_HEIGHT; y++)
        for (int x = 0; x < PANEL_WIDTH; x++) {
            const double part = fraction(x, y);
            // The count so far is carried over, as the whole Figure is replaced.
            if (part > f.worst) f = Figure{part, x, y, f.over_90};
            if (part > 0.9) f.over_90++;
        }
    return f;
}

}  // namespace vboard
