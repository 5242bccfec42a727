// One frame transfer, OLED_SendBuf, on the virtual board: CPU per frame and
// OS calls per frame.
//
// Method. The program is linked with --wrap for every OS seam function, so
// every call that the device layer and the pin library make goes through a
// counter (the seam spy, tests/seam_spy.h) before it reaches the board. The CPU time
// includes the board's own emulation of the kernel and the controller, which
// a Pi does not spend in this process; the OS call count is what a Pi pays in
// system calls.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include "DEV_Config.h"
#include "OLED_Driver.h"
#include "board.h"
#include "os.h"
#include "seam_spy.h"

namespace {

// The board keeps every transaction; cleared now and then so that a long run
// measures the transfer, not a growing record.
constexpr long TRACE_CLEAR_EVERY = 1000;

void BM_SendBuf(benchmark::State &state)
{
    vboard::Board &b = vboard::board();
    b.reset();
    fflush(stdout);
    DEV_I2C_Init(OLED_ADDR);
    OLED_Init();

    std::vector<UBYTE> frame(OLED_BUF_SIZE);
    for (int i = 0; i < OLED_BUF_SIZE; i++) frame[i] = static_cast<UBYTE>(i * 37 + 11);
    long before[seamspy::CALLS];
    memcpy(before, seamspy::counts, sizeof before);
    long panel_before = b.transactions(OLED_ADDR);
    int open_before = b.open_descriptors();

    long frames = 0;
    for (auto _ : state) {
        OLED_SendBuf(frame.data());
        if (++frames % TRACE_CLEAR_EVERY == 0) {
            state.PauseTiming();
            b.clear_trace();
            state.ResumeTiming();
        }
    }

    long total = 0;
    for (int c = 0; c < seamspy::CALLS; c++) total += seamspy::counts[c] - before[c];
    const auto per_frame = benchmark::Counter::kAvgIterations;
    state.counters["os_calls"] = benchmark::Counter(static_cast<double>(total), per_frame);
    state.counters["open"] = benchmark::Counter(
        static_cast<double>(seamspy::counts[seamspy::Open] - before[seamspy::Open]), per_frame);
    state.counters["close"] = benchmark::Counter(
        static_cast<double>(seamspy::counts[seamspy::Close] - before[seamspy::Close]), per_frame);
    state.counters["ioctl"] = benchmark::Counter(
        static_cast<double>(seamspy::counts[seamspy::Ioctl] - before[seamspy::Ioctl]), per_frame);
    state.counters["bus_writes"] = benchmark::Counter(
        static_cast<double>(b.transactions(OLED_ADDR) - panel_before), per_frame);
    if (b.open_descriptors() != open_before) state.SkipWithError("descriptors leaked");
}
BENCHMARK(BM_SendBuf)->Unit(benchmark::kMicrosecond);

// A frame to a panel that has been unplugged: what a dead panel costs a cycle
// in wall time, with the retry pauses slept for real.
void BM_SendBufToUnpluggedPanel(benchmark::State &state)
{
    vboard::Board &b = vboard::board();
    b.reset();
    fflush(stdout);
    DEV_I2C_Init(OLED_ADDR);
    OLED_Init();
    b.unplug(OLED_ADDR);
    b.use_real_clock(true);
    std::vector<UBYTE> frame(OLED_BUF_SIZE, 0x5A);
    long panel_before = b.transactions(OLED_ADDR);
    long sleeps_before = seamspy::counts[seamspy::Sleep];
    for (auto _ : state) {
        OLED_SendBuf(frame.data());
        state.PauseTiming();
        b.clear_trace();
        state.ResumeTiming();
    }
    const auto per_frame = benchmark::Counter::kAvgIterations;
    state.counters["bus_writes"] = benchmark::Counter(
        static_cast<double>(b.transactions(OLED_ADDR) - panel_before), per_frame);
    state.counters["sleeps"] = benchmark::Counter(
        static_cast<double>(seamspy::counts[seamspy::Sleep] - sleeps_before), per_frame);
    b.use_real_clock(false);
}
BENCHMARK(BM_SendBufToUnpluggedPanel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
