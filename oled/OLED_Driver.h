// SSD1306 panel driver: initialisation, clear and frame transfer, every byte
// sent as its own two-byte register write after a re-selection of the panel.
#pragma once

#include "DEV_Config.h"

#define OLED_ADDR 0x3C
#define OLED_WIDTH 128
#define OLED_HEIGHT 32
#define OLED_PAGES (OLED_HEIGHT / 8)
#define OLED_BUF_SIZE (OLED_WIDTH * OLED_PAGES)

void OLED_Init(void);   // initialisation sequence, then OLED_Clear
void OLED_Clear(void);  // all pixels of pages 0-3 lit
void OLED_SendBuf(const UBYTE *buf);  // 512 bytes, page 0 first
