// A streamed replay holds no more memory for a long trace than for a short
// one. Every allocation of this program goes through the counting operator
// new below, which keeps the bytes live now and the most ever live.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <streambuf>
#include <string>

#include "board.h"
#include "trace_replay.h"

namespace {

size_t live_bytes = 0;
size_t peak_bytes = 0;

// Each block carries its size in front of it.
constexpr size_t HEADER = alignof(std::max_align_t);

}  // namespace

void *operator new(size_t size)
{
    void *p = std::malloc(size + HEADER);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t *>(p) = size;
    live_bytes += size;
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
    return static_cast<char *>(p) + HEADER;
}

void operator delete(void *p) noexcept
{
    if (!p) return;
    char *block = static_cast<char *>(p) - HEADER;
    live_bytes -= *reinterpret_cast<size_t *>(block);
    std::free(block);
}

void operator delete(void *p, size_t) noexcept
{
    operator delete(p);
}

namespace {

// A trace made as it is read and never held whole: the panel switched on,
// then the lines of a frame transfer (page commands, then 128 data bytes a
// page) over and over.
class MadeTrace : public std::streambuf {
public:
    explicit MadeTrace(long lines) : left_(lines) {}

protected:
    int_type underflow() override
    {
        if (left_ == 0) return traits_type::eof();
        const long k = n_++ - 1;
        const long in_page = k % 131;
        static const char HEX[] = "0123456789abcdef";
        line_ = "3c w:";
        if (k < 0) {
            line_ += "008d14af";  // charge pump on, display on
        } else if (in_page == 0) {
            line_ += "00b";
            line_ += HEX[(k / 131) % 4];
        } else if (in_page < 3) {
            line_ += in_page == 1 ? "0000" : "0010";
        } else {
            line_ += "40";
            line_ += HEX[k % 16];
            line_ += HEX[(k / 16) % 16];
        }
        line_ += " ok\n";
        left_--;
        setg(&line_[0], &line_[0], &line_[0] + line_.size());
        return traits_type::to_int_type(line_[0]);
    }

private:
    long left_;
    long n_ = 0;
    std::string line_ = std::string(64, ' ');
};

// The most memory the replay of `lines` lines held beyond what was live before it.
size_t ReplayPeak(long lines)
{
    MadeTrace trace(lines);
    std::istream in(&trace);
    vboard::ReplayResult res;
    std::string err;
    const size_t before = live_bytes;
    peak_bytes = live_bytes;
    EXPECT_TRUE(vboard::replay_stream(in, &res, &err)) << err;
    EXPECT_EQ(res.replayed, lines);
    return peak_bytes - before;
}

TEST(ReplayMemory, AHundredTimesLongerTraceTakesNoMoreMemory)
{
    vboard::board().reset();
    const size_t short_peak = ReplayPeak(1000);
    const size_t long_peak = ReplayPeak(100000);
    EXPECT_GT(short_peak, 0u) << "the counter sees the replay's allocations";
    EXPECT_EQ(long_peak, short_peak);
    EXPECT_GT(vboard::board().panel().view().lit_count(), 0);
}

}  // namespace
