// A trace recorded on the board, written out and read back, replays to the
// same panel; and hatmon-replay as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "board/recorder.h"
#include "os.h"
#include "scratch.h"
#include "trace_replay.h"
#include "view.h"

namespace {

using vboard::board;

// Replays recorded bus transactions and checks that the devices end up as the recording left them.
// Some tests make a trace by writing to the bus, others start from trace text; the transactions
// then go through whole-trace, streamed or one-at-a-time replay, and panel image, expander state
// and counters are compared. Replay draws on the same global board that was recorded, so an
// expected image has to be taken before the next replay starts. The tool tests run hatmon-replay
// as a separate process and compare its exit status and both output streams exactly.
class Replay : public ::testing::Test {
protected:
    void SetUp() override { board().reset(); }
};

// One call is one bus transaction, its first byte being the control byte when the panel is
// addressed. A failed ASSERT leaves only this helper, and the calling test goes on.
void send(int fd, std::vector<uint8_t> bytes)
{
    ASSERT_EQ(OS_Write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The address stays in force on fd until the next select, so the sends in between all reach the
// same device. It travels as a number in the pointer argument and is not dereferenced as one.
void select(int fd, uint8_t addr)
{
    ASSERT_EQ(OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(static_cast<uintptr_t>(addr))), 0);
}

TEST_F(Replay, RecordedTraceReplaysToTheSamePanel)
{
    const int fd = OS_Open(vboard::I2C_BUS_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    select(fd, vboard::PANEL_ADDR);
    // Bring-up split the ways a driver may split it: streams, Co = 1 pairs and a
    // parameter in a transaction of its own.
    send(fd, {0x00, 0xAE, 0xA8, 0x1F, 0x8D});
    // 0x14 is the parameter of the 0x8D that ended the previous transaction, so the panel must
    // keep an unfinished command across the boundary.
    send(fd, {0x00, 0x14});
    send(fd, {0x80, 0xA1, 0x80, 0xC8, 0x80, 0xDA, 0x80, 0x02});
    send(fd, {0x00, 0x20, 0x00, 0x21, 0x00, 0x7F, 0x22, 0x00, 0x03, 0xAF});
    // One control byte, then 128 columns times 4 pages of data.
    std::vector<uint8_t> frame(1 + 512);
    frame[0] = 0x40;
    // 37 is odd, so the pattern takes all 256 byte values before it repeats (i = 7 gives 259,
    // stored as 3), and data landing in the wrong place shows in the image.
    for (size_t i = 1; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37);
    send(fd, frame);
    // The data form of the pairs above: each 0xC0 announces a single data byte.
    send(fd, {0xC0, 0xFF, 0xC0, 0x00});
    uint8_t status = 0;
    ASSERT_EQ(OS_Read(fd, &status, 1), 1);
    select(fd, vboard::EXPANDER_ADDR);
    send(fd, {0xFE});
    OS_Close(fd);

    const vboard::PanelImage recorded = board().panel().view();
    // Guards the comparison below, since two dark panels would match whatever replay did.
    ASSERT_GT(recorded.lit_count(), 100);
    ASSERT_TRUE(board().expander().fan_running());

    std::string text;
    for (const vboard::Transaction &t : board().trace())
        text += vboard::format_transaction(t) + "\n";
    EXPECT_NE(text.find(" r:"), std::string::npos) << "the status read is in the trace";
    // The added comment and blank line must be skipped, which the equal counts below confirm.
    std::istringstream in("# recorded\n\n" + text);
    std::vector<vboard::Transaction> parsed;
    std::string err;
    ASSERT_TRUE(vboard::parse_trace(in, &parsed, &err)) << err;
    ASSERT_EQ(parsed.size(), board().trace().size());

    const vboard::ReplayResult res = vboard::replay_trace(parsed);
    EXPECT_EQ(res.replayed, static_cast<long>(parsed.size()));
    EXPECT_TRUE(res.expander_seen);
    EXPECT_EQ(board().panel().view().ascii(), recorded.ascii());
    EXPECT_TRUE(board().expander().fan_running());
}

// Read line by line, the trace replays as the whole trace does: lines of any
// length up to the bound (also across the reader's 4096-byte chunks), CR LF
// line ends, a last line without its newline.
TEST_F(Replay, AStreamedTraceReplaysAsTheWholeTraceDoes)
{
    std::string text = "# a comment\r\n\n3c w:00ae ok\r\n3c w:008d14200021007f220003af ok\n";
    // A line is 7 + 2 * bytes + 3 characters, so 2043 gives exactly 4096 before the newline and
    // the next sizes go just past it. 300000 gives 600010, which spans many chunks.
    for (size_t bytes : {2043, 2044, 2045, 2046, 4093, 4094, 4095, 300000}) {
        std::string line = "3c w:40";
        for (size_t i = 0; i < bytes; i++)
            line += "0123456789abcdef"[i % 16], line += "fedcba9876543210"[i * 7 % 16];
        text += line + " ok\n";
    }
    text += "20 w:fe ok\n20 r:fe ok";
    std::istringstream whole_in(text);
    std::vector<vboard::Transaction> parsed;
    std::string err;
    ASSERT_TRUE(vboard::parse_trace(whole_in, &parsed, &err)) << err;
    // Two panel set-up lines, eight long data lines and two expander lines; the comment and the
    // blank line do not count.
    ASSERT_EQ(parsed.size(), 12u);
    const vboard::ReplayResult whole = vboard::replay_trace(parsed);
    const std::string expected = board().panel().view().ascii();
    ASSERT_GT(board().panel().view().lit_count(), 100);

    // A new stream over the same text, because parsing has used up whole_in.
    std::istringstream in(text);
    vboard::ReplayResult streamed;
    ASSERT_TRUE(vboard::replay_stream(in, &streamed, &err)) << err;
    EXPECT_EQ(streamed.replayed, whole.replayed);
    EXPECT_TRUE(streamed.expander_seen);
    EXPECT_EQ(board().panel().view().ascii(), expected);
    // One entry, although the whole-trace replay had already written 0xFE too: the earlier history
    // is gone, and the read line adds no write.
    EXPECT_EQ(board().expander().writes(), (std::vector<uint8_t>{0xFE}));
}

TEST_F(Replay, AStreamedTraceStopsAtTheFirstBadLine)
{
    // Comments count towards the line number but not towards replayed: in the first case the bad
    // line is the third, with one transaction before it.
    const struct {
        const char *why;
        std::string text, err;
        long replayed;
    } cases[] = {
        {"malformed", "3c w:008d14 ok\n# c\n3c w:00zz ok\n3c w:00af ok\n",
         "line 3: not a transaction: 3c w:00zz ok", 1},
        {"longer than the bound",
         "3c w:008d14 ok\n3c w:40" + std::string(vboard::TRACE_LINE_MAX, '0') + " ok\n",
         "line 2: longer than " + std::to_string(vboard::TRACE_LINE_MAX) + " bytes", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::istringstream in(c.text);
        vboard::ReplayResult res;
        std::string err;
        EXPECT_FALSE(vboard::replay_stream(in, &res, &err));
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(res.replayed, c.replayed);
        EXPECT_TRUE(board().panel().charge_pump_on()) << "what came before stays replayed";
    }
}

// The bound itself: a line of exactly TRACE_LINE_MAX bytes (its newline not
// counted) is replayed, one byte more is refused.
TEST_F(Replay, ALineOfExactlyTheBoundIsReplayedAndOneByteMoreIsNot)
{
    // 7 characters in front and 3 behind, so 10 are taken off the bound for the digits.
    const std::string at_bound = "3c w:40" + std::string(vboard::TRACE_LINE_MAX - 10, '0') + " ok";
    ASSERT_EQ(at_bound.size(), vboard::TRACE_LINE_MAX);
    const struct {
        std::string line;
        bool replayed;
    } cases[] = {{at_bound, true}, {at_bound + " ", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.size());
        std::istringstream in("3c w:008d14 ok\n" + c.line + "\n");
        vboard::ReplayResult res;
        std::string err;
        EXPECT_EQ(vboard::replay_stream(in, &res, &err), c.replayed) << err;
        // The charge pump line comes first and is replayed in both cases; the long line adds the
        // second.
        EXPECT_EQ(res.replayed, c.replayed ? 2 : 1);
    }
}

TEST_F(Replay, NackedAndUnknownTransactionsReachNoDevice)
{
    // A nack is counted before the address is looked up: 50 has no device here but counts as a
    // nack, while the acknowledged 51 counts as unknown. That makes 1 + 2 + 1 = 4 lines.
    std::istringstream in("3c w:008d14 ok\n"
                          "3c w:00af nack\n"
                          "50 w:01 nack\n"
                          "51 w:01 ok\n");
    std::vector<vboard::Transaction> parsed;
    std::string err;
    ASSERT_TRUE(vboard::parse_trace(in, &parsed, &err)) << err;
    const vboard::ReplayResult res = vboard::replay_trace(parsed);
    EXPECT_EQ(res.replayed, 1);
    EXPECT_EQ(res.skipped_nack, 2);
    EXPECT_EQ(res.skipped_unknown, 1);
    EXPECT_TRUE(board().panel().charge_pump_on());
    EXPECT_FALSE(board().panel().display_on());
}

TEST_F(Replay, ADevicePluggedOnTheBusIsReplayedOntoAtItsAddress)
{
    // Shared with the board, so the test can still inspect what the device received after the
    // replay.
    auto rec = std::make_shared<Recorder>();
    board().plug(0x50, rec);
    // The trace says 00 00 was read while the recorder answers a1 b2; the transaction counts as
    // replayed all the same, so the answer need not match.
    std::istringstream in("50 w:0102 r:0000 ok\n"
                          "51 w:01 ok\n");
    std::vector<vboard::Transaction> parsed;
    std::string err;
    ASSERT_TRUE(vboard::parse_trace(in, &parsed, &err)) << err;
    // The counters add up over the calls in the loop, so the same result object has to be passed
    // to each.
    vboard::ReplayResult res;
    std::vector<uint8_t> scratch;
    for (const vboard::Transaction &t : parsed) vboard::replay_transaction(t, &res, &scratch);
    EXPECT_EQ(res.replayed, 1);
    EXPECT_EQ(res.skipped_unknown, 1);
    EXPECT_FALSE(res.expander_seen);
    EXPECT_EQ(rec->writes, (std::vector<std::vector<uint8_t>>{{0x01, 0x02}}));
    EXPECT_EQ(rec->reads, 1);
    // The write and the read on one line are a single transaction, so there is one stop after both
    // and none between them.
    EXPECT_EQ(rec->stops, 1);
}

// A status of -1 means the tool did not exit by itself, for example because a signal ended it.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A file of the process's own folder, named after the running test.
std::string temp_path(const std::string &suffix)
{
    // Null when no test is running, so this may be called only from within a test.
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return scratch::path(std::string(info->name()) + "_" + suffix);
}

// The shell splits args, so one string can carry a path and options. Both output files are named
// after the running test and reused by its next call, which is why they are read and removed
// before returning.
ToolRun run_replay(const std::string &args)
{
    const std::string out = temp_path("stdout.txt");
    const std::string err = temp_path("stderr.txt");
    const std::string cmd = std::string(HATMON_REPLAY_PATH) + " " + args + " >" + out + " 2>" + err;
    ToolRun r;
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

std::string write_temp(const std::string &name, const std::string &content)
{
    const std::string path = temp_path(name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(ReplayTool, MalformedLineIsNamedAndExitsTwo)
{
    const std::string path = write_temp("bad.trace", "# ok\n3c w:00ae ok\n3c w:00zz ok\n");
    const ToolRun r = run_replay(path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hatmon-replay: " + path + ": line 3: not a transaction: 3c w:00zz ok\n");
    EXPECT_EQ(r.out, "");
}

TEST(ReplayTool, MissingTraceExitsTwo)
{
    const std::string missing = temp_path("no-such.trace");
    const ToolRun r = run_replay(missing);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hatmon-replay: cannot open " + missing + ": No such file or directory\n");
    EXPECT_EQ(run_replay("").status, 2);
}

// A trace that opens but cannot be read ends as a missing one does, with
// status 2 and the reason, and draws nothing.
TEST(ReplayTool, UnreadableTraceExitsTwo)
{
    const std::string dir = testing::TempDir();
    const struct {
        const char *why;
        std::string path, err;
    } cases[] = {
        {"a directory", dir, "hatmon-replay: " + dir + ": cannot read line 1: Is a directory\n"},
        {"a read error", "/proc/self/mem",
         "hatmon-replay: /proc/self/mem: cannot read line 1: Input/output error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const ToolRun r = run_replay(c.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ReplayTool, ExampleTraceDrawsThePanelAndSavesThePng)
{
    const std::string example = std::string(HATMON_SOURCE_DIR) + "/tools/examples/pattern.trace";
    std::ifstream in(example);
    std::vector<vboard::Transaction> parsed;
    std::string err;
    ASSERT_TRUE(vboard::parse_trace(in, &parsed, &err)) << err;
    vboard::replay_trace(parsed);
    // Worked out in this process, so the tool's drawing is checked against a replay it had no part
    // in.
    const vboard::PanelImage expected = board().panel().view();
    // The example draws a border: the four corners are lit.
    EXPECT_TRUE(expected.lit(0, 0) && expected.lit(127, 0) && expected.lit(0, 31) &&
                expected.lit(127, 31));
    // The message is evaluated only on failure, when there is a first event to index.
    EXPECT_TRUE(board().panel().events().empty()) << board().panel().events()[0];

    const ToolRun shown = run_replay(example);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, vboard::render_terminal(expected, 1));
    EXPECT_EQ(shown.err, "");

    const std::string png = temp_path("example.png");
    const ToolRun saved = run_replay(example + " --png " + png + " --no-terminal");
    EXPECT_EQ(saved.status, 0);
    EXPECT_EQ(saved.out, "");
    png_image image;
    // libpng's simplified API needs the structure zeroed and its version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << image.message;
    EXPECT_EQ(image.width, 576u);
    EXPECT_EQ(image.height, 144u);
    // Only the header was read, so the read is never finished and its state has to be released
    // here.
    png_image_free(&image);
    std::remove(png.c_str());
}

}  // namespace
