/*
 * Turns a text of key = value lines into a Settings struct that starts out with defaults.
 * CONFIG_Read opens the file, CONFIG_Scan cuts it into lines, and CONFIG_Line looks up the key in
 * CONFIG_KEYS, whose row decides how the value is read and where it is stored. ConfigScan carries
 * the state between them: the first problem recorded in it ends the scan, and CONFIG_Refused then
 * puts the defaults back for the whole file. A value refused by CONFIG_Own is the exception and
 * costs that key alone. The two fan thresholds are compared after the last line, since either may
 * come first.
 */
#include "Config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "os.h"

// A key is printed in a problem; a longer one is cut there.
#define CONFIG_KEY_SHOWN 32

// The text is a slice of a line without a NUL of its own, so the lengths are compared first; "o"
// or "only" does not pass for "on".
static int CONFIG_Is(const char *text, size_t len, const char *word)
{
    return strlen(word) == len && memcmp(text, word, len) == 0;
}

// Values are printed in a problem; a longer one is cut there.
static int CONFIG_Shown(size_t len)
{
    // The result is an int because it serves as the precision of "%.*s", which also keeps printf
    // from reading past the slice.
    return len > CONFIG_KEY_SHOWN ? CONFIG_KEY_SHOWN : (int)len;
}

// contrast: a whole number from 0 to 255.
static int CONFIG_Contrast(const char *value, size_t len, struct Settings *set, char *problem,
                           size_t size)
{
    // Digits only, capped: anything this large is out of range all the same;
    // a minus sign before them is below the range.
    const size_t sign = len > 1 && value[0] == '-' ? 1 : 0;
    int32_t n = 0;
    size_t digits = 0;
    while (sign + digits < len && value[sign + digits] >= '0' && value[sign + digits] <= '9') {
        // "99999" stops growing at 9999, which is still out of range and cannot overflow.
        if (n < 1000) {
            n = n * 10 + (value[sign + digits] - '0');
        }
        digits++;
    }
    // Catches an empty value, a lone minus and trailing text: "12a" has 2 digits but a length of
    // 3.
    if (digits == 0 || sign + digits != len) {
        snprintf(problem, size, "contrast = %.*s is not a whole number from 0 to 255",
                 CONFIG_Shown(len), value);
        return 0;
    }
    // Any value with a minus sign counts as below the range, "-0" included.
    if (sign || n > 255) {
        snprintf(problem, size, "contrast = %.*s is outside 0 to 255", CONFIG_Shown(len), value);
        return 0;
    }
    set->panel.contrast = n;
    return 1;
}

// The show functions are the reverse of the parsers. CONFIG_Own uses them to say which value stays
// in force when a new one is refused.
static void CONFIG_Show_Contrast(const struct Settings *set, char *out, size_t size)
{
    snprintf(out, size, "%d", (int)set->panel.contrast);
}

// rotate: 0 or 180, nothing between.
static int CONFIG_Rotate(const char *value, size_t len, struct Settings *set, char *problem,
                         size_t size)
{
    if (!CONFIG_Is(value, len, "0") && !CONFIG_Is(value, len, "180")) {
        snprintf(problem, size, "rotate = %.*s is not 0 or 180", CONFIG_Shown(len), value);
        return 0;
    }
    // Both accepted words have been checked above, so the length alone tells them apart.
    set->panel.rotate = len == 3 ? 180 : 0;
    return 1;
}

static void CONFIG_Show_Rotate(const struct Settings *set, char *out, size_t size)
{
    snprintf(out, size, "%d", (int)set->panel.rotate);
}

static int CONFIG_Shift(const char *value, size_t len, struct Settings *set, char *problem,
                        size_t size)
{
    if (!CONFIG_Is(value, len, "on") && !CONFIG_Is(value, len, "off")) {
        snprintf(problem, size, "shift = %.*s is not off or on", CONFIG_Shown(len), value);
        return 0;
    }
    // Only "on" and "off" get here, and "on" is the one with two letters.
    set->panel.shift = len == 2 ? 1 : 0;
    return 1;
}

static void CONFIG_Show_Shift(const struct Settings *set, char *out, size_t size)
{
    snprintf(out, size, "%s", set->panel.shift ? "on" : "off");
}

