/*
 * Reads the monotonic clock when a scope starts and again when it ends, and adds the difference,
 * divided by a shared frequency, to the caller's float, which must outlive the object.
 */
#include "veskox/memory/scopedtimeaccumulator.h"

#include "platform/clock.h"

#include <atomic>

namespace vko {

namespace {
// Every writer writes the same value.
std::atomic<int64_t> accumulator_frequency{0};
} // namespace

ScopedTimeAccumulator::ScopedTimeAccumulator(float &target) : _target(&target)
{
    // Relaxed order is enough, as no other data is published through this value.
    if (accumulator_frequency.load(std::memory_order_relaxed) == 0)
        accumulator_frequency.store(platform::MONOTONIC_FREQUENCY, std::memory_order_relaxed);
    _start = platform::monotonic_nanoseconds();
}

ScopedTimeAccumulator::~ScopedTimeAccumulator()
{
    const int64_t elapsed = platform::monotonic_nanoseconds() - _start;
    *_target += static_cast<float>(static_cast<double>(elapsed) /
                                   static_cast<double>(accumulator_frequency.load(std::memory_order_relaxed)));
}

} // namespace vko
