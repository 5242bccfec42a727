// The service's one setting file, read once at start-up. Without the file the
// defaults hold; a file that cannot be used is reported in one console line
// and the defaults hold, so that a Pi is cooled rather than left to heat.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "paths.h"

#define CONFIG_PATH HATMON_CONF_PATH
#define CONFIG_FAN_ON_DEFAULT 37   // whole degrees Celsius: on at or above
#define CONFIG_FAN_OFF_DEFAULT 36  // off below; unchanged in between
#define CONFIG_DEGREES_MIN 20
#define CONFIG_DEGREES_MAX 90
// Longest line taken, without its newline.
#define CONFIG_LINE_MAX 200
// The most of the file that is read: a longer file is refused whole, so that
// a link to an endless file (/dev/zero) cannot hold the start-up.
#define CONFIG_FILE_MAX 8192
#define CONFIG_PROBLEM_SIZE 160
// journald's prefix for a line at warning priority.
#define CONFIG_JOURNAL_WARNING "<4>"

struct FanThresholds {
    int32_t on;
    int32_t off;
};

// Room for the metrics folder's path and its NUL; a longer one is refused.
#define CONFIG_FOLDER_SIZE 160

// The panel's own settings, each at its default unless the file sets it: then
// every byte on the bus is as without them.
#define CONFIG_CONTRAST_DEFAULT 255
#define CONFIG_PANEL_LIT 0           // panel = on
#define CONFIG_PANEL_DARK 1          // panel = off
#define CONFIG_PANEL_DARK_BETWEEN 2  // panel = HH:MM-HH:MM
struct PanelSettings {
    int32_t contrast;  // contrast = 0..255, 0x81's parameter
    int32_t rotate;    // rotate = 0 | 180, in degrees
    int32_t shift;     // shift = off | on: 0 or 1
    int32_t dark;      // panel = on | off | HH:MM-HH:MM: CONFIG_PANEL_*
    // For CONFIG_PANEL_DARK_BETWEEN: minutes after local midnight, dark from
    // dark_from up to, not including, dark_until, across midnight when
    // dark_until is the smaller.
    int32_t dark_from;
    int32_t dark_until;
};

// Every setting the file can make.
struct Settings {
    struct FanThresholds fan;
    // The folder the metrics file is written to; "" when metrics are off.
    char metrics[CONFIG_FOLDER_SIZE];
    struct PanelSettings panel;
};

// The file's keys, in the order of their rows in CONFIG_KEYS.
enum ConfigKeyId {
    CONFIG_FAN_ON,
    CONFIG_FAN_OFF,
    CONFIG_METRICS,
    CONFIG_CONTRAST,
    CONFIG_ROTATE,
    CONFIG_SHIFT,
    CONFIG_PANEL,
    CONFIG_KEY_COUNT
};

enum ConfigKind {
    CONFIG_WHOLE,   // a whole number from min to max: an int32_t
    CONFIG_FOLDER,  // a folder's full path (from '/', spaces inside kept, a '/' at
                    // its end dropped): a char[CONFIG_FOLDER_SIZE], "" by default
    // One of the panel's: read by its row's parse into struct PanelSettings;
    // a value that cannot be used refuses that key alone, which keeps its
    // default, and the rest of the file is used.
    CONFIG_OWN,
};

// One key of the file, stored at offset in struct Settings. To add a key: its
// id above, its row in Config.cpp.
struct ConfigKey {
    const char *name;
    enum ConfigKind kind;
    const char *unit;  // in the lines about a whole number: "degrees"; "" for none
    int32_t min, max;
    int32_t fallback;  // a whole number's default
    size_t offset;     // of its value in struct Settings
    // CONFIG_OWN: the value (the text after '=', spaces around it dropped)
    // into *set: 1, or 0 with the problem ("rotate = 90 is not 0 or 180").
    int (*parse)(const char *value, size_t len, struct Settings *set, char *problem,
                 size_t problem_size);
    // CONFIG_OWN: the value in force as the file would write it ("on",
    // "23:00-07:00").
    void (*show)(const struct Settings *set, char *out, size_t size);
};
extern const struct ConfigKey CONFIG_KEYS[CONFIG_KEY_COUNT];

// What a read of the file came to.
struct ConfigRead {
    struct Settings set;         // in force: the file's, or the defaults
    int line[CONFIG_KEY_COUNT];  // the line each key in force came from; 0: its default
    int missing;                 // 1: no such file (the defaults, and nothing said)
    int refused;                 // 1: the file was refused and the defaults hold
    int refused_keys;            // lines of CONFIG_OWN keys refused alone
    // The refusal's line without the path in front and the defaults behind:
    // ":3: fan_on = 95 is outside 20 to 90 degrees", ": a FIFO, not a plain file".
    char why[CONFIG_PROBLEM_SIZE + 16];
};

// Reads `path` through the OS seam: opened without waiting (a FIFO cannot
// hold it), only a plain file of at most CONFIG_FILE_MAX bytes. Lines are
// "key = value", blank, or comments from '#' to the end of the line; spaces
// and tabs may stand around each part. A key given again: the later line
// wins, and one console line says so. The fan's keys are whole degrees from
// CONFIG_DEGREES_MIN to CONFIG_DEGREES_MAX, fan_off below fan_on; metrics is
// a folder, off by default. The panel's keys (CONFIG_OWN): contrast, a whole
// number from 0 to 255 (255); rotate, 0 or 180 (0); shift, off or on (off);
// panel, on, off or the local time it is dark, HH:MM-HH:MM (H:MM too, 00:00
// to 23:59, the two not the same) (on); one of them that cannot be used is
// one console line naming the file, the line and the problem, and that key
// keeps its default. A file refused whole leaves them at their defaults too.
// No such
// file: the defaults, silently. Anything else that is wrong: one console line
// naming the file, the line and the problem, and the defaults. Every console
// line begins with `prefix` (CONFIG_JOURNAL_WARNING, or "" for a terminal).
void CONFIG_Read(const char *path, const char *prefix, struct ConfigRead *out);

// The service's read: CONFIG_Read at the journal's warning priority, the
// thresholds in force.
struct FanThresholds CONFIG_Read_Fan(const char *path);
