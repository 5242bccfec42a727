#include "Config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "os.h"

#define CONFIG_PROBLEM_SIZE 120
// A key is printed in a problem; a longer one is cut there.
#define CONFIG_KEY_SHOWN 32

// What the file has said so far, and the first thing wrong with it.
struct ConfigRead {
    struct FanThresholds fan;
    char metrics[CONFIG_FOLDER_SIZE];
    int metrics_line;
    int on_line;   // the line that set fan_on; 0 while none has
    int off_line;  // the same for fan_off
    int line;      // the line being read, from 1
    int problem_line;
    char problem[CONFIG_PROBLEM_SIZE];  // "" while nothing is wrong
};

static int CONFIG_IsSpace(char c)
{
    // '\r': a file written with DOS line ends.
    return c == ' ' || c == '\t' || c == '\r';
}

static int CONFIG_IsKeyChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

static void CONFIG_Refuse(struct ConfigRead *r, int line, const char *problem)
{
    if (r->problem[0] != '\0') {
        return;
    }
    r->problem_line = line;
    snprintf(r->problem, sizeof r->problem, "%s", problem);
}

static void CONFIG_TooLong(struct ConfigRead *r)
{
    char problem[CONFIG_PROBLEM_SIZE];
    snprintf(problem, sizeof problem, "longer than %d characters", CONFIG_LINE_MAX);
    CONFIG_Refuse(r, r->line, problem);
}

