// The board's i2c-dev against the kernel's documented behaviour: SMBus calls
// decoded into plain messages, NACKs as i2c-bcm2835 reports them, plain
// read/write, and the expander as a quasi-bidirectional port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "board.h"
#include "board/recorder.h"
#include "os.h"

using vboard::board;

namespace {

// Talks to the board's /dev/i2c-1 through the OS_* seam and compares three views of each exchange:
// the call's result and errno, what the device received, and the text of the bus transaction. A
// Recorder sits at this address; its reads start with a1 b2 c3, so byte order shows in the
// expected text. bound() opens and addresses a client, and last_trace() gives the newest
// transaction as text. ExpanderTest builds on the same fixture, and the last test checks the trace
// text by itself.
constexpr uint8_t DEV = 0x50;    // the recorder
constexpr uint8_t EMPTY = 0x51;  // nothing plugged

class I2cTest : public ::testing::Test {
protected:
    // The device is plugged in after the reset, an order that the trace test further down repeats
    // for its own reset. The test and the board share the recorder, so what arrives on the bus can
    // be read through rec.
    void SetUp() override
    {
        board().reset();
        rec = std::make_shared<Recorder>();
        board().plug(DEV, rec);
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. Binding sends
    // nothing on the bus, so this succeeds for an empty address too, and the NACK comes with the
    // first transfer.
    int bound(uint8_t addr)
    {
        int fd = OS_Open("/dev/i2c-1", O_RDWR);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{addr})), 0);
        return fd;
    }
    std::string last_trace()
    {
        const auto &t = board().trace();
        // Calling back() on an empty vector is undefined, so no transaction gives an empty text.
        return t.empty() ? "" : vboard::format_transaction(t.back());
    }
    std::shared_ptr<Recorder> rec;
};

int smbus(int fd, uint8_t rw, uint8_t cmd, uint32_t size, i2c_smbus_data *data)
{
    // The order is direction, command, size, data. The raw result is returned and errno left alone
    // for the caller to check.
    i2c_smbus_ioctl_data a{rw, cmd, size, data};
    return OS_Ioctl(fd, I2C_SMBUS, &a);
}

struct SmbusCase {
    const char *what;
    uint8_t rw;
    uint32_t size;
    // The data is a union, so on a little-endian machine storing 0x34 as the word also sets the
    // byte. 0xBEEF goes out low byte first, as ef be.
    uint16_t word_in;  // data->word (byte, word) or block length in block[0]
    const char *wire;  // trace of the transaction
    uint16_t out;      // data->byte or data->word after a read
};

// The loop below sends command 0x12 for every row, which is the 12 at the start of the writes. A w
// and an r part in one text belong to one transaction, joined by a repeated start. The byte read
// and the quick write have no command on the wire.
const SmbusCase SMBUS_CASES[] = {
    {"write byte data: one write of [reg, value]", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, 0x34,
     "50 w:1234 ok", 0},
    {"read byte data: write [reg], repeated start, read 1", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, 0,
     "50 w:12 r:a1 ok", 0xA1},
    {"read word data: low byte first", I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, 0, "50 w:12 r:a1b2 ok",
     0xB2A1},
    {"write word data: [reg, low, high]", I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, 0xBEEF,
     "50 w:12efbe ok", 0},
    {"write byte: the value travels in command", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE, 0, "50 w:12 ok",
     0},
    {"read byte: one 1-byte read, nothing written", I2C_SMBUS_READ, I2C_SMBUS_BYTE, 0, "50 r:a1 ok",
     0xA1},
    {"quick write: address only", I2C_SMBUS_WRITE, I2C_SMBUS_QUICK, 0, "50 w: ok", 0},
    {"I2C block write: no count byte on the wire", I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, 2,
     "50 w:127788 ok", 0},
};

