// Run as the unit's ExecStart by a test-only drop-in: reports what the unit's
// sandbox lets the service do, one line per attempt, "name: OK" or
// "name: ERRNO". The guest script compares each line with what the unit
// promises; the probe itself judges nothing and always exits 0.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

namespace {

void Report(const char *what, int result)
{
    if (result >= 0) {
        printf("%s: OK\n", what);
        close(result);
    } else {
        printf("%s: %s\n", what, strerrorname_np(errno));
    }
}

// The Cap* lines of /proc/self/status, as the kernel gives them.
void Capabilities()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        printf("capabilities: %s\n", strerrorname_np(errno));
        return;
    }
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Cap", 3) == 0 || strncmp(line, "Uid:", 4) == 0 ||
            strncmp(line, "NoNewPrivs:", 11) == 0) {
            fputs(line, stdout);
        }
    }
    fclose(f);
}

}  // namespace

// Each argument is a further node or file to open, "r:PATH", "w:PATH" or
// "rw:PATH": nodes and files whose modes would let the service in, so that
// only the sandbox can refuse them.
int main(int argc, char **argv)
{
    Report("open /dev/i2c-1", open("/dev/i2c-1", O_RDWR));
    Report("open /dev/i2c-0", open("/dev/i2c-0", O_RDWR));
    Report("open /dev/mem", open("/dev/mem", O_RDONLY));
    Report("write /etc/issue", open("/etc/issue", O_WRONLY));
    Report("create /etc/hatmon-probe", open("/etc/hatmon-probe", O_WRONLY | O_CREAT, 0644));
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        int flags = O_RDONLY;
        if (strncmp(arg, "rw:", 3) == 0) {
            flags = O_RDWR;
        } else if (strncmp(arg, "w:", 2) == 0) {
            flags = O_WRONLY;
        }
        const char *path = strchr(arg, ':') != nullptr ? strchr(arg, ':') + 1 : arg;
        char what[300];
        snprintf(what, sizeof what, "open %s (%s)", path,
                 flags == O_RDWR     ? "rw"
                 : flags == O_WRONLY ? "w"
                                     : "r");
        Report(what, open(path, flags));
    }
    Report("socket AF_INET", socket(AF_INET, SOCK_DGRAM, 0));
    Report("socket AF_NETLINK", socket(AF_NETLINK, SOCK_RAW, 0));
    Capabilities();
    fflush(stdout);
    return 0;
}
