// The status screen as a person sees it on the virtual panel, and the fan:
// hysteresis, the port byte written back, the order of expander and frame.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "board.h"
#include "fresh.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr UBYTE THRESHOLD = 37;
constexpr int COLD = 20000;

// A text placed at a pixel position, in Font12 cells 7 pixels apart.
struct Placed {
    int x, y;
    std::string text;
};

// The expected panel: Font12 glyphs stamped at the given places, ink combined.
std::string Screen(const std::vector<Placed> &texts)
{
    std::vector<std::string> rows(vboard::PANEL_HEIGHT, std::string(vboard::PANEL_WIDTH, '.'));
    for (const Placed &p : texts) {
        for (size_t i = 0; i < p.text.size(); i++) {
            const uint8_t *glyph = Font12.Table + (p.text[i] - FONT_FIRST_CHAR) * Font12.Height;
            for (int r = 0; r < Font12.Height; r++) {
                for (int c = 0; c < Font12.Width; c++) {
                    if (glyph[r] & (0x80 >> c)) {
                        rows[p.y + r][p.x + (int)i * Font12.Width + c] = '#';
                    }
                }
            }
        }
    }
    std::string s;
    for (const std::string &r : rows) {
        s += r + '\n';
    }
    return s;
}

// The usual screen: label and address on the first line, then the second line.
std::vector<Placed> Lines(const std::string &label, const std::string &address,
                          const std::string &temp, const std::string &fan)
{
    return {{0, 0, label},  {35, 0, address}, {0, 20, "Temp:"},
            {35, 20, temp}, {75, 20, "FAN:"}, {105, 20, fan}};
}

class StatusScreen : public testing::Test {
protected:
    void SetUp() override { PowerUp(); }

    // A fresh board, brought up as the service does.
    void PowerUp()
    {
        FreshStart();
        CaptureStdout();
        DEV_ModuleInit();
        OLED_Init();
        GUI_Init(OLED_WIDTH, OLED_HEIGHT);
        GUI_Clear();
        GetCapturedStdout();
        vboard::board().clear_trace();
    }

    // One call; the screen prints nothing.
    void Show(const char *wireless, const char *wired, int32_t temperature)
    {
        CaptureStdout();
        TALVEN_Display(wireless, wired, temperature, THRESHOLD);
        EXPECT_EQ("", GetCapturedStdout());
    }

    static std::string Panel() { return vboard::board().panel().view().ascii(); }
    static vboard::Expander &Expander() { return vboard::board().expander(); }
};

static const struct {
    const char *why;
    const char *wireless;
    const char *wired;
    std::vector<Placed> first_line;
} ADDRESS_LINES[] = {
    {"wired wins over wireless",
     "10.0.0.7",
     "192.168.1.20",
     {{0, 0, "eth :"}, {35, 0, "192.168.1.20"}}},
    {"wired empty: wireless", "10.0.0.7", "", {{0, 0, "wlan:"}, {35, 0, "10.0.0.7"}}},
    {"both empty: the wireless label alone", "", "", {{0, 0, "wlan:"}}},
    {"wired empty, wireless null: the wired label alone", nullptr, "", {{0, 0, "eth :"}}},
    {"wired only", nullptr, "10.1.2.3", {{0, 0, "eth :"}, {35, 0, "10.1.2.3"}}},
    // 13 cells after the label; the 14th and 15th wrap to (35, 12) and overlap
    // the top of the temperature line.
    {"15 characters wrap",
     nullptr,
     "192.168.100.100",
     {{0, 0, "eth :"}, {35, 0, "192.168.100.1"}, {35, 12, "00"}}},
};

TEST_F(StatusScreen, AddressLineChoices)
{
    for (const auto &c : ADDRESS_LINES) {
        SCOPED_TRACE(c.why);
        Show(c.wireless, c.wired, 48312);
        std::vector<Placed> expected = c.first_line;
        for (const Placed &p : std::vector<Placed>{
                 {0, 20, "Temp:"}, {35, 20, "48.3"}, {75, 20, "FAN:"}, {105, 20, "ON"}}) {
            expected.push_back(p);
        }
        EXPECT_EQ(Screen(expected), Panel());
    }
}

