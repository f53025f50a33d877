#include "veskox/utility/random.h"

#include <atomic>
#include <cmath>

namespace vko {

namespace {

std::atomic<uint32_t> g_state{0};

uint32_t step(uint32_t s) { return s * 1664525u + 1013904223u; }

} // namespace

uint32_t random_next_state()
{
    // Many threads draw; the exchange gives each draw a step of its own
    // instead of racing on a plain word.
    uint32_t old_state = g_state.load(std::memory_order_relaxed);
    uint32_t new_state = step(old_state);
    while (!g_state.compare_exchange_weak(old_state, new_state, std::memory_order_relaxed))
        new_state = step(old_state);
    return new_state;
}

float random_float()
{
    const uint32_t new_state = random_next_state();
    // States within 2^7 of 2^32 round to 2^32 as floats; keep the draw below 1
    // so that integer draws stay inside their range.
    const float draw = static_cast<float>(new_state) * (1.0f / 4294967296.0f);
    return draw < 1.0f ? draw : 0.99999994f;
}

int32_t random_int(int32_t a, int32_t b)
{
    const double span = static_cast<double>(b) - static_cast<double>(a) + 1.0;
    const double v = std::floor(static_cast<double>(random_float()) * span + static_cast<double>(a));
    // Near the ends of the int range the sum can round up to b + 1.
    if (a <= b && v > static_cast<double>(b))
        return b;
    return static_cast<int32_t>(v);
}

uint32_t random_state() { return g_state.load(std::memory_order_relaxed); }

void set_random_state(uint32_t state) { g_state.store(state, std::memory_order_relaxed); }

} // namespace vko
