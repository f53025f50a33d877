// Particle records and curves against their plain peers, in one run:
// - one pass of pos += vel * dt with the bounding box over 100,000
//   particles stored as records (POSITION, VELOCITY, AGE at their offsets
//   and stride) against a structure-of-arrays loop over the same values
//   (aim: within 2x);
// - a four-key curve's value at 1,000,000 times against a lerp found with
//   std::upper_bound over a sorted array (aim: at least as fast).

#include "particlesystem/keys.h"
#include "particlesystem/particles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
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

void BM_RecordsIntegrate(benchmark::State &state)
{
    using namespace effects_tng;
    Particles particles(PARTICLES, {POSITION, VELOCITY, AGE});
    const std::vector<float> values = random_values(static_cast<size_t>(PARTICLES) * 6, 1);
    for (int32_t i = 0; i < PARTICLES; ++i)
        for (int k = 0; k < 3; ++k) {
            (&particles.at<float>(i, 0))[k] = values[static_cast<size_t>(i) * 6 + k];
            (&particles.at<float>(i, 1))[k] = values[static_cast<size_t>(i) * 6 + 3 + k];
        }
    for (auto _ : state) {
        // What an operator does: its slots through the stack's index list.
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
        benchmark::DoNotOptimize(box);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PARTICLES);
}

void BM_ArraysIntegrate(benchmark::State &state)
{
    const std::vector<float> values = random_values(static_cast<size_t>(PARTICLES) * 6, 1);
    std::array<std::vector<float>, 3> p;
    std::array<std::vector<float>, 3> v;
    for (int k = 0; k < 3; ++k) {
        p[k].resize(PARTICLES);
        v[k].resize(PARTICLES);
        for (int32_t i = 0; i < PARTICLES; ++i) {
            p[k][i] = values[static_cast<size_t>(i) * 6 + k];
            v[k][i] = values[static_cast<size_t>(i) * 6 + 3 + k];
        }
    }
    for (auto _ : state) {
        Box box;
        for (int k = 0; k < 3; ++k) {
            float *pk = p[k].data();
            const float *vk = v[k].data();
            float lo = FLT_MAX;
            float hi = -FLT_MAX;
            for (int32_t i = 0; i < PARTICLES; ++i) {
                pk[i] += vk[i] * DT;
                lo = std::min(lo, pk[i]);
                hi = std::max(hi, pk[i]);
            }
            box.min[k] = lo;
            box.max[k] = hi;
        }
        benchmark::DoNotOptimize(box);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PARTICLES);
}

const float KEY_TIMES[4] = {0.0f, 0.3f, 0.7f, 1.0f};
const float KEY_VALUES[4] = {0.0f, 2.0f, -1.0f, 4.0f};

// Also before and after the keys.
std::vector<float> random_times() { return random_values(TIMES, 2, -0.2f, 1.2f); }

void BM_CurveValue(benchmark::State &state)
{
    effects_tng::SimpleLinearController<float> curve;
    curve.set_keys({{0.0f, 0.0f}, {0.3f, 2.0f}, {0.7f, -1.0f}, {1.0f, 4.0f}});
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
    const std::vector<float> times = random_times();
    for (auto _ : state) {
        float sum = 0.0f;
        for (const float t : times) {
            const float *next = std::upper_bound(KEY_TIMES, KEY_TIMES + 4, t);
            float value;
            if (next == KEY_TIMES)
                value = KEY_VALUES[0];
            else if (next == KEY_TIMES + 4)
                value = KEY_VALUES[3];
            else {
                const ptrdiff_t i = next - KEY_TIMES;
                const float f = (t - KEY_TIMES[i - 1]) / (KEY_TIMES[i] - KEY_TIMES[i - 1]);
                value = KEY_VALUES[i - 1] + (KEY_VALUES[i] - KEY_VALUES[i - 1]) * f;
            }
            sum += value;
        }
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
