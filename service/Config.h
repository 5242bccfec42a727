// The service's one setting file: the fan's two thresholds, read once at
// start-up. Without the file the defaults hold; a file that cannot be used is
// reported in one console line and the defaults hold, so that a Pi is cooled
// rather than left to heat.
#pragma once

#include <stdint.h>

#define CONFIG_PATH "/etc/hatmon.conf"
#define CONFIG_FAN_ON_DEFAULT 37   // whole degrees Celsius: on at or above
#define CONFIG_FAN_OFF_DEFAULT 36  // off below; unchanged in between
#define CONFIG_DEGREES_MIN 20
#define CONFIG_DEGREES_MAX 90
// Longest line taken, without its newline.
#define CONFIG_LINE_MAX 200

struct FanThresholds {
    int32_t on;
    int32_t off;
};

// Room for the metrics folder's path and its NUL; a longer one is refused.
#define CONFIG_FOLDER_SIZE 160

struct Settings {
    struct FanThresholds fan;
    // The folder the metrics file is written to; "" when metrics are off.
    char metrics[CONFIG_FOLDER_SIZE];
};

// Reads `path` through the OS seam. Lines are "key = value", blank, or
// comments from '#' to the end of the line; spaces and tabs may stand around
// each part. Keys, each at most once, a key left out keeping its default:
// fan_on and fan_off, whole degrees from CONFIG_DEGREES_MIN to
// CONFIG_DEGREES_MAX, fan_off below fan_on; metrics, a folder's full path
// (from '/', spaces inside kept, a '/' at its end dropped), off by default.
// No such file: the defaults, silently. Anything else that is wrong (a
// malformed line, an unknown or repeated key, a value out of range, fan_off
// not below fan_on, a file that cannot be read): one console line naming the
// file, the line and the problem, and the defaults for every key.
struct Settings CONFIG_Read(const char *path);
// The same, for the thresholds alone.
struct FanThresholds CONFIG_Read_Fan(const char *path);