TEST_F(I2cTest, SmbusCallsBecomeThePlainMessagesOfTheEmulation)
{
    for (const SmbusCase &c : SMBUS_CASES) {
        SCOPED_TRACE(c.what);
        // The trace is emptied for each row, so a size of 1 means this call alone made exactly one
        // transaction.
        board().clear_trace();
        int fd = bound(DEV);
        i2c_smbus_data data{};
        if (c.size == I2C_SMBUS_I2C_BLOCK_DATA) {
            data.block[0] = static_cast<uint8_t>(c.word_in);
            data.block[1] = 0x77;
            data.block[2] = 0x88;
        } else {
            data.word = c.word_in;
        }
        // These forms carry no data, so they get a null pointer, which the board must accept.
        bool no_data =
            c.size == I2C_SMBUS_QUICK || (c.size == I2C_SMBUS_BYTE && c.rw == I2C_SMBUS_WRITE);
        EXPECT_EQ(smbus(fd, c.rw, 0x12, c.size, no_data ? nullptr : &data), 0);
        EXPECT_EQ(board().trace().size(), 1u) << "one transaction per call";
        EXPECT_EQ(last_trace(), c.wire);
        if (c.rw == I2C_SMBUS_READ) {
            // Only the width that was read is compared. Bytes a1 b2 as a word give 0xB2A1, the
            // first one being the low half.
            EXPECT_EQ(c.size == I2C_SMBUS_WORD_DATA ? data.word : data.byte, c.out);
        }
        OS_Close(fd);
    }
    // The recorder lives through the whole loop, so its STOPs add up to one for each row.
    EXPECT_EQ(rec->stops, static_cast<int>(std::size(SMBUS_CASES)))
        << "each transaction ends in a STOP";
}

TEST_F(I2cTest, MalformedSmbusCallsAreRefusedBeforeAnyBusTraffic)
{
    int fd = bound(DEV);
    i2c_smbus_data data{};
    // The rows are a direction that is neither read nor write, an unknown size, and a missing data
    // pointer for a read and for a write that need one.
    const struct {
        uint8_t rw;
        uint32_t size;
        i2c_smbus_data *data;
        int err;
    } cases[] = {
        {2, I2C_SMBUS_BYTE, &data, EINVAL},
        {I2C_SMBUS_READ, 9, &data, EINVAL},
        {I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, nullptr, EINVAL},
        {I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, nullptr, EINVAL},
    };
    for (const auto &c : cases) {
        // Cleared each time so that the EINVAL of the row before cannot pass for this one.
        errno = 0;
        EXPECT_EQ(smbus(fd, c.rw, 0, c.size, c.data), -1);
        EXPECT_EQ(errno, c.err);
    }
    // For a block, the first byte is the length; 33 is one more than a block can hold.
    data.block[0] = 33;
    EXPECT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0, I2C_SMBUS_I2C_BLOCK_DATA, &data), -1);
    EXPECT_EQ(errno, EINVAL) << "blocks hold at most 32 bytes";
    // Checked once after all five refusals: neither the bus nor the device may have seen anything.
    EXPECT_TRUE(board().trace().empty());
    EXPECT_TRUE(rec->writes.empty());
}

