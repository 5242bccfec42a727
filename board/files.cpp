/*
 * Keeps a simulated file tree in memory as a map from path to text, and makes up the thermal
 * attribute's text when a program opens it. Opening copies the text into the handle; a write edits
 * that copy and stores it back while the path is still in the tree. A tree entry at the thermal
 * path hides the simulated zone. The thermal model follows the fan lazily: a reading first replays
 * the fan changes since the last one. Calls modelled on the kernel's return a negative errno on
 * failure.
 */
#include "files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vboard {

namespace {

bool starts_with(const std::string &s, const char *prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the string
    // is not scanned.
    return s.rfind(prefix, 0) == 0;
}

std::string thermal_text(int millideg)
{
    return std::to_string(millideg) + "\n";
}

}  // namespace

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An offset at or past the end gives 0, the end of file, before the unsigned subtraction could
// wrap. With 6 bytes of text, offset 4 and len 10, 2 bytes are copied, or 1 if at_most is 1.
size_t read_text(const std::string &text, size_t *offset, void *buf, size_t len, size_t at_most)
{
    if (*offset >= text.size() || len == 0) return 0;
    size_t n = std::min(len, text.size() - *offset);
    if (at_most != 0) n = std::min(n, at_most);
    std::memcpy(buf, text.data() + *offset, n);
    *offset += n;
    return n;
}

// ---------------------------------------------------------------- thermal

void Thermal::set_fixed(int millideg)
{
    state_.present = true;
    state_.mode = State::FIXED;
    state_.fixed = millideg;
}

void Thermal::script(const std::vector<int> &millideg)
{
    state_.present = true;
    state_.mode = State::SCRIPT;
    state_.script = millideg;
    state_.script_pos = 0;
}

void Thermal::model(bool on, int start, int ambient, int max)
{
    State &s = state_;
    if (!on) {
        // Switching the model off freezes the zone at the temperature reached so far; this must
        // run while the mode is still MODEL.
        if (s.mode == State::MODEL) s.fixed = reading(false);
        s.mode = State::FIXED;
        return;
    }
    s.present = true;
    s.mode = State::MODEL;
    s.model_temp = start;
    s.model_ambient = ambient;
    s.model_max = max;
    s.model_last = clock_.now_ns();
    // Fan changes up to now count as seen, so only later ones are replayed; the fan's present
    // state covers the time from here. The fan must be wired before the model is switched on.
    s.model_seen = fan_->fan_events_dropped() + fan_->fan_history().size();
    s.model_fan = fan_->fan_running();
}

// Moves the model to time t with the fan state held constant, then clamps to the ambient and
// maximum. From 45000, 10 s with the fan off gives 48000, and 4 s more with it running gives
// 46000. A time not later than the last one changes nothing.
void Thermal::integrate_to(int64_t t)
{
    State &s = state_;
    if (t > s.model_last) {
        double secs = static_cast<double>(t - s.model_last) / NS_PER_S;
        // Per second: +0.3 degC with the fan off, -0.5 degC with it running.
        s.model_temp += (s.model_fan ? -500.0 : 300.0) * secs;
        s.model_temp =
            std::min<double>(std::max<double>(s.model_temp, s.model_ambient), s.model_max);
        s.model_last = t;
    }
}

void Thermal::advance_model()
{
    const auto &h = fan_->fan_history();
    // model_seen counts every change since power-on; the history keeps only
    // the recent ones, which a model read each cycle never falls behind.
    const size_t first = fan_->fan_events_dropped();
    if (state_.model_seen < first) state_.model_seen = first;
    int64_t t = clock_.now_ns();
    for (; state_.model_seen < first + h.size() && h[state_.model_seen - first].time_ns <= t;
         state_.model_seen++) {
        // The stretch up to the change is integrated with the old fan state before the new one
        // takes over; swapping these steps would heat or cool the wrong interval.
        integrate_to(h[state_.model_seen - first].time_ns);
        state_.model_fan = h[state_.model_seen - first].running;
    }
    integrate_to(t);
}

int Thermal::reading(bool consume)
{
    State &s = state_;
    switch (s.mode) {
        case State::SCRIPT: {
            if (s.script.empty()) return s.fixed;
            // The position may run past the end, and the clamp then repeats the last entry: 50000,
            // 60000 reads as 50000, 60000, 60000. An empty script falls back to the fixed value.
            int v = s.script[std::min(s.script_pos, s.script.size() - 1)];
            if (consume) s.script_pos++;
            return v;
        }
        case State::MODEL:
            advance_model();
            // The cast truncates toward zero, so half is added away from zero to round to the
            // nearest: 45000.6 gives 45001 and -0.6 gives -1.
            return static_cast<int>(s.model_temp + (s.model_temp < 0 ? -0.5 : 0.5));
        default: return s.fixed;
    }
}

// ---------------------------------------------------------------- files

void Files::reset()
{
    state_ = {};
    thermal_.reset();
}

void Files::set(const std::string &path, const std::string &content)
{
    state_.tree[path] = content;
}

void Files::remove(const std::string &path)
{
    state_.tree.erase(path);
    // The thermal path can exist twice, as a tree entry and as the zone, so both go.
    if (path == THERMAL_PATH) thermal_.set_present(false);
}

bool Files::has(const std::string &path) const
{
    return state_.tree.count(path) || (path == THERMAL_PATH && thermal_.present());
}

std::string Files::content(const std::string &path)
{
    auto it = state_.tree.find(path);
    if (it != state_.tree.end()) return it->second;
    // Peeks without consuming, so looking at the content does not use up a script entry.
    if (path == THERMAL_PATH && thermal_.present()) return thermal_text(thermal_.reading(false));
    return "";
}

void Files::use_thermal_source()
{
    state_.tree.erase(THERMAL_PATH);
}

