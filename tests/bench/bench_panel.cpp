// One frame transfer, OLED_SendBuf, on the virtual board: CPU per frame and
// OS calls per frame.
//
// Method. The program is linked with --wrap for the OS seam functions that a
// transfer reaches, so every call that the device layer and the pin library
// make goes through a counter here before it reaches the board. The CPU time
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

namespace {

enum OsCall { OPEN, CLOSE, READ, WRITE, IOCTL, OS_CALLS };
long g_os_calls[OS_CALLS];

}  // namespace

extern "C" {

int __real_OS_Open(const char *path, int flags);
int __real_OS_Close(int fd);
ssize_t __real_OS_Read(int fd, void *buf, size_t len);
ssize_t __real_OS_Write(int fd, const void *buf, size_t len);
int __real_OS_Ioctl(int fd, unsigned long request, void *arg);

int __wrap_OS_Open(const char *path, int flags) {
  g_os_calls[OPEN]++;
  return __real_OS_Open(path, flags);
}
int __wrap_OS_Close(int fd) {
  g_os_calls[CLOSE]++;
  return __real_OS_Close(fd);
}
ssize_t __wrap_OS_Read(int fd, void *buf, size_t len) {
  g_os_calls[READ]++;
  return __real_OS_Read(fd, buf, len);
}
ssize_t __wrap_OS_Write(int fd, const void *buf, size_t len) {
  g_os_calls[WRITE]++;
  return __real_OS_Write(fd, buf, len);
}
int __wrap_OS_Ioctl(int fd, unsigned long request, void *arg) {
  g_os_calls[IOCTL]++;
  return __real_OS_Ioctl(fd, request, arg);
}

}  // extern "C"

namespace {

// The board keeps every transaction; cleared now and then so that a long run
// measures the transfer, not a growing record.
constexpr long kTraceClearEvery = 1000;

void BM_SendBuf(benchmark::State &state) {
  vboard::Board &b = vboard::board();
  b.reset();
  fflush(stdout);
  DEV_I2C_Init(OLED_ADDR);
  OLED_Init();

  std::vector<UBYTE> frame(OLED_BUF_SIZE);
  for (int i = 0; i < OLED_BUF_SIZE; i++) frame[i] = static_cast<UBYTE>(i * 37 + 11);
  long before[OS_CALLS];
  memcpy(before, g_os_calls, sizeof before);
  long panel_before = b.transactions(OLED_ADDR);
  int open_before = b.open_descriptors();

  long frames = 0;
  for (auto _ : state) {
    OLED_SendBuf(frame.data());
    if (++frames % kTraceClearEvery == 0) {
      state.PauseTiming();
      b.clear_trace();
      state.ResumeTiming();
    }
  }

  long total = 0;
  for (int c = 0; c < OS_CALLS; c++) total += g_os_calls[c] - before[c];
  const auto per_frame = benchmark::Counter::kAvgIterations;
  state.counters["os_calls"] = benchmark::Counter(static_cast<double>(total), per_frame);
  state.counters["open"] = benchmark::Counter(static_cast<double>(g_os_calls[OPEN] - before[OPEN]), per_frame);
  state.counters["close"] = benchmark::Counter(static_cast<double>(g_os_calls[CLOSE] - before[CLOSE]), per_frame);
  state.counters["ioctl"] = benchmark::Counter(static_cast<double>(g_os_calls[IOCTL] - before[IOCTL]), per_frame);
  state.counters["bus_writes"] =
      benchmark::Counter(static_cast<double>(b.transactions(OLED_ADDR) - panel_before), per_frame);
  if (b.open_descriptors() != open_before) state.SkipWithError("descriptors leaked");
}
BENCHMARK(BM_SendBuf)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
