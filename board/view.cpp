#include "view.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board.h"

namespace vboard {

namespace {

constexpr int CELL_W = 2;
constexpr int CELL_H = 4;

// Braille dot bits by position in the 2 x 4 cell, [row][column].
constexpr uint8_t BRAILLE_DOT[CELL_H][CELL_W] = {
    {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

void put_utf8(std::string &out, unsigned code) {
  out += static_cast<char>(0xE0 | (code >> 12));
  out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (code & 0x3F));
}

void put_repeat(std::string &out, const char *s, int n) {
  for (int i = 0; i < n; ++i) out += s;
}

struct Rgb { uint8_t r, g, b; };
constexpr Rgb BACKGROUND = {8, 10, 14};
constexpr Rgb PIXEL_DARK = {20, 24, 30};
constexpr Rgb PIXEL_LIT = {190, 225, 255};
constexpr Rgb FAN_RUNNING = {90, 220, 120};
constexpr Rgb FAN_STOPPED = {110, 110, 110};

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 3) {
    fill(0, 0, w, h, BACKGROUND);
  }
  void set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    uint8_t *p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  void fill(int x0, int y0, int w, int h, Rgb c) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) set(x, y, c);
  }
  int width() const { return w_; }
  int height() const { return h_; }
  const uint8_t *data() const { return px_.data(); }

 private:
  int w_, h_;
  std::vector<uint8_t> px_;
};

// 4 x 5 glyphs for the fan label, rows top first, bit 3 leftmost.
struct Glyph { char c; uint8_t rows[5]; };
constexpr Glyph GLYPHS[] = {
    {'F', {0xF, 0x8, 0xE, 0x8, 0x8}},
    {'A', {0x6, 0x9, 0xF, 0x9, 0x9}},
    {'N', {0x9, 0xD, 0xB, 0x9, 0x9}},
    {'O', {0x6, 0x9, 0x9, 0x9, 0x6}},
    {'T', {0xF, 0x6, 0x6, 0x6, 0x6}},
    {'E', {0xF, 0x8, 0xE, 0x8, 0xF}},
    {'X', {0x9, 0x9, 0x6, 0x9, 0x9}},
    {'I', {0xE, 0x4, 0x4, 0x4, 0xE}},
    {'D', {0xE, 0x9, 0x9, 0x9, 0xE}},
};
constexpr int GLYPH_SCALE = 2;
constexpr int GLYPH_ADVANCE = 5 * GLYPH_SCALE;

void draw_text(Canvas &cv, int x, int y, const char *text, Rgb c) {
  for (; *text; ++text, x += GLYPH_ADVANCE) {
    for (const Glyph &g : GLYPHS) {
      if (g.c != *text) continue;
      for (int row = 0; row < 5; ++row)
        for (int col = 0; col < 4; ++col)
          if (g.rows[row] & (8 >> col))
            cv.fill(x + col * GLYPH_SCALE, y + row * GLYPH_SCALE, GLYPH_SCALE, GLYPH_SCALE, c);
    }
  }
}

int text_width(const char *text) {
  int n = static_cast<int>(std::strlen(text));
  return n * GLYPH_ADVANCE - GLYPH_SCALE;
}

// A ring with a four-bladed rotor, the words FAN ON / FAN OFF below it, and
// below those the note's words, one a line.
void draw_fan(Canvas &cv, int x0, int fan, const char *note) {
  const Rgb c = fan ? FAN_RUNNING : FAN_STOPPED;
  const int cx = x0 + PNG_FAN_WIDTH / 2;
  const int cy = PNG_MARGIN + 30;
  const double pi = std::acos(-1.0);
  for (int y = cy - 16; y <= cy + 16; ++y)
    for (int x = cx - 16; x <= cx + 16; ++x) {
      const double dx = x - cx, dy = y - cy;
      const double r = std::sqrt(dx * dx + dy * dy);
      double a = std::atan2(dy, dx) * 180.0 / pi + 360.0;
      const bool ring = r >= 12.5 && r <= 15.0;
      const bool hub = r <= 3.0;
      const bool blade = r > 3.0 && r < 11.0 && std::fmod(a + r * 3.0, 90.0) < 35.0;
      if (ring || hub || blade) cv.set(x, y, c);
    }
  const char *state = fan ? "ON" : "OFF";
  int y = cy + 24;
  draw_text(cv, cx - text_width("FAN") / 2, y, "FAN", c);
  draw_text(cv, cx - text_width(state) / 2, y += 14, state, c);
  if (!note) return;
  y += 6;
  for (const char *word = note; *word;) {
    const char *end = std::strchr(word, ' ');
    const std::string w(word, end ? end : word + std::strlen(word));
    draw_text(cv, cx - text_width(w.c_str()) / 2, y += 14, w.c_str(), c);
    word = end ? end + 1 : word + w.size();
  }
}