void Files::set_special(const std::string &path, mode_t type)
{
    if (type == 0)
        state_.specials.erase(path);
    else
        state_.specials[path] = type;
}

mode_t Files::special(const std::string &path) const
{
    auto it = state_.specials.find(path);
    return it == state_.specials.end() ? 0 : it->second;
}

// Returns a copy and plants nothing for an unknown path, unlike faults(), which inserts an entry.
FileFaults Files::faults_of(const std::string &path) const
{
    auto it = state_.faults.find(path);
    return it == state_.faults.end() ? FileFaults{} : it->second;
}

int Files::open(const std::string &path, int flags, OpenFile *out)
{
    int acc = flags & O_ACCMODE;
    out->append = (flags & O_APPEND) != 0;
    if (path == THERMAL_PATH && thermal_.present() && !state_.tree.count(path)) {
        if (acc != O_RDONLY) return -EACCES;  // read-only attribute
        // Each successful open takes one reading, and the handle keeps that text for all its
        // reads.
        out->text = thermal_text(thermal_.reading(true));
        return 0;
    }
    auto it = state_.tree.find(path);
    if (it == state_.tree.end()) {
        // Even with O_CREAT, no new file appears under the kernel's own folders.
        if (!(flags & O_CREAT) || starts_with(path, "/sys/") || starts_with(path, "/dev/") ||
            starts_with(path, "/proc/"))
            return -ENOENT;
        it = state_.tree.emplace(path, std::string()).first;
    }
    if ((flags & O_TRUNC) && acc != O_RDONLY) it->second.clear();
    out->text = it->second;
    return 0;
}

long Files::write(const std::string &path, OpenFile &f, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    // Appending moves to the end of the handle's own copy before the space check uses the offset.
    if (f.append) f.offset = f.text.size();
    auto folder = state_.folders.find(folder_of(path));
    if (folder != state_.folders.end() && folder->second.space >= 0 && state_.tree.count(path)) {
        const size_t space = static_cast<size_t>(folder->second.space);
        const size_t used = folder_use_besides(path);
        const size_t room = space > used ? space - used : 0;
        // The size the file would have after the write; overwriting inside it needs no more room.
        // With space 10 and 4 bytes in other files, room is 6: a 5-byte write at the end of a
        // 4-byte file takes 2 bytes, and the next fails with ENOSPC.
        const size_t end = std::max(f.text.size(), f.offset + len);
        if (end > room) {
            const size_t cut = end - room;
            if (cut >= len) return -ENOSPC;
            len -= cut;
        }
    }
    // An offset beyond the end leaves a gap, which is filled with zero bytes.
    if (f.text.size() < f.offset) f.text.resize(f.offset, '\0');
    // Overwrites what is there and extends past it: 4 bytes at offset 4 of a 6-byte text replace 2
    // and leave 8.
    f.text.replace(f.offset, std::min(len, f.text.size() - f.offset), p, len);
    f.offset += len;
    auto it = state_.tree.find(path);
    // A path removed meanwhile is not brought back; the write still succeeds on the handle's copy.
    if (it != state_.tree.end()) it->second = f.text;
    return static_cast<long>(len);
}

}  // namespace vboard

namespace vboard {

unsigned Files::mode(const std::string &path) const
{
    auto it = state_.modes.find(path);
    return it == state_.modes.end() || !state_.tree.count(path) ? 0 : it->second;
}

// Gives the errno as a positive number, 0 for none; callers negate it.
int Files::folder_err(const std::string &path) const
{
    auto it = state_.folders.find(folder_of(path));
    return it == state_.folders.end() ? 0 : it->second.change_err;
}

size_t Files::folder_use_besides(const std::string &path) const
{
    const std::string dir = folder_of(path);
    size_t used = 0;
    // Only files directly in the folder count, not those in folders below it.
    for (const auto &[name, text] : state_.tree)
        if (name != path && folder_of(name) == dir) used += text.size();
    return used;
}

int Files::create(const std::string &path, int flags, unsigned mode, OpenFile *out)
{
    const bool existed = state_.tree.count(path) != 0;
    // Opening an existing file without truncation leaves the folder's fault out of play.
    if (!existed || (flags & O_TRUNC)) {
        if (int err = folder_err(path)) return -err;
    }
    if ((flags & O_EXCL) && existed) return -EEXIST;
    if (int err = open(path, flags | O_CREAT, out)) return err;
    // Only a new file takes the mode, cut to its permission, set-id and sticky bits; an existing
    // one keeps its own.
    if (!existed) state_.modes[path] = mode & 07777;
    return 0;
}

int Files::chmod(const std::string &path, unsigned mode)
{
    if (!state_.tree.count(path)) return -ENOENT;
    state_.modes[path] = mode & 07777;
    return 0;
}

int Files::rename(const std::string &from, const std::string &to)
{
    if (int err = folder_err(from)) return -err;
    if (int err = folder_err(to)) return -err;
    auto it = state_.tree.find(from);
    if (it == state_.tree.end()) return -ENOENT;
    // Without this return, the erase below would delete the file being renamed onto itself.
    if (from == to) return 0;
    state_.tree[to] = it->second;
    state_.tree.erase(from);
    auto m = state_.modes.find(from);
    if (m != state_.modes.end()) {
        state_.modes[to] = m->second;
        state_.modes.erase(m);
    } else {
        // A source without recorded bits must also clear those of the file it replaces, or the
        // target would keep them.
        state_.modes.erase(to);
    }
    return 0;
}

int Files::unlink(const std::string &path)
{
    if (int err = folder_err(path)) return -err;
    if (!state_.tree.erase(path)) return -ENOENT;
    state_.modes.erase(path);
    return 0;
}

}  // namespace vboard
