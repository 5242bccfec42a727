// A case's start, whatever ran before it in the process: a fresh virtual board
// and the service's modules and pin library as at program start.
#pragma once

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "board.h"
#include "pinlib.h"

inline void FreshStart()
{
    vboard::board().reset();
    PINLIB_Reset_State();
    DEV_Reset_State();
    OLED_Reset_State();
    GUI_Reset_State();
}