// The value of metrics: the rest of the line, spaces around it and a '/' at
// its end dropped.
static void CONFIG_Metrics(struct ConfigRead *r, const char *value, size_t len)
{
    char problem[CONFIG_PROBLEM_SIZE];
    while (len > 0 && CONFIG_IsSpace(value[len - 1])) {
        len--;
    }
    while (len > 1 && value[len - 1] == '/') {
        len--;
    }
    const int shown = len > CONFIG_KEY_SHOWN ? CONFIG_KEY_SHOWN : (int)len;
    if (len == 0) {
        CONFIG_Refuse(r, r->line, "metrics: no folder given");
        return;
    }
    if (value[0] != '/') {
        snprintf(problem, sizeof problem, "metrics = %.*s is not a folder's full path (from /)",
                 shown, value);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    if (len >= sizeof r->metrics) {
        snprintf(problem, sizeof problem, "metrics: a path longer than %d characters",
                 (int)sizeof r->metrics - 1);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    for (size_t k = 0; k < len; k++) {
        if ((unsigned char)value[k] < 0x20 || value[k] == 0x7F) {
            CONFIG_Refuse(r, r->line, "metrics: a control character in the path");
            return;
        }
    }
    if (r->metrics_line != 0) {
        snprintf(problem, sizeof problem, "metrics is set twice (also on line %d)",
                 r->metrics_line);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    memcpy(r->metrics, value, len);
    r->metrics[len] = '\0';
    r->metrics_line = r->line;
}

// One line without its newline; a NUL in it makes it malformed.
static void CONFIG_Line(struct ConfigRead *r, const char *text, size_t len)
{
    char problem[CONFIG_PROBLEM_SIZE];
    size_t end = 0;
    while (end < len && text[end] != '#') {
        end++;
    }
    size_t i = 0;
    while (i < end && CONFIG_IsSpace(text[i])) {
        i++;
    }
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
    if (key_len == 7 && memcmp(text + key, "metrics", 7) == 0) {
        CONFIG_Metrics(r, text + i, end - i);
        return;
    }
    const size_t number = i;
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
    while (i < end && CONFIG_IsSpace(text[i])) {
        i++;
    }

    int32_t *slot;
    int *set_on;
    const int shown = key_len > CONFIG_KEY_SHOWN ? CONFIG_KEY_SHOWN : (int)key_len;
    if (key_len == 6 && memcmp(text + key, "fan_on", 6) == 0) {
        slot = &r->fan.on;
        set_on = &r->on_line;
    } else if (key_len == 7 && memcmp(text + key, "fan_off", 7) == 0) {
        slot = &r->fan.off;
        set_on = &r->off_line;
    } else {
        snprintf(problem, sizeof problem, "unknown key '%.*s' (only fan_on, fan_off and metrics)",
                 shown, text + key);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    if (digits == 0 || i != end) {
        snprintf(problem, sizeof problem, "%.*s is not a whole number of degrees", shown,
                 text + key);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    if (value < CONFIG_DEGREES_MIN || value > CONFIG_DEGREES_MAX) {
        const int shown_digits = digits > CONFIG_KEY_SHOWN ? CONFIG_KEY_SHOWN : (int)digits;
        snprintf(problem, sizeof problem, "%.*s = %.*s is outside %d to %d degrees", shown,
                 text + key, shown_digits, text + number, CONFIG_DEGREES_MIN, CONFIG_DEGREES_MAX);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    if (*set_on != 0) {
        snprintf(problem, sizeof problem, "%.*s is set twice (also on line %d)", shown, text + key,
                 *set_on);
        CONFIG_Refuse(r, r->line, problem);
        return;
    }
    *slot = value;
    *set_on = r->line;
}

// Reads the file line by line into r; 0, or -1 with errno when it cannot be
// read. Reading stops at the first problem.
static int CONFIG_Scan(int file, struct ConfigRead *r)
{
    char chunk[256];
    char line[CONFIG_LINE_MAX + 1];
    size_t len = 0;
    int too_long = 0;
    r->line = 1;
    for (;;) {
        ssize_t got = OS_Read(file, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        for (ssize_t k = 0; k < got && r->problem[0] == '\0'; k++) {
            const char c = chunk[k];
            if (c != '\n') {
                if (len < CONFIG_LINE_MAX) {
                    line[len++] = c;
                } else {
                    too_long = 1;
                }
                continue;
            }
            if (too_long) {
                CONFIG_TooLong(r);
            } else if (memchr(line, '\0', len) != NULL) {
                CONFIG_Refuse(r, r->line, "not a line of the form key = value");
            } else {
                CONFIG_Line(r, line, len);
            }
            len = 0;
            too_long = 0;
            r->line++;
        }
        if (r->problem[0] != '\0') {
            return 0;
        }
        if (got == 0) {
            break;
        }
    }
    // A last line without its newline.
    if (too_long) {
        CONFIG_TooLong(r);
    } else if (memchr(line, '\0', len) != NULL) {
        CONFIG_Refuse(r, r->line, "not a line of the form key = value");
    } else if (len > 0) {
        CONFIG_Line(r, line, len);
    }
    return 0;
}

struct FanThresholds CONFIG_Read_Fan(const char *path)
{
    return CONFIG_Read(path).fan;
}

struct Settings CONFIG_Read(const char *path)
{
    struct Settings defaults;
    memset(&defaults, 0, sizeof defaults);
    defaults.fan.on = CONFIG_FAN_ON_DEFAULT;
    defaults.fan.off = CONFIG_FAN_OFF_DEFAULT;
    int file = OS_Open(path, O_RDONLY);
    if (file < 0) {
        if (errno != ENOENT) {
            printf("%s: %s; using fan_on = %d, fan_off = %d\r\n", path, strerror(errno),
                   CONFIG_FAN_ON_DEFAULT, CONFIG_FAN_OFF_DEFAULT);
        }
        return defaults;
    }
    struct ConfigRead r;
    memset(&r, 0, sizeof r);
    r.fan = defaults.fan;
    const int scanned = CONFIG_Scan(file, &r);
    const int read_errno = errno;
    OS_Close(file);
    if (scanned < 0) {
        printf("%s: %s; using fan_on = %d, fan_off = %d\r\n", path, strerror(read_errno),
               CONFIG_FAN_ON_DEFAULT, CONFIG_FAN_OFF_DEFAULT);
        return defaults;
    }
    if (r.problem[0] == '\0' && r.fan.off >= r.fan.on) {
        char problem[CONFIG_PROBLEM_SIZE];
        snprintf(problem, sizeof problem, "fan_off = %d is not below fan_on = %d", (int)r.fan.off,
                 (int)r.fan.on);
        CONFIG_Refuse(&r, r.on_line > r.off_line ? r.on_line : r.off_line, problem);
    }
    if (r.problem[0] != '\0') {
        printf("%s:%d: %s; using fan_on = %d, fan_off = %d\r\n", path, r.problem_line, r.problem,
               CONFIG_FAN_ON_DEFAULT, CONFIG_FAN_OFF_DEFAULT);
        return defaults;
    }
    struct Settings read = defaults;
    read.fan = r.fan;
    memcpy(read.metrics, r.metrics, sizeof read.metrics);
    return read;
}
