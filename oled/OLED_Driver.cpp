// SSD1306 panel driver. Every byte travels as its own two-byte write (control
// byte, then the byte) after its own re-selection of the panel, because the
// shared bus handle may have been bound to the fan's expander in between.
#include "OLED_Driver.h"

#include <string.h>

// Control byte (Co = 0): every following byte of the write is of this kind.
#define OLED_CONTROL_COMMAND 0x00
#define OLED_CONTROL_DATA 0x40

// Laid out as the datasheet's command tables, a command and its parameter
// on one line: not for clang-format.
// clang-format off
// Fundamental command table
#define OLED_CMD_SET_CONTRAST 0x81        // +1 arg: A[7:0] contrast, 256 steps
#define OLED_CMD_NORMAL_DISPLAY 0xA6      // RAM bit 1 = lit pixel
#define OLED_CMD_DISPLAY_OFF 0xAE         // sleep
#define OLED_CMD_DISPLAY_ON 0xAF
// Addressing setting command table (page addressing mode, the reset mode)
#define OLED_CMD_SET_LOW_COLUMN 0x00      // | X[3:0]: low nibble of the column start
#define OLED_CMD_SET_HIGH_COLUMN 0x10     // | X[3:0]: high nibble of the column start
#define OLED_CMD_SET_PAGE_START 0xB0      // | X[2:0]: page start address
// Hardware configuration command table
#define OLED_CMD_SET_START_LINE 0x40      // | X[5:0]: RAM row shown first
#define OLED_CMD_SEGMENT_NORMAL 0xA0      // column address 0 mapped to SEG0
#define OLED_CMD_SEGMENT_REMAP 0xA1       // column address 127 mapped to SEG0
#define OLED_CMD_SET_MULTIPLEX 0xA8       // +1 arg: A[5:0] = rows - 1
#define OLED_CMD_COM_SCAN_NORMAL 0xC0     // scan from COM0 up to COM[N-1]
#define OLED_CMD_COM_SCAN_REMAP 0xC8      // scan from COM[N-1] down to COM0
#define OLED_CMD_SET_DISPLAY_OFFSET 0xD3  // +1 arg: A[5:0] vertical shift
#define OLED_CMD_SET_COM_PINS 0xDA        // +1 arg: 0x02 sequential, 0x12 alternative
// Timing and driving scheme setting command table
#define OLED_CMD_SET_CLOCK 0xD5           // +1 arg: A[3:0] divide ratio - 1, A[7:4] Fosc
#define OLED_CMD_SET_PRECHARGE 0xD9       // +1 arg: A[3:0] phase 1, A[7:4] phase 2
#define OLED_CMD_SET_VCOMH 0xDB           // +1 arg: A[6:4] deselect level
// Charge pump command table
#define OLED_CMD_CHARGE_PUMP 0x8D         // +1 arg: 0x14 on, 0x10 off

// The owner's contrast and direction of the picture are put in by
// OLED_Set_Panel; OLED_Reset_State puts these values back.
static UBYTE OLED_INIT_SEQUENCE[] = {
    OLED_CMD_DISPLAY_OFF,
    OLED_CMD_SET_START_LINE | 0,
    OLED_CMD_SET_PAGE_START | 0,
    OLED_CMD_COM_SCAN_REMAP,
    OLED_CMD_SET_CONTRAST, OLED_CONTRAST_DEFAULT,
    OLED_CMD_SEGMENT_REMAP,
    OLED_CMD_NORMAL_DISPLAY,
    OLED_CMD_SET_MULTIPLEX, OLED_HEIGHT - 1,  /* 32 rows: multiplex = 31 */
    OLED_CMD_SET_DISPLAY_OFFSET, 0x00,
    OLED_CMD_SET_CLOCK, 0xF0,                 /* divide ratio 1, oscillator 15 */
    OLED_CMD_SET_PRECHARGE, 0x22,             /* 2 clocks per phase */
    OLED_CMD_SET_COM_PINS, 0x02,              /* sequential: the 32 rows are wired in order */
    /* 0x49 is the one byte outside the datasheet: A[6:4] = 100b is not among
       its levels (000b, 010b, 011b) and bits 0 and 3 are set. It stays because
       it is the level the sequence has always driven these panels with; a
       change would move the panel's deselect voltage, which wants a panel on
       the bench to judge. The virtual board reports it as undocumented. */
    OLED_CMD_SET_VCOMH, 0x49,
    OLED_CMD_CHARGE_PUMP, 0x14,
    OLED_CMD_DISPLAY_ON,
};
// clang-format on

