// The SSD1306 controller model. Everything here follows the datasheet (command
// table, addressing modes, reset values, the path from GDDRAM to the COM and SEG
// pads); the glass wiring is the one fact of the board itself.
#include "ssd1306.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace vboard {

namespace {

// Fundamental command table
constexpr uint8_t CMD_CONTRAST = 0x81;  // +1 arg: A[7:0]
constexpr uint8_t CMD_ENTIRE_FOLLOW_RAM = 0xA4;
constexpr uint8_t CMD_ENTIRE_ON = 0xA5;
constexpr uint8_t CMD_NORMAL = 0xA6;
constexpr uint8_t CMD_INVERSE = 0xA7;
constexpr uint8_t CMD_DISPLAY_OFF = 0xAE;
constexpr uint8_t CMD_DISPLAY_ON = 0xAF;
// Scrolling command table
constexpr uint8_t CMD_SCROLL_RIGHT = 0x26;    // +6 args
constexpr uint8_t CMD_SCROLL_LEFT = 0x27;     // +6 args
constexpr uint8_t CMD_SCROLL_V_RIGHT = 0x29;  // +5 args
constexpr uint8_t CMD_SCROLL_V_LEFT = 0x2A;   // +5 args
constexpr uint8_t CMD_SCROLL_STOP = 0x2E;
constexpr uint8_t CMD_SCROLL_START = 0x2F;
constexpr uint8_t CMD_SCROLL_AREA = 0xA3;  // +2 args: fixed rows, scrolling rows
// Addressing setting command table
constexpr uint8_t CMD_ADDRESSING_MODE = 0x20;  // +1 arg: A[1:0] 0 horizontal, 1 vertical, 2 page
constexpr uint8_t CMD_COLUMN_WINDOW = 0x21;    // +2 args: A[6:0] start, B[6:0] end
constexpr uint8_t CMD_PAGE_WINDOW = 0x22;      // +2 args: A[2:0] start, B[2:0] end
constexpr uint8_t CMD_PAGE_START = 0xB0;       // 0xB0..0xB7, page mode
constexpr uint8_t CMD_COLUMN_LOW = 0x00;       // 0x00..0x0F, page mode
constexpr uint8_t CMD_COLUMN_HIGH = 0x10;      // 0x10..0x1F, page mode
// Hardware configuration command table
constexpr uint8_t CMD_START_LINE = 0x40;  // 0x40..0x7F: X[5:0]
constexpr uint8_t CMD_SEG_NORMAL = 0xA0;
constexpr uint8_t CMD_SEG_REMAP = 0xA1;
constexpr uint8_t CMD_MULTIPLEX = 0xA8;  // +1 arg: A[5:0] = rows - 1, 15..63
constexpr uint8_t CMD_COM_NORMAL = 0xC0;
constexpr uint8_t CMD_COM_REMAP = 0xC8;
constexpr uint8_t CMD_DISPLAY_OFFSET = 0xD3;  // +1 arg: A[5:0]
constexpr uint8_t CMD_COM_PINS = 0xDA;        // +1 arg: 0x02 | A4 alternative | A5 left/right
// Timing and driving scheme command table
constexpr uint8_t CMD_CLOCK = 0xD5;      // +1 arg
constexpr uint8_t CMD_PRECHARGE = 0xD9;  // +1 arg: phase 1 A[3:0], phase 2 A[7:4]
constexpr uint8_t CMD_VCOMH = 0xDB;      // +1 arg: A[6:4]
constexpr uint8_t CMD_NOP = 0xE3;
// Charge pump command table
constexpr uint8_t CMD_CHARGE_PUMP = 0x8D;  // +1 arg: 0x14 on, 0x10 off

constexpr int COM_LINES = 64;
constexpr uint8_t STATUS_DISPLAY_OFF = 0x40;

// The board's glass: its top row is bonded to COM31 and its left column to
// SEG127, so 0xA1 with 0xC8 and the sequential COM configuration shows the
// framebuffer upright. COM32..63 reach no row.
int pad_of_row(int y)
{
    return PANEL_HEIGHT - 1 - y;
}
int segment_of_column(int x)
{
    return GDDRAM_COLUMNS - 1 - x;
}

// Total length of a command, opcode included; 0 for an opcode not in the table.
int command_length(uint8_t op)
{
    if (op <= 0x1F || (op >= 0x40 && op <= 0x7F) || (op >= 0xB0 && op <= 0xB7)) return 1;
    switch (op) {
        case CMD_SCROLL_STOP:
        case CMD_SCROLL_START:
        case CMD_SEG_NORMAL:
        case CMD_SEG_REMAP:
        case CMD_ENTIRE_FOLLOW_RAM:
        case CMD_ENTIRE_ON:
        case CMD_NORMAL:
        case CMD_INVERSE:
        case CMD_DISPLAY_OFF:
        case CMD_DISPLAY_ON:
        case CMD_COM_NORMAL:
        case CMD_COM_REMAP:
        case CMD_NOP: return 1;
        case CMD_ADDRESSING_MODE:
        case CMD_CONTRAST:
        case CMD_CHARGE_PUMP:
        case CMD_MULTIPLEX:
        case CMD_DISPLAY_OFFSET:
        case CMD_CLOCK:
        case CMD_PRECHARGE:
        case CMD_COM_PINS:
        case CMD_VCOMH: return 2;
        case CMD_COLUMN_WINDOW:
        case CMD_PAGE_WINDOW:
        case CMD_SCROLL_AREA: return 3;
        case CMD_SCROLL_V_RIGHT:
        case CMD_SCROLL_V_LEFT: return 6;
        case CMD_SCROLL_RIGHT:
        case CMD_SCROLL_LEFT: return 7;
        default: return 0;
    }
}

std::string hex(uint8_t b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

}  // namespace

struct Ssd1306::State {
    std::array<std::array<uint8_t, GDDRAM_COLUMNS>, GDDRAM_PAGES> ram{};  // [page][segment]

