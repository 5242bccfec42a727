// The metrics file on this machine's own kernel, through the libc backend: a
// reader in a loop beside the writer never finds a part of a file, and the
// file is readable by others under the unit's umask of 077.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "Metrics.h"
#include "prom_text.h"
#include "scratch.h"

namespace {

std::string ReadWhole(const std::string &path, bool *opened)
{
    std::string s;
    int f = open(path.c_str(), O_RDONLY);
    *opened = f >= 0;
    if (f < 0) return s;
    char buf[1024];
    ssize_t n;
    while ((n = read(f, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(f);
    return s;
}

TEST(MetricsLibc, AReaderInALoopNeverSeesAPartOfTheFile)
{
    scratch::Folder dir;
    const std::string prom = dir.path + "/hatmon.prom";
    const mode_t old_mask = umask(077);
    METRICS_Start(dir.path.c_str(), {37, 36});
    METRICS_Write(41000);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    long whole = 0;
    std::string bad;
    std::thread reader([&] {
        while (!done.load()) {
            bool opened = false;
            const std::string text = ReadWhole(prom, &opened);
            reads++;
            const prom::Parsed p = prom::Parse(text);
            if (opened && p.errors.empty() && p.samples.size() == 13)
                whole++;
            else if (bad.empty())
                bad = (opened ? "" : "not there\n") + prom::Errors(p) + text;
        }
    });
    // On a busy machine the reader may get little time: the writes go on
    // until it has read often enough.
    int i = 0;
    for (; i < 3000 || (reads.load() < 200 && i < 300000); i++) METRICS_Write(40000 + i % 3000);
    done = true;
    reader.join();
    umask(old_mask);

    EXPECT_EQ(bad, "") << "after " << reads.load() << " reads";
    EXPECT_GE(reads.load(), 200) << i << " writes";
    EXPECT_EQ(whole, reads.load());
    struct stat st {};
    ASSERT_EQ(stat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(access((dir.path + "/hatmon.prom.tmp").c_str(), F_OK), 0) << "no temporary file left";
    bool opened = false;
    const prom::Parsed last = prom::Parse(ReadWhole(prom, &opened));
    EXPECT_DOUBLE_EQ(last.value("hatmon_cpu_temperature_celsius"), 40 + ((i - 1) % 3000) / 1000.0);
}

}  // namespace