// Where the sequence's parts start: the settings after the display-off, the
// charge pump, the display-on.
#define OLED_SEQ_SETTINGS 1
#define OLED_SEQ_PUMP (sizeof OLED_INIT_SEQUENCE - 3)
#define OLED_SEQ_ON (sizeof OLED_INIT_SEQUENCE - 1)

// A given-up write of the sequence may leave any setting wrong (a parameter
// lost makes the next command its value), and a panel that went away may come
// back in its power-on state: either way the sequence is due again.
static bool init_due = false;
// Frames sent since the configuration last went.
static UBYTE frames_since_config = 0;
// Writes given up in a row in the current call.
static UBYTE refused = 0;

// Bytes of one kind, each its own write after its own re-selection. False
// when a write was given up, or not made because the panel is gone.
static bool OLED_WriteRun(UBYTE control, const UBYTE *bytes, UWORD count)
{
    bool whole = true;
    while (count > 0) {
        if (refused >= OLED_GONE_AFTER) {
            return false;
        }
        const UWORD done = I2C_Write_Reselected(OLED_ADDR, control, bytes, count);
        bytes += done;
        count = (UWORD)(count - done);
        if (I2C_Write_Given_Up()) {
            // The writes before the last were taken.
            refused = (UBYTE)((done > 1 ? 0 : refused) + 1);
            whole = false;
        } else {
            refused = 0;
        }
    }
    return whole;
}

static bool OLED_WriteReg(UBYTE control, UBYTE byte)
{
    return OLED_WriteRun(control, &byte, 1);
}

// The sequence's bytes [from, to); false when a write of them was given up.
static bool OLED_Commands(UBYTE from, UBYTE to)
{
    return OLED_WriteRun(OLED_CONTROL_COMMAND, OLED_INIT_SEQUENCE + from, (UWORD)(to - from));
}

// At start-up the panel has just been powered and shows nothing the clear
// does not cover: the sequence goes as it stands.
static void OLED_InitReg(void)
{
    frames_since_config = 0;
    init_due = !OLED_Commands(0, sizeof OLED_INIT_SEQUENCE);
}

// A dip in the panel's supply puts it back at its power-on state, and no
// write tells of it. Re-sent, the sequence is reordered so that whatever a
// dip leaves behind is dark, never a wrong picture: the charge pump first, so
// that a later dip leaves the glass unpowered; then what decides where a
// frame's bytes land (the segment re-map applies to bytes as they are
// written); then the frame; the display-on last (OLED_DisplayOn).
static bool OLED_ResendReg(void)
{
    bool whole = OLED_Commands(OLED_SEQ_PUMP, OLED_SEQ_ON);
    return OLED_Commands(OLED_SEQ_SETTINGS, OLED_SEQ_PUMP) && whole;
}

// The whole sequence again after a given-up write or a panel that went away.
static void OLED_ReinitReg(void)
{
    frames_since_config = 0;
    bool whole = OLED_WriteReg(OLED_CONTROL_COMMAND, OLED_CMD_DISPLAY_OFF);
    init_due = !(OLED_ResendReg() && whole);
}

// A panel whose supply dipped for a moment (ESD, a marginal 3.3 V rail) is
// back at its power-on state, dark with the charge pump off, and refuses
// nothing. Every OLED_CONFIG_EVERY frames the configuration goes again
// around the frame. All of it but the display-off: the rest sets on a
// working panel only what it already has, which changes nothing on the glass.
static void OLED_ConfigReg(void)
{
    static_assert(sizeof OLED_INIT_SEQUENCE - 1 == OLED_CONFIG_WRITES,
                  "the sequence less its display-off");
    init_due = !OLED_ResendReg() || init_due;
}

// After the frame: the glass is lit only once that frame is in RAM, written
// under the settings sent before it.
static void OLED_DisplayOn(void)
{
    if (!OLED_WriteReg(OLED_CONTROL_COMMAND, OLED_CMD_DISPLAY_ON)) {
        init_due = true;
    }
}

// Commands of the sequence that take one parameter byte: what follows them is
// not an opcode.
static bool OLED_TakesParameter(UBYTE cmd)
{
    switch (cmd) {
        case OLED_CMD_SET_CONTRAST:
        case OLED_CMD_SET_MULTIPLEX:
        case OLED_CMD_SET_DISPLAY_OFFSET:
        case OLED_CMD_SET_CLOCK:
        case OLED_CMD_SET_PRECHARGE:
        case OLED_CMD_SET_COM_PINS:
        case OLED_CMD_SET_VCOMH:
        case OLED_CMD_CHARGE_PUMP: return true;
        default: return false;
    }
}