// "H:MM" or "HH:MM", 00:00 to 23:59: minutes after midnight, or -1.
static int32_t CONFIG_TimeOfDay(const char *text, size_t len)
{
    const char *colon = (const char *)memchr(text, ':', len);
    // One or two characters must stand before the colon and exactly two after it. For "7:05" the
    // colon is at 1 and the length is 4, and 4 - 1 = 3 counts the colon and both minute digits.
    if (colon == NULL || colon == text || colon - text > 2 || text + len - colon != 3) {
        return -1;
    }
    int32_t hours = 0;
    for (const char *c = text; c < colon; c++) {
        if (*c < '0' || *c > '9') {
            return -1;
        }
        hours = hours * 10 + (*c - '0');
    }
    // The tens digit of the minutes ends at 5, which keeps them below 60; the hours have at most
    // two digits here and are limited by value.
    if (colon[1] < '0' || colon[1] > '5' || colon[2] < '0' || colon[2] > '9' || hours > 23) {
        return -1;
    }
    // "23:05" gives 23 * 60 + 0 * 10 + 5 = 1385.
    return hours * 60 + (colon[1] - '0') * 10 + (colon[2] - '0');
}

// panel: on, off, or the time it is dark, HH:MM-HH:MM.
static int CONFIG_Panel(const char *value, size_t len, struct Settings *set, char *problem,
                        size_t size)
{
    if (CONFIG_Is(value, len, "on") || CONFIG_Is(value, len, "off")) {
        // The stored times are left as they were; CONFIG_Show_Panel reads them only for
        // CONFIG_PANEL_DARK_BETWEEN.
        set->panel.dark = len == 2 ? CONFIG_PANEL_LIT : CONFIG_PANEL_DARK;
        return 1;
    }
    // Splits at the first dash. A second dash ends up in the end time, which CONFIG_TimeOfDay then
    // refuses.
    const char *dash = (const char *)memchr(value, '-', len);
    const int32_t from = dash ? CONFIG_TimeOfDay(value, (size_t)(dash - value)) : -1;
    const int32_t until = dash ? CONFIG_TimeOfDay(dash + 1, (size_t)(value + len - dash - 1)) : -1;
    // "23:00-07:00" gives 1380 and 420. A start later than the end is accepted here, which is how
    // a span across midnight is written.
    if (from < 0 || until < 0) {
        snprintf(problem, size, "panel = %.*s is not on, off or a time such as 23:00-07:00",
                 CONFIG_Shown(len), value);
        return 0;
    }
    // Equal times could mean no time at all or the whole day, so they are refused.
    if (from == until) {
        snprintf(problem, size, "panel = %.*s starts and ends at the same time", CONFIG_Shown(len),
                 value);
        return 0;
    }
    set->panel.dark = CONFIG_PANEL_DARK_BETWEEN;
    set->panel.dark_from = from;
    set->panel.dark_until = until;
    return 1;
}

static void CONFIG_Show_Panel(const struct Settings *set, char *out, size_t size)
{
    const struct PanelSettings *p = &set->panel;
    if (p->dark == CONFIG_PANEL_DARK_BETWEEN) {
        snprintf(out, size, "%02d:%02d-%02d:%02d", (int)p->dark_from / 60, (int)p->dark_from % 60,
                 (int)p->dark_until / 60, (int)p->dark_until % 60);
    } else {
        snprintf(out, size, "%s", p->dark == CONFIG_PANEL_DARK ? "off" : "on");
    }
}

