// Particle records and curves against their plain peers, in one run:
// - one pass of pos += vel * dt with the bounding box over 100,000
//   particles stored as records (POSITION, VELOCITY, AGE at their offsets
//   and stride) against a structure-of-arrays loop over the same values
//   (aim: within 2x);
// - a four-key curve's value at 1,000,000 times against a lerp found with
//   std::upper_bound over a sorted array (aim: at least as fast).
// Each pair is checked to give the same answers before anything is timed.

#include "particlesystem/keys.h"
#include "particlesystem/particles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int32_t PARTICLES = 100000;
constexpr int32_t TIMES = 1000000;
constexpr float DT = 1.0f / 30.0f;

struct Box {
    float min[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float max[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
};

std::vector<float> random_values(size_t n, uint32_t seed, float lo = -10.0f, float hi = 10.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &f : v)
        f = d(rng);
    return v;
}

using Arrays = std::array<std::vector<float>, 3>;

// POSITION, VELOCITY and AGE records holding the values (per particle three
// of position, then three of velocity).
void fill_records(effects_tng::Particles &particles, const std::vector<float> &values)
{
    for (int32_t i = 0; i < PARTICLES; ++i)
        for (int k = 0; k < 3; ++k) {
            (&particles.at<float>(i, 0))[k] = values[static_cast<size_t>(i) * 6 + k];
            (&particles.at<float>(i, 1))[k] = values[static_cast<size_t>(i) * 6 + 3 + k];
        }
}

void fill_arrays(Arrays &p, Arrays &v, const std::vector<float> &values)
{
    for (int k = 0; k < 3; ++k) {
        p[k].resize(PARTICLES);
        v[k].resize(PARTICLES);
        for (int32_t i = 0; i < PARTICLES; ++i) {
            p[k][i] = values[static_cast<size_t>(i) * 6 + k];
            v[k][i] = values[static_cast<size_t>(i) * 6 + 3 + k];
        }
    }
}

// What an operator does: its slots through the stack's index list.
Box integrate_records(effects_tng::Particles &particles)
{
    uint8_t *base = particles.memory();
    const ptrdiff_t stride = particles.stride();
    const int32_t position = particles.offsets()[0];
    const int32_t velocity = particles.offsets()[1];
    Box box;
    for (int32_t i = 0; i < particles.capacity(); ++i) {
        uint8_t *record = base + i * stride;
        float *p = reinterpret_cast<float *>(record + position);
        const float *v = reinterpret_cast<const float *>(record + velocity);
        for (int k = 0; k < 3; ++k) {
            p[k] += v[k] * DT;
            box.min[k] = std::min(box.min[k], p[k]);
            box.max[k] = std::max(box.max[k], p[k]);
        }
    }
    return box;
}

// One pass over the three axes together: the minimum and maximum chains of
// the axes overlap, where a pass per axis waits on one chain at a time (a
// float reduction is not vectorised without fast math).
Box integrate_arrays(Arrays &p, const Arrays &v)
{
    float *const pk[3] = {p[0].data(), p[1].data(), p[2].data()};
    const float *const vk[3] = {v[0].data(), v[1].data(), v[2].data()};
    Box box;
    for (int32_t i = 0; i < PARTICLES; ++i)
        for (int k = 0; k < 3; ++k) {
            const float moved = pk[k][i] += vk[k][i] * DT;
            box.min[k] = std::min(box.min[k], moved);
            box.max[k] = std::max(box.max[k], moved);
        }
    return box;
}

const float KEY_TIMES[4] = {0.0f, 0.3f, 0.7f, 1.0f};
const float KEY_VALUES[4] = {0.0f, 2.0f, -1.0f, 4.0f};

// Also before and after the keys.
std::vector<float> random_times() { return random_values(TIMES, 2, -0.2f, 1.2f); }

effects_tng::SimpleLinearController<float> four_key_curve()
{
    effects_tng::SimpleLinearController<float> curve;
    curve.set_keys({{KEY_TIMES[0], KEY_VALUES[0]},
                    {KEY_TIMES[1], KEY_VALUES[1]},
                    {KEY_TIMES[2], KEY_VALUES[2]},
                    {KEY_TIMES[3], KEY_VALUES[3]}});
    return curve;
}

float upper_bound_value(float t)
{
    const float *next = std::upper_bound(KEY_TIMES, KEY_TIMES + 4, t);
    if (next == KEY_TIMES)
        return KEY_VALUES[0];
    if (next == KEY_TIMES + 4)
        return KEY_VALUES[3];
    const ptrdiff_t i = next - KEY_TIMES;
    const float f = (t - KEY_TIMES[i - 1]) / (KEY_TIMES[i] - KEY_TIMES[i - 1]);
    return KEY_VALUES[i - 1] + (KEY_VALUES[i] - KEY_VALUES[i - 1]) * f;
}

bool same_box(const Box &a, const Box &b)
{
    for (int k = 0; k < 3; ++k)
        if (a.min[k] != b.min[k] || a.max[k] != b.max[k])
            return false;
    return true;
}

// Both sides of each pair give the same answers, or nothing is timed: one
// pass over fresh copies gives the same positions and box, and the curve
// the same value at every time.
void check_answers()
{
    static bool checked = false;
    if (checked)
        return;
    const std::vector<float> values = random_values(static_cast<size_t>(PARTICLES) * 6, 1);
    effects_tng::Particles particles(PARTICLES, {effects_tng::POSITION, effects_tng::VELOCITY, effects_tng::AGE});
    fill_records(particles, values);
    Arrays p, v;
    fill_arrays(p, v, values);
    if (!same_box(integrate_records(particles), integrate_arrays(p, v))) {
        std::fprintf(stderr, "the records' box differs from the arrays'\n");
        std::abort();
    }
    for (int32_t i = 0; i < PARTICLES; ++i)
        for (int k = 0; k < 3; ++k)
            if ((&particles.at<float>(i, 0))[k] != p[k][i]) {
                std::fprintf(stderr, "particle %d differs on axis %d\n", i, k);
                std::abort();
            }
    const effects_tng::SimpleLinearController<float> curve = four_key_curve();
    for (const float t : random_times())
        if (curve.value(t) != upper_bound_value(t)) {
            std::fprintf(stderr, "the curve differs at %.9g: %.9g, %.9g\n", t, curve.value(t), upper_bound_value(t));
            std::abort();
        }
    checked = true;
}

void BM_RecordsIntegrate(benchmark::State &state)
{
    check_answers();
    effects_tng::Particles particles(PARTICLES, {effects_tng::POSITION, effects_tng::VELOCITY, effects_tng::AGE});
    fill_records(particles, random_values(static_cast<size_t>(PARTICLES) * 6, 1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(integrate_records(particles));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PARTICLES);
}

void BM_ArraysIntegrate(benchmark::State &state)
{
    check_answers();
    Arrays p, v;
    fill_arrays(p, v, random_values(static_cast<size_t>(PARTICLES) * 6, 1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(integrate_arrays(p, v));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PARTICLES);
}

void BM_CurveValue(benchmark::State &state)
{
    check_answers();
    const effects_tng::SimpleLinearController<float> curve = four_key_curve();
    const std::vector<float> times = random_times();
    for (auto _ : state) {
        float sum = 0.0f;
        for (const float t : times)
            sum += curve.value(t);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * TIMES);
}

void BM_UpperBoundValue(benchmark::State &state)
{
    check_answers();
    const std::vector<float> times = random_times();
    for (auto _ : state) {
        float sum = 0.0f;
        for (const float t : times)
            sum += upper_bound_value(t);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * TIMES);
}

} // namespace

BENCHMARK(BM_RecordsIntegrate);
BENCHMARK(BM_ArraysIntegrate);
BENCHMARK(BM_CurveValue);
BENCHMARK(BM_UpperBoundValue);

BENCHMARK_MAIN();
