// Debug lines from 16 threads at once, 10^6 lines each, into one line
// object, against each thread appending the same vertices to a plain vector
// of its own. Both sides start their threads the same way and end with the
// buffers emptied, so the difference is what finding the thread's buffer
// under the object's lock costs.

#include "veskox/render/lineobject3d.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

constexpr int THREADS = 16;
constexpr int LINES_PER_THREAD = 1000000;

template <class Body> void run_threads(Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back(body, t);
    for (std::thread &thread : threads)
        thread.join();
}

void line_object_add_line(benchmark::State &state)
{
    vko::LineObject3D lines;
    for (auto _ : state) {
        run_threads([&lines](int t) {
            const vko::Vector3 from(float(t), 0, 0);
            for (int i = 0; i < LINES_PER_THREAD; ++i)
                lines.add_line(from, {float(i), 1, 1}, 0xFF00FF00);
        });
        lines.clear();
    }
    state.SetItemsProcessed(state.iterations() * THREADS * LINES_PER_THREAD);
}
BENCHMARK(line_object_add_line)->Unit(benchmark::kMillisecond)->UseRealTime();

void vector_append(benchmark::State &state)
{
    std::vector<std::vector<vko::LineVertex>> buffers(THREADS);
    for (auto _ : state) {
        run_threads([&buffers](int t) {
            std::vector<vko::LineVertex> &buffer = buffers[t];
            const vko::Vector3 from(float(t), 0, 0);
            for (int i = 0; i < LINES_PER_THREAD; ++i) {
                buffer.push_back({from, 0xFF00FF00});
                buffer.push_back({{float(i), 1, 1}, 0xFF00FF00});
            }
            benchmark::DoNotOptimize(buffer.data());
        });
        for (std::vector<vko::LineVertex> &buffer : buffers)
            buffer.clear();
    }
    state.SetItemsProcessed(state.iterations() * THREADS * LINES_PER_THREAD);
}
BENCHMARK(vector_append)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