// Row order matters: CONFIG_FAN_ON and CONFIG_FAN_OFF index the line numbers kept per row. The
// offset must lead to an int32_t, or for CONFIG_FOLDER to a char array of CONFIG_FOLDER_SIZE
// bytes, because the slot functions cast without checking. A CONFIG_OWN row needs both functions,
// which CONFIG_Own calls without a null test; its range is left to its parser. The names also
// supply the list in the unknown key message.
const struct ConfigKey CONFIG_KEYS[CONFIG_KEY_COUNT] = {
    {"fan_on", CONFIG_WHOLE, "degrees", CONFIG_DEGREES_MIN, CONFIG_DEGREES_MAX,
     CONFIG_FAN_ON_DEFAULT, offsetof(struct Settings, fan.on), NULL, NULL},
    {"fan_off", CONFIG_WHOLE, "degrees", CONFIG_DEGREES_MIN, CONFIG_DEGREES_MAX,
     CONFIG_FAN_OFF_DEFAULT, offsetof(struct Settings, fan.off), NULL, NULL},
    {"metrics", CONFIG_FOLDER, "", 0, 0, 0, offsetof(struct Settings, metrics), NULL, NULL},
    {"contrast", CONFIG_OWN, "", 0, 255, CONFIG_CONTRAST_DEFAULT,
     offsetof(struct Settings, panel.contrast), CONFIG_Contrast, CONFIG_Show_Contrast},
    {"rotate", CONFIG_OWN, "degrees", 0, 180, 0, offsetof(struct Settings, panel.rotate),
     CONFIG_Rotate, CONFIG_Show_Rotate},
    {"shift", CONFIG_OWN, "", 0, 1, 0, offsetof(struct Settings, panel.shift), CONFIG_Shift,
     CONFIG_Show_Shift},
    {"panel", CONFIG_OWN, "", CONFIG_PANEL_LIT, CONFIG_PANEL_DARK_BETWEEN, CONFIG_PANEL_LIT,
     offsetof(struct Settings, panel.dark), CONFIG_Panel, CONFIG_Show_Panel},
};

// What the file has said so far, and the first thing wrong with it.
struct ConfigScan {
    // The caller's result, changed as lines are accepted; CONFIG_Refused undoes these changes if
    // the file fails later.
    struct ConfigRead *out;
    const char *path;
    const char *prefix;
    int line;  // the line being read, from 1
    // Kept apart from line, which moves on after the bad line, and because the fan check may blame
    // an earlier line.
    int problem_line;
    char problem[CONFIG_PROBLEM_SIZE];  // "" while nothing is wrong
};

// Valid for rows whose field is an int32_t; a CONFIG_FOLDER row goes through CONFIG_Folder_Slot
// instead.
static int32_t *CONFIG_Slot(struct Settings *set, int key)
{
    return (int32_t *)((char *)set + CONFIG_KEYS[key].offset);
}

static char *CONFIG_Folder_Slot(struct Settings *set, int key)
{
    return (char *)set + CONFIG_KEYS[key].offset;
}

static void CONFIG_Defaults(struct Settings *set)
{
    // The dark_from and dark_until fields have no row in the table, so the loop below would leave
    // them with old values after a refusal.
    memset(&set->panel, 0, sizeof set->panel);
    for (int k = 0; k < CONFIG_KEY_COUNT; k++) {
        if (CONFIG_KEYS[k].kind == CONFIG_FOLDER) {
            // An empty string stands for no folder.
            CONFIG_Folder_Slot(set, k)[0] = '\0';
        } else {
            *CONFIG_Slot(set, k) = CONFIG_KEYS[k].fallback;
        }
    }
}

static int CONFIG_IsSpace(char c)
{
    // '\r': a file written with DOS line ends.
    return c == ' ' || c == '\t' || c == '\r';
}

