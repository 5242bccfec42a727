#include "Metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "OLED_GUI.h"
#include "hatmon_version.h"
#include "os.h"

// Readable by node_exporter's user; the unit's umask would leave it the
// service's own.
#define METRICS_MODE 0644
#define METRICS_PATH_SIZE (CONFIG_FOLDER_SIZE + sizeof "/" METRICS_TEMP_FILE)
#define METRICS_TEXT_SIZE 3072
// The panel takes register writes (control byte, then the byte), the
// expander plain bytes.
#define METRICS_PANEL_WRITES I2C_REGISTER_WRITES
#define METRICS_EXPANDER_WRITES I2C_BYTE_WRITES

static bool METRICS_Enabled = false;
static struct FanThresholds METRICS_Fan;
static char METRICS_Path[METRICS_PATH_SIZE];
static char METRICS_Temp[METRICS_PATH_SIZE];
static struct timespec METRICS_Started;
// The last write failed, and its line is on the console.
static bool METRICS_Failing = false;
static char METRICS_Text[METRICS_TEXT_SIZE];

void METRICS_Start(const char *folder, struct FanThresholds fan)
{
    METRICS_Enabled = false;
    METRICS_Failing = false;
    if (folder[0] == '\0') {
        return;
    }
    // "/" alone has its slash already.
    const char *sep = folder[strlen(folder) - 1] == '/' ? "" : "/";
    snprintf(METRICS_Path, sizeof METRICS_Path, "%s%s" METRICS_FILE, folder, sep);
    snprintf(METRICS_Temp, sizeof METRICS_Temp, "%s%s" METRICS_TEMP_FILE, folder, sep);
    METRICS_Fan = fan;
    METRICS_Enabled = true;
    if (OS_Time(&METRICS_Started) != 0) {
        METRICS_Started.tv_sec = 0;
        METRICS_Started.tv_nsec = 0;
    }
}

bool METRICS_On(void)
{
    return METRICS_Enabled;
}

// The text as it is built: where the next byte goes. Fixed pieces are
// copied and numbers written digit by digit, which costs a fraction of what
// one snprintf of the whole text does each cycle.
struct MetricsText {
    char *at;
    char *end;
    bool cut;  // something did not fit
};

static void METRICS_Put(struct MetricsText *t, const char *piece, size_t len)
{
    if ((size_t)(t->end - t->at) < len) {
        t->cut = true;
        return;
    }
    memcpy(t->at, piece, len);
    t->at += len;
}

// A fixed piece: its length is known where it is written.
#define METRICS_PIECE(t, text) METRICS_Put((t), (text), sizeof(text) - 1)