TEST_F(I2cTest, NackFailsWithRemoteIoErrorAndLeavesTheResultUntouched)
{
    int fd = bound(EMPTY);
    i2c_smbus_data data{};
    // A marker value: a board that copied its buffer back despite the failure would overwrite it.
    data.byte = 0x5A;
    errno = 0;
    EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0x07, I2C_SMBUS_BYTE_DATA, &data), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    EXPECT_EQ(data.byte, 0x5A) << "nothing is copied back on failure";
    // A refused transaction is traced too, with both planned messages and a zero for the byte that
    // never came.
    EXPECT_EQ(last_trace(), "51 w:07 r:00 nack");
    uint8_t b[2] = {1, 2};
    EXPECT_EQ(OS_Write(fd, b, 2), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    EXPECT_EQ(OS_Read(fd, b, 1), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    // The SMBus call, the write and the read each count, although all three failed.
    EXPECT_EQ(board().transactions(EMPTY), 3);
}

TEST_F(I2cTest, NackWritesRefusesTheNextWritesOnlyThenAcceptsAgain)
{
    int fd = bound(DEV);
    board().nack_writes(DEV, 2);
    uint8_t b[2] = {0x40, 0x55};
    i2c_smbus_data data{};
    // Comes between arming the refusals and the first write, to show that a read neither fails nor
    // uses up one of the two.
    EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0) << "a read is not a write";
    EXPECT_EQ(OS_Write(fd, b, 2), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    EXPECT_EQ(OS_Write(fd, b, 2), -1);
    EXPECT_TRUE(rec->writes.empty()) << "a NACKed address sees no data";
    EXPECT_EQ(OS_Write(fd, b, 2), 2);
    ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(rec->writes[0], (std::vector<uint8_t>{0x40, 0x55}));
}

TEST_F(I2cTest, UnplugAndReplugTheExpander)
{
    int fd = bound(vboard::EXPANDER_ADDR);
    // The latch is first cleared to 0x00, so the 0xFF read after replugging can only come from a
    // power-on and not from the old state. The same client is used throughout: unplugging does not
    // affect its descriptor.
    uint8_t v = 0x00;
    ASSERT_EQ(OS_Write(fd, &v, 1), 1);
    board().unplug(vboard::EXPANDER_ADDR);
    EXPECT_EQ(OS_Read(fd, &v, 1), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    board().replug(vboard::EXPANDER_ADDR);
    ASSERT_EQ(OS_Read(fd, &v, 1), 1);
    EXPECT_EQ(v, 0xFF) << "back at power-on: every latch bit 1";
}

TEST_F(I2cTest, ClientAddressAndControlRequests)
{
    int fd = OS_Open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    // 0x80 is the first address that does not fit in seven bits, and 0x7F below is the last that
    // does.
    EXPECT_EQ(OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{0x80})), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{0x7F})), 0)
        << "binding puts nothing on the bus, so an empty address binds";
    EXPECT_TRUE(board().trace().empty());
    unsigned long funcs = 0;
    EXPECT_EQ(OS_Ioctl(fd, I2C_FUNCS, &funcs), 0);
    EXPECT_EQ(funcs, 0x0EFF0009UL);
    // An unknown request gives ENOTTY here, unlike the GPIO chip, which answers EINVAL.
    EXPECT_EQ(OS_Ioctl(fd, 0x0799, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    // A fresh client talks to address 0, the general call.
    int fresh = OS_Open("/dev/i2c-1", O_RDWR);
    uint8_t v = 1;
    // The result is not checked because the trace says it all: address 0 was used and nothing
    // answered.
    OS_Write(fresh, &v, 1);
    EXPECT_EQ(last_trace(), "00 w:01 nack");
    EXPECT_EQ(board().i2c_opens(), 2);
}

TEST_F(I2cTest, PlainReadAndWriteAreSingleMessages)
{
    int fd = bound(DEV);
    uint8_t out[3] = {1, 2, 3}, in[3] = {};
    // The bytes go out exactly as given, with no command byte in front, and the result is the
    // number of bytes.
    EXPECT_EQ(OS_Write(fd, out, 3), 3);
    EXPECT_EQ(last_trace(), "50 w:010203 ok");
    EXPECT_EQ(OS_Read(fd, in, 3), 3);
    EXPECT_EQ(last_trace(), "50 r:a1b2c3 ok");
    EXPECT_EQ(in[2], 0xC3);
}

// The controller's address register holds seven bits: an I2C_RDWR message to
// 0xD0 (0x50 with bit 7 set) reaches the device at 0x50, and the trace names
// the address that was on the wire, so it reads back.
TEST_F(I2cTest, RdwrMessagesGoToTheSevenBitsOfTheirAddress)
{
    int fd = OS_Open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t out[2] = {0x0F, 0xF0};
    // Neither message needs a bound client, since each carries its own address. 0xD0 without bit 7
    // is 0x50, so both reach the recorder.
    i2c_msg msgs[2] = {{0xD0, 0, 1, &out[0]}, {0x50, 0, 1, &out[1]}};
    i2c_rdwr_ioctl_data a{msgs, 2};
    // On success I2C_RDWR returns the number of messages, not 0.
    EXPECT_EQ(OS_Ioctl(fd, I2C_RDWR, &a), 2);
    EXPECT_EQ(last_trace(), "50 w:0f w:f0 ok") << "one address: one transaction";
    // Parsing checks the address as well: a trace that named d0 would be refused, because the text
    // form stops at 7f.
    vboard::Transaction back;
    EXPECT_TRUE(vboard::parse_transaction(last_trace(), &back));
    EXPECT_EQ(rec->writes.size(), 2u);

    // A client given a 10-bit address, then made 7-bit again, keeps the
    // address; what goes on the wire is its low seven bits.
    ASSERT_EQ(OS_Ioctl(fd, I2C_TENBIT, reinterpret_cast<void *>(uintptr_t{1})), 0);
    // Accepted only while ten-bit mode is on; otherwise anything above 0x7F is refused. The low
    // seven bits of 0x2D0 are 0x50, so the recorder answers once the mode is off again.
    ASSERT_EQ(OS_Ioctl(fd, I2C_SLAVE, reinterpret_cast<void *>(uintptr_t{0x2D0})), 0);
    ASSERT_EQ(OS_Ioctl(fd, I2C_TENBIT, reinterpret_cast<void *>(uintptr_t{0})), 0);
    EXPECT_EQ(OS_Write(fd, out, 1), 1);
    EXPECT_EQ(last_trace(), "50 w:0f ok");
    OS_Close(fd);
}

TEST_F(I2cTest, SignalAtTheNthTransactionComesBeforeIt)
{
    static long seen_at;
    // -1 stands for not run yet, since 0 would be a possible trace size. Binding makes no
    // transaction, so the second write below is the second transaction.
    seen_at = -1;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) { seen_at = static_cast<long>(board().trace().size()); };
    sigaction(SIGUSR1, &sa, &old);
    board().raise_at_transaction(2, SIGUSR1);
    int fd = bound(DEV);
    uint8_t v = 0;
    OS_Write(fd, &v, 1);
    EXPECT_EQ(seen_at, -1);
    OS_Write(fd, &v, 1);
    EXPECT_EQ(seen_at, 1) << "the handler ran before the second transaction";
    EXPECT_EQ(board().trace().size(), 2u) << "and the transaction went on afterwards";
    OS_Write(fd, &v, 1);
    EXPECT_EQ(seen_at, 1) << "once only";
    sigaction(SIGUSR1, &old, nullptr);
}

