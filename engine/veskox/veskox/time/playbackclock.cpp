#include "veskox/time/playbackclock.h"

#include "veskox/time/timer.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace vko {

namespace {

// One for every clock: it is only taken while a target is pending, which is
// rare and short.
std::mutex &stop_lock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

float PlaybackClock::now() const { return timer != nullptr ? static_cast<float>(timer->time()) : 0.0f; }

float PlaybackClock::timer_step() const { return timer != nullptr ? timer->delta_time() : 0.0f; }

float PlaybackClock::time() const
{
    float t = paused ? offset : offset + (now() - start) * speed;
    if (looping) {
        const float length = loop_end - loop_start;
        // fmod by 0 (or a reversed range) would be NaN.
        t = length > 0.0f ? std::fmod(t - loop_start, length) + loop_start : loop_start;
    }
    return t;
}

void PlaybackClock::stop_at_target()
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

float PlaybackClock::settled_time()
{
    if (std::atomic_ref<bool>(play_to).load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(stop_lock());
        stop_at_target();
        return time();
    }
    return time();
}

void PlaybackClock::restart()
{
    offset = time(); // what the clock shows now becomes the base, so it does not jump
    start = now();
}

void PlaybackClock::play(float new_speed)
{
    stop_at_target(); // a target passed since the last call stops where it should have
    restart();
    paused = false;
    speed = new_speed;
    play_to = false;
    looping = false;
}

void PlaybackClock::play_until(float new_target)
{
    stop_at_target();
    restart();
    paused = false;
    play_to = true;
    target = new_target;
    looping = false;
}

void PlaybackClock::set_time(float t)
{
    stop_at_target();
    offset = t;
    start = now();
    play_to = false;
}

void PlaybackClock::stop()
{
    stop_at_target();
    paused = true;
    offset = 0.0f; // stopping rewinds the group to its first frame
    start = now();
    play_to = false;
    looping = false;
}

void PlaybackClock::pause()
{
    stop_at_target();
    restart();
    paused = true;
    play_to = false;
    looping = false;
}

} // namespace vko