Canvas picture(const PanelImage &img, int fan, const char *note) {
  const int panel_w = PANEL_WIDTH * PNG_SCALE;
  Canvas cv(2 * PNG_MARGIN + panel_w + (fan >= 0 ? PNG_FAN_WIDTH : 0),
            2 * PNG_MARGIN + PANEL_HEIGHT * PNG_SCALE);
  for (int y = 0; y < PANEL_HEIGHT; ++y)
    for (int x = 0; x < PANEL_WIDTH; ++x)
      cv.fill(PNG_MARGIN + x * PNG_SCALE, PNG_MARGIN + y * PNG_SCALE, PNG_SCALE - 1,
              PNG_SCALE - 1, img.lit(x, y) ? PIXEL_LIT : PIXEL_DARK);
  if (fan >= 0) draw_fan(cv, 2 * PNG_MARGIN + panel_w, fan, note);
  return cv;
}

// ---- APNG ----

// Every colour the picture uses: frames are written palette-indexed.
constexpr Rgb PALETTE[] = {BACKGROUND, PIXEL_DARK, PIXEL_LIT, FAN_RUNNING, FAN_STOPPED};

void put32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put16(std::string &out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

std::string chunk(const char type[4], const std::string &data) {
  std::string out;
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                         static_cast<uInt>(body.size()))));
  return out;
}

// A delay as the fraction fcTL holds (two 16-bit numbers): milliseconds while
// they fit, then coarser units.
void put_delay(std::string &out, int64_t ns) {
  if (ns < 0) ns = 0;
  const struct { uint16_t den; int64_t ns_per_unit; } units[] = {
      {1000, 1000000}, {100, 10000000}, {1, 1000000000}};
  for (const auto &u : units) {
    const int64_t n = (ns + u.ns_per_unit / 2) / u.ns_per_unit;
    if (n <= 0xFFFF || u.den == 1) {
      put16(out, static_cast<uint16_t>(std::min<int64_t>(n, 0xFFFF)));
      put16(out, u.den);
      return;
    }
  }
}

}  // namespace

struct PngAnimation::Frame {
  int width = 0, height = 0;
  std::vector<uint8_t> index;  // palette index per pixel, rows top first
  int64_t time_ns = 0;
};

PngAnimation::PngAnimation() = default;

PngAnimation::~PngAnimation() {
  if (file_) std::fclose(file_);
}

bool PngAnimation::open(const std::string &path, std::string *err) {
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    if (err) *err = path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  failed_ = false;
  frames_ = 0;
  sequence_ = 0;
  pending_.reset();
  shown_.reset();
  return true;
}

void PngAnimation::add(const PanelImage &img, int fan, int64_t time_ns, const char *note) {
  if (!file_) return;
  const Canvas cv = picture(img, fan, note);
  auto f = std::make_unique<Frame>();
  f->width = cv.width();
  f->height = cv.height();
  f->time_ns = time_ns;
  f->index.resize(static_cast<size_t>(f->width) * f->height);
  const uint8_t *p = cv.data();
  for (size_t i = 0; i < f->index.size(); ++i, p += 3)
    for (uint8_t k = 0; k < sizeof PALETTE / sizeof PALETTE[0]; ++k)
      if (p[0] == PALETTE[k].r && p[1] == PALETTE[k].g && p[2] == PALETTE[k].b) f->index[i] = k;
  // All frames share the first one's size: one with a different size (the fan
  // shown or not) starts nothing new.
  if ((pending_ && (f->width != pending_->width || f->height != pending_->height))) return;
  // One that no time has passed since was never seen: the new one replaces it.
  if (pending_ && time_ns > pending_->time_ns) write_frame(*pending_, time_ns - pending_->time_ns);
  pending_ = std::move(f);
}

