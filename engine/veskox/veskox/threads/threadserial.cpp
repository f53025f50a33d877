/*
 * Draws each thread's serial once from a shared counter, starting at 0.
 */
#include "veskox/threads/threadserial.h"

#include <atomic>

namespace vko {

uint64_t current_thread_serial()
{
    static std::atomic<uint64_t> next{0};
    thread_local const uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

} // namespace vko
