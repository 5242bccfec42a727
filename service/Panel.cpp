/*
 * Works out whether the panel is dark, and moves the picture round a closed walk of offsets. Two
 * statics keep the last clock answer and the walk's position between calls.
 */
#include "Panel.h"

#include <time.h>

#include "os.h"

// One pixel a step round the 4 x 3 places, from the screen's own place and
// back to it.
static const int8_t PANEL_WALK[PANEL_SHIFT_PLACES][2] = {
    {0, 0},  {0, 1},  {-1, 1}, {-1, 0}, {-1, -1}, {0, -1},
    {1, -1}, {2, -1}, {2, 0},  {2, 1},  {1, 1},   {1, 0},
};

static bool dark = false;
static uint32_t lit_cycles = 0;

bool PANEL_Dark_At(const struct PanelSettings *s, int32_t minute)
{
    switch (s->dark) {
        case CONFIG_PANEL_DARK: return true;
        case CONFIG_PANEL_DARK_BETWEEN:
            if (s->dark_from < s->dark_until) {
                return minute >= s->dark_from && minute < s->dark_until;
            }
            // The span runs over midnight: from 1380 to 420, minute 120 passes the second test and
            // minute 720 neither.
            return minute >= s->dark_from || minute < s->dark_until;
        default: return false;
    }
}

bool PANEL_Dark(const struct PanelSettings *s)
{
    if (s->dark != CONFIG_PANEL_DARK_BETWEEN) {
        return PANEL_Dark_At(s, 0);
    }
    struct tm now;
    if (OS_LocalTime(&now) == 0) {
        dark = PANEL_Dark_At(s, now.tm_hour * 60 + now.tm_min);
    }
    return dark;
}

void PANEL_Shift_Offset(int32_t *dx, int32_t *dy)
{
    const uint32_t place = (lit_cycles / PANEL_SHIFT_STEP_CYCLES) % PANEL_SHIFT_PLACES;
    // Wraps after 3600 cycles, one whole walk: cycle 3599 is at place 11 and the next at place 0.
    lit_cycles = (lit_cycles + 1) % (PANEL_SHIFT_STEP_CYCLES * PANEL_SHIFT_PLACES);
    *dx = PANEL_WALK[place][0];
    *dy = PANEL_WALK[place][1];
}

void PANEL_Reset_State(void)
{
    dark = false;
    lit_cycles = 0;
}
