// The glass as the owner's panel settings touch it: the contrast in every
// view, the wear of each pixel over the board's time, and the wall clock and
// zone that the seam's time of day and local time read.
#include <gtest/gtest.h>
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "board.h"
#include "os.h"
#include "scratch.h"
#include "view.h"
#include "wall_clock.h"

namespace {

using vboard::board;
using vboard::PanelImage;

// A lit pixel's colour in save_png's picture (pixel (0, 0) is at 8, 8).
unsigned Lit(uint8_t contrast)
{
    PanelImage img;
    img.px[0][0] = 1;
    img.contrast = contrast;
    const std::string path = scratch::path("glass.png");
    EXPECT_TRUE(vboard::save_png(img, path));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
    std::remove(path.c_str());
    const uint8_t *p = &px[(8 * image.width + 8) * 3];
    return p[0] + p[1] + p[2];
}

TEST(Glass, ALowerContrastShinesDimmerInThePngAndTheTerminal)
{
    const unsigned full = Lit(0xFF), half = Lit(0x80), least = Lit(0x00);
    EXPECT_EQ(full, 190u + 225 + 255) << "full contrast is the lit colour of every picture";
    EXPECT_EQ(Lit(0xF0), full) << "sixteen steps";
    EXPECT_LT(half, full);
    EXPECT_LT(least, half);
    EXPECT_GT(least, (20u + 24 + 30) + 50) << "a panel at contrast 0 is dim, not dark";

    PanelImage img;
    img.px[0][0] = 1;
    EXPECT_EQ(vboard::render_terminal(img).find('\x1b'), std::string::npos)
        << "full contrast draws as it always has";
    img.contrast = 0x10;
    const std::string dim = vboard::render_terminal(img, 1);
    EXPECT_NE(dim.find("\u2502\x1b[38;5;"), std::string::npos) << "a grey of the 256 colours";
    EXPECT_NE(dim.find("\x1b[39m\u2502 fan running"), std::string::npos);
}

TEST(Glass, TheViewCarriesTheControllersContrast)
{
    board().reset();
    vboard::Ssd1306 &p = board().panel();
    const uint8_t set[] = {0x00, 0x81, 0x30};
    p.write(set, sizeof set);
    EXPECT_EQ(p.view().contrast, 0x30);
    PanelImage other = p.view();
    other.contrast = 0xFF;
    EXPECT_EQ(p.view(), other) << "the same pixels lit are the same picture";
}

void Sleep(int64_t ns)
{
    const timespec t{static_cast<time_t>(ns / vboard::NS_PER_S),
                     static_cast<long>(ns % vboard::NS_PER_S)};
    ASSERT_EQ(OS_Sleep(&t, nullptr), 0);
}

// Each pixel's share of the time is the time its picture stood: pixel (0, 0)
// lit all along, (1, 0) for the first three seconds of four, and nothing
// while the display is off.
TEST(Glass, TheWearOfEachPixelIsTheShareOfTheTimeItWasLit)
{
    board().reset();
    vboard::Ssd1306 &p = board().panel();
    auto cmd = [&p](std::vector<uint8_t> b) {
        b.insert(b.begin(), 0x00);
        p.write(b.data(), b.size());
    };
    auto column0 = [&p](uint8_t byte0, uint8_t byte1) {
        // Page 0, columns 127 and 126 under the power-on map: glass columns 0 and 1.
        const uint8_t at[] = {0x00, 0xB0, 0x0E, 0x17};
        p.write(at, sizeof at);
        const uint8_t data[] = {0x40, byte1, byte0};
        p.write(data, sizeof data);
    };
    // Power-on RAM is noise: clear page 0's columns 126-127 first, then light.
    column0(0, 0);
    cmd({0xA8, 0x1F, 0xDA, 0x02, 0xC8, 0x8D, 0x14, 0xAF});
    column0(0x01, 0x01);
    const PanelImage first = p.view();
    Sleep(3 * vboard::NS_PER_S);
    column0(0x01, 0x00);
    Sleep(vboard::NS_PER_S);
    EXPECT_DOUBLE_EQ(board().wear_of(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(board().wear_of(1, 0), 0.75);
    EXPECT_DOUBLE_EQ(board().wear_of(2, 0), first.lit(2, 0) ? 1.0 : 0.0);

    cmd({0xAE});
    Sleep(4 * vboard::NS_PER_S);
    EXPECT_DOUBLE_EQ(board().wear_of(0, 0), 0.5) << "dark for the second half";
    EXPECT_DOUBLE_EQ(board().wear_of(1, 0), 0.375);
    const vboard::Wear::Figure f = board().wear();
    EXPECT_GE(f.worst, 0.5);
    EXPECT_EQ(f.over_90, 0);

    board().reset();
    EXPECT_DOUBLE_EQ(board().wear_of(0, 0), 0.0) << "a reset starts the wear afresh";
    EXPECT_EQ(board().wear().worst, 0.0);
}

TEST(Glass, TimesTheWallClockSettingTakes)
{
    const struct {
        const char *text;
        bool ok;
        int64_t utc;
        int offset;
    } CASES[] = {
        {"2027-01-04T22:59:00+01:00", true, 1799099940, 3600},
        {"2027-01-04T21:59:00Z", true, 1799099940, 0},
        {"2027-01-04T21:59Z", true, 1799099940, 0},
        {"2027-01-04T16:29:00-05:30", true, 1799099940, -19800},
        {"2024-02-29T00:00:00Z", true, 1709164800, 0},
        {"2027-02-29T00:00:00Z", false, 0, 0},
        {"2027-01-04T24:00:00Z", false, 0, 0},
        {"2027-01-04T22:59:00", false, 0, 0},
        {"2027-01-04 22:59:00Z", false, 0, 0},
        {"2027-01-04T22:59:00+1", false, 0, 0},
        {"2027-01-04T22:59:00Zx", false, 0, 0},
        {"1969-12-31T23:59:59Z", false, 0, 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.text);
        int64_t utc = 0;
        int offset = 0;
        EXPECT_EQ(vboard::WallClock::parse(c.text, &utc, &offset), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(utc, c.utc);
        EXPECT_EQ(offset, c.offset);
    }
}

struct tm Local()
{
    struct tm t {};
    EXPECT_EQ(OS_LocalTime(&t), 0);
    return t;
}

// A night seen through the seam: the clock moves with the board's, NTP steps
// it forwards and back, the zone changes; the time of day stays UTC.
TEST(Glass, TheLocalTimeFollowsTheBoardsClockItsStepsAndItsZone)
{
    board().reset();
    struct tm t = Local();
    EXPECT_EQ(t.tm_year, 126) << "the virtual clock starts on 2026-01-01, in UTC";
    EXPECT_EQ(t.tm_hour, 0);
    timespec now{};
    ASSERT_EQ(OS_Time(&now), 0);
    EXPECT_EQ(now.tv_sec, vboard::VIRTUAL_EPOCH_S);

    int64_t at = 0;
    int offset = 0;
    ASSERT_TRUE(vboard::WallClock::parse("2027-01-04T23:59:30+01:00", &at, &offset));
    board().set_local_time(at, offset);
    board().change_local_time_at(120 * vboard::NS_PER_S, at + 7200, offset);         // NTP, 2 h on
    board().change_local_time_at(60 * vboard::NS_PER_S, at - 3600, offset);          // 1 h back
    board().change_local_time_at(180 * vboard::NS_PER_S, at + 7300, offset + 3600);  // a zone
    t = Local();
    EXPECT_EQ(t.tm_hour, 23);
    EXPECT_EQ(t.tm_min, 59);
    EXPECT_EQ(t.tm_gmtoff, 3600);
    Sleep(45 * vboard::NS_PER_S);
    t = Local();
    EXPECT_EQ(t.tm_mday, 5) << "past midnight";
    EXPECT_EQ(t.tm_hour, 0);
    EXPECT_EQ(t.tm_min, 0);
    Sleep(15 * vboard::NS_PER_S);  // board second 60: the step back
    t = Local();
    EXPECT_EQ(t.tm_mday, 4);
    EXPECT_EQ(t.tm_hour, 22);
    EXPECT_EQ(t.tm_min, 59);
    Sleep(60 * vboard::NS_PER_S);  // 120: two hours on from the start
    t = Local();
    EXPECT_EQ(t.tm_mday, 5);
    EXPECT_EQ(t.tm_hour, 1);
    EXPECT_EQ(t.tm_min, 59);
    Sleep(60 * vboard::NS_PER_S);  // 180: the zone an hour further east
    t = Local();
    EXPECT_EQ(t.tm_hour, 3);
    EXPECT_EQ(t.tm_min, 1);
    EXPECT_EQ(t.tm_gmtoff, 7200);
    ASSERT_EQ(OS_Time(&now), 0);
    EXPECT_EQ(now.tv_sec, at + 7300) << "the time of day is the same instant in UTC";

    errno = 0;
    EXPECT_EQ(OS_LocalTime(nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

}  // namespace