void PngAnimation::write(const std::string &bytes) {
  if (!failed_ && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
}

void PngAnimation::write_frame(const Frame &f, int64_t delay_ns) {
  // The first frame is the PNG's own image, whole; each later one only the
  // rectangle that differs from what is shown, drawn over it.
  int x0 = 0, y0 = 0, x1 = f.width - 1, y1 = f.height - 1;
  if (frames_ == 0) {
    std::string head("\x89PNG\r\n\x1a\n", 8), ihdr, plte, actl;
    put32(ihdr, static_cast<uint32_t>(f.width));
    put32(ihdr, static_cast<uint32_t>(f.height));
    ihdr += std::string("\x08\x03\x00\x00\x00", 5);  // 8-bit palette, no interlace
    for (const Rgb &c : PALETTE) plte += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    head += chunk("IHDR", ihdr) + chunk("PLTE", plte);
    write(head);
    actl_at_ = std::ftell(file_);
    put32(actl, 0);  // the frame count, written at the end
    put32(actl, 0);  // played in a loop
    write(chunk("acTL", actl));
  } else {
    x0 = f.width, y0 = f.height, x1 = -1, y1 = -1;
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        const size_t i = static_cast<size_t>(y) * f.width + x;
        if (f.index[i] == shown_->index[i]) continue;
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    if (x1 < 0) x0 = y0 = x1 = y1 = 0;  // nothing changed: one pixel, the same
  }
  const int w = x1 - x0 + 1, h = y1 - y0 + 1;
  std::string fctl;
  put32(fctl, sequence_++);
  put32(fctl, static_cast<uint32_t>(w));
  put32(fctl, static_cast<uint32_t>(h));
  put32(fctl, static_cast<uint32_t>(x0));
  put32(fctl, static_cast<uint32_t>(y0));
  put_delay(fctl, delay_ns);
  fctl += std::string("\x00\x00", 2);  // dispose: none; blend: source
  write(chunk("fcTL", fctl));

  std::string raw;
  raw.reserve(static_cast<size_t>(w + 1) * h);
  for (int y = y0; y <= y1; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char *>(&f.index[static_cast<size_t>(y) * f.width + x0]),
               static_cast<size_t>(w));
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(len, '\0');
  if (compress2(reinterpret_cast<Bytef *>(packed.data()), &len,
                reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    failed_ = true;
    return;
  }
  packed.resize(len);
  if (frames_ == 0) {
    write(chunk("IDAT", packed));
  } else {
    std::string fdat;
    put32(fdat, sequence_++);
    write(chunk("fdAT", fdat + packed));
  }
  ++frames_;
  shown_ = std::make_unique<Frame>(f);
}

bool PngAnimation::finish(int64_t hold_ns, std::string *err) {
  if (!file_) return false;
  if (pending_) write_frame(*pending_, hold_ns);
  pending_.reset();
  if (frames_ == 0) {
    failed_ = true;
  } else {
    write(chunk("IEND", ""));
    std::string actl;
    put32(actl, static_cast<uint32_t>(frames_));
    put32(actl, 0);
    if (std::fseek(file_, actl_at_, SEEK_SET) != 0) failed_ = true;
    write(chunk("acTL", actl));
  }
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (failed_ || !closed) {
    if (err) *err = path_ + (frames_ == 0 ? ": no frame to write" : ": write failed");
    return false;
  }
  return true;
}

long PngAnimation::frames() const { return frames_ + (pending_ ? 1 : 0); }

std::string render_terminal(const PanelImage &img, int fan) {
  const int cells_x = PANEL_WIDTH / CELL_W;
  const int cells_y = PANEL_HEIGHT / CELL_H;
  std::string out;
  out += "\u250c";
  put_repeat(out, "\u2500", cells_x);
  out += "\u2510\n";
  for (int cy = 0; cy < cells_y; ++cy) {
    out += "\u2502";
    for (int cx = 0; cx < cells_x; ++cx) {
      uint8_t bits = 0;
      for (int dy = 0; dy < CELL_H; ++dy)
        for (int dx = 0; dx < CELL_W; ++dx)
          if (img.lit(cx * CELL_W + dx, cy * CELL_H + dy)) bits |= BRAILLE_DOT[dy][dx];
      put_utf8(out, 0x2800u + bits);
    }
    out += "\u2502";
    if (cy == 0 && fan >= 0) out += fan ? " fan running" : " fan stopped";
    out += '\n';
  }
  out += "\u2514";
  put_repeat(out, "\u2500", cells_x);
  out += "\u2518\n";
  return out;
}

std::string terminal_up(int lines) {
  if (lines <= 0) return "\r";
  return "\x1b[" + std::to_string(lines) + "A\r";
}

bool save_png(const PanelImage &img, const std::string &path, int fan, std::string *err,
              const char *note) {
  const Canvas cv = picture(img, fan, note);

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(cv.width());
  image.height = static_cast<png_uint_32>(cv.height());
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path.c_str(), 0, cv.data(), 0, nullptr)) {
    if (err) *err = path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace vboard
