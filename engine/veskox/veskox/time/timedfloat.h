#pragma once

// A time-driven value read against a clock timer: the clock record that
// scene models, worlds and the physics code copy as their default clocks.
// Reading and steering it belongs to the scene models.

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
};
