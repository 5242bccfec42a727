// The file tree the board's kernel shows: plain files (/etc/issue, anything a
// test puts there or a program creates outside /sys, /dev and /proc), the
// thermal zone's temperature attribute, and faults planted on single paths.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "expander.h"

namespace vboard {

constexpr const char *THERMAL_PATH = "/sys/class/thermal/thermal_zone0/temp";
constexpr const char *ISSUE_PATH = "/etc/issue";
// The device tree's model, as a Pi's kernel gives it: the text and its NUL.
// No such file after reset(), as on a PC, which has no device tree.
constexpr const char *MODEL_PATH = "/sys/firmware/devicetree/base/model";

// Faults planted on one path.
struct FileFaults {
    int open_err = 0;  // every open fails with it: a file the user may not read, a missing driver
    int read_err = 0;  // every read fails with it: a thermal driver whose sensor read fails (EIO)
    // Each read delivers at most this many bytes (0: all that is asked for and
    // there): a short read, which the kernel may give at any time.
    size_t read_at_most = 0;
};

// Faults planted on a folder, for the files made, renamed or removed in it
// (not in folders below it).
struct FolderFaults {
    // Every create, rename and unlink there fails with it: a folder that is
    // not there (ENOENT), a file system mounted read-only (EROFS), a folder
    // the user may not write (EACCES).
    int change_err = 0;
    // Bytes its files may hold together, -1 for no limit: past it a write
    // takes what still fits and then fails with ENOSPC, as on a full disk.
    long space = -1;
};

// The folder part of a path: "/a/b" for "/a/b/c", "/" for "/c".
std::string folder_of(const std::string &path);

// An open plain file: its own copy of the content, written back on each write.
struct OpenFile {
    std::string text;
    size_t offset = 0;
    bool append = false;
};

// A read of text at *offset: the bytes copied (at most at_most, unless 0).
size_t read_text(const std::string &text, size_t *offset, void *buf, size_t len, size_t at_most);

// What the thermal zone reads: a fixed value, a script (one reading per open,
// the last repeats), or a model of a CPU the fan cools.
class Thermal {
public:
    explicit Thermal(const Clock &clock) : clock_(clock) {}
    void reset() { state_ = {}; }
    // The fan the model follows; wiring, not state: reset() keeps it.
    void cooled_by(const Expander *fan) { fan_ = fan; }

    void set_fixed(int millideg);
    void script(const std::vector<int> &millideg);
    void model(bool on, int start, int ambient, int max);
    bool present() const { return state_.present; }
    void set_present(bool on) { state_.present = on; }
    // The reading now; consume moves a script on (an open of the file does).
    int reading(bool consume);

private:
    void integrate_to(int64_t t);
    void advance_model();

    const Clock &clock_;
    const Expander *fan_ = nullptr;
    struct State {
        bool present = true;
        enum { FIXED, SCRIPT, MODEL } mode = FIXED;
        int fixed = 45000;
        std::vector<int> script;
        size_t script_pos = 0;
        double model_temp = 45000;
        int64_t model_last = 0;
        size_t model_seen = 0;  // fan changes already integrated, counted from power-on
        bool model_fan = false;
        int model_ambient = 30000, model_max = 70000;
    };
    State state_;
};

class Files {
public:
    explicit Files(const Clock &clock) : thermal_(clock) {}
    // Only /etc/issue ("Raspbian GNU/Linux 10 \n \l") and the thermal zone at 45000.
    void reset();
    Thermal &thermal() { return thermal_; }

    void set(const std::string &path, const std::string &content);
    void remove(const std::string &path);
    bool has(const std::string &path) const;
    std::string content(const std::string &path);
    // Any of the thermal settings makes the zone the thermal source again.
    void use_thermal_source();

    // A FIFO, a character device or a directory at path (0: a plain file).
    void set_special(const std::string &path, mode_t type);
    mode_t special(const std::string &path) const;

    FileFaults &faults(const std::string &path) { return state_.faults[path]; }
    FileFaults faults_of(const std::string &path) const;
    FolderFaults &folder_faults(const std::string &dir) { return state_.folders[dir]; }

    // The file's permission bits as created or last changed; 0 when it has
    // none recorded (one set by a test, or not there).
    unsigned mode(const std::string &path) const;

    // Opens a plain file or the thermal attribute: 0 or a negative errno.
    int open(const std::string &path, int flags, OpenFile *out);
    // A write through an open file, kept in the tree while the path exists.
    long write(const std::string &path, OpenFile &f, const void *buf, size_t len);
    // The calls that change a folder: 0 or a negative errno, as the kernel
    // gives them.
    int create(const std::string &path, int flags, unsigned mode, OpenFile *out);
    int chmod(const std::string &path, unsigned mode);
    int rename(const std::string &from, const std::string &to);
    int unlink(const std::string &path);

private:
    Thermal thermal_;
    struct State {
        std::map<std::string, std::string> tree{{ISSUE_PATH, "Raspbian GNU/Linux 10 \\n \\l\n\n"}};
        std::map<std::string, FileFaults> faults;
        std::map<std::string, FolderFaults> folders;
        std::map<std::string, unsigned> modes;
        std::map<std::string, mode_t> specials;
    };
    int folder_err(const std::string &path) const;
    // Bytes the files of the path's folder hold, that one left out.
    size_t folder_use_besides(const std::string &path) const;
    State state_;
};

}  // namespace vboard
