// One status cycle of the service on the virtual board: time, OS calls, heap
// allocations and open descriptors.
//
// Method. The service's own start-up and cycle (service/Cycle.h) run on the
// virtual board. Every OS seam function is reached through the seam spy
// (tests/seam_spy.h), which counts each call that the modules and the pin
// library make before it reaches the board. malloc, calloc, realloc and
// aligned allocations are replaced (operator new ends in malloc) and counted
// only while a cycle runs and no OS call is in progress: what the board
// allocates to emulate the kernel (its trace, its histories) happens inside
// an OS call and is not the service's; everything else in the cycle is.
// Under AddressSanitizer malloc cannot be replaced; the allocation figure is
// then reported as -1.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Cycle.h"
#include "board.h"
#include "seam_spy.h"

#if defined(__SANITIZE_ADDRESS__)
#define BENCH_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_COUNT_MALLOC 0
#endif
#endif
#ifndef BENCH_COUNT_MALLOC
#define BENCH_COUNT_MALLOC 1
#endif

namespace {

bool g_counting;        // a measured cycle is running
long g_service_allocs;  // allocations made by the service's own code

#if BENCH_COUNT_MALLOC
void CountAlloc()
{
    if (g_counting && seamspy::in_progress == 0) g_service_allocs++;
}
#endif

}  // namespace

extern "C" {

#if BENCH_COUNT_MALLOC
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);

void *malloc(size_t size) noexcept
{
    CountAlloc();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) noexcept
{
    CountAlloc();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) noexcept
{
    CountAlloc();
    return __libc_realloc(p, size);
}
void *memalign(size_t align, size_t size) noexcept
{
    CountAlloc();
    return __libc_memalign(align, size);
}
void *aligned_alloc(size_t align, size_t size) noexcept
{
    CountAlloc();
    return __libc_memalign(align, size);
}
int posix_memalign(void **out, size_t align, size_t size) noexcept
{
    CountAlloc();
    void *p = __libc_memalign(align, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
#endif

}  // extern "C"

namespace {

// The board of a running Pi: one wired and one wireless address, the
// thermal model so the fan switches now and then.
void StartService()
{
    vboard::Board &b = vboard::board();
    b.reset();
    b.set_interfaces({{"lo", AF_INET, "127.0.0.1"},
                      {"eth0", AF_INET, "192.168.1.20"},
                      {"eth0", AF_INET6, "fe80::1"},
                      {"wlan0", AF_INET, "10.0.0.7"}});
    b.thermal_model(true, 36500);
    SERVICE_Start();
}

// The board keeps a record of every transaction; cleared now and then so a
// long run measures the service, not a growing vector.
constexpr long TRACE_CLEAR_EVERY = 1000;

// The counter must see an allocation the cycle would make, through both
// malloc and new; otherwise the figure is reported as -1.
bool AllocCounterWorks()
{
    g_service_allocs = 0;
    g_counting = true;
    void *p = malloc(16);
    benchmark::DoNotOptimize(p);
    free(p);
    int *q = new int(1);
    benchmark::DoNotOptimize(q);
    delete q;
    g_counting = false;
    return g_service_allocs == 2;
}

void BM_StatusCycle(benchmark::State &state)
{
    bool counter_works = BENCH_COUNT_MALLOC && AllocCounterWorks();
    StartService();
    SERVICE_Cycle();  // the first cycle may settle what start-up left
    long calls_before[seamspy::CALLS];
    memcpy(calls_before, seamspy::counts, sizeof calls_before);
    long panel_before = vboard::board().transactions(vboard::PANEL_ADDR);
    long expander_before = vboard::board().transactions(vboard::EXPANDER_ADDR);
    g_service_allocs = 0;
    long n = 0;
    for (auto _ : state) {
        g_counting = true;
        SERVICE_Cycle();
        g_counting = false;
        if (++n % TRACE_CLEAR_EVERY == 0) {
            state.PauseTiming();
            vboard::board().clear_trace();
            state.ResumeTiming();
        }
    }
    long total = 0;
    for (int c = 0; c < seamspy::CALLS; c++) {
        long d = seamspy::counts[c] - calls_before[c];
        total += d;
        state.counters[std::string("os_") + seamspy::NAME[c]] = static_cast<double>(d) / n;
    }
    state.counters["os_total"] = static_cast<double>(total) / n;
    state.counters["i2c_panel"] =
        static_cast<double>(vboard::board().transactions(vboard::PANEL_ADDR) - panel_before) / n;
    state.counters["i2c_expander"] =
        static_cast<double>(vboard::board().transactions(vboard::EXPANDER_ADDR) - expander_before) /
        n;
    state.counters["allocs"] = counter_works ? static_cast<double>(g_service_allocs) / n : -1;
}
BENCHMARK(BM_StatusCycle)->Unit(benchmark::kMicrosecond);

// Descriptors open after the first cycle and after 10,000: a leak of one
// descriptor per cycle, or per thousand, shows as a difference.
void BM_DescriptorsOver10000Cycles(benchmark::State &state)
{
    int after_first = -1;
    int after_all = -1;
    for (auto _ : state) {
        StartService();
        SERVICE_Cycle();
        after_first = vboard::board().open_descriptors();
        for (long i = 1; i < 10000; i++) {
            SERVICE_Cycle();
            if (i % TRACE_CLEAR_EVERY == 0) vboard::board().clear_trace();
        }
        after_all = vboard::board().open_descriptors();
    }
    state.counters["fds_after_1"] = after_first;
    state.counters["fds_after_10000"] = after_all;
}
BENCHMARK(BM_DescriptorsOver10000Cycles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
