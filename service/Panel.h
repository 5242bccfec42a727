// The owner's panel settings at work in the status cycle: the time the panel
// is kept dark, and the picture's walk against burn-in.
#pragma once

#include <stdint.h>

#include "Config.h"

// The picture's places: columns -1 to +2 and rows -1 to +1 from where the
// screen draws it, which is the room the status screen leaves around its ink
// (column 0, columns 125 to 127, row 0 and row 31 are never lit). The walk
// goes round them one pixel a step, each step after this many lit cycles
// (five minutes), so every place gets the same share of each hour.
#define PANEL_SHIFT_PLACES 12
#define PANEL_SHIFT_STEP_CYCLES 300

// Whether the panel is to be dark at minute (0 to 1439 after local midnight).
bool PANEL_Dark_At(const struct PanelSettings *s, int32_t minute);
// Whether it is to be dark now: panel = off always; for a time, the local
// time read through the OS seam, once; a time that cannot be read keeps the
// last answer.
bool PANEL_Dark(const struct PanelSettings *s);

// The offset of the picture in this lit cycle; each call is one lit cycle.
void PANEL_Shift_Offset(int32_t *dx, int32_t *dy);

// For tests: as at program start (no cycle yet, lit).
void PANEL_Reset_State(void);
