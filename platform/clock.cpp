#include "platform/clock.h"

#include <cerrno>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vko::platform {

int64_t monotonic_nanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * MONOTONIC_FREQUENCY + now.tv_nsec;
}

void sleep_nanoseconds(int64_t nanoseconds)
{
    if (nanoseconds <= 0)
        return;
    // An absolute deadline, so that an interrupted sleep resumes for the
    // remaining time only.
    const int64_t until = monotonic_nanoseconds() + nanoseconds;
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(until / MONOTONIC_FREQUENCY);
    deadline.tv_nsec = static_cast<long>(until % MONOTONIC_FREQUENCY);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

} // namespace vko::platform