    bool display_on = false;
    bool pump_on = false;
    bool entire_on = false;
    bool inverse = false;
    bool seg_remap = false;
    bool com_remap = false;
    uint8_t contrast = 0x7F;
    uint8_t clock = 0x80;
    uint8_t precharge = 0x22;
    uint8_t vcomh = 0x20;
    uint8_t com_pins = 0x12;
    int mux = 64;
    int offset = 0;
    int start_line = 0;

    int mode = 2;
    int col = 0, page = 0;
    int cs = 0, ce = GDDRAM_COLUMNS - 1, ps = 0, pe = GDDRAM_PAGES - 1;
    int col_low = 0, col_high = 0;

    std::vector<uint8_t> cmd;  // command being collected, opcode first
    size_t cmd_len = 0;

    std::vector<std::vector<uint8_t>> scrolls;
    bool scrolling = false;

    uint8_t status_low = 0x06;
    std::vector<std::string> events;
    uint64_t changes = 0;  // of what the glass shows; kept across power_on

    // Framing of the current message: a control byte is due, one byte follows
    // a Co = 1 control byte, or the rest of the message is of one kind.
    enum Framing { CONTROL, ONE_BYTE, STREAM } framing = CONTROL;
    bool dc = false;

    void note(const std::string &what)
    {
        if (std::find(events.begin(), events.end(), what) == events.end()) events.push_back(what);
    }

    // What the glass shows besides RAM.
    auto shown() const
    {
        return std::make_tuple(display_on, pump_on, entire_on, inverse, contrast, com_remap,
                               com_pins, mux, offset, start_line);
    }

    void power_on()
    {
        uint8_t low = status_low;
        uint64_t changed = changes + 1;
        *this = State();
        status_low = low;
        changes = changed;
        // RAM is not cleared at reset: a fixed pseudo-random pattern catches
        // software that never clears it, and keeps runs reproducible.
        uint32_t x = 0x2545F491u;
        for (auto &pg : ram)
            for (auto &b : pg) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<uint8_t>(x >> 24);
            }
    }

    void route(uint8_t b, bool data_byte)
    {
        if (data_byte)
            data(b);
        else
            command_byte(b);
    }