static const struct {
    int32_t reading;
    const char *text;
    const char *fan;
} TEMPERATURES[] = {
    {48312, "48.3", "ON"},
    {10000, "10.0", "OFF"},
    {9999, "9.99", "OFF"},
    {1000, "1.00", "OFF"},
    {850, "0.85", "OFF"},
    {0, "0.00", "OFF"},
    {65535, "65.5", "ON"},
    {70123, "70.1", "ON"},
    {70000, "70.0", "ON"},
    {35999, "35.9", "OFF"},
    {37000, "37.0", "ON"},
    // Only the last two whole-degree digits show; the fan decides on the full value.
    {100500, "00.5", "ON"},
    {2147483647, "83.6", "ON"},
    // A failed reading: cooled rather than left to heat.
    {-1, "--.-", "ON"},
    {-1000, "--.-", "ON"},
    {INT32_MIN, "--.-", "ON"},
};

TEST_F(StatusScreen, TemperatureTextAndFanWord)
{
    for (const auto &c : TEMPERATURES) {
        SCOPED_TRACE(testing::Message() << "reading " << c.reading);
        Show("10.0.0.7", "", c.reading);
        EXPECT_EQ(Screen(Lines("wlan:", "10.0.0.7", c.text, c.fan)), Panel());
        EXPECT_EQ(std::string(c.fan) == "ON", Expander().fan_running());
    }
}

TEST_F(StatusScreen, FanHysteresis)
{
    static const struct {
        int32_t reading;
        const char *text;
        bool running;
    } SEQUENCE[] = {
        {35999, "35.9", false}, {36000, "36.0", false}, {36999, "36.9", false},
        {37000, "37.0", true},  {36500, "36.5", true},  {36000, "36.0", true},
        {35999, "35.9", false}, {36999, "36.9", false},
    };
    for (const auto &s : SEQUENCE) {
        SCOPED_TRACE(testing::Message() << "reading " << s.reading);
        const size_t writes = Expander().writes().size();
        Show(nullptr, "192.168.1.20", s.reading);
        EXPECT_EQ(s.running, Expander().fan_running());
        EXPECT_EQ(writes + 1, Expander().writes().size()) << "written on every call";
        EXPECT_EQ(Screen(Lines("eth :", "192.168.1.20", s.text, s.running ? "ON" : "OFF")),
                  Panel());
    }
}

// The service's call: both thresholds given, here five degrees apart. The
// screen and the expander follow the state as with one threshold.
TEST_F(StatusScreen, FanBetweenTwoThresholds)
{
    static const struct {
        int32_t fan_on, fan_off;
        int32_t reading;
        const char *text;
        bool running;
    } SEQUENCE[] = {
        {50, 45, 44999, "44.9", false},
        {50, 45, 45000, "45.0", false},
        {50, 45, 49999, "49.9", false},
        {50, 45, 50000, "50.0", true},
        {50, 45, 45000, "45.0", true},
        {50, 45, 44999, "44.9", false},
        // One degree apart, as TALVEN_Display has it for 37.
        {37, 36, 36999, "36.9", false},
        {37, 36, 37000, "37.0", true},
        {37, 36, 36000, "36.0", true},
        {37, 36, 35999, "35.9", false},
    };
    for (const auto &s : SEQUENCE) {
        SCOPED_TRACE(testing::Message()
                     << s.fan_on << "/" << s.fan_off << ", reading " << s.reading);
        const size_t writes = Expander().writes().size();
        CaptureStdout();
        TALVEN_Display_Fan(nullptr, "192.168.1.20", s.reading, s.fan_on, s.fan_off);
        EXPECT_EQ("", GetCapturedStdout());
        EXPECT_EQ(s.running, Expander().fan_running());
        EXPECT_EQ(writes + 1, Expander().writes().size()) << "written on every call";
        EXPECT_EQ(Screen(Lines("eth :", "192.168.1.20", s.text, s.running ? "ON" : "OFF")),
                  Panel());
    }
}

TEST_F(StatusScreen, FanStateOverridesASwitchMadeElsewhere)
{
    // The state is off; a reading inside the hysteresis band keeps it off and
    // undoes the switch made behind the screen's back.
    GUI_Fan_Switch(1);
    ASSERT_TRUE(Expander().fan_running());
    Show(nullptr, "10.1.2.3", 36500);
    EXPECT_FALSE(Expander().fan_running());
}

TEST_F(StatusScreen, FailedReadingKeepsTheFanOnUntilItIsCool)
{
    Show(nullptr, "10.1.2.3", -1);
    EXPECT_TRUE(Expander().fan_running());
    Show(nullptr, "10.1.2.3", 36500);
    EXPECT_TRUE(Expander().fan_running()) << "inside the band the fan stays as it was";
    Show(nullptr, "10.1.2.3", 35000);
    EXPECT_FALSE(Expander().fan_running());
}

