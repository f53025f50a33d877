#pragma once

// The clock record that scene models, animation groups, worlds, the physics
// code and shader time variables share. It keeps no time of its own: the
// time is offset + (now - start) x speed, where now is the bound timer's
// time as a 32-bit float, so every setting first folds the reading into the
// offset. Reading it and taking a reached play-to target are safe from
// several readers at once; steering it belongs to its owner.

namespace vko {

class Timer;

struct PlaybackClock {
    Timer *timer = nullptr; // source of "now", not owned
    float start = 0.0f;     // timer time at the last (re)start
    float offset = 0.0f;    // clock time at start
    float speed = 1.0f;     // clock seconds per timer second
    bool paused = false;
    bool play_to = false;   // a target is pending
    float target = 0.0f;
    bool looping = false;
    float loop_start = 0.0f;
    float loop_end = 0.0f;

    // The bound timer's time; 0 without a timer.
    float now() const;
    // The bound timer's last step; 0 without a timer.
    float timer_step() const;
    // offset while paused, else offset + (now - start) * speed; wrapped into
    // the loop range with a truncating fmod when looping, so a time below
    // the range stays below it. An empty or reversed range reads loop_start.
    float time() const;
    // Once the time has reached a pending target in the direction of the
    // speed (at once for speed 0): stands paused at the target (wrapped when
    // looping), with neither target nor loop.
    void stop_at_target();
    // stop_at_target, then time. Several threads may ask one clock at once
    // while nobody steers it: the stop is taken under a lock, and only while
    // a target is pending.
    float settled_time();

    // Restarts at the current time: offset = time(), start = now.
    void restart();
    // Runs from the current time at the given speed, without target or loop.
    void play(float new_speed);
    // Runs from the current time at its speed until the target; a target
    // already behind is taken at the next reading.
    void play_until(float new_target);
    // Seeks, keeping the paused state, the speed and the loop.
    void set_time(float t);
    // Paused at 0, without target or loop.
    void stop();
    // Paused at the current time, without target or loop.
    void pause();
};

} // namespace vko