    void data(uint8_t b)
    {
        if (!cmd.empty()) note("data byte while command " + hex(cmd[0]) + " waits for parameters");
        if (scrolling) note("GDDRAM written during an active scroll");
        uint8_t &cell = ram[page][seg_remap ? GDDRAM_COLUMNS - 1 - col : col];
        if (cell != b) changes++;
        cell = b;
        advance();
    }

    void advance()
    {
        auto next_col = [](int c) { return (c + 1) % GDDRAM_COLUMNS; };
        auto next_page = [](int p) { return (p + 1) % GDDRAM_PAGES; };
        switch (mode) {
            case 0:  // horizontal
                if (col == ce) {
                    col = cs;
                    page = page == pe ? ps : next_page(page);
                } else {
                    col = next_col(col);
                }
                break;
            case 1:  // vertical
                if (page == pe) {
                    page = ps;
                    col = col == ce ? cs : next_col(col);
                } else {
                    page = next_page(page);
                }
                break;
            default:  // page: the page stays
                // Whether "column end" here is the 21h window's or column 127 the
                // datasheet leaves open; with the reset window 0-127 both agree. The
                // model wraps to the window's start and flags reliance on any other
                // window.
                if (col == ce) {
                    if (cs != 0 || ce != GDDRAM_COLUMNS - 1)
                        note("page-mode write reached the end of column window " +
                             std::to_string(cs) + "-" + std::to_string(ce) + " (wrap undefined)");
                    col = cs;
                } else {
                    col = next_col(col);
                }
                break;
        }
    }

    void command_byte(uint8_t b)
    {
        if (cmd.empty()) {
            int len = command_length(b);
            if (len == 0) {
                note("unknown opcode " + hex(b));
                return;
            }
            cmd_len = static_cast<size_t>(len);
        }
        cmd.push_back(b);
        if (cmd.size() < cmd_len) return;
        std::vector<uint8_t> c;
        c.swap(cmd);
        const auto before = shown();
        execute(c);
        if (shown() != before) changes++;
    }

    void page_mode_only(uint8_t op)
    {
        if (mode != 2) note(hex(op) + " (page addressing) used in horizontal or vertical mode");
    }
    void window_mode_only(uint8_t op)
    {
        if (mode == 2) note(hex(op) + " (column/page window) used in page addressing mode");
    }

