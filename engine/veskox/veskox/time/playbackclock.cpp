#include "veskox/time/playbackclock.h"

#include "veskox/time/timer.h"

#include <cmath>

namespace vko {

double PlaybackClock::now() const { return timer != nullptr ? timer->time() : 0.0; }

float PlaybackClock::timer_step() const { return timer != nullptr ? timer->delta_time() : 0.0f; }

double PlaybackClock::time() const
{
    const double t = paused ? offset : offset + (now() - start) * speed;
    if (!looping)
        return t;
    return loop_start + std::fmod(t - loop_start, loop_end - loop_start);
}

void PlaybackClock::update()
{
    if (!has_stop_target)
        return;
    const double t = time();
    const bool reached = (speed >= 0.0f && t >= stop_target) || (speed <= 0.0f && t <= stop_target);
    if (!reached)
        return;
    offset = stop_target;
    start = now();
    paused = true;
    has_stop_target = false;
    looping = false;
}

void PlaybackClock::rebase()
{
    update();
    offset = time();
    start = now();
}

void PlaybackClock::stop()
{
    rebase();
    paused = true;
    has_stop_target = false;
    looping = false;
    rebase();
    offset = 0.0;
}

void PlaybackClock::set_time(double t)
{
    update();
    offset = t;
    start = now();
    has_stop_target = false;
}

void PlaybackClock::play(float new_speed)
{
    rebase();
    paused = false;
    has_stop_target = false;
    looping = false;
    rebase();
    speed = new_speed;
    start = now();
}

void PlaybackClock::pause()
{
    rebase();
    paused = true;
    has_stop_target = false;
    looping = false;
}

} // namespace vko
