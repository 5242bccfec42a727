// Text and shapes with any arguments, and the status screen with any texts,
// reading and threshold: nothing is stored outside the framebuffer (ASan
// guards its edges), a dot lights exactly what the plain loop over its square
// lights, every call ends within a bounded time (the run's -timeout), the
// frame that reaches the panel is the framebuffer, and the fan follows its
// rule.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "board.h"
#include "fuzz.h"

namespace {

const FontDesc *const FONTS[] = {&Font8, &Font12, &Font16, &Font20, &Font24};

// The run of positions along one axis that the plain loop over a dot's
// offsets stores, wrapped to 16 bits and kept inside the framebuffer.
std::vector<bool> DotRun(UWORD at, UDOUBLE size, UDOUBLE style, int count)
{
    std::vector<bool> hit(count, false);
    const uint64_t side = style == DOT_AROUND ? (size ? 2 * (uint64_t)size - 1 : 0) : size;
    const uint64_t start = style == DOT_AROUND ? (uint64_t)at + 1 - size : (uint64_t)at + 1;
    for (uint64_t i = 0; i < side && i < 0x10000; i++) {
        const UWORD p = (UWORD)(start + i);
        if (p < count) hit[p] = true;
    }
    return hit;
}

void CheckedPoint(UWORD x, UWORD y, UWORD color, UDOUBLE size, UDOUBLE style)
{
    UBYTE expected[OLED_BUF_SIZE];
    memcpy(expected, Buffer, sizeof expected);
    if (x < paint.Width && y < paint.Height) {
        const std::vector<bool> cols = DotRun(x, size, style, OLED_WIDTH),
                                rows = DotRun(y, size, style, OLED_HEIGHT);
        for (int c = 0; c < OLED_WIDTH; c++)
            for (int r = 0; r < OLED_HEIGHT; r++)
                if (cols[c] && rows[r]) {
                    const UBYTE bit = (UBYTE)(1 << (r % 8));
                    UBYTE &byte = expected[c + (r / 8) * OLED_WIDTH];
                    byte = color == COLOR_LIT ? (UBYTE)(byte | bit) : (UBYTE)(byte & ~bit);
                }
    }
    GUI_DrawPoint(x, y, color, size, style);
    FUZZ_CHECK(memcmp(expected, Buffer, sizeof expected) == 0);
}

// Small dot sizes half the time, any size else: a filled rectangle of huge
// dots is bounded (each dot at most the framebuffer) but takes about 0.2 s
// under the sanitizers, hence at most 16 operations an input.
UDOUBLE DotSize(FuzzedDataProvider &in)
{
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<UDOUBLE>(0, 4)
                            : in.ConsumeIntegral<UDOUBLE>();
}

void CheckedStatus(FuzzedDataProvider &in)
{
    const std::string wireless = in.ConsumeRandomLengthString(40);
    const std::string wired = in.ConsumeRandomLengthString(40);
    const int32_t temperature = in.ConsumeIntegral<int32_t>();
    const UBYTE threshold = in.ConsumeIntegral<UBYTE>();
    vboard::Board &b = vboard::board();
    const bool was_running = b.expander().fan_running();
    TALVEN_Display(wireless.c_str(), wired.c_str(), temperature, threshold);
    const int32_t degrees = temperature / 1000;
    bool running = was_running;
    if (temperature < 0 || degrees >= threshold)
        running = true;
    else if (degrees < threshold - 1)
        running = false;
    FUZZ_CHECK(b.expander().fan_running() == running);
    for (int page = 0; page < OLED_PAGES; page++)
        for (int column = 0; column < OLED_WIDTH; column++)
            FUZZ_CHECK(b.panel().gddram(page, column) == Buffer[page * OLED_WIDTH + column]);
    b.clear_trace();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Refused points print a line each.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    DEV_I2C_Init(OLED_ADDR);
    OLED_Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);
    GUI_Clear();
    for (int op = 0; op < 16 && in.remaining_bytes() > 0; op++) {
        const UWORD x = in.ConsumeIntegral<UWORD>(), y = in.ConsumeIntegral<UWORD>();
        const UWORD x2 = in.ConsumeIntegral<UWORD>(), y2 = in.ConsumeIntegral<UWORD>();
        const UWORD color = in.ConsumeIntegralInRange<UWORD>(0, 2);
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0:
                GUI_Init(x, y);
                FUZZ_CHECK(paint.Width <= OLED_WIDTH && paint.Height <= OLED_HEIGHT);
                break;
            case 1: GUI_Clear(); break;
            case 2: {
                const UDOUBLE size = in.ConsumeIntegral<UDOUBLE>();
                CheckedPoint(x, y, color, size, in.ConsumeIntegralInRange<UDOUBLE>(0, 3));
                break;
            }
            case 3:
                GUI_DrawLine(x, y, x2, y2, color, in.ConsumeIntegral<UDOUBLE>(), DotSize(in));
                break;
            case 4:
                GUI_DrawRectangle(x, y, x2, y2, color, in.ConsumeIntegral<UDOUBLE>(), DotSize(in));
                break;
            case 5:
                // Radii up to 255: the walk of a filled circle grows with the square
                // of the radius, and every refused point prints its line.
                GUI_DrawCircle(x, y, (UWORD)(x2 % 256), color, in.ConsumeIntegral<UDOUBLE>(),
                               DotSize(in));
                break;
            case 6:
                GUI_DisChar(x, y, in.ConsumeIntegral<UBYTE>(), FONTS[x2 % 5],
                            in.ConsumeIntegralInRange<UWORD>(0, 2), color);
                break;
            case 7: {
                const std::string text = in.ConsumeRandomLengthString(64);
                GUI_DisString_EN(x, y, text.c_str(), FONTS[x2 % 5],
                                 in.ConsumeIntegralInRange<UWORD>(0, 2), color);
                break;
            }
            case 8: {
                std::vector<UBYTE> image = in.ConsumeBytes<UBYTE>(OLED_BUF_SIZE);
                image.resize(OLED_BUF_SIZE, 0);
                GUI_Disbitmap(image.data());
                FUZZ_CHECK(memcmp(image.data(), Buffer, OLED_BUF_SIZE) == 0);
                break;
            }
            default:
                GUI_Init(OLED_WIDTH, OLED_HEIGHT);
                CheckedStatus(in);
                break;
        }
    }
    return 0;
}
