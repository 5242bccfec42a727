// The terminal drawing and the PNG of the panel view.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apng.h"
#include "scratch.h"
#include "view.h"

namespace {

using vboard::PanelImage;

// Splits text into lines without their newlines. Once the loop ends, start lies just after the
// last newline, so the check fails if the drawing does not finish with one.
std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(s.substr(start, nl - start));
    EXPECT_EQ(start, s.size()) << "text after the last newline";
    return out;
}

// Takes a string and not a char because the box and Braille characters are several bytes long in
// UTF-8.
std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TerminalView, BrailleCellsInAFrameWithTheFanBeside)
{
    PanelImage img;
    img.px[0][0] = 1;     // dot 1 of the first cell
    img.px[3][1] = 1;     // dot 8 of the first cell
    img.px[31][127] = 1;  // dot 8 of the last cell
    const std::vector<std::string> lines = lines_of(vboard::render_terminal(img, 1));
    ASSERT_EQ(lines.size(), static_cast<size_t>(vboard::TERMINAL_LINES));
    EXPECT_EQ(lines[0], "\u250c" + repeat("\u2500", 64) + "\u2510");
    EXPECT_EQ(lines[1], "\u2502\u2881" + repeat("\u2800", 63) + "\u2502 fan running");
    EXPECT_EQ(lines[2], "\u2502" + repeat("\u2800", 64) + "\u2502");
    EXPECT_EQ(lines[8], "\u2502" + repeat("\u2800", 63) + "\u2880\u2502");
    EXPECT_EQ(lines[9], "\u2514" + repeat("\u2500", 64) + "\u2518");
    // A fan value of -1 leaves the fan out, 0 draws it stopped and 1 running.
    EXPECT_EQ(vboard::render_terminal(img, -1).find("fan"), std::string::npos);
    EXPECT_NE(vboard::render_terminal(img, 0).find("\u2502 fan stopped\n"), std::string::npos);
    // The drawing itself has no escape sequences. Cursor movement comes from terminal_up, which
    // goes up the given number of lines and back to the first column, so that the next drawing can
    // cover the last.
    EXPECT_EQ(vboard::render_terminal(img).find('\x1b'), std::string::npos);
    EXPECT_EQ(vboard::terminal_up(10), "\x1b[10A\r");
}

TEST(TerminalView, FitsEightyColumns)
{
    PanelImage all;
    for (auto &row : all.px) row.fill(1);
    for (const std::string &line : lines_of(vboard::render_terminal(all, 0))) {
        int columns = 0;  // one per UTF-8 lead byte: every character drawn is one cell wide
        // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for
        // them and they are not counted. The widest line is 66 cells of frame and dots plus 12 for
        // the fan text, 78 in all.
        for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
        EXPECT_LE(columns, 80) << line;
    }
}

