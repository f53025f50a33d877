#pragma once

// The engine's one clock: CLOCK_MONOTONIC in nanoseconds, the same on every
// core, never set back.

#include <cstdint>
#include <string>

namespace vko::platform {

// Counts per second of monotonic_nanoseconds.
inline constexpr int64_t MONOTONIC_FREQUENCY = 1000000000;

int64_t monotonic_nanoseconds();

// The local wall-clock time in strftime's format, e.g. "%H%M%S"; empty when
// the time cannot be read.
std::string local_time_text(const char *format);

// One processor pause: a spinning thread's hint to the core.
void cpu_pause();

} // namespace vko::platform