static const struct {
    uint8_t port;     // as read
    uint8_t on, off;  // as written back
} PORT_BYTES[] = {
    {0xA6, 0xA6, 0xA7},
    {0x5B, 0x5A, 0x5B},
    {0xFF, 0xFE, 0xFF},
};

TEST_F(StatusScreen, FanSwitchWritesOtherBitsBackAsRead)
{
    for (const auto &c : PORT_BYTES) {
        SCOPED_TRACE(testing::Message() << "port 0x" << std::hex << (int)c.port);
        PowerUp();  // the latch keeps the bits written low
        // Outside pulls bits 1-7 low; bit 0 follows the latch.
        Expander().drive_low((uint8_t)~c.port);
        Show(nullptr, "10.1.2.3", 40000);
        EXPECT_EQ(c.on, Expander().writes().back());
        Show(nullptr, "10.1.2.3", COLD);
        EXPECT_EQ(c.off, Expander().writes().back());
    }
}

TEST_F(StatusScreen, ExpanderIsSwitchedBeforeTheFrameIsSent)
{
    Show(nullptr, "10.1.2.3", 40000);
    const std::vector<vboard::Transaction> &trace = vboard::board().trace();
    std::vector<std::string> expander;
    size_t last_expander = 0;
    size_t first_panel = trace.size();
    int data_bytes = 0;
    for (size_t i = 0; i < trace.size(); i++) {
        if (trace[i].addr == vboard::EXPANDER_ADDR) {
            expander.push_back(vboard::format_transaction(trace[i]));
            last_expander = i;
        } else if (trace[i].addr == vboard::PANEL_ADDR) {
            first_panel = std::min(first_panel, i);
            const auto &m = trace[i].msgs;
            data_bytes += m.size() == 1 && m[0].data.size() == 2 && m[0].data[0] == 0x40;
        }
    }
    // One read and one write of the port byte, then the whole frame.
    EXPECT_EQ((std::vector<std::string>{"20 r:ff ok", "20 w:fe ok"}), expander);
    EXPECT_LT(last_expander, first_panel);
    EXPECT_EQ(OLED_BUF_SIZE, data_bytes);
}

TEST_F(StatusScreen, DisplaySendsTheFramebufferUnchanged)
{
    UBYTE image[OLED_BUF_SIZE];
    for (int k = 0; k < OLED_BUF_SIZE; k++) {
        image[k] = (UBYTE)k;
    }
    GUI_Disbitmap(image);
    GUI_Display();
    const vboard::PanelImage first = vboard::board().panel().view();
    GUI_Display();
    EXPECT_EQ(first, vboard::board().panel().view());
    EXPECT_EQ(0, memcmp(Buffer, image, sizeof image));

    // Image byte 130 (0x82) is column 2 of page 1: rows 9 and 15 lit.
    for (int y = 8; y < 16; y++) {
        EXPECT_EQ(y == 9 || y == 15, first.lit(2, y)) << "row " << y;
    }
    for (int y = 0; y < vboard::PANEL_HEIGHT; y++) {
        for (int x = 0; x < vboard::PANEL_WIDTH; x++) {
            ASSERT_EQ((image[x + (y / 8) * OLED_WIDTH] >> (y % 8)) & 1, first.lit(x, y))
                << "(" << x << ", " << y << ")";
        }
    }

    // Both frames carried the same 512 data bytes.
    std::vector<uint8_t> data;
    for (const vboard::Transaction &t : vboard::board().trace()) {
        if (t.addr == vboard::PANEL_ADDR && t.msgs.size() == 1 && t.msgs[0].data.size() == 2 &&
            t.msgs[0].data[0] == 0x40) {
            data.push_back(t.msgs[0].data[1]);
        }
    }
    ASSERT_EQ(2u * OLED_BUF_SIZE, data.size());
    EXPECT_EQ(std::vector<uint8_t>(image, image + OLED_BUF_SIZE),
              std::vector<uint8_t>(data.begin(), data.begin() + OLED_BUF_SIZE));
    EXPECT_EQ(std::vector<uint8_t>(image, image + OLED_BUF_SIZE),
              std::vector<uint8_t>(data.begin() + OLED_BUF_SIZE, data.end()));
}

}  // namespace