static int CONFIG_IsKeyChar(char c)
{
    // Wider than the known names need, so that a misspelling such as "Fan-On" is reported as an
    // unknown key and not as a malformed line.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

static void CONFIG_Refuse(struct ConfigScan *r, int line, const char *problem)
{
    // The first problem wins: later ones are dropped, the line number with them.
    if (r->problem[0] != '\0') {
        return;
    }
    r->problem_line = line;
    snprintf(r->problem, sizeof r->problem, "%s", problem);
}

static void CONFIG_TooLong(struct ConfigScan *r)
{
    char problem[CONFIG_PROBLEM_SIZE];
    snprintf(problem, sizeof problem, "longer than %d characters", CONFIG_LINE_MAX);
    CONFIG_Refuse(r, r->line, problem);
}

// "fan_on and fan_off", from the table.
static void CONFIG_KeyList(char *out, size_t size)
{
    size_t at = 0;
    out[0] = '\0';
    // snprintf returns the length it wanted to write, so at can pass size when the list is cut.
    // The loop must stop then, or size - at would wrap round to a huge number.
    for (int k = 0; k < CONFIG_KEY_COUNT && at < size; k++) {
        const char *sep = k == 0 ? "" : k == CONFIG_KEY_COUNT - 1 ? " and " : ", ";
        int n = snprintf(out + at, size - at, "%s%s", sep, CONFIG_KEYS[k].name);
        at += n > 0 ? (size_t)n : 0;
    }
}

// Bytes a person cannot see in an editor, where only ASCII may stand: named
// with their column (from 1). 1 when one was found and refused.
static int CONFIG_Invisible(struct ConfigScan *r, const char *text, size_t end)
{
    char problem[CONFIG_PROBLEM_SIZE];
    // Works from left to right, so a UTF-8 no-break space is met at its C2 and reported as one
    // pair. The tests on end - i keep b[1] and b[2] inside the text.
    for (size_t i = 0; i < end; i++) {
        const unsigned char *b = (const unsigned char *)text + i;
        const char *what = NULL;
        const char *bytes = NULL;
        if (end - i >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
            what = "a byte-order mark";
            bytes = "bytes EF BB BF";
        } else if (end - i >= 2 && b[0] == 0xC2 && b[1] == 0xA0) {
            what = "a no-break space";
            bytes = "bytes C2 A0";
        } else if (b[0] == 0xA0) {
            what = "a no-break space";
            bytes = "byte A0";
        }
        if (what != NULL) {
            // Columns count bytes, not characters: a mark at the very start is at column 1.
            snprintf(problem, sizeof problem, "%s (%s) at column %d", what, bytes, (int)i + 1);
            CONFIG_Refuse(r, r->line, problem);
            return 1;
        }
    }
    return 0;
}

// The line that set key k before this one is overridden: said in one line.
static void CONFIG_Set(struct ConfigScan *r, int k, const char *shown, int shown_len)
{
    struct ConfigRead *out = r->out;
    // Lines count from 1, so 0 means that no line has set this key yet. The later line wins.
    if (out->line[k] != 0) {
        printf("%s%s:%d: %s = %.*s overrides line %d\r\n", r->prefix, r->path, r->line,
               CONFIG_KEYS[k].name, shown_len, shown, out->line[k]);
    }
    out->line[k] = r->line;
}

// A byte a terminal would act on, were the value shown in a line.
static int CONFIG_HasControl(const char *value, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // controls, and a UTF-8 path would be refused. A tab inside the value is a control here.
        if ((unsigned char)value[i] < 0x20 || value[i] == 0x7F) {
            return 1;
        }
    }
    return 0;
}

