/*
 * Draws the panel's pictures into a Canvas and writes them out as PNG. picture and sheet each size
 * a canvas and enlarge panel pixels to blocks; picture can add a fan icon and its label beside the
 * panel, lettered from a small built-in font. write_png by path opens the file, leaves the
 * encoding to the FILE overload and closes it.
 */
#include "view_canvas.h"

#include <png.h>

#include <cmath>
#include <cerrno>
#include <cstring>

#include "host_file.h"

namespace vboard {

namespace {

// 4 x 5 glyphs for the fan label, rows top first, bit 3 leftmost.
struct Glyph {
    char c;
    uint8_t rows[5];
};
constexpr Glyph GLYPHS[] = {
    {'F', {0xF, 0x8, 0xE, 0x8, 0x8}}, {'A', {0x6, 0x9, 0xF, 0x9, 0x9}},
    {'N', {0x9, 0xD, 0xB, 0x9, 0x9}}, {'O', {0x6, 0x9, 0x9, 0x9, 0x6}},
    {'T', {0xF, 0x6, 0x6, 0x6, 0x6}}, {'E', {0xF, 0x8, 0xE, 0x8, 0xF}},
    {'X', {0x9, 0x9, 0x6, 0x9, 0x9}}, {'I', {0xE, 0x4, 0x4, 0x4, 0xE}},
    {'D', {0xE, 0x9, 0x9, 0x9, 0xE}},
};
constexpr int GLYPH_SCALE = 2;
// Four columns and a blank one, so 10 picture pixels from letter to letter.
constexpr int GLYPH_ADVANCE = 5 * GLYPH_SCALE;

// A character without a glyph, such as a digit, draws nothing but still takes its advance.
void draw_text(Canvas &cv, int x, int y, const char *text, Rgb c)
{
    for (; *text; ++text, x += GLYPH_ADVANCE) {
        for (const Glyph &g : GLYPHS) {
            if (g.c != *text) continue;
            for (int row = 0; row < 5; ++row)
                for (int col = 0; col < 4; ++col)
                    if (g.rows[row] & (8 >> col))
                        cv.fill(x + col * GLYPH_SCALE, y + row * GLYPH_SCALE, GLYPH_SCALE,
                                GLYPH_SCALE, c);
        }
    }
}

int text_width(const char *text)
{
    int n = static_cast<int>(std::strlen(text));
    // The last letter's gap is taken off for centring: "FAN" is 3 * 10 - 2 = 28 wide.
    return n * GLYPH_ADVANCE - GLYPH_SCALE;
}

// A ring with a four-bladed rotor, the words FAN ON / FAN OFF below it, and
// below those the note's words, one a line.
void draw_fan(Canvas &cv, int x0, int fan, const char *note)
{
    const Rgb c = fan ? FAN_RUNNING : FAN_STOPPED;
    const int cx = x0 + PNG_FAN_WIDTH / 2;
    const int cy = PNG_MARGIN + 30;
    const double pi = std::acos(-1.0);
    for (int y = cy - 16; y <= cy + 16; ++y)
        for (int x = cx - 16; x <= cx + 16; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double r = std::sqrt(dx * dx + dy * dy);
            // atan2 gives -180 to 180 degrees. The added 360 keeps the angle positive, as fmod of
            // a negative value would be negative and pass the blade test.
            double a = std::atan2(dy, dx) * 180.0 / pi + 360.0;
            const bool ring = r >= 12.5 && r <= 15.0;
            const bool hub = r <= 3.0;
            // Four blades, one per 90 degrees and each 35 wide. The 3 degrees added per pixel of
            // radius bend them into a curve.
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
        // Two spaces in a row give an empty word, which leaves a blank line.
        const char *end = std::strchr(word, ' ');
        const std::string w(word, end ? end : word + std::strlen(word));
        draw_text(cv, cx - text_width(w.c_str()) / 2, y += 14, w.c_str(), c);
        word = end ? end + 1 : word + w.size();
    }
}

}  // namespace

Canvas picture(const PanelImage &img, int fan, const char *note)
{
    const Rgb lit = lit_colour(img.contrast);
    const int panel_w = PANEL_WIDTH * PNG_SCALE;
    // A negative fan means no icon, and the width leaves its column out.
    Canvas cv(2 * PNG_MARGIN + panel_w + (fan >= 0 ? PNG_FAN_WIDTH : 0),
              2 * PNG_MARGIN + PANEL_HEIGHT * PNG_SCALE);
    for (int y = 0; y < PANEL_HEIGHT; ++y)
        for (int x = 0; x < PANEL_WIDTH; ++x)
            cv.fill(PNG_MARGIN + x * PNG_SCALE, PNG_MARGIN + y * PNG_SCALE, PNG_SCALE - 1,
                    PNG_SCALE - 1, img.lit(x, y) ? lit : PIXEL_DARK);
    if (fan >= 0) draw_fan(cv, 2 * PNG_MARGIN + panel_w, fan, note);
    return cv;
}

Canvas sheet(const std::vector<PanelImage> &panels)
{
    const int panel_w = PANEL_WIDTH * PNG_SCALE, panel_h = PANEL_HEIGHT * PNG_SCALE;
    // n panels have n + 1 bezels, so an empty list still gives a strip 12 high.
    Canvas cv(2 * SHEET_MARGIN + panel_w,
              SHEET_MARGIN + static_cast<int>(panels.size()) * (panel_h + SHEET_MARGIN), BEZEL);
    for (size_t n = 0; n < panels.size(); n++) {
        const int top = SHEET_MARGIN + static_cast<int>(n) * (panel_h + SHEET_MARGIN);
        // A one-pixel seam between panel pixels, as on the glass.
        cv.fill(SHEET_MARGIN, top, panel_w, panel_h, PIXEL_DARK);
        for (int y = 0; y < PANEL_HEIGHT; ++y)
            for (int x = 0; x < PANEL_WIDTH; ++x)
                if (panels[n].lit(x, y))
                    cv.fill(SHEET_MARGIN + x * PNG_SCALE, top + y * PNG_SCALE, PNG_SCALE - 1,
                            PNG_SCALE - 1, lit_colour(panels[n].contrast));
    }
    return cv;
}

bool write_png(const Canvas &cv, const std::string &path, std::string *err)
{
    std::FILE *f = host_create(path.c_str(), "wb");
    if (!f) {
        if (err) *err = path + ": " + std::strerror(errno);
        return false;
    }
    std::string why;
    bool written = write_png(cv, f, &why);
    if (!written && err) *err = path + ": " + why;
    // Buffered data may be written only now, so a failed close fails the whole write. fclose runs
    // in either case, but an earlier error's text is kept.
    if (std::fclose(f) != 0 && written) {
        if (err) *err = path + ": " + std::strerror(errno);
        written = false;
    }
    return written;
}

bool write_png(const Canvas &cv, FILE *file, std::string *err)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(cv.width());
    image.height = static_cast<png_uint_32>(cv.height());
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows are packed, as Canvas stores them. The file
    // stays open for the caller, and the error text carries no path.
    if (!png_image_write_to_stdio(&image, file, 0, cv.data(), 0, nullptr)) {
        if (err) *err = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace vboard
