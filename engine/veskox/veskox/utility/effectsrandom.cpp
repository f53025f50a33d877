/*
 * Keeps one 32-bit generator state that threads step without a lock.
 */
#include "veskox/utility/effectsrandom.h"

#include <atomic>

namespace vko {

namespace {
std::atomic<uint32_t> state{0};
} // namespace

uint32_t effects_random_step()
{
    uint32_t current = state.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = current * 1664525u + 1013904223u;
    } while (!state.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

float effects_random(float lo, float hi)
{
    // The largest states round up to 2^32 as floats, so hi itself can be returned.
    return lo + static_cast<float>(effects_random_step()) * (1.0f / 4294967296.0f) * (hi - lo);
}

uint32_t effects_random_state()
{
    return state.load(std::memory_order_relaxed);
}

void set_effects_random_state(uint32_t value)
{
    state.store(value, std::memory_order_relaxed);
}

} // namespace vko