static void METRICS_Number(struct MetricsText *t, unsigned long long n)
{
    char digits[24];
    size_t i = sizeof digits;
    do {
        digits[--i] = (char)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    METRICS_Put(t, digits + i, sizeof digits - i);
}

// A whole number and its line's end.
static void METRICS_Value(struct MetricsText *t, unsigned long long n)
{
    METRICS_Number(t, n);
    METRICS_PIECE(t, "\n");
}

// Whole units and three decimals: 45.123.
static void METRICS_Thousandths(struct MetricsText *t, unsigned long long n)
{
    const char decimals[4] = {'.', (char)('0' + n / 100 % 10), (char)('0' + n / 10 % 10),
                              (char)('0' + n % 10)};
    METRICS_Number(t, n / 1000);
    METRICS_Put(t, decimals, sizeof decimals);
    METRICS_PIECE(t, "\n");
}

// The length of the text, or -1 when it does not fit.
static int METRICS_Format(int32_t temperature)
{
    struct MetricsText t = {METRICS_Text, METRICS_Text + sizeof METRICS_Text, false};
    METRICS_PIECE(&t, "# HELP hatmon_cpu_temperature_celsius CPU temperature this cycle read, NaN "
                      "when the reading failed.\n"
                      "# TYPE hatmon_cpu_temperature_celsius gauge\n"
                      "hatmon_cpu_temperature_celsius ");
    // NaN when the reading failed, so that the series goes on and a graph
    // shows the gap.
    if (temperature < 0) {
        METRICS_PIECE(&t, "NaN\n");
    } else {
        METRICS_Thousandths(&t, (unsigned long long)temperature);
    }
    METRICS_PIECE(&t, "# HELP hatmon_fan_running 1 when this cycle switched the fan on, 0 off.\n"
                      "# TYPE hatmon_fan_running gauge\n"
                      "hatmon_fan_running ");
    METRICS_Value(&t, GUI_Fan_State() ? 1 : 0);
    METRICS_PIECE(&t, "# HELP hatmon_fan_on_threshold_celsius Whole degrees from which the fan "
                      "runs.\n"
                      "# TYPE hatmon_fan_on_threshold_celsius gauge\n"
                      "hatmon_fan_on_threshold_celsius ");
    METRICS_Value(&t, (unsigned long long)METRICS_Fan.on);
    METRICS_PIECE(&t, "# HELP hatmon_fan_off_threshold_celsius Whole degrees below which the fan "
                      "stops.\n"
                      "# TYPE hatmon_fan_off_threshold_celsius gauge\n"
                      "hatmon_fan_off_threshold_celsius ");
    METRICS_Value(&t, (unsigned long long)METRICS_Fan.off);
    METRICS_PIECE(&t, "# HELP hatmon_device_answered 1 when the device took this cycle's writes, 0 "
                      "when not.\n"
                      "# TYPE hatmon_device_answered gauge\n"
                      "hatmon_device_answered{device=\"panel\"} ");
    METRICS_Value(&t, OLED_Answered() ? 1 : 0);
    METRICS_PIECE(&t, "hatmon_device_answered{device=\"expander\"} ");
    METRICS_Value(&t, GUI_Fan_Answered() ? 1 : 0);
    METRICS_PIECE(&t,
                  "# HELP hatmon_i2c_writes_retried_total I2C writes refused at the first try.\n"
                  "# TYPE hatmon_i2c_writes_retried_total counter\n"
                  "hatmon_i2c_writes_retried_total{device=\"panel\"} ");
    METRICS_Value(&t, I2C_Writes_Retried(METRICS_PANEL_WRITES));
    METRICS_PIECE(&t, "hatmon_i2c_writes_retried_total{device=\"expander\"} ");
    METRICS_Value(&t, I2C_Writes_Retried(METRICS_EXPANDER_WRITES));
    METRICS_PIECE(&t, "# HELP hatmon_i2c_writes_given_up_total I2C writes refused at every try.\n"
                      "# TYPE hatmon_i2c_writes_given_up_total counter\n"
                      "hatmon_i2c_writes_given_up_total{device=\"panel\"} ");
    METRICS_Value(&t, I2C_Writes_Given_Up(METRICS_PANEL_WRITES));
    METRICS_PIECE(&t, "hatmon_i2c_writes_given_up_total{device=\"expander\"} ");
    METRICS_Value(&t, I2C_Writes_Given_Up(METRICS_EXPANDER_WRITES));
    METRICS_PIECE(&t,
                  "# HELP hatmon_i2c_bus_open_failures_total Opens of the I2C bus that failed.\n"
                  "# TYPE hatmon_i2c_bus_open_failures_total counter\n"
                  "hatmon_i2c_bus_open_failures_total ");
    METRICS_Value(&t, DEV_I2C_Open_Failures());
    METRICS_PIECE(&t, "# HELP hatmon_start_time_seconds When the service started, in seconds since "
                      "1970.\n"
                      "# TYPE hatmon_start_time_seconds gauge\n"
                      "hatmon_start_time_seconds ");
    METRICS_Thousandths(&t, (unsigned long long)METRICS_Started.tv_sec * 1000ULL +
                                (unsigned long long)(METRICS_Started.tv_nsec / 1000000L));
    METRICS_PIECE(&t, "# HELP hatmon_build_info The version of hatmon that runs.\n"
                      "# TYPE hatmon_build_info gauge\n"
                      "hatmon_build_info{version=\"" HATMON_VERSION "\"} 1\n");
    return t.cut ? -1 : (int)(t.at - METRICS_Text);
}

// The text to the temporary file, which is then renamed over the file: 0, or
// -1 with errno and the step that failed in *step. The temporary file is not
// left behind when a step fails.
static int METRICS_Publish(size_t len, const char **step)
{
    // O_NOFOLLOW: a link planted under the temporary name is not followed.
    int file = OS_Create(METRICS_Temp, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, METRICS_MODE);
    if (file < 0) {
        *step = "create";
        return -1;
    }
    int failed = 0;
    if (OS_Fchmod(file, METRICS_MODE) != 0) {
        *step = "set the mode of";
        failed = 1;
    }
    for (size_t done = 0; !failed && done < len;) {
        ssize_t put = OS_Write(file, METRICS_Text + done, len - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = ENOSPC;
            }
            *step = "write";
            failed = 1;
            break;
        }
        done += (size_t)put;
    }
    int err = errno;
    // A file system may report a failed write only at the close.
    if (OS_Close(file) != 0 && !failed) {
        err = errno;
        *step = "write";
        failed = 1;
    }
    if (!failed && OS_Rename(METRICS_Temp, METRICS_Path) == 0) {
        return 0;
    }
    if (!failed) {
        err = errno;
        *step = "rename";
    }
    OS_Unlink(METRICS_Temp);
    errno = err;
    return -1;
}

void METRICS_Write(int32_t temperature)
{
    const int len = METRICS_Format(temperature);
    const char *step = "write";
    if (len < 0) {
        errno = EOVERFLOW;
    } else if (METRICS_Publish((size_t)len, &step) == 0) {
        if (METRICS_Failing) {
            printf("metrics: %s written again\r\n", METRICS_Path);
            METRICS_Failing = false;
        }
        return;
    }
    if (!METRICS_Failing) {
        printf("metrics: cannot %s %s: %s; tried again each cycle\r\n", step,
               strcmp(step, "rename") == 0 ? METRICS_Path : METRICS_Temp, strerror(errno));
        METRICS_Failing = true;
    }
}
