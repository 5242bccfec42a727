// The terminal drawing and the PNG of the panel view.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "view.h"

namespace {

using vboard::PanelImage;

// Cuts the text at each newline and drops the newline: "a\nb\n" gives {"a", "b"}, and an empty
// string gives no lines. Text after the last newline is not returned but fails the running test,
// because start then stops short of the size.
std::vector<std::string> lines_of(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  EXPECT_EQ(start, s.size()) << "text after the last newline";
  return out;
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TerminalView, BrailleCellsInAFrameWithTheFanBeside) {
  PanelImage img;
  // px is indexed row first. A braille cell covers 2 columns by 4 rows, so the 128 x 32 pixels
  // become 64 x 8 cells.
  img.px[0][0] = 1;      // dot 1 of the first cell
  img.px[3][1] = 1;      // dot 8 of the first cell
  img.px[31][127] = 1;   // dot 8 of the last cell
  const std::vector<std::string> lines = lines_of(vboard::render_terminal(img, 1));
  ASSERT_EQ(lines.size(), static_cast<size_t>(vboard::TERMINAL_LINES));
  EXPECT_EQ(lines[0], "\u250c" + repeat("\u2500", 64) + "\u2510");
  // U+2800 is the empty cell and dot n adds bit n-1: dots 1 and 8 give 0x01 + 0x80 = 0x81, hence
  // U+2881 here and U+2880 for the lone dot 8 in the last cell.
  EXPECT_EQ(lines[1], "\u2502\u2881" + repeat("\u2800", 63) + "\u2502 fan running");
  EXPECT_EQ(lines[2], "\u2502" + repeat("\u2800", 64) + "\u2502");
  EXPECT_EQ(lines[8], "\u2502" + repeat("\u2800", 63) + "\u2880\u2502");
  EXPECT_EQ(lines[9], "\u2514" + repeat("\u2500", 64) + "\u2518");
  EXPECT_EQ(vboard::render_terminal(img, -1).find("fan"), std::string::npos);
  EXPECT_NE(vboard::render_terminal(img, 0).find("\u2502 fan stopped\n"), std::string::npos);
  EXPECT_EQ(vboard::render_terminal(img).find('\x1b'), std::string::npos);
  EXPECT_EQ(vboard::terminal_up(10), "\x1b[10A\r");
}

TEST(TerminalView, FitsEightyColumns) {
  PanelImage all;
  // With the fan text the widest line is 64 cells, two frame characters and the 12 of " fan
  // stopped", 78 columns in all.
  for (auto &row : all.px) row.fill(1);
  for (const std::string &line : lines_of(vboard::render_terminal(all, 0))) {
    int columns = 0;  // one per UTF-8 lead byte: every character drawn is one cell wide
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    EXPECT_LE(columns, 80) << line;
  }
}

struct Png {
  png_uint_32 width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Takes three bytes per pixel and rows without padding. Nothing checks the range, so x and y
  // must lie inside width and height.
  const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Decodes the file to RGB with libpng's simplified API. The begin call reads the header, which
// gives the size for the buffer, and the finish call fills it. When only the finish call fails,
// *out already holds the size.
bool read_png(const std::string &path, Png *out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from the format.
  image.format = PNG_FORMAT_RGB;
  out->width = image.width;
  out->height = image.height;
  out->rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, the layout Png::at() counts on.
  return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

// The limits of bright() and dark() leave a range between them that satisfies neither, so a
// half-lit colour fails both kinds of check.
bool bright(const uint8_t *p) { return p[0] > 150 && p[1] > 150 && p[2] > 200; }
bool dark(const uint8_t *p) { return p[0] < 40 && p[1] < 40 && p[2] < 40; }

TEST(PngView, ScaledPanelWithGapsBetweenPixels) {
  PanelImage img;
  img.px[0][0] = 1;
  img.px[0][1] = 1;
  img.px[31][127] = 1;
  const std::string path = testing::TempDir() + "hatmon_panel_view_test.png";
  std::string err;
  ASSERT_TRUE(vboard::save_png(img, path, -1, &err)) << err;
  Png png;
  ASSERT_TRUE(read_png(path, &png));
  EXPECT_EQ(png.width, 528u);   // 8 + 128 x 4 + 8
  EXPECT_EQ(png.height, 144u);  // 8 + 32 x 4 + 8
  // Pixel (x, y) starts at 8 + 4x, 8 + 4y. Columns 8 and 10 lie in the lit part of pixel 0, column
  // 11 is the gap, and column 12 starts pixel 1.
  EXPECT_TRUE(bright(png.at(8, 8)));
  EXPECT_TRUE(bright(png.at(10, 10)));
  EXPECT_TRUE(dark(png.at(11, 9))) << "gap between lit pixels (0,0) and (1,0)";
  EXPECT_TRUE(bright(png.at(12, 9)));
  EXPECT_TRUE(dark(png.at(17, 9))) << "pixel (2,0) is dark";
  EXPECT_TRUE(bright(png.at(8 + 127 * 4 + 1, 8 + 31 * 4 + 1)));
  EXPECT_TRUE(dark(png.at(2, 2))) << "border";
  std::remove(path.c_str());
}

TEST(PngView, FanShownBesideThePanel) {
  PanelImage img;
  const std::string path = testing::TempDir() + "hatmon_panel_view_fan.png";
  Png running, stopped;
  ASSERT_TRUE(vboard::save_png(img, path, 1));
  ASSERT_TRUE(read_png(path, &running));
  // The second picture overwrites the first, so the first has to be read before this save.
  ASSERT_TRUE(vboard::save_png(img, path, 0));
  ASSERT_TRUE(read_png(path, &stopped));
  std::remove(path.c_str());
  EXPECT_EQ(running.width, 576u);
  EXPECT_EQ(running.height, 144u);
  // The fan area differs between the two states, the panel area does not.
  bool fan_differs = false;
  for (png_uint_32 y = 0; y < running.height; ++y) {
    for (png_uint_32 x = 0; x < running.width; ++x) {
      const bool same = std::memcmp(running.at(x, y), stopped.at(x, y), 3) == 0;
      // The assertion ends the test at the first differing panel pixel instead of reporting each
      // one. Beyond column 528 a single difference is enough.
      if (x < 528) ASSERT_TRUE(same) << x << "," << y;
      else fan_differs |= !same;
    }
  }
  EXPECT_TRUE(fan_differs);
}

TEST(PngView, UnwritablePathIsReported) {
  std::string err;
  // The folder does not exist, so creating the file fails even for root, which file permissions
  // would not stop.
  EXPECT_FALSE(vboard::save_png(PanelImage(), "/nonexistent-dir/x.png", -1, &err));
  EXPECT_NE(err.find("/nonexistent-dir/x.png"), std::string::npos) << err;
}

}  // namespace
