#pragma once

// A clock that plays, pauses, stops and loops on top of a bound timer. It
// keeps no time of its own: the time is offset + (now - start) x speed,
// where now is the timer's time, so rebasing moves the reading into the
// offset before a setting changes.

namespace vko {

class Timer;

struct PlaybackClock {
    Timer *timer = nullptr;
    double start = 0.0;
    double offset = 0.0;
    float speed = 1.0f;
    bool paused = false;
    bool has_stop_target = false;
    double stop_target = 0.0;
    bool looping = false;
    double loop_start = 0.0;
    double loop_end = 0.0;

    // The bound timer's time; 0 without a timer.
    double now() const;
    // The reading, wrapped into the loop range while looping.
    double time() const;
    // The bound timer's last step; 0 without a timer.
    float timer_step() const;

    // Halts at the stop target once the reading has reached it.
    void update();
    // Folds the reading into the offset, so the next settings apply from now.
    void rebase();
    // Paused, at 0, without target or loop.
    void stop();
    void set_time(double t);
    // A missing speed argument is speed 0: running, but standing still.
    void play(float new_speed);
    void pause();
};

} // namespace vko
