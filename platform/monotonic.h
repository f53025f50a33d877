#pragma once

// CLOCK_MONOTONIC for code that waits a while: the console server's start-up
// waits and the profiler control's frame times.

namespace vko::platform {

// Seconds on a clock that is never set back and is the same on every core.
double monotonic_seconds();

// Sleeps at least that long, also when signals interrupt the sleep.
void sleep_for_milliseconds(int milliseconds);

} // namespace vko::platform
