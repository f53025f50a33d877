// Speed of the hot math: matrix inverse, the three dot-product paths,
// quaternion interpolation, MD5 throughput and the convex hull.

#include "veskox/math/dotproduct.h"
#include "veskox/math/geometry.h"
#include "veskox/math/matrix4.h"
#include "veskox/utility/md5.h"
#include "veskox/math/quaternion.h"
#include "veskox/utility/random.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Runs each routine in a tight loop and hands its result to DoNotOptimize, so the compiler cannot
// drop the work. Inputs are set up before the loops, and only the MD5 and hull cases vary in size
// through an argument. The dot product is written once and registered three times, each time with
// another function table.
void BM_Matrix4Invert(benchmark::State &state)
{
    vko::Matrix4 m;
    m.set_euler(0.3f, -0.2f, 1.1f);
    m.set_row(3, {1, 2, 3});
    for (auto _ : state) {
        m.invert();
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_Matrix4Invert);

void BM_Dot4(benchmark::State &state, const vko::DotProductTable *table)
{
    // The check comes before any call through the table, since an instruction the processor lacks
    // would end the whole run. The plain SSE table needs no check on x86-64.
    if ((table == &vko::dot_products_sse3 && !__builtin_cpu_supports("sse3")) ||
        (table == &vko::dot_products_sse41 && !__builtin_cpu_supports("sse4.1"))) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    __m128 a = _mm_set_ps(1, 2, 3, 4), b = _mm_set_ps(0.5f, 0.25f, 2, 1);
    for (auto _ : state) {
        // The result is the next call's operand, so each call waits for the one before and the
        // loop shows latency.
        a = table->dot4(a, b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK_CAPTURE(BM_Dot4, sse, &vko::dot_products_sse);
BENCHMARK_CAPTURE(BM_Dot4, sse3, &vko::dot_products_sse3);
BENCHMARK_CAPTURE(BM_Dot4, sse41, &vko::dot_products_sse41);

void BM_Slerp(benchmark::State &state)
{
    vko::GQuat a, b, q;
    a.set_axis_angle({0, 0, 1}, 0.2f);
    b.set_axis_angle(vko::Vector3(1, 1, 0).normalized(), 2.0f);
    float t = 0;
    for (auto _ : state) {
        q.slerp(a, b, t);
        // The parameter climbs from 0 by 0.001 and restarts once it has passed 1, so about a
        // thousand different positions are sampled.
        t = t > 1 ? 0 : t + 0.001f;
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_Slerp);

void BM_MD5(benchmark::State &state)
{
    const std::string data(size_t(state.range(0)), 'x');
    for (auto _ : state) {
        vko::MD5 md5(data);
        benchmark::DoNotOptimize(md5.raw_digest());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// At 64 bytes MD5's padding adds a second block to the single block of data; at 1 MiB that extra
// block is lost among 16,384.
BENCHMARK(BM_MD5)->Arg(64)->Arg(1 << 20);

void BM_ConvexHull(benchmark::State &state)
{
    std::vector<vko::Vector3> points(size_t(state.range(0)));
    for (auto &p : points)
        p = {vko::random_float() * 1280, vko::random_float() * 720, 0};
    for (auto _ : state) {
        // The hull gets a fresh copy in each pass because it takes the vector by reference and may
        // change it. The copy is part of the measured time.
        std::vector<vko::Vector3> copy = points;
        vko::convex_hull(copy);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_ConvexHull)->Arg(8 * 64);

} // namespace

BENCHMARK_MAIN();
