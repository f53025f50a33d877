#pragma once

// Turns the measured time of each frame into the step that drives the game,
// and decides per frame whether the game updates and whether it renders.
// Only the pacer advances the main clock and the animation root (and through
// them pausable, game and game_animation).
//
// Dynamic mode (default): every frame updates and renders; the step is a
// smoothed, outlier-trimmed estimate of the frame time; an optional cap
// sleeps away the rest of the frame. Fixed mode: the game advances in steps
// of exactly fixed_timestep, at most one per frame; while two or more steps
// are due every other frame skips rendering, and a frame with no step due
// skips the update.

#include <cstdint>
#include <deque>

namespace vko {

class TimerManager;

class FramePacer {
public:
    // Sleeps the calling thread; tests replace it to see the sleeps.
    using Sleep = void (*)(int32_t milliseconds);
    // Sleeps on the monotonic clock; a quit request that waits to be taken
    // ends the sleep.
    static void sleep_milliseconds(int32_t milliseconds);

    // A frame longer than this is taken as OVERLONG_FRAME, which also
    // weighs the drift correction.
    static constexpr float OVERLONG_FRAME = 1.0f / 30.0f;
    static constexpr float MIN_STEP = 0.0005f;
    // The longest step a script may set, fixed or forced: a fixed step
    // longer than this holds the game still, a forced one runs its clocks off.
    static constexpr float MAX_STEP = 10.0f;

    FramePacer() = default;

    // Called once per frame with the wall clock's delta: sets update and
    // render and advances the clocks of the timer manager (made if missing).
    void step(float dt);

    bool update() const { return _update; }
    bool render() const { return _render; }

    void set_fixed_mode(int32_t mode) { _fixed_mode = mode; }
    int32_t fixed_mode() const { return _fixed_mode; }
    // Above 0 and at most MAX_STEP; anything else (NaN too) is refused
    // with an ArgumentError and changes nothing.
    void set_fixed_timestep(float step);
    float fixed_timestep() const { return _fixed_timestep; }
    // 0 (measured steps) to MAX_STEP; refused as above.
    void set_forced_step(float step);
    float forced_step() const { return _forced_step; }
    // 0, a negative number or NaN: no cap. A cap whose frames would last
    // longer than MAX_STEP is refused as above: its sleeps would hold the
    // program, quit requests too.
    void set_frame_cap(float frames_per_second);
    float frame_cap() const { return _frame_cap; }

    float drift() const { return _drift; }
    float smoothed_step() const { return _smoothed_step; }
    float accumulator() const { return _accumulator; }
    float cap_sleep() const { return _cap_sleep; }
    const std::deque<float> &history() const { return _history; }

    void set_sleep(Sleep sleep) { _sleep = sleep; }
    void set_timer_manager(TimerManager *timers) { _timers = timers; }

private:
    float estimate(float dt);
    void advance(float s);
    void sleep(float seconds);

    int32_t _fixed_mode = 0;
    bool _update = true;
    bool _render = true;
    int32_t _history_size = 11;
    float _drift = 0.0f;
    float _forced_step = 0.0f;
    float _smoothed_step = 0.0f;
    float _frame_cap = 0.0f;
    float _cap_sleep = 0.0f;
    float _max_delta = 0.2f;
    float _accumulator = 0.0f;
    float _fixed_timestep = 1.0f / 30.0f;
    int32_t _max_steps = 5;
    bool _last_render = false;
    std::deque<float> _history;

    Sleep _sleep = &sleep_milliseconds;
    TimerManager *_timers = nullptr;   // the process-wide one when null
};

} // namespace vko
