// Framebuffer pictures for the graphics tests: '#' lit, '.' dark, one text
// line per pixel row, so that expected drawings read as small ascii fixtures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OLED_GUI.h"

namespace guitest {

inline bool Lit(int x, int y)
{
    return (Buffer[x + (y / 8) * OLED_WIDTH] >> (y % 8)) & 1;
}

inline int LitPixels()
{
    int n = 0;
    for (int y = 0; y < OLED_HEIGHT; y++) {
        for (int x = 0; x < OLED_WIDTH; x++) {
            n += Lit(x, y);
        }
    }
    return n;
}

// The w x h window of the framebuffer whose top-left pixel is (x0, y0).
inline std::string Picture(int x0, int y0, int w, int h)
{
    std::string s;
    for (int y = y0; y < y0 + h; y++) {
        for (int x = x0; x < x0 + w; x++) {
            s += Lit(x, y) ? '#' : '.';
        }
        s += '\n';
    }
    return s;
}

inline std::string Rows(const std::vector<std::string> &rows)
{
    std::string s;
    for (const std::string &r : rows) {
        s += r + '\n';
    }
    return s;
}

inline int CountLit(const std::vector<std::string> &rows)
{
    int n = 0;
    for (const std::string &r : rows) {
        for (char c : r) {
            n += c == '#';
        }
    }
    return n;
}

// The whole framebuffer is the fixture placed at (x0, y0) and dark elsewhere.
inline void ExpectFrame(int x0, int y0, const std::vector<std::string> &rows)
{
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(Picture(x0, y0, (int)rows[0].size(), (int)rows.size()), Rows(rows));
    EXPECT_EQ(LitPixels(), CountLit(rows)) << "lit pixels outside the fixture's window";
}

// n copies of the console line that a refused point prints.
inline std::string PointRefusals(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "GUI_DrawPoint Input exceeds the normal display range\r\n";
    }
    return s;
}

}  // namespace guitest
