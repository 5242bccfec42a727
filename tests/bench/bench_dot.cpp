// One GUI_DrawPoint of a given size in the middle of the framebuffer: the cost
// is bounded by the framebuffer, whatever the size asked for.
#include <benchmark/benchmark.h>

#include "OLED_GUI.h"

namespace {

void BM_DrawPoint(benchmark::State &state)
{
    GUI_Init(OLED_WIDTH, OLED_HEIGHT);
    GUI_Clear();
    const UDOUBLE size = static_cast<UDOUBLE>(state.range(0));
    for (auto _ : state) {
        GUI_DrawPoint(64, 16, COLOR_LIT, size, DOT_AROUND);
        benchmark::DoNotOptimize(Buffer);
    }
}
BENCHMARK(BM_DrawPoint)->Arg(1)->Arg(2)->Arg(16)->Arg(30000)->Arg(0xFFFFFFFF);

}  // namespace

BENCHMARK_MAIN();
