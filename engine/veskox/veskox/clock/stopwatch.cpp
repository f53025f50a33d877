/*
 * Turns differences of counter samples into seconds by the frequency read once at construction.
 */
#include "veskox/clock/stopwatch.h"

#include "veskox/clock/timesource.h"

namespace vko {

Stopwatch::Stopwatch()
{
    query_performance_frequency(_frequency);
    query_performance_counter(_last_sample);
    // Taken second, so the start sample is not before the last one.
    query_performance_counter(_start_sample);
}

int64_t *Stopwatch::sample(int64_t &slot) const
{
    query_performance_counter(slot);
    return &slot;
}

double Stopwatch::seconds_between(int64_t a, int64_t b) const
{
    // Subtracted as integers first, because large counts would lose low digits as doubles.
    return static_cast<double>(a - b) / static_cast<double>(_frequency);
}

} // namespace vko
