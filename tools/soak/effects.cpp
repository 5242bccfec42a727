// What each kind of event does to the board, and to the oracle's record of
// the readings and the setting file.
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "engine.h"

namespace soak {

namespace {

using vboard::board;
using vboard::Interface;

// An event picks a row by number, so inserting or moving rows changes what an existing event does.
// Row 0 is also what first_interfaces() returns.
const std::vector<std::vector<Interface>> IFACE_LISTS = {
    {{"eth0", AF_INET, "192.168.1.20"}},
    {{"wlan0", AF_INET, "10.0.0.7"}},
    {{"eth0", AF_INET, "192.168.1.20"}, {"wlan0", AF_INET, "10.0.0.7"}},
    {{"eth0", AF_INET6, "fe80::1"}, {"wlan0", AF_INET6, "fe80::2"}},  // IPv6 only
    {},                                                               // none
    {{"lo", AF_INET, "127.0.0.1"}, {"eth0", AF_PACKET, ""}, {"eth0", AF_INET, "172.16.254.254"}},
    {{"eth0", AF_INET, "255.255.255.255"}, {"wlan0", AF_INET, "1.2.3.4"}},
    {{"eth1", AF_INET, "10.1.1.1"}, {"wlp2s0", AF_INET, "192.168.100.100"}},
    {{"eth0", AF_INET, ""}, {"wlan0", AF_INET, "10.200.30.4"}},  // eth0 without an address
};

// The leading run of digits of the thermal file's text, as the reading is
// defined (at most nine digits are drawn, so it fits).
int digits_value(const std::string &text)
{
    // Stops at the first character that is no digit: "45000\n" gives 45000, "12a3" gives 12, and
    // an empty text or a leading minus sign gives 0.
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The thermal file as TEMP left it: no fault on it.
void thermal_clear(Engine &g)
{
    // An error number of 0 lifts the fault. The temperature comes from g.temp, so a caller with a
    // new one stores it first; g.reading is left to the caller.
    board().fail_open(vboard::THERMAL_PATH, 0);
    board().fail_read(vboard::THERMAL_PATH, 0);
    board().set_temperature(g.temp);
    g.reading_failed = false;
}

}  // namespace

const int IFACE_LIST_COUNT = static_cast<int>(IFACE_LISTS.size());

const std::vector<Interface> &first_interfaces()
{
    return IFACE_LISTS[0];
}

void apply(Engine &g, const Event &e)
{
    // A twin engine applies the event just the same but leaves the tally alone, so the figures
    // count it once.
    if (!g.twin) g.out.figures.events[static_cast<int>(e.kind)]++;
    row(e.kind).effect(g, e);
}

void effect_temp(Engine &g, const Event &e)
{
    g.temp = e.a;
    thermal_clear(g);
    // A negative temperature reads as 0, in step with digits_value(), which stops at the minus
    // sign.
    g.reading = e.a < 0 ? 0 : e.a;
}

// In place of the thermal fault before it, if any.
void effect_thermal(Engine &g, const Event &e)
{
    vboard::Board &b = board();
    // Clearing first keeps faults from piling up. The failing cases below set only the flag, so
    // g.reading keeps its last value.
    thermal_clear(g);
    switch (e.a) {
        case READ_FAILS:
            b.fail_read(vboard::THERMAL_PATH, EIO);
            g.reading_failed = true;
            break;
        case OPEN_FAILS:
            b.fail_open(vboard::THERMAL_PATH, EACCES);
            g.reading_failed = true;
            break;
        case FILE_GONE:
            b.remove_file(vboard::THERMAL_PATH);
            g.reading_failed = true;
            break;
        default: {
            const char *text = THERMAL_TEXTS[e.b % THERMAL_TEXT_COUNT];
            b.set_file(vboard::THERMAL_PATH, text);
            g.reading = digits_value(text);
            break;
        }
    }
}

void effect_ifaces(Engine &, const Event &e)
{
    board().fail_getifaddrs(0);
    // The remainder keeps the row in range: with nine rows, 10 picks row 1, wlan0 alone.
    board().set_interfaces(IFACE_LISTS[static_cast<size_t>(e.a) % IFACE_LISTS.size()]);
}

void effect_ifaces_fail(Engine &, const Event &)
{
    // Lasts until the next effect_ifaces(), which lifts the failure before it sets a list.
    board().fail_getifaddrs(ENOMEM);
}

void effect_nack(Engine &, const Event &e)
{
    board().nack_writes(static_cast<uint8_t>(e.a), e.b);
}

void effect_unplug(Engine &g, const Event &e)
{
    board().unplug(static_cast<uint8_t>(e.a));
    if (e.a == PANEL_ADDR) g.panel_touched = g.cycle;
}

void effect_replug(Engine &g, const Event &e)
{
    board().replug(static_cast<uint8_t>(e.a));
    if (e.a == PANEL_ADDR) {
        // The oracle's replay restarts along with the panel, or the two would differ from here on.
        g.replay.power_on();
        g.panel_touched = g.cycle;
    }
}

void effect_glitch(Engine &g, const Event &e)
{
    vboard::Board &b = board();
    if (e.b > 0) {
        // A position counted over the whole run: 1000 seen before, 20 in the trace and e.b = 5
        // give 1025.
        long at = g.transactions_seen + static_cast<long>(b.trace().size()) + e.b;
        b.glitch_at(static_cast<uint8_t>(e.a), at);
        g.glitches.push_back({at, e.a});
    } else if (e.a == PANEL_ADDR) {
        b.panel().power_on();
        g.replay.power_on();
        g.panel_touched = g.cycle;
    } else {
        // Without a delay the glitch happens now, and every address but the panel's means the
        // expander.
        b.expander().power_on();
    }
}

void effect_low(Engine &, const Event &e)
{
    // Bit 0 is masked out, so 0xFF becomes 0xFE and 0x01 drives nothing.
    board().expander().drive_low(static_cast<uint8_t>(e.a & 0xFE));
}

void effect_signal_call(Engine &, const Event &e)
{
    // A real SIGKILL can't be caught and would end this whole process, so KILL_SIGNAL stands in
    // for it.
    board().raise_at_call(e.a, e.b == SIGKILL ? KILL_SIGNAL : e.b);
}

void effect_signal_sleep(Engine &, const Event &e)
{
    board().raise_at_sleep(e.a, e.b);
}

void effect_config(Engine &g, const Event &e)
{
    // An fan_on value of 0 means no file at all, and the oracle then expects the defaults.
    if (e.a == 0) {
        board().remove_file(HATMON_CONF_PATH);
        g.config_on = FAN_ON;
        g.config_off = FAN_OFF;
    } else {
        board().set_file(HATMON_CONF_PATH, "# the fan\nfan_on = " + std::to_string(e.a) +
                                               "\nfan_off = " + std::to_string(e.b) + "\n");
        g.config_on = e.a;
        g.config_off = e.b;
    }
}

}  // namespace soak
