#pragma once

// A time-driven value read against a clock timer: the clock record that
// scene models, worlds and the physics code copy as their default clocks,
// and by whose time animatables evaluate their channels. Steering it (play,
// stop, seek) belongs to its owners; reading it and taking a reached target
// are here.

namespace vko {
class Timer;
}

struct TimedFloat {
    vko::Timer *timer = nullptr; // source of "now", not owned
    float start = 0.0f;          // timer time at the last (re)start
    float offset = 0.0f;         // clock time at start
    float speed = 1.0f;          // clock seconds per timer second
    bool paused = false;
    bool play_to = false;        // a target is pending
    float target = 0.0f;
    bool looping = false;
    float loop_start = 0.0f;
    float loop_end = 0.0f;

    // offset while paused, else offset + (now - start) * speed; wrapped into
    // the loop range with a truncating fmod when looping, so a time below
    // the range stays below it.
    float time() const;
    // Once the time has reached a pending target in the direction of the
    // speed (at once for speed 0): stands paused at the target (wrapped when
    // looping), with neither target nor loop.
    void stop_at_target();
    // stop_at_target, then time. Several threads may ask one clock at once
    // while nobody steers it: the stop is taken under a lock, and only while
    // a target is pending.
    float settled_time();

private:
    float now() const;
};
