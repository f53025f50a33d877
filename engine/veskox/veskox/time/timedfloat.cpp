#include "veskox/time/timedfloat.h"

#include "veskox/time/timer.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

// One for every clock: it is only taken while a target is pending, which is
// rare and short.
std::mutex &stop_lock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

float TimedFloat::now() const
{
    return timer ? static_cast<float>(timer->time()) : 0.0f;
}

float TimedFloat::time() const
{
    float t = paused ? offset : offset + (now() - start) * speed;
    if (looping)
        t = std::fmod(t - loop_start, loop_end - loop_start) + loop_start;
    return t;
}

void TimedFloat::stop_at_target()
{
    if (!play_to)
        return;
    const float t = time();
    if (!((speed >= 0.0f && t >= target) || (speed <= 0.0f && t <= target)))
        return;
    const float at = now();
    offset = target;
    start = at;
    offset = time(); // the target, wrapped when looping
    paused = true;
    looping = false;
    // Last, and released: a reader that sees no target pending sees the
    // stopped clock too (settled_time reads without the lock then).
    std::atomic_ref<bool>(play_to).store(false, std::memory_order_release);
}

float TimedFloat::settled_time()
{
    if (std::atomic_ref<bool>(play_to).load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(stop_lock());
        stop_at_target();
        return time();
    }
    return time();
}