    void execute(const std::vector<uint8_t> &c)
    {
        const uint8_t op = c[0];
        const uint8_t p = c.size() > 1 ? c[1] : 0;
        if (op >= CMD_COLUMN_LOW && op <= 0x1F) {
            page_mode_only(op);
            if (op < CMD_COLUMN_HIGH) {
                col_low = op & 0x0F;
            } else {
                col_high = op & 0x0F;
                if (col_high > 7) note(hex(op) + ": column start beyond 127");
            }
            col = ((col_high << 4) | col_low) % GDDRAM_COLUMNS;
            return;
        }
        if (op >= CMD_START_LINE && op <= 0x7F) {
            start_line = op & 0x3F;
            return;
        }
        if (op >= CMD_PAGE_START && op <= CMD_PAGE_START + 7) {
            page_mode_only(op);
            page = op & 0x07;
            return;
        }
        switch (op) {
            case CMD_CONTRAST: contrast = p; break;
            case CMD_ENTIRE_FOLLOW_RAM: entire_on = false; break;
            case CMD_ENTIRE_ON: entire_on = true; break;
            case CMD_NORMAL: inverse = false; break;
            case CMD_INVERSE: inverse = true; break;
            case CMD_DISPLAY_OFF: display_on = false; break;
            case CMD_DISPLAY_ON: display_on = true; break;
            case CMD_SCROLL_RIGHT:
            case CMD_SCROLL_LEFT:
                if ((c[4] & 7) < (c[2] & 7)) note(hex(op) + ": scroll end page before start page");
                scrolls.push_back(c);
                break;
            case CMD_SCROLL_V_RIGHT:
            case CMD_SCROLL_V_LEFT:
            case CMD_SCROLL_AREA: scrolls.push_back(c); break;
            case CMD_SCROLL_STOP:
                scrolls.push_back(c);
                scrolling = false;
                break;
            case CMD_SCROLL_START:
                scrolls.push_back(c);
                scrolling = true;
                break;
            case CMD_ADDRESSING_MODE:
                if ((p & 3) == 3) {
                    note("0x20 with invalid addressing mode 3");
                    break;
                }
                mode = p & 3;
                break;
            case CMD_COLUMN_WINDOW:
                window_mode_only(op);
                cs = c[1] & 0x7F;
                ce = c[2] & 0x7F;
                if (cs > ce) note("0x21: column start after column end");
                col = cs;
                break;
            case CMD_PAGE_WINDOW:
                window_mode_only(op);
                ps = c[1] & 0x07;
                pe = c[2] & 0x07;
                if (ps > pe) note("0x22: page start after page end");
                page = ps;
                break;
            case CMD_SEG_NORMAL: seg_remap = false; break;
            case CMD_SEG_REMAP: seg_remap = true; break;
            case CMD_MULTIPLEX:
                if ((p & 0x3F) < 15) {
                    note("0xA8 with invalid multiplex ratio " + hex(p));
                    break;
                }
                mux = (p & 0x3F) + 1;
                break;
            case CMD_COM_NORMAL: com_remap = false; break;
            case CMD_COM_REMAP: com_remap = true; break;
            case CMD_DISPLAY_OFFSET: offset = p & 0x3F; break;
            case CMD_COM_PINS:
                if ((p & 0xCF) != 0x02) note("0xDA with undocumented value " + hex(p));
                com_pins = p;
                break;
            case CMD_CLOCK: clock = p; break;
            case CMD_PRECHARGE:
                if ((p & 0x0F) == 0 || (p >> 4) == 0) note("0xD9 with a zero phase " + hex(p));
                precharge = p;
                break;
            case CMD_VCOMH: {
                int level = (p >> 4) & 7;
                if ((p & 0x8F) != 0 || !(level == 0 || level == 2 || level == 3))
                    note("0xDB with undocumented level " + hex(p));
                vcomh = p;
                break;
            }
            case CMD_NOP: break;
            case CMD_CHARGE_PUMP:
                if ((p & 0x3B) != 0x10) note("0x8D with undocumented value " + hex(p));
                if ((p & 0x04) && !pump_on && display_on)
                    note("charge pump enabled while the display is on");
                pump_on = (p & 0x04) != 0;
                break;
            default: break;
        }
    }

    // COM line (0..63) driven onto a pad, per the COM pins configuration.
    int line_of_pad(int pad) const
    {
        const bool alternative = com_pins & 0x10;
        const bool left_right = com_pins & 0x20;
        if (!alternative) return left_right ? (pad + 32) % COM_LINES : pad;
        if (!left_right) return pad < 32 ? 2 * pad : 2 * (pad - 32) + 1;
        return pad >= 32 ? 2 * (pad - 32) : 2 * pad + 1;
    }

    // Row of the scan (0..63) carried by a COM line; >= mux means not driven.
    int scan_row_of_line(int c) const
    {
        int k = com_remap ? mux - 1 - c + offset : c + offset;
        return ((k % COM_LINES) + COM_LINES) % COM_LINES;
    }
};

Ssd1306::Ssd1306() : s_(new State)
{
    s_->power_on();
}
Ssd1306::~Ssd1306()
{
    delete s_;
}

bool Ssd1306::write(const uint8_t *data, size_t len)
{
    // Every message starts after a START or a repeated START: a control byte is due.
    s_->framing = State::CONTROL;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = data[i];
        switch (s_->framing) {
            case State::CONTROL:
                if (b & 0x3F) s_->note("control byte " + hex(b) + " with low bits set");
                s_->dc = (b & 0x40) != 0;
                s_->framing = (b & 0x80) ? State::ONE_BYTE : State::STREAM;
                break;
            case State::ONE_BYTE:
                s_->route(b, s_->dc);
                s_->framing = State::CONTROL;
                break;
            case State::STREAM: s_->route(b, s_->dc); break;
        }
    }
    if (s_->framing == State::ONE_BYTE)
        s_->note("transaction ended right after a control byte with Co = 1");
    s_->framing = State::CONTROL;
    return true;  // the chip acknowledges every byte
}