// ---- the expander ----

class ExpanderTest : public I2cTest {
protected:
    uint8_t read_port()
    {
        uint8_t v = 0;
        EXPECT_EQ(OS_Read(fd, &v, 1), 1);
        return v;
    }
    void write_port(uint8_t v) { EXPECT_EQ(OS_Write(fd, &v, 1), 1); }
    void SetUp() override
    {
        // The base SetUp goes first: it resets the board, and a descriptor opened before that
        // would be lost.
        I2cTest::SetUp();
        fd = bound(vboard::EXPANDER_ADDR);
    }
    int fd = -1;
};

// A pin reads 1 only if its latch bit is 1 and nothing outside pulls it down. Latch 0xFE with 0x06
// held low gives 0xF8; latch 0xFF with the same pins held gives 0xF9.
TEST_F(ExpanderTest, ReadsThePinsNotTheLatch)
{
    vboard::Expander &x = board().expander();
    EXPECT_EQ(read_port(), 0xFF) << "power-on: all pins weakly high";
    EXPECT_FALSE(x.fan_running());
    write_port(0xFE);
    EXPECT_TRUE(x.fan_running()) << "fan runs while P0 is low";
    x.drive_low(0x06);
    EXPECT_EQ(read_port(), 0xF8) << "pins held low outside read 0";
    EXPECT_EQ(x.latch(), 0xFE) << "a read does not touch the latch";
    write_port(0xFF);
    EXPECT_EQ(read_port(), 0xF9) << "a latched 1 still reads the outside level";
    // Replaces the earlier set of held pins, so P1 and P2 are released. Holding P0 has no effect:
    // the read gives 0xFF and the fan stays off.
    x.drive_low(0x01);
    EXPECT_EQ(read_port(), 0xFF) << "nothing outside holds the fan pin";
    EXPECT_FALSE(x.fan_running());
}

// 0xFE starts the fan at time 0 and 0xF0 keeps P0 low, so it adds no event. 0xF1 stops the fan at
// 1 s and 0xF3 leaves it stopped. Four bytes are recorded but only two fan events.
TEST_F(ExpanderTest, EveryByteIsLatchedAndTheFanHistoryHasTheTime)
{
    vboard::Expander &x = board().expander();
    uint8_t two[2] = {0xFE, 0xF0};
    EXPECT_EQ(OS_Write(fd, two, 2), 2);
    EXPECT_EQ(x.latch(), 0xF0) << "the last byte of a multi-byte write stays";
    timespec second{1, 0};
    OS_Sleep(&second, nullptr);
    write_port(0xF1);
    write_port(0xF3);  // fan stays off: no new event
    EXPECT_EQ(x.writes(), (std::vector<uint8_t>{0xFE, 0xF0, 0xF1, 0xF3}));
    ASSERT_EQ(x.fan_history().size(), 2u);
    EXPECT_EQ(x.fan_history()[0].time_ns, 0);
    EXPECT_TRUE(x.fan_history()[0].running);
    EXPECT_EQ(x.fan_history()[1].time_ns, 1000000000);
    EXPECT_FALSE(x.fan_history()[1].running);
}

