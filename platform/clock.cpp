/*
 * Reads the system's monotonic and wall clocks, the first as one nanosecond count, the second as
 * formatted text, and gives spinning threads a pause that does nothing off x86.
 */
#include "platform/clock.h"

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

std::string local_time_text(const char *format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[128];
    if (::localtime_r(&now, &local) == nullptr)
        return std::string();
    // A result that does not fit the buffer gives length 0, hence an empty text.
    const size_t length = std::strftime(text, sizeof(text), format, &local);
    return std::string(text, length);
}

void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

} // namespace vko::platform
