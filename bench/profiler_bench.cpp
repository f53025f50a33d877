// What profiling costs the code it measures: one begin/end pair, and the
// frame step that finalises and accumulates a frame of events.

#include "veskox/profiling/profiler.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ProfilerEventPair(benchmark::State &state)
{
    vko::Profiler profiler;
    const vko::idstring name("bench_event");
    int64_t pairs = 0;
    for (auto _ : state) {
        profiler.end_event(profiler.begin_event(name));
        // Keep the frame well below the event limit.
        if (++pairs == 50000) {
            state.PauseTiming();
            profiler.frame(false);
            pairs = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProfilerEventPair);

// A frame of nested steps, closed with the report accumulating its tree.
void BM_ProfilerFrameStep(benchmark::State &state)
{
    vko::Profiler profiler;
    const vko::idstring names[] = {vko::idstring("update"), vko::idstring("physics"), vko::idstring("ai"),
                                   vko::idstring("render")};
    const int events = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        profiler.profiler_report(0);
        for (int i = 0; i < events; i += 2)
            profiler.step(uint32_t(i % 3), names[i % 4]);
        state.ResumeTiming();
        profiler.frame(true);
    }
    state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_ProfilerFrameStep)->Arg(100)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