// A run of any length holds a bounded history: the most recent writes and fan
// changes, never fewer than HISTORY_KEEP, and every one of a short run (the
// test above). The thermal model, read as the service reads it, follows the
// fan across the dropped changes.
TEST_F(ExpanderTest, HistoriesKeepTheRecentEntriesOnlyAndTheModelFollows)
{
    vboard::Expander &x = board().expander();
    board().thermal_model(true, 45000, 30000, 70000);
    constexpr size_t KEEP = vboard::Expander::HISTORY_KEEP;
    // Every write changes the fan, so writes and fan events are equal in number. The count is odd,
    // so the last index is even and the run ends with the fan on. It is also well beyond the limit
    // of twice KEEP checked in the loop, so entries must be dropped.
    const size_t changes = 3 * KEEP + 1;
    const timespec second{1, 0};
    std::string reading;
    for (size_t i = 0; i < changes; i++) {
        write_port(i % 2 ? 0xFF : 0xFE);  // fan on, then off, ...
        OS_Sleep(&second, nullptr);
        // Read after every second, as the service would do, so the model is brought up to date
        // while old fan changes are being dropped.
        reading = board().file(vboard::THERMAL_PATH);
        ASSERT_LE(x.writes().size(), 2 * KEEP);
        ASSERT_LE(x.fan_history().size(), 2 * KEEP);
    }
    EXPECT_GE(x.writes().size(), KEEP);
    EXPECT_EQ(x.writes().back(), 0xFE);
    // Nothing goes missing: events dropped and events kept add up to the number of changes made.
    EXPECT_EQ(x.fan_events_dropped() + x.fan_history().size(), changes);
    // The first change is at time 0 and a second passes after each, so the last one comes after
    // changes - 1 seconds.
    EXPECT_EQ(x.fan_history().back().time_ns, static_cast<int64_t>(changes - 1) * 1000000000);
    // Down 0.5 degC a second while it runs, up 0.3 while it stands, never below
    // 30 degC: the last second ran it from the floor.
    EXPECT_EQ(reading, "30000\n");
    // One second with the fan off adds 0.3 degrees to the floor of 30, which gives 30300.
    write_port(0xFF);
    OS_Sleep(&second, nullptr);
    EXPECT_EQ(board().file(vboard::THERMAL_PATH), "30300\n");
}

// A program that reads its trace from the file keeps none in memory.
TEST_F(I2cTest, TheTraceInMemoryCanBeTurnedOffAndResetTurnsItOn)
{
    int fd = bound(DEV);
    uint8_t b = 0x11;
    board().keep_trace(false);
    EXPECT_EQ(OS_Write(fd, &b, 1), 1);
    EXPECT_TRUE(board().trace().empty());
    // The counters do not depend on the stored trace, so they can still be used when it is off.
    EXPECT_EQ(board().transactions(DEV), 1) << "still counted";
    // No keep_trace(true) follows, so the trace found below shows that the reset turned it on. The
    // recorder is plugged in and the client opened anew for the fresh board.
    board().reset();
    board().plug(DEV, rec);
    fd = bound(DEV);
    EXPECT_EQ(OS_Write(fd, &b, 1), 1);
    EXPECT_EQ(last_trace(), "50 w:11 ok");
}

// ---- trace text ----

TEST(TraceText, RoundTripsAndRejectsMalformedLines)
{
    vboard::Transaction t;
    // Parsing and formatting again must give the same text, which covers an empty write, several
    // messages and both endings.
    for (const char *line :
         {"3c w:00ae ok", "20 w:10 r:ab ok", "50 w: nack", "7f r:0001ff w:fe ok"}) {
        ASSERT_TRUE(vboard::parse_transaction(line, &t)) << line;
        EXPECT_EQ(vboard::format_transaction(t), line);
    }
    // In order: no message, half a byte, no hex digits, an address above 7f, an unknown direction,
    // an unknown ending and an address of one digit.
    for (const char *bad : {"3c ok", "3c w:0 ok", "3c w:zz ok", "80 w:00 ok", "3c x:00 ok",
                            "3c w:00 maybe", "3 w:00 ok"}) {
        // Starts at the opposite of the expected answer, so the parser must write it and not
        // merely leave it alone.
        bool comment = true;
        EXPECT_FALSE(vboard::parse_transaction(bad, &t, &comment)) << bad;
        EXPECT_FALSE(comment) << bad;
    }
    // Blank and comment lines also return false; only the flag lets a reader of a trace file skip
    // them and still report a malformed line.
    for (const char *c : {"", "   ", "# a comment"}) {
        bool comment = false;
        EXPECT_FALSE(vboard::parse_transaction(c, &t, &comment));
        EXPECT_TRUE(comment) << "'" << c << "'";
    }
}

}  // namespace
