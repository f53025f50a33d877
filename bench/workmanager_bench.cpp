// Work batches against an OpenMP static loop over the same kernels: a batch
// of 10^6 tiny jobs (one item each), one of 1,000 heavy jobs, and a batch of
// one tiny job per thread, which costs what starting and ending a batch
// costs. Both sides use the same number of threads: the workers plus the
// waiting thread.

#include "veskox/threads/threadmanager.h"
#include "veskox/threads/workmanager.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using vko::workmanager::Range;

// Also the length of output(), so no benchmark may ask for more jobs than this.
constexpr uint32_t TINY_JOBS = 1000000;
constexpr uint32_t SMALL_BATCH_JOBS = 15;
constexpr uint32_t HEAVY_JOBS = 1000;
// A heavy batch makes 1,000 x 200,000 = 2 x 10^8 steps in all.
constexpr int HEAVY_STEPS = 200000;

inline float tiny_kernel(uint32_t i)
{
    return std::sqrt(static_cast<float>(i)) * 1.5f + 1.0f;
}

// Each step needs the x of the step before, so the steps of one job can't run side by side. Job 0
// stays at 0 but still runs them all.
inline float heavy_kernel(uint32_t i)
{
    float x = static_cast<float>(i) * 0.001f;
    for (int step = 0; step < HEAVY_STEPS; ++step)
        x = x * 0.999f + std::sin(x) * 0.01f;
    return x;
}

// Both sides write here, element i belonging to job i. It is never resized, so pointers into it
// stay valid.
std::vector<float> &output()
{
    static std::vector<float> values(TINY_JOBS);
    return values;
}

// Made once: the workers follow the settings, as in the server.
int thread_count()
{
    static std::unique_ptr<vko::ThreadManager> threads = std::make_unique<vko::ThreadManager>("Main");
    const vko::workmanager::WorkManager *manager = vko::workmanager::WorkManager::instance();
    // Seven workers give 8; with no manager the count is 1 and the OpenMP loop gets a single
    // thread.
    return manager ? static_cast<int>(manager->worker_count()) + 1 : 1;
}

// The kernel is a template argument, so it is called directly here as in the OpenMP loop, not
// through a pointer per item. The end is exclusive, and slices that don't overlap need no lock.
template <float (*KERNEL)(uint32_t)> void run_slice(const Range *slice, void *data, void *)
{
    float *values = static_cast<float *>(data);
    for (uint32_t i = slice->begin; i < slice->end; ++i)
        values[i] = KERNEL(i);
}

template <float (*KERNEL)(uint32_t)> void work_manager(benchmark::State &state, uint32_t jobs)
{
    // Called before the loop, so starting the workers is not timed.
    state.counters["threads"] = thread_count();
    for (auto _ : state) {
        // Built anew each round, so that setting up and tearing down the batch count in the time.
        vko::workmanager::Work work("bench", jobs);
        vko::workmanager::WorkSlicerFixedGranularity one(1);
        work.add(output().data(), jobs, &run_slice<KERNEL>, nullptr, one);
        // The slices must be done before the results are used and before the local batch and
        // slicer go.
        work.wait();
        benchmark::DoNotOptimize(output().data());
    }
    state.SetItemsProcessed(state.iterations() * jobs);
}

template <float (*KERNEL)(uint32_t)> void openmp_static(benchmark::State &state, uint32_t jobs)
{
    const int threads = thread_count();
    state.counters["threads"] = threads;
    float *values = output().data();
    // The static schedule shares the jobs out evenly up front: 1,000 over 8 threads is 125 each.
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t i = 0; i < static_cast<int64_t>(jobs); ++i)
            values[i] = KERNEL(static_cast<uint32_t>(i));
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations() * jobs);
}

void BM_TinyJobs_WorkManager(benchmark::State &state) { work_manager<tiny_kernel>(state, TINY_JOBS); }
void BM_TinyJobs_OpenMPStatic(benchmark::State &state) { openmp_static<tiny_kernel>(state, TINY_JOBS); }
void BM_HeavyJobs_WorkManager(benchmark::State &state) { work_manager<heavy_kernel>(state, HEAVY_JOBS); }
void BM_HeavyJobs_OpenMPStatic(benchmark::State &state) { openmp_static<heavy_kernel>(state, HEAVY_JOBS); }
void BM_SmallBatch_WorkManager(benchmark::State &state) { work_manager<tiny_kernel>(state, SMALL_BATCH_JOBS); }
void BM_SmallBatch_OpenMPStatic(benchmark::State &state) { openmp_static<tiny_kernel>(state, SMALL_BATCH_JOBS); }

// Wall time, since the main thread's CPU time would miss the work done on other threads.
BENCHMARK(BM_TinyJobs_WorkManager)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TinyJobs_OpenMPStatic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeavyJobs_WorkManager)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeavyJobs_OpenMPStatic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallBatch_WorkManager)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallBatch_OpenMPStatic)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
