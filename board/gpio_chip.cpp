/*
 * Answers the character device's ioctls from an array of line states. A line request is checked
 * completely, then its lines are claimed and configured, and the resulting LineRequest goes to the
 * caller's table through add; later ioctls on it and its release work on the lines it lists. Line
 * values are stored as physical levels, and active-low is applied only where a request passes
 * values in or out. An input's value is derived, so settle() has to follow a change of its
 * direction, pull or outside level.
 */
#include "gpio_chip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace vboard {

namespace {

constexpr uint64_t BIAS_FLAGS = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t EDGE_FLAGS = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t DRIVE_FLAGS = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t VALID_FLAGS = GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_INPUT |
                                 GPIO_V2_LINE_FLAG_OUTPUT | EDGE_FLAGS | DRIVE_FLAGS | BIAS_FLAGS |
                                 GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
                                 GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

// gpio_v2_line_flags_validate: 0 or a negative errno.
int check_flags(uint64_t f)
{
    bool in = f & GPIO_V2_LINE_FLAG_INPUT, out = f & GPIO_V2_LINE_FLAG_OUTPUT;
    if (f & ~VALID_FLAGS) return -EINVAL;
    if (in && out) return -EINVAL;
    if ((f & EDGE_FLAGS) && !in) return -EINVAL;
    if ((f & DRIVE_FLAGS) == DRIVE_FLAGS) return -EINVAL;
    if ((f & DRIVE_FLAGS) && !out) return -EINVAL;
    // A bias needs a stated direction, while no flags at all are valid and leave the line's
    // direction as it is.
    if ((f & BIAS_FLAGS) && !in && !out) return -EINVAL;
    if (__builtin_popcountll(f & BIAS_FLAGS) > 1) return -EINVAL;
    // This flag is part of VALID_FLAGS so that it gets past the unknown-bit test and earns its own
    // error; a config that is also malformed gets -EINVAL first.
    if (f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) return -EOPNOTSUPP;
    return 0;
}

// The first attribute of the given id whose mask holds line index i.
const gpio_v2_line_attribute *line_attr(const gpio_v2_line_config &c, uint32_t id, unsigned i)
{
    // Mask bits count positions in the request, not GPIO numbers: for offsets {17, 22}, mask 2
    // means GPIO 22.
    for (uint32_t k = 0; k < c.num_attrs && k < GPIO_V2_LINE_NUM_ATTRS_MAX; k++)
        if (c.attrs[k].attr.id == id && ((c.attrs[k].mask >> i) & 1)) return &c.attrs[k].attr;
    return nullptr;
}

// A flags attribute replaces the default flags as a whole; the two are not merged.
uint64_t line_config_flags(const gpio_v2_line_config &c, unsigned i)
{
    const gpio_v2_line_attribute *a = line_attr(c, GPIO_V2_LINE_ATTR_ID_FLAGS, i);
    return a ? a->flags : c.flags;
}

bool all_zero(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

}  // namespace

std::array<GpioLine, GPIO_LINES> GpioChip::power_on_lines()
{
    std::array<GpioLine, GPIO_LINES> lines;
    for (int i = 0; i < GPIO_LINES; i++) {
        GpioLine &l = lines[i];
        l.bias = i <= 8 ? GpioLine::PULL_UP : i <= 27 ? GpioLine::PULL_DOWN : GpioLine::AS_IS;
        // Makes the value agree with the pull from the start: GPIO 3 reads 1, GPIO 17 reads 0.
        settle(l);
    }
    return lines;
}

// The outside level wins over the pull, and without a pull-up the line reads 0. An output keeps
// the level it drives.
void GpioChip::settle(GpioLine &l)
{
    if (!l.output) l.value = l.external >= 0 ? l.external : (l.bias == GpioLine::PULL_UP ? 1 : 0);
}

void GpioChip::set_present(bool present, const std::string &label)
{
    state_.present = present;
    state_.label = label;
}

// The outside level is remembered even while the line is an output, and shows once it becomes an
// input. An n outside the chip throws from line().
void GpioChip::drive(int n, int level)
{
    GpioLine &l = line(n);
    l.external = level < 0 ? -1 : (level ? 1 : 0);
    settle(l);
}

// Changes nothing, so callers run it before apply_config() and a refused config leaves the lines
// untouched.
int GpioChip::check_config(const gpio_v2_line_config &c, uint32_t num_lines) const
{
    if (c.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !all_zero(c.padding, sizeof c.padding))
        return -EINVAL;
    for (unsigned i = 0; i < num_lines; i++) {
        uint64_t f = line_config_flags(c, i);
        if (int err = check_flags(f)) return err;
        if (line_attr(c, GPIO_V2_LINE_ATTR_ID_DEBOUNCE, i) && !(f & GPIO_V2_LINE_FLAG_INPUT))
            return -EINVAL;
    }
    return 0;
}

// Expects a config that passed check_config() and an active_low already as long as offsets, since
// it is indexed here.
void GpioChip::apply_config(const gpio_v2_line_config &c, LineRequest &r)
{
    for (unsigned i = 0; i < r.offsets.size(); i++) {
        GpioLine &l = state_.lines[r.offsets[i]];
        uint64_t f = line_config_flags(c, i);
        bool al = f & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
        r.active_low[i] = al;
        state_.flags[r.offsets[i]] = f;
        if (f & GPIO_V2_LINE_FLAG_OUTPUT) {
            const gpio_v2_line_attribute *v = line_attr(c, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES, i);
            int logical =
                v ? static_cast<int>((v->values >> i) & 1) : 0;  // no value given: inactive
            l.output = true;
            // Turns the logical value into a level: a logical 1 on an active-low line drives 0.
            l.value = logical ^ (al ? 1 : 0);
        } else if (f & GPIO_V2_LINE_FLAG_INPUT) {
            l.output = false;
        }
        // No bias flag leaves the pull as it was.
        if (f & GPIO_V2_LINE_FLAG_BIAS_PULL_UP)
            l.bias = GpioLine::PULL_UP;
        else if (f & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN)
            l.bias = GpioLine::PULL_DOWN;
        else if (f & GPIO_V2_LINE_FLAG_BIAS_DISABLED)
            l.bias = GpioLine::DISABLED;
        // Comes last because an input's value depends on both the direction and the pull set
        // above.
        settle(l);
    }
}

int GpioChip::chip_ioctl(unsigned long req, void *arg, const AddRequest &add)
{
    if (!arg) return -EFAULT;
    switch (req) {
        case GPIO_GET_CHIPINFO_IOCTL: {
            auto *info = static_cast<gpiochip_info *>(arg);
            std::memset(info, 0, sizeof *info);
            std::snprintf(info->name, sizeof info->name, "gpiochip%d", index_);
            std::snprintf(info->label, sizeof info->label, "%s", state_.label.c_str());
            info->lines = GPIO_LINES;
            return 0;
        }
        case GPIO_V2_GET_LINEINFO_IOCTL:
        case GPIO_V2_GET_LINEINFO_WATCH_IOCTL: {
            auto *info = static_cast<gpio_v2_line_info *>(arg);
            if (!all_zero(info->padding, sizeof info->padding)) return -EINVAL;
            if (info->offset >= static_cast<uint32_t>(GPIO_LINES)) return -EINVAL;
            // Saved because the struct is both question and answer, and the memset below wipes it.
            uint32_t off = info->offset;
            const GpioLine &l = state_.lines[off];
            std::memset(info, 0, sizeof *info);
            info->offset = off;
            std::snprintf(info->name, sizeof info->name, "GPIO%u", off);
            std::snprintf(info->consumer, sizeof info->consumer, "%s", l.consumer.c_str());
            // Direction comes from the line itself, not the requested flags, so it also holds for
            // a line set through sysfs or requested without a direction.
            info->flags = (l.requested ? GPIO_V2_LINE_FLAG_USED : 0) |
                          (l.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT) |
                          (state_.flags[off] &
                           (GPIO_V2_LINE_FLAG_ACTIVE_LOW | BIAS_FLAGS | EDGE_FLAGS | DRIVE_FLAGS));
            return 0;
        }
        case GPIO_V2_GET_LINE_IOCTL: {
            auto *r = static_cast<gpio_v2_line_request *>(arg);
            if (r->num_lines == 0 || r->num_lines > GPIO_V2_LINES_MAX) return -EINVAL;
            if (!all_zero(r->padding, sizeof r->padding)) return -EINVAL;
            if (int err = check_config(r->config, r->num_lines)) return err;
            // Catches an offset repeated within this request, which busy() cannot see because
            // nothing is claimed until the loop is done: {4, 4} gives -EBUSY.
            std::set<uint32_t> seen;
            for (uint32_t i = 0; i < r->num_lines; i++) {
                uint32_t off = r->offsets[i];
                // Must precede busy(), which throws for a line the chip does not have.
                if (off >= static_cast<uint32_t>(GPIO_LINES)) return -EINVAL;
                if (busy(static_cast<int>(off)) || !seen.insert(off).second) return -EBUSY;
            }
            LineRequest lr;
            lr.offsets.assign(r->offsets, r->offsets + r->num_lines);
            lr.active_low.assign(r->num_lines, false);
            // The consumer field may be filled to its last byte without a NUL, so the length is
            // bounded by its size.
            std::string consumer(r->consumer, strnlen(r->consumer, sizeof r->consumer));
            for (uint32_t off : lr.offsets) {
                state_.lines[off].requested = true;
                state_.lines[off].consumer = consumer;
            }
            // Done before add(), which takes lr over by move.
            apply_config(r->config, lr);
            r->fd = add(std::move(lr));
            return 0;
        }
        default: return -EINVAL;
    }
}

int GpioChip::request_ioctl(LineRequest &r, unsigned long req, void *arg)
{
    if (!arg) return -EFAULT;
    std::array<GpioLine, GPIO_LINES> &lines = state_.lines;
    switch (req) {
        case GPIO_V2_LINE_GET_VALUES_IOCTL: {
            auto *v = static_cast<gpio_v2_line_values *>(arg);
            if (v->mask == 0) return -EINVAL;
            // Bits not asked for come back as 0. With offsets {17, 22}, mask 2 and GPIO 22
            // active-low at level 0, the result is 2.
            uint64_t bits = 0;
            for (unsigned i = 0; i < r.offsets.size(); i++)
                if ((v->mask >> i) & 1)
                    bits |=
                        static_cast<uint64_t>(lines[r.offsets[i]].value ^ (r.active_low[i] ? 1 : 0))
                        << i;
            v->bits = bits;
            return 0;
        }
        case GPIO_V2_LINE_SET_VALUES_IOCTL: {
            auto *v = static_cast<gpio_v2_line_values *>(arg);
            if (v->mask == 0) return -EINVAL;
            // Directions are checked in a pass of their own, so one input among the masked lines
            // refuses the call before any level has changed.
            for (unsigned i = 0; i < r.offsets.size(); i++)
                if (((v->mask >> i) & 1) && !lines[r.offsets[i]].output) return -EPERM;
            for (unsigned i = 0; i < r.offsets.size(); i++)
                if ((v->mask >> i) & 1)
                    lines[r.offsets[i]].value =
                        static_cast<int>((v->bits >> i) & 1) ^ (r.active_low[i] ? 1 : 0);
            return 0;
        }
        case GPIO_V2_LINE_SET_CONFIG_IOCTL: {
            auto *c = static_cast<gpio_v2_line_config *>(arg);
            if (int err = check_config(*c, static_cast<uint32_t>(r.offsets.size()))) return err;
            apply_config(*c, r);
            return 0;
        }
        default: return -EINVAL;
    }
}

void GpioChip::release(const LineRequest &r)
{
    // Released lines keep their direction and level (persist_gpio_outputs).
    for (uint32_t off : r.offsets) {
        // The pull stays too, but with the flags cleared line info no longer reports it.
        state_.lines[off].requested = false;
        state_.lines[off].consumer.clear();
        state_.flags[off] = 0;
    }
}

}  // namespace vboard
