#pragma once

// The engine's clocks in one place. Five root timers (wall_running and wall,
// stepped by real time in update; main and the animation root, stepped by the
// frame pacer; physics, stepped by the world) and three child timers
// (pausable under main, game under pausable, game_animation under the
// animation root), plus named child timers that scripts make.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"
#include "veskox/time/playbackclock.h"
#include "veskox/time/timer.h"

#include <cstdint>
#include <map>
#include <memory>

namespace vko {

class TimerManager;
VKO_SCRIPT_CLASS(TimerManager, "TimerManager", NoScriptBase);

class TimerManager : public AutoCreatedSingleton<TimerManager>,
                     public ScriptReferenceBase,
                     public ScriptReference<TimerManager> {
public:
    static constexpr uint32_t TYPE_ID = 0x733DEFF4;
    VKO_SCRIPT_REGISTRATION(TimerManager)

    // Where the manager reads real time; the performance counter unless a
    // test drives the clocks itself.
    struct CounterSource {
        bool (*frequency)(int64_t &out);
        bool (*counter)(int64_t &out);
    };
    static CounterSource performance_counter();

    TimerManager() : TimerManager(performance_counter()) {}
    explicit TimerManager(const CounterSource &source);
    ~TimerManager() override;

    bool is_kind_of(uint32_t type_id) const override;
    bool is_a(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    void push(lua_State *L) override { push_cached_handle(L, this); }

    // Once per frame: counts the frame, steps wall and wall_running by the
    // real time elapsed since the previous update, then the multiplier ramps.
    void update();
    // Updates so far; work done at most once per frame compares it.
    uint32_t frame_counter() const { return _frame_counter; }

    Timer &wall_running() { return _wall_running; }
    Timer &wall() { return _wall; }
    Timer &main() { return _main; }
    Timer &physics() { return _physics; }
    Timer &animation_root() { return _animation_root; }
    ChildTimer &game() { return _game; }
    ChildTimer &pausable() { return _pausable; }
    ChildTimer &game_animation() { return _game_animation; }

    // Seconds since the manager was made.
    double now() const;

    // Moves the child timer's multiplier towards the target over the
    // duration, measured by the clock timer's steps; replaces a running ramp
    // of that timer. A ramp needs both timers: without one nothing happens.
    void ramp_multiplier(ChildTimer *timer, float target, float duration, Timer *clock);
    bool has_ramp(ChildTimer *timer) const { return _ramps.count(timer) != 0; }

    // "game", "pausable" and "game_animation", or a named timer; otherwise
    // an ERR line and null.
    ChildTimer *timer(idstring name);
    // Makes the named timer, or reinitialises it in place under the new
    // parent: the same object is returned for the same name.
    ChildTimer *make_timer(idstring name, Timer *parent);
    // Moves wall, wall_running and main forward by the hours, then by one
    // frame of 1/30 s.
    void jump(float hours);

    // The two default clocks, bound to game and game_animation; made once,
    // from any thread, and freed with the manager. A thread reads them after
    // asking for them to be made.
    static void make_default_time_sources();
    static PlaybackClock *game_time_source();
    static PlaybackClock *game_animation_time_source();

private:
    struct Ramp {
        ChildTimer *timer;
        float target;
        float remaining;
        Timer *clock;
    };

    CounterSource _source;
    int64_t _last_sample = 0;
    int64_t _frequency = 0;
    int64_t _start_sample = 0;
    uint32_t _frame_counter = 0;
    // Declared in the order of construction; destroyed in reverse, children
    // before their parents.
    Timer _wall_running;
    Timer _wall;
    Timer _main;
    Timer _physics;
    Timer _animation_root;
    ChildTimer _game;
    ChildTimer _pausable;
    ChildTimer _game_animation;
    std::map<ChildTimer *, Ramp> _ramps;
    std::map<idstring, std::unique_ptr<ChildTimer>> _named_timers;
};

} // namespace vko
