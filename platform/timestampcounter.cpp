/*
 * Reads the processor's tick counter on x86 and elsewhere builds nanoseconds from the raw
 * monotonic clock, so the unit differs by platform.
 */
#include "platform/timestampcounter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <time.h>
#endif

namespace vko::platform {

uint64_t read_time_stamp_counter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
#endif
}

} // namespace vko::platform