bool Ssd1306::read(uint8_t *data, size_t len)
{
    const uint8_t status = (s_->display_on ? 0 : STATUS_DISPLAY_OFF) | (s_->status_low & 0xBF);
    for (size_t i = 0; i < len; ++i) data[i] = status;
    return true;
}

void Ssd1306::stop()
{
    s_->framing = State::CONTROL;
}

void Ssd1306::power_on()
{
    s_->power_on();
}

uint8_t Ssd1306::gddram(int page, int column) const
{
    return s_
        ->ram[page & 7][s_->seg_remap ? GDDRAM_COLUMNS - 1 - (column & 0x7F) : (column & 0x7F)];
}

uint8_t Ssd1306::segment_ram(int page, int segment) const
{
    return s_->ram[page & 7][segment & 0x7F];
}

PanelImage Ssd1306::view() const
{
    PanelImage img;
    img.contrast = s_->contrast;
    if (!s_->display_on || !s_->pump_on) return img;
    for (int y = 0; y < PANEL_HEIGHT; ++y) {
        const int k = s_->scan_row_of_line(s_->line_of_pad(pad_of_row(y)));
        if (k >= s_->mux) continue;
        const int r = (k + s_->start_line) % COM_LINES;
        for (int x = 0; x < PANEL_WIDTH; ++x) {
            const bool bit = (s_->ram[r / 8][segment_of_column(x)] >> (r % 8)) & 1;
            // 0xA5 lights every scanned pixel whatever 0xA7 says.
            img.px[y][x] = (s_->entire_on || (bit != s_->inverse)) ? 1 : 0;
        }
    }
    return img;
}

uint64_t Ssd1306::changes() const
{
    return s_->changes;
}

bool Ssd1306::display_on() const
{
    return s_->display_on;
}
bool Ssd1306::charge_pump_on() const
{
    return s_->pump_on;
}
uint8_t Ssd1306::contrast() const
{
    return s_->contrast;
}
uint8_t Ssd1306::clock_setting() const
{
    return s_->clock;
}
uint8_t Ssd1306::precharge_setting() const
{
    return s_->precharge;
}
uint8_t Ssd1306::vcomh_setting() const
{
    return s_->vcomh;
}
int Ssd1306::addressing_mode() const
{
    return s_->mode;
}
int Ssd1306::page_pointer() const
{
    return s_->page;
}
int Ssd1306::column_pointer() const
{
    return s_->col;
}
int Ssd1306::column_start() const
{
    return s_->cs;
}
int Ssd1306::column_end() const
{
    return s_->ce;
}
int Ssd1306::page_start() const
{
    return s_->ps;
}
int Ssd1306::page_end() const
{
    return s_->pe;
}
int Ssd1306::multiplex() const
{
    return s_->mux;
}
int Ssd1306::display_offset() const
{
    return s_->offset;
}
int Ssd1306::start_line() const
{
    return s_->start_line;
}
bool Ssd1306::segment_remap() const
{
    return s_->seg_remap;
}
bool Ssd1306::com_scan_remap() const
{
    return s_->com_remap;
}
uint8_t Ssd1306::com_pins() const
{
    return s_->com_pins;
}
bool Ssd1306::entire_on() const
{
    return s_->entire_on;
}
bool Ssd1306::inverse() const
{
    return s_->inverse;
}
int Ssd1306::pending_command() const
{
    return s_->cmd.empty() ? -1 : s_->cmd[0];
}
const std::vector<std::vector<uint8_t>> &Ssd1306::scroll_commands() const
{
    return s_->scrolls;
}
bool Ssd1306::scrolling() const
{
    return s_->scrolling;
}
const std::vector<std::string> &Ssd1306::events() const
{
    return s_->events;
}
void Ssd1306::set_status_low_bits(uint8_t bits)
{
    s_->status_low = bits;
}

int PanelImage::lit_count() const
{
    int n = 0;
    for (const auto &row : px)
        for (uint8_t p : row) n += p != 0;
    return n;
}

std::string PanelImage::ascii() const
{
    std::string out;
    out.reserve(PANEL_HEIGHT * (PANEL_WIDTH + 1));
    for (const auto &row : px) {
        for (uint8_t p : row) out += p ? '#' : '.';
        out += '\n';
    }
    return out;
}

}  // namespace vboard
