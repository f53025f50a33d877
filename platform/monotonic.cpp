/*
 * Reads and sleeps on the monotonic clock, which setting the wall clock does not move.
 */
#include "platform/monotonic.h"

#include <errno.h>
#include <time.h>

namespace vko::platform {

double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void sleep_for_milliseconds(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec left{milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
    // An interrupted sleep writes the remainder to left.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

} // namespace vko::platform
