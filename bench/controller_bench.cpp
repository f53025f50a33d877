// Speed of channel evaluation: a linear Vector3 channel evaluated at times
// that creep forward (the usual case, mostly answered by the remembered
// pair) and at scattered times (a binary search each time), by key count.

#include "veskox/channels/keyedcontroller.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

vko::LinearVector3Controller channel(int key_count)
{
    vko::LinearVector3Controller c;
    std::vector<vko::ControllerKey<vko::Vector3>> keys;
    for (int i = 0; i < key_count; ++i)
        keys.push_back({static_cast<float>(i), {static_cast<float>(i), 2.0f * i, -1.0f * i}});
    c.keys.set_keys(keys);
    c.keys.start = 0;
    c.keys.end = static_cast<float>(key_count - 1);
    c.keys.loop = true;
    c.keys.empty = false;
    return c;
}

// next_time(previous time, key count) gives the time of the next evaluation.
template <class NextTime> void run(benchmark::State &state, NextTime next_time)
{
    const int n = static_cast<int>(state.range(0));
    vko::LinearVector3Controller c = channel(n);
    vko::Vector3 out;
    float time = 0;
    for (auto _ : state) {
        time = next_time(time, n);
        c.evaluate(time, out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_LinearVector3Forward(benchmark::State &state)
{
    // Inside the range: times past it are wrapped first and miss the pair.
    run(state, [](float time, int n) {
        time += 1.0f / 60.0f;
        return time > static_cast<float>(n - 1) ? 0.0f : time;
    });
}
BENCHMARK(BM_LinearVector3Forward)->Arg(8)->Arg(256)->Arg(8192);

void BM_LinearVector3Scattered(benchmark::State &state)
{
    unsigned step = 0;
    run(state, [&step](float, int n) {
        step = step * 1664525u + 1013904223u;
        return static_cast<float>(step % (n * 16)) / 16.0f;
    });
}
BENCHMARK(BM_LinearVector3Scattered)->Arg(8)->Arg(256)->Arg(8192);

} // namespace

BENCHMARK_MAIN();