// A folder's value: the rest of the line, spaces around it and a '/' at its
// end dropped.
static void CONFIG_Folder(struct ConfigScan *r, int k, const char *value, size_t len)
{
    char problem[CONFIG_PROBLEM_SIZE];
    const char *name = CONFIG_KEYS[k].name;
    while (len > 0 && CONFIG_IsSpace(value[len - 1])) {
        len--;
    }
    // Stops at one character so that the root folder survives: "/var/metrics//" becomes
    // "/var/metrics", and "//" becomes "/".
    while (len > 1 && value[len - 1] == '/') {
        len--;
    }
    const int shown = len > CONFIG_KEY_SHOWN ? CONFIG_KEY_SHOWN : (int)len;
    if (len == 0) {
        snprintf(problem, sizeof problem, "%s: no folder given", name);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    // Before the path is shown in a line: nothing of it may act on a terminal.
    if (CONFIG_HasControl(value, len)) {
        snprintf(problem, sizeof problem, "%s: a control character in the path", name);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    if (value[0] != '/') {
        snprintf(problem, sizeof problem, "%s = %.*s is not a folder's full path (from /)", name,
                 shown, value);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    // A path of exactly CONFIG_FOLDER_SIZE bytes is refused as well, since the NUL needs the last
    // one. The copy below relies on this.
    if (len >= CONFIG_FOLDER_SIZE) {
        snprintf(problem, sizeof problem, "%s: a path longer than %d characters", name,
                 CONFIG_FOLDER_SIZE - 1);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    CONFIG_Set(r, k, value, shown);
    char *slot = CONFIG_Folder_Slot(&r->out->set, k);
    memcpy(slot, value, len);
    slot[len] = '\0';
}

// A panel key's value: a problem with it is said at once and refuses that
// key alone, which keeps what it had.
static void CONFIG_Own(struct ConfigScan *r, int k, const char *value, size_t len)
{
    while (len > 0 && CONFIG_IsSpace(value[len - 1])) {
        len--;
    }
    char problem[CONFIG_PROBLEM_SIZE];
    // The parser writes to a copy, so a refused value cannot leave the real settings half changed;
    // the copy is taken over whole at the end.
    struct Settings set = r->out->set;
    int refused = 0;
    // Comes before the parser, whose messages print the value as it was written.
    if (CONFIG_HasControl(value, len)) {
        snprintf(problem, sizeof problem, "%s: a control character in the value",
                 CONFIG_KEYS[k].name);
        refused = 1;
    } else {
        refused = !CONFIG_KEYS[k].parse(value, len, &set, problem, sizeof problem);
    }
    if (refused) {
        // What the key keeps: the default, or an earlier line's value.
        char kept[16];
        // Reads the settings in force, not the copy the parser may have touched. The longest text
        // shown, such as 23:00-07:00, needs 12 bytes with its NUL.
        CONFIG_KEYS[k].show(&r->out->set, kept, sizeof kept);
        printf("%s%s:%d: %s; using %s = %s\r\n", r->prefix, r->path, r->line, problem,
               CONFIG_KEYS[k].name, kept);
        // The problem goes into the count and not into r->problem, so the scan goes on with the
        // next line.
        r->out->refused_keys++;
        return;
    }
    CONFIG_Set(r, k, value, CONFIG_Shown(len));
    r->out->set = set;
}

// One line without its newline; a NUL in it makes it malformed.
static void CONFIG_Line(struct ConfigScan *r, const char *text, size_t len)
{
    char problem[CONFIG_PROBLEM_SIZE];
    size_t end = 0;
    // A '#' starts a comment wherever it stands, even inside a value, so a folder's path cannot
    // contain one.
    while (end < len && text[end] != '#') {
        end++;
    }
    // Done before parsing, where such bytes would bring a message about the form of a line that
    // looks right in an editor.
    if (CONFIG_Invisible(r, text, end)) {
        return;
    }
    size_t i = 0;
    while (i < end && CONFIG_IsSpace(text[i])) {
        i++;
    }
    // Nothing but spaces before the end or the '#': a blank line or a pure comment, which is
    // accepted.
    if (i == end) {
        return;
    }
    const size_t key = i;
    while (i < end && CONFIG_IsKeyChar(text[i])) {
        i++;
    }
    const size_t key_len = i - key;
    while (i < end && CONFIG_IsSpace(text[i])) {
        i++;
    }
    if (key_len == 0 || i == end || text[i] != '=') {
        CONFIG_Refuse(r, r->line, "not a line of the form key = value");
        return;
    }
    i++;
    while (i < end && CONFIG_IsSpace(text[i])) {
        i++;
    }
    const int shown = key_len > CONFIG_KEY_SHOWN ? CONFIG_KEY_SHOWN : (int)key_len;
    int k = 0;
    // The key has no NUL, so the length is compared as well: "fan_o" does not match "fan_on".
    while (k < CONFIG_KEY_COUNT && !(strlen(CONFIG_KEYS[k].name) == key_len &&
                                     memcmp(text + key, CONFIG_KEYS[k].name, key_len) == 0)) {
        k++;
    }
    if (k == CONFIG_KEY_COUNT) {
        // Half the size of the message, so that the list leaves room for the words and the key
        // around it.
        char keys[CONFIG_PROBLEM_SIZE / 2];
        CONFIG_KeyList(keys, sizeof keys);
        snprintf(problem, sizeof problem, "unknown key '%.*s' (only %s)", shown, text + key, keys);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    if (CONFIG_KEYS[k].kind == CONFIG_FOLDER) {
        CONFIG_Folder(r, k, text + i, end - i);
        return;
    }
    if (CONFIG_KEYS[k].kind == CONFIG_OWN) {
        CONFIG_Own(r, k, text + i, end - i);
        return;
    }
    const size_t number = i;
    // The sign is read so that "-5" is a number to be held against the range, not a malformed
    // value.
    const int negative = i < end && text[i] == '-';
    if (negative) {
        i++;
    }
    int32_t value = 0;
    size_t digits = 0;
    while (i < end && text[i] >= '0' && text[i] <= '9') {
        // Capped: anything this large is out of range all the same.
        if (value < 1000) {
            value = value * 10 + (text[i] - '0');
        }
        i++;
        digits++;
    }
    const size_t number_len = i - number;
    while (i < end && CONFIG_IsSpace(text[i])) {
        i++;
    }
    if (negative) {
        value = -value;
    }

    const struct ConfigKey *row = &CONFIG_KEYS[k];
    const char *space = row->unit[0] != '\0' ? " " : "";
    // "60C" stops at the C, short of the end, and is refused; "60 # warm" passes, since end lies
    // before the '#'.
    if (digits == 0 || i != end) {
        snprintf(problem, sizeof problem, "%s is not a whole number%s%s", row->name,
                 row->unit[0] != '\0' ? " of " : "", row->unit);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    if (value < row->min || value > row->max) {
        // Shows the number as written, because value may have been capped: 12345678 is held as
        // 1234.
        const int shown_number = number_len > CONFIG_KEY_SHOWN ? CONFIG_KEY_SHOWN : (int)number_len;
        snprintf(problem, sizeof problem, "%s = %.*s is outside %d to %d%s%s", row->name,
                 shown_number, text + number, (int)row->min, (int)row->max, space, row->unit);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    // Room for the longest int32_t text, -2147483648, and its NUL. The number is printed afresh
    // from value, so "060" appears as 60.
    char shown_value[12];
    const int shown_len = snprintf(shown_value, sizeof shown_value, "%d", (int)value);
    CONFIG_Set(r, k, shown_value, shown_len);
    *CONFIG_Slot(&r->out->set, k) = value;
}

static void CONFIG_EndOfLine(struct ConfigScan *r, const char *line, size_t len, int too_long)
{
    // Comes first because line holds just the beginning of an overlong line, which must not be
    // parsed as if it were whole.
    if (too_long) {
        CONFIG_TooLong(r);
    } else if (memchr(line, '\0', len) != NULL) {
        CONFIG_Refuse(r, r->line, "not a line of the form key = value");
    } else {
        CONFIG_Line(r, line, len);
    }
}

// Reads the file line by line into r: 0; 1 when it is longer than
// CONFIG_FILE_MAX; -1 with errno when it cannot be read. Reading stops at the
// first problem.
static int CONFIG_Scan(int file, struct ConfigScan *r)
{
    char chunk[256];
    // Not terminated by a NUL: the functions that take it go by the length passed along.
    char line[CONFIG_LINE_MAX + 1];
    size_t len = 0;
    size_t total = 0;
    int too_long = 0;
    r->line = 1;
    for (;;) {
        // One byte past the bound tells a file at the bound from a longer one.
        size_t want = CONFIG_FILE_MAX + 1 - total;
        // At least one byte is asked for here, even when total has reached CONFIG_FILE_MAX, so a
        // result of 0 means the end of the file and not an empty request.
        ssize_t got = OS_Read(file, chunk, want < sizeof chunk ? want : sizeof chunk);
        if (got < 0) {
            // A signal broke off the read before it delivered anything; total and the partial line
            // are unchanged, so it is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        total += (size_t)got;
        if (total > CONFIG_FILE_MAX) {
            return 1;
        }
        for (ssize_t k = 0; k < got && r->problem[0] == '\0'; k++) {
            const char c = chunk[k];
            if (c != '\n') {
                if (len < CONFIG_LINE_MAX) {
                    line[len++] = c;
                } else {
                    // The surplus bytes are dropped, but reading goes on to the newline, where the
                    // line is refused once.
                    too_long = 1;
                }
                continue;
            }
            CONFIG_EndOfLine(r, line, len, too_long);
            len = 0;
            too_long = 0;
            r->line++;
        }
        // Also 0 with a problem found: the return value speaks of the reading, and CONFIG_Read
        // looks at r->problem for the content.
        if (r->problem[0] != '\0') {
            return 0;
        }
        if (got == 0) {
            break;
        }
    }
    // A last line without its newline.
    if (too_long || len > 0) {
        CONFIG_EndOfLine(r, line, len, too_long);
    }
    return 0;
}

static const char *CONFIG_Kind(mode_t mode)
{
    switch (mode & S_IFMT) {
        case S_IFDIR: return "a directory";
        case S_IFIFO: return "a FIFO";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        // CONFIG_Open tests for the leading "not " so that it does not add "not a plain file" a
        // second time; the other names get it, as in "a FIFO, not a plain file".
        default: return "not a plain file";
    }
}

// The refusal: said once, and the defaults in force.
static void CONFIG_Refused(struct ConfigRead *out, const char *path, const char *prefix)
{
    out->refused = 1;
    // Drops the lines accepted before the problem too, so a refused file has no partial effect, on
    // the panel and the metrics folder included.
    CONFIG_Defaults(&out->set);
    memset(out->line, 0, sizeof out->line);
    printf("%s%s%s; using fan_on = %d, fan_off = %d\r\n", prefix, path, out->why,
           CONFIG_FAN_ON_DEFAULT, CONFIG_FAN_OFF_DEFAULT);
}

// Opens path as a plain file of at most CONFIG_FILE_MAX bytes: its descriptor,
// or -1 with out->why set (out->missing without a word when there is none).
static int CONFIG_Open(const char *path, struct ConfigRead *out)
{
    // Not waiting: an open of a FIFO would wait for a writer that may never come.
    int file = OS_Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        // A file that does not exist is no fault: CONFIG_Read then keeps the defaults and prints
        // nothing.
        if (errno == ENOENT) {
            out->missing = 1;
        } else {
            snprintf(out->why, sizeof out->why, ": %s", strerror(errno));
        }
        return -1;
    }
    struct stat st;
    // Asks about the open descriptor and not the path, so the file checked is the one that will be
    // read, even if the path is replaced in between.
    if (OS_Fstat(file, &st) < 0) {
        snprintf(out->why, sizeof out->why, ": %s", strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        const char *kind = CONFIG_Kind(st.st_mode);
        snprintf(out->why, sizeof out->why, ": %s%s", kind,
                 strncmp(kind, "not ", 4) == 0 ? "" : ", not a plain file");
    } else if (st.st_size > CONFIG_FILE_MAX) {
        snprintf(out->why, sizeof out->why, ": larger than %d bytes", CONFIG_FILE_MAX);
    } else {
        return file;
    }
    // Reached on the three refusals above; on success the descriptor passes to the caller, who
    // closes it.
    OS_Close(file);
    return -1;
}

void CONFIG_Read(const char *path, const char *prefix, struct ConfigRead *out)
{
    // The later steps rely on these zeros: an empty why means no refusal, and a line number of 0
    // means a key not set.
    memset(out, 0, sizeof *out);
    CONFIG_Defaults(&out->set);
    int file = CONFIG_Open(path, out);
    if (file < 0) {
        if (!out->missing) {
            CONFIG_Refused(out, path, prefix);
        }
        return;
    }
    struct ConfigScan r;
    memset(&r, 0, sizeof r);
    r.out = out;
    r.path = path;
    r.prefix = prefix;
    const int scanned = CONFIG_Scan(file, &r);
    // Saved before OS_Close, which may change errno; it is used when the scan returned -1.
    const int read_errno = errno;
    OS_Close(file);
    const struct FanThresholds fan = out->set.fan;
    if (scanned < 0) {
        snprintf(out->why, sizeof out->why, ": %s", strerror(read_errno));
    } else if (scanned > 0) {
        snprintf(out->why, sizeof out->why, ": larger than %d bytes", CONFIG_FILE_MAX);
    } else if (r.problem[0] == '\0' && fan.off >= fan.on) {
        char problem[CONFIG_PROBLEM_SIZE];
        snprintf(problem, sizeof problem, "fan_off = %d is not below fan_on = %d", (int)fan.off,
                 (int)fan.on);
        const int on_line = out->line[CONFIG_FAN_ON], off_line = out->line[CONFIG_FAN_OFF];
        CONFIG_Refuse(&r, on_line > off_line ? on_line : off_line, problem);
    }
    if (r.problem[0] != '\0') {
        snprintf(out->why, sizeof out->why, ":%d: %s", r.problem_line, r.problem);
    }
    // A non-empty why is the one sign of refusal, whether the reading, the size or the content
    // failed.
    if (out->why[0] != '\0') {
        CONFIG_Refused(out, path, prefix);
    }
}

// For a caller that needs the thresholds alone. The whole file is still read, so a fault in
// another key can bring back the default thresholds, and messages are printed with the
// CONFIG_JOURNAL_WARNING prefix.
struct FanThresholds CONFIG_Read_Fan(const char *path)
{
    struct ConfigRead read;
    CONFIG_Read(path, CONFIG_JOURNAL_WARNING, &read);
    return read.set.fan;
}
