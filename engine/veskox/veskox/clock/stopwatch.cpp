#include "veskox/clock/stopwatch.h"

#include "veskox/clock/timesource.h"
#include "platform/clock.h"

#include <atomic>

namespace vko {

Stopwatch::Stopwatch()
{
    query_performance_frequency(_frequency);
    query_performance_counter(_last_sample);
    query_performance_counter(_start_sample);
}

int64_t *Stopwatch::sample(int64_t &slot) const
{
    query_performance_counter(slot);
    return &slot;
}

double Stopwatch::seconds_between(int64_t a, int64_t b) const
{
    return static_cast<double>(a - b) / static_cast<double>(_frequency);
}

namespace {
// Every writer writes the same value.
std::atomic<int64_t> accumulator_frequency{0};
} // namespace

ScopedTimeAccumulator::ScopedTimeAccumulator(float &target) : _target(&target)
{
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
