#pragma once

// The engine's time readings: a performance counter and its frequency. Every
// clock of the engine reads these two.

#include <cstdint>

namespace vko {

// Write the counter's frequency (counts per second), respectively its current
// value, to out and return whether the system answered. With the settings
// switch "qpc_set_affinity" = "true" the calling thread reads on the timer's
// processor and is put back where it was allowed to run afterwards.
bool query_performance_frequency(int64_t &out);
bool query_performance_counter(int64_t &out);

// Whether reads are pinned to the timer's processor; fixed before main.
bool performance_counter_pinning();

} // namespace vko
