// SSD1306 panel driver: initialisation, clear and frame transfer, every byte
// sent as its own two-byte register write after a re-selection of the panel.
#pragma once

#include "DEV_Config.h"

#define OLED_ADDR 0x3C
#define OLED_WIDTH 128
#define OLED_HEIGHT 32
#define OLED_PAGES (OLED_HEIGHT / 8)
#define OLED_BUF_SIZE (OLED_WIDTH * OLED_PAGES)

// A panel that has refused this many writes in a row (each given up by the
// device layer) is taken as gone for the rest of the call: what is left of it
// is not sent.
#define OLED_GONE_AFTER 4

// Every this many frames the configuration is sent again around the frame:
// the initialisation sequence without its display-off and display-on before
// it, charge pump first, and the display-on after it. A panel reset by a dip in its supply lights up again
// within as many cycles, and shows nothing until then. 22 writes every 4
// frames of 524.
#define OLED_CONFIG_EVERY 4
// Its length: the sequence less its display-off.
#define OLED_CONFIG_WRITES 22

// 1 when the panel took the last call's writes, 0 when it was taken as gone
// (OLED_GONE_AFTER refused in a row).
UBYTE OLED_Answered(void);

void OLED_Init(void);   // initialisation sequence, then OLED_Clear's pages
void OLED_Clear(void);  // all pixels of pages 0-3 lit
// 512 bytes, page 0 first. When a write of the initialisation sequence was
// given up, or the panel was taken as gone, the whole sequence is sent again
// first, in the configuration's order, at every call until once it is
// accepted whole, and the display-on after the frame. Every OLED_CONFIG_EVERY-th frame goes inside the
// configuration.
void OLED_SendBuf(const UBYTE *buf);

// The owner's settings, before OLED_Init, for every sequence sent from then
// on: the contrast (0x81's parameter; 255, the brightest, unless set) and,
// with half_turn 1, the segment map and the COM scan both reversed, so that
// the picture reads upright on a board mounted upside down.
#define OLED_CONTRAST_DEFAULT 0xFF
void OLED_Set_Panel(UBYTE contrast, UBYTE half_turn);

// A panel kept dark (the owner's night): OLED_Init without its display-on,
// so the glass is never lit.
void OLED_Init_Dark(void);
// The display off by its own command (0xAE), RAM and settings kept; 1 when the
// write was taken. No frame may be sent while it is dark.
UBYTE OLED_Display_Off(void);
// Lit again showing buf (512 bytes as for OLED_SendBuf): the initialisation
// sequence, the frame, then the display-on, so that the first picture on the
// glass is buf, also on a panel whose supply dipped while it was dark. A
// write given up makes the next OLED_SendBuf send the sequence first.
void OLED_Display_On(const UBYTE *buf);

// For tests, which run many cases in one process: the driver as at program
// start (no initialisation due, no writes refused, the default settings).
void OLED_Reset_State(void);
