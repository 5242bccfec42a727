/*
 * Answers the command line before the service starts: one option is matched and carried out, and
 * the caller gets an exit status or SERVICE_RUN. How many arguments the option has used decides
 * whether it runs, so a surplus one brings the usage on standard error and no answer on standard
 * output. The config check walks the key table over one struct of settings.
 */
#include "Options.h"

#include <string.h>

#include "Config.h"
#include "hatmon_commit.h"
#include "hatmon_version.h"

// The result points into argv0 or at a literal, so it is not to be freed: "/usr/bin/hatmon" gives
// "hatmon".
static const char *SERVICE_Name(const char *argv0)
{
    if (argv0 == NULL || argv0[0] == '\0') {
        return "hatmon";
    }
    const char *slash = strrchr(argv0, '/');
    return slash != NULL ? slash + 1 : argv0;
}

void SERVICE_Usage(FILE *to, const char *name)
{
    fprintf(to,
            "usage: %s [--help | --version | --check-config [FILE]]\n"
            "The status screen and fan control of the Raspberry Pi OLED add-on board. With no\n"
            "argument it runs the service, as systemd does (hatmon.service); stopped by\n"
            "SIGINT, SIGTERM, SIGHUP or SIGQUIT with the fan off.\n"
            "  --help                 this text\n"
            "  --version              the version and the commit it was built from\n"
            "  --check-config [FILE]  reads FILE (" CONFIG_PATH ") as the service would and\n"
            "                         prints each setting in force and where it came from;\n"
            "                         status 1, with the reason, when the service would\n"
            "                         refuse the file and use the defaults\n"
            "None of these touches the bus or the GPIO chip.\n",
            name);
}

// Each setting in force as a line of the file would set it, and where it
// came from: "fan_on = 60  # /etc/hatmon.conf:12", "fan_off = 36  # default".
static int SERVICE_Check_Config(const char *path)
{
    struct ConfigRead read;
    CONFIG_Read(path, "", &read);
    if (read.refused) {
        return 1;
    }
    for (int k = 0; k < CONFIG_KEY_COUNT; k++) {
        const struct ConfigKey *key = &CONFIG_KEYS[k];
        // The table holds each setting's byte offset in read.set; the key's kind then tells how to
        // read the bytes there.
        const char *slot = (const char *)&read.set + key->offset;
        char value[CONFIG_FOLDER_SIZE];
        if (key->kind == CONFIG_FOLDER) {
            snprintf(value, sizeof value, "%s", slot);
        } else if (key->kind == CONFIG_OWN) {
            key->show(&read.set, value, sizeof value);
        } else {
            snprintf(value, sizeof value, "%d", (int)*(const int32_t *)slot);
        }
        // With no file, a default's remark ends with ", there is no " and the path; otherwise both
        // strings are empty and add nothing.
        const char *none = read.missing ? ", there is no " : "";
        const char *file = read.missing ? path : "";
        // read.line runs in step with CONFIG_KEYS; 0 means that no line set the key.
        if (read.line[k] != 0) {
            printf("%s = %s  # %s:%d\n", key->name, value, path, read.line[k]);
        } else if (value[0] == '\0') {
            // A folder left out is off: its line commented out, as it is then.
            printf("#%s =  # default, off%s%s\n", key->name, none, file);
        } else {
            printf("%s = %s  # default%s%s\n", key->name, value, none, file);
        }
    }
    // A panel key refused alone: the file runs, but not as it was written.
    return read.refused_keys > 0 ? 1 : 0;
}

int SERVICE_Options(int argc, char **argv)
{
    const char *name = SERVICE_Name(argc > 0 ? argv[0] : NULL);
    if (argc <= 1) {
        return SERVICE_RUN;
    }
    const char *option = argv[1];
    // Counts the program name and the option; a FILE makes it 3. For "hatmon --version x" argc is
    // 3, so the version is not printed and "x" is reported below.
    int used = 2;
    int status = 0;
    if (strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0) {
        if (argc == used) {
            SERVICE_Usage(stdout, name);
        }
    } else if (strcmp(option, "--version") == 0) {
        if (argc == used) {
            printf("%s %s (commit %s)\n", name, HATMON_VERSION, HATMON_COMMIT);
        }
    } else if (strcmp(option, "--check-config") == 0) {
        const char *path = CONFIG_PATH;
        // A word that starts with '-' is not taken as FILE; it stays surplus and is refused.
        if (argc > used && argv[used][0] != '-') {
            path = argv[used++];
        }
        if (argc == used) {
            status = SERVICE_Check_Config(path);
        }
    } else {
        // argc is at least 2 here, so 1 makes the test below hold and name argv[1] itself.
        used = 1;
    }
    if (argc > used) {
        fprintf(stderr, "%s: unknown argument '%s'\n", name, argv[used]);
        SERVICE_Usage(stderr, name);
        return 2;
    }
    fflush(stdout);
    return status;
}