void OLED_Set_Panel(UBYTE contrast, UBYTE half_turn)
{
    // Column 127 to SEG0 and the scan from COM[N-1] show the framebuffer
    // upright on this board's glass; both the other way round turn it half
    // round.
    for (UBYTE i = 0; i < sizeof OLED_INIT_SEQUENCE; i++) {
        switch (OLED_INIT_SEQUENCE[i]) {
            case OLED_CMD_SET_CONTRAST: OLED_INIT_SEQUENCE[++i] = contrast; break;
            case OLED_CMD_SEGMENT_NORMAL:
            case OLED_CMD_SEGMENT_REMAP:
                OLED_INIT_SEQUENCE[i] =
                    half_turn ? OLED_CMD_SEGMENT_NORMAL : OLED_CMD_SEGMENT_REMAP;
                break;
            case OLED_CMD_COM_SCAN_NORMAL:
            case OLED_CMD_COM_SCAN_REMAP:
                OLED_INIT_SEQUENCE[i] =
                    half_turn ? OLED_CMD_COM_SCAN_NORMAL : OLED_CMD_COM_SCAN_REMAP;
                break;
            default:
                if (OLED_TakesParameter(OLED_INIT_SEQUENCE[i])) {
                    i++;
                }
                break;
        }
    }
}

static UBYTE answered = 0;

UBYTE OLED_Answered(void)
{
    return answered;
}

static void OLED_EndCall(void)
{
    answered = refused >= OLED_GONE_AFTER ? 0 : 1;
    if (!answered) {
        init_due = true;
    }
    refused = 0;
}

// Page and column start are set before every page, so a frame lands in place
// wherever an earlier, perhaps cut-off, transfer left the write position.
static void OLED_SetPage(UBYTE page)
{
    const UBYTE start[] = {(UBYTE)(OLED_CMD_SET_PAGE_START | page), OLED_CMD_SET_LOW_COLUMN | 0,
                           OLED_CMD_SET_HIGH_COLUMN | 0};
    OLED_WriteRun(OLED_CONTROL_COMMAND, start, sizeof start);
}

static void OLED_ClearPages(void)
{
    static UBYTE lit[OLED_WIDTH];
    memset(lit, 0xFF, sizeof lit);
    for (UBYTE page = 0; page < OLED_PAGES; page++) {
        OLED_SetPage(page);
        OLED_WriteRun(OLED_CONTROL_DATA, lit, OLED_WIDTH);
    }
}

void OLED_Clear(void)
{
    OLED_ClearPages();
    OLED_EndCall();
}

// A frame byte given up costs only this frame: the next call sends it whole.
void OLED_SendBuf(const UBYTE *buf)
{
    const bool init = init_due;
    if (init) {
        OLED_ReinitReg();
    }
    const bool config = ++frames_since_config >= OLED_CONFIG_EVERY;
    if (config) {
        frames_since_config = 0;
        OLED_ConfigReg();
    }
    for (UBYTE page = 0; page < OLED_PAGES; page++) {
        OLED_SetPage(page);
        OLED_WriteRun(OLED_CONTROL_DATA, buf + page * OLED_WIDTH, OLED_WIDTH);
    }
    if (init || config) {
        OLED_DisplayOn();
    }
    OLED_EndCall();
}

UBYTE OLED_Display_Off(void)
{
    const bool taken = OLED_WriteReg(OLED_CONTROL_COMMAND, OLED_CMD_DISPLAY_OFF);
    OLED_EndCall();
    return taken ? 1 : 0;
}

// The frame of a re-initialisation, in its dip-safe order: a panel whose
// supply dipped while dark is back at its power-on state, and the frame must
// land under this board's segment map; the glass is lit only after it.
void OLED_Display_On(const UBYTE *buf)
{
    init_due = true;
    OLED_SendBuf(buf);
}

// The re-initialisation's order has no display-on of its own.
void OLED_Init_Dark(void)
{
    OLED_ReinitReg();
    OLED_ClearPages();
    OLED_EndCall();
}

void OLED_Reset_State(void)
{
    OLED_Set_Panel(OLED_CONTRAST_DEFAULT, 0);
    init_due = false;
    refused = 0;
    frames_since_config = 0;
    answered = 0;
}

void OLED_Init(void)
{
    OLED_InitReg();
    OLED_ClearPages();
    OLED_EndCall();
}