struct Png {
    png_uint_32 width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // Pixels are stored row by row, three bytes each, with no padding between rows. The caller
    // must keep x and y inside the picture.
    const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

bool read_png(const std::string &path, Png *out)
{
    png_image image;
    // libpng's simplified reader requires the structure to be zeroed and its version set before
    // the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from the format. It also
    // makes libpng expand a palette picture to RGB, so callers can compare colours directly.
    image.format = PNG_FORMAT_RGB;
    out->width = image.width;
    out->height = image.height;
    out->rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

// Thresholds instead of exact colours, so a small change of shade passes. A colour between the two
// ranges is neither bright nor dark and fails both kinds of check.
bool bright(const uint8_t *p)
{
    return p[0] > 150 && p[1] > 150 && p[2] > 200;
}
bool dark(const uint8_t *p)
{
    return p[0] < 40 && p[1] < 40 && p[2] < 40;
}

TEST(PngView, ScaledPanelWithGapsBetweenPixels)
{
    PanelImage img;
    img.px[0][0] = 1;
    img.px[0][1] = 1;
    img.px[31][127] = 1;
    const std::string path = scratch::path("view_test.png");
    std::string err;
    ASSERT_TRUE(vboard::save_png(img, path, -1, &err)) << err;
    Png png;
    ASSERT_TRUE(read_png(path, &png));
    EXPECT_EQ(png.width, 528u);   // 8 + 128 x 4 + 8
    EXPECT_EQ(png.height, 144u);  // 8 + 32 x 4 + 8
    // Panel pixel (x, y) starts at (8 + 4x, 8 + 4y) and its fourth column is the gap. Pixel (0,0)
    // thus covers 8 to 10, 11 is gap, (1,0) starts at 12, and (2,0) contains 17.
    EXPECT_TRUE(bright(png.at(8, 8)));
    EXPECT_TRUE(bright(png.at(10, 10)));
    EXPECT_TRUE(dark(png.at(11, 9))) << "gap between lit pixels (0,0) and (1,0)";
    EXPECT_TRUE(bright(png.at(12, 9)));
    EXPECT_TRUE(dark(png.at(17, 9))) << "pixel (2,0) is dark";
    // The last pixel, one step inside its top left corner: (517, 133).
    EXPECT_TRUE(bright(png.at(8 + 127 * 4 + 1, 8 + 31 * 4 + 1)));
    EXPECT_TRUE(dark(png.at(2, 2))) << "border";
    std::remove(path.c_str());
}

TEST(PngView, FanShownBesideThePanel)
{
    PanelImage img;
    const std::string path = scratch::path("view_fan.png");
    Png running, stopped;
    ASSERT_TRUE(vboard::save_png(img, path, 1));
    ASSERT_TRUE(read_png(path, &running));
    ASSERT_TRUE(vboard::save_png(img, path, 0));
    ASSERT_TRUE(read_png(path, &stopped));
    std::remove(path.c_str());
    EXPECT_EQ(running.width, 576u);
    EXPECT_EQ(running.height, 144u);
    // The fan area differs between the two states, the panel area does not.
    bool fan_differs = false;
    for (png_uint_32 y = 0; y < running.height; ++y) {
        for (png_uint_32 x = 0; x < running.width; ++x) {
            // Compares the three colour bytes of a pixel. Columns below 528 belong to the panel
            // and must match, so switching the fan may not disturb the picture; the rest need to
            // differ in at least one place.
            const bool same = std::memcmp(running.at(x, y), stopped.at(x, y), 3) == 0;
            if (x < 528)
                ASSERT_TRUE(same) << x << "," << y;
            else
                fan_differs |= !same;
        }
    }
    EXPECT_TRUE(fan_differs);
}

// The stop switches the fan off after the last frame: the mark says so.
TEST(PngView, ANoteUnderTheFanMark)
{
    PanelImage img;
    const std::string path = scratch::path("view_note.png");
    Png plain, noted;
    ASSERT_TRUE(vboard::save_png(img, path, 0));
    ASSERT_TRUE(read_png(path, &plain));
    ASSERT_TRUE(vboard::save_png(img, path, 0, nullptr, "AT EXIT"));
    ASSERT_TRUE(read_png(path, &noted));
    std::remove(path.c_str());
    ASSERT_EQ(noted.width, plain.width);
    // Only below the state's label (y 76 to 85), in the fan's column.
    int first_row = -1, last_row = -1;
    // Rows are visited from top to bottom, so the first difference sets first_row and the latest
    // one leaves its row in last_row. Each difference must lie in the fan's column, right of the
    // panel.
    for (png_uint_32 y = 0; y < noted.height; ++y)
        for (png_uint_32 x = 0; x < noted.width; ++x)
            if (std::memcmp(noted.at(x, y), plain.at(x, y), 3) != 0) {
                ASSERT_GE(x, 528u);
                if (first_row < 0) first_row = static_cast<int>(y);
                last_row = static_cast<int>(y);
            }
    // Also fails when the note changed nothing, because first_row is then still -1.
    EXPECT_GT(first_row, 86);
    EXPECT_LT(last_row, 136) << "two lines of words fit above the bottom margin";
}

// The reference for an animation frame: the still that save_png writes for the same state, read
// back as RGB. It uses EXPECT because ASSERT returns without a value and is not allowed in a
// function that returns one.
Png picture_of(const PanelImage &img, int fan, const char *note)
{
    const std::string path = scratch::path("view_still.png");
    Png png;
    EXPECT_TRUE(vboard::save_png(img, path, fan, nullptr, note));
    EXPECT_TRUE(read_png(path, &png));
    std::remove(path.c_str());
    return png;
}

// Every frame of the animation, composed as a player shows it, is the PNG
// save_png writes for the same panel; each is shown for the time until the
// next, the last for the hold time. A decoder without APNG support reads
// the file as the first frame.
TEST(PngAnimation, FramesAreThePicturesShownUntilTheNext)
{
    PanelImage blank, dot, bar;
    dot.px[5][7] = 1;
    for (int x = 0; x < 128; ++x) bar.px[31][x] = 1;
    // One call of add(). at_ns is the moment from which the picture is shown, counted from the
    // start and not from the step before.
    struct Step {
        const PanelImage *img;
        int fan;
        int64_t at_ns;
        const char *note;
    } const steps[] = {
        {&blank, 1, 0, nullptr},
        {&dot, 1, 20000000, nullptr},    // after 20 ms
        {&dot, 1, 1020000000, nullptr},  // the same again: one unchanged frame
        {&bar, 1, 2020000000, nullptr},  // replaced by the next, at the same time
        {&bar, 0, 2020000000, nullptr},
        {&bar, 0, 2020000000 + 70000000000LL, "AT EXIT"},  // 70 s: past 16-bit milliseconds
    };
    const std::string path = scratch::path("view_anim.png");
    vboard::PngAnimation anim;
    ASSERT_TRUE(anim.open(path));
    for (const Step &s : steps) anim.add(*s.img, s.fan, s.at_ns, s.note);
    // Six steps give five frames, because steps 3 and 4, counted from 0, have the same time and
    // the later one replaces the earlier.
    EXPECT_EQ(anim.frames(), 5);
    // The steps that survive, in frame order. steps[3] is missing because steps[4] took its place.
    const Step *shown[] = {&steps[0], &steps[1], &steps[2], &steps[4], &steps[5]};
    std::string err;
    ASSERT_TRUE(anim.finish(1000000000, &err)) << err;

    apng::File f = apng::Read(path);
    ASSERT_EQ(f.num_frames, 5u);
    ASSERT_EQ(f.frames.size(), 5u);
    EXPECT_EQ(f.num_plays, 0u) << "played in a loop";
    std::vector<std::string> order;
    for (const apng::Chunk &c : f.chunks) order.push_back(c.type);
    // The first frame is the ordinary IDAT, which is how a decoder that skips the animation chunks
    // still finds a picture. The later ones are pairs of fcTL and fdAT.
    EXPECT_EQ(order,
              (std::vector<std::string>{"IHDR", "PLTE", "acTL", "fcTL", "IDAT", "fcTL", "fdAT",
                                        "fcTL", "fdAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"}));
    // Differences between successive times in milliseconds: 20 - 0, 1020 - 20, 2020 - 1020, then
    // 70000, and last the hold time given to finish().
    const double delays[] = {20, 1000, 1000, 70000, 1000};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_DOUBLE_EQ(f.frames[i].delay_ms(), delays[i]);
        // fcTL and fdAT share one counter. The first frame's IDAT takes no number, so the controls
        // are 0, 1, 3, 5, 7 and the data chunks 2, 4, 6, 8.
        EXPECT_EQ(f.frames[i].sequence, i == 0 ? 0u : static_cast<uint32_t>(2 * i - 1));
        // Dispose 0 leaves the canvas as it is and blend 0 overwrites it, so a frame can carry
        // just the changed rectangle and rely on what earlier frames left around it.
        EXPECT_EQ(f.frames[i].dispose, 0);
        EXPECT_EQ(f.frames[i].blend, 0);
    }
    EXPECT_EQ(f.data_sequence, (std::vector<uint32_t>{2, 4, 6, 8}));
    EXPECT_EQ(f.frames[2].width * f.frames[2].height, 1u) << "an unchanged frame is one pixel";
    EXPECT_LT(f.frames[1].width * f.frames[1].height, 16u * 16u) << "only what changed";

    // Each composed picture holds one palette index per pixel, while the still holds RGB, so the
    // comparison goes through the palette.
    const std::vector<std::vector<uint8_t>> composed = apng::Compose(f);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Png still = picture_of(*shown[i]->img, shown[i]->fan, shown[i]->note);
        ASSERT_EQ(still.width, f.width);
        ASSERT_EQ(still.height, f.height);
        // Differences are counted and checked once, so a wrong frame gives one failure and not one
        // for each pixel.
        size_t differ = 0;
        for (size_t p = 0; p < composed[i].size(); ++p) {
            const size_t k = composed[i][p];
            // An index needs three palette bytes, 3k to 3k + 2. This stops the test before memcmp
            // could read past the end of the palette.
            ASSERT_LT(3 * k + 2, f.palette.size());
            differ += std::memcmp(&f.palette[3 * k], &still.rgb[3 * p], 3) != 0;
        }
        EXPECT_EQ(differ, 0u);
    }
    Png first;
    ASSERT_TRUE(read_png(path, &first)) << "a plain PNG decoder refuses the file";
    // A plain decoder must see the first step: a blank panel with the fan running and no note.
    EXPECT_EQ(first.rgb, picture_of(blank, 1, nullptr).rgb);
    std::remove(path.c_str());
}

TEST(PngAnimation, ErrorsAreReported)
{
    vboard::PngAnimation anim;
    std::string err;
    EXPECT_FALSE(anim.open("/nonexistent-dir/x.png", &err));
    // The message must give both the path and the system's reason.
    EXPECT_NE(err.find("/nonexistent-dir/x.png: No such file or directory"), std::string::npos)
        << err;
    const std::string path = scratch::path("view_empty.png");
    // The same object is opened again after its failure, so a failed open must not make it
    // unusable.
    ASSERT_TRUE(anim.open(path));
    // A file without any frame cannot be a valid picture, so finish() has to refuse and say why.
    EXPECT_FALSE(anim.finish(0, &err)) << "no frame";
    EXPECT_NE(err.find("no frame"), std::string::npos) << err;
    std::remove(path.c_str());
}

TEST(PngView, UnwritablePathIsReported)
{
    std::string err;
    EXPECT_FALSE(vboard::save_png(PanelImage(), "/nonexistent-dir/x.png", -1, &err));
    EXPECT_NE(err.find("/nonexistent-dir/x.png"), std::string::npos) << err;
}

}  // namespace
