#include "veskox/time/timermanager.h"

#include "veskox/utility/debugstream.h"
#include "veskox/clock/timesource.h"

#include <mutex>
#include <ostream>

namespace vko {

namespace {

const idstring GAME = idstring::keep("game");
const idstring PAUSABLE = idstring::keep("pausable");
const idstring GAME_ANIMATION = idstring::keep("game_animation");

// The smallest multiplier a ramp gives the game timer on its way: the game
// never stands still through a ramp unless the ramp's target says so.
constexpr float GAME_RAMP_FLOOR = 0.03f;

// One frame, added after a jump so that every clock has a sensible last step.
constexpr float JUMP_FRAME = 1.0f / 30.0f;

std::unique_ptr<PlaybackClock> game_source;
std::unique_ptr<PlaybackClock> game_animation_source;

} // namespace

TimerManager::CounterSource TimerManager::performance_counter()
{
    return {&query_performance_frequency, &query_performance_counter};
}

TimerManager::TimerManager(const CounterSource &source) : _source(source)
{
    _source.frequency(_frequency);
    _source.counter(_last_sample);
    _pausable.set_parent(&_main);
    _game.set_parent(&_pausable);
    _game_animation.set_parent(&_animation_root);
    _source.counter(_start_sample); // last, so now() starts near 0 after the set-up
}

TimerManager::~TimerManager()
{
    // The default clocks point at this manager's timers.
    if (game_source && game_source->timer == &_game)
        game_source.reset();
    if (game_animation_source && game_animation_source->timer == &_game_animation)
        game_animation_source.reset();
    _named_timers.clear();
    _ramps.clear();
}

bool TimerManager::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || CanHaveWeakPointer::is_kind_of(type_id);
}

bool TimerManager::is_a(uint32_t type_id) const
{
    return is_kind_of(type_id);
}

void TimerManager::update()
{
    int64_t sample = 0;
    _source.counter(sample);
    // Signed: a counter that went back gives a negative step, which the
    // children clamp to their min step.
    const float dt = static_cast<float>(static_cast<double>(sample - _last_sample) / static_cast<double>(_frequency));
    _last_sample = sample;
    ++_frame_counter;
    _wall.advance(dt);
    _wall_running.advance(dt);

    for (auto it = _ramps.begin(); it != _ramps.end();) {
        if (it->second.remaining <= 0.0f) // a frame late: a ramp of no duration only cancels
            it = _ramps.erase(it);
        else
            ++it;
    }
    for (auto &[timer, ramp] : _ramps) {
        const float current = timer->multiplier();
        const float step = ramp.clock->delta_time(); // its own clock: it may ramp a paused game
        float multiplier;
        if (step > ramp.remaining) { // the last step lands on the target, not past it
            ramp.remaining = 0.0f;
            multiplier = ramp.target;
        } else {
            multiplier = (ramp.target - current) * (step / ramp.remaining) + current;
            ramp.remaining -= step;
        }
        if (timer == &_game && multiplier < GAME_RAMP_FLOOR) {
            if (ramp.target <= GAME_RAMP_FLOOR) {
                ramp.remaining = 0.0f;
                multiplier = ramp.target;
            } else {
                multiplier = GAME_RAMP_FLOOR;
            }
        }
        timer->set_multiplier(multiplier);
    }
}

double TimerManager::now() const
{
    int64_t sample = 0;
    _source.counter(sample);
    return static_cast<double>(sample - _start_sample) / static_cast<double>(_frequency);
}

void TimerManager::ramp_multiplier(ChildTimer *timer, float target, float duration, Timer *clock)
{
    if (!timer || !clock) // nil from a script: nothing to ramp or to ramp by
        return;
    _ramps[timer] = Ramp{timer, target, duration, clock};
}

ChildTimer *TimerManager::timer(idstring name)
{
    if (name == GAME)
        return &_game;
    if (name == PAUSABLE)
        return &_pausable;
    if (name == GAME_ANIMATION)
        return &_game_animation;
    auto it = _named_timers.find(name);
    if (it != _named_timers.end())
        return it->second.get();
    ERR << "[TimerManager] No such timer " << name.c_str() << std::endl;
    return nullptr;
}

ChildTimer *TimerManager::make_timer(idstring name, Timer *parent)
{
    // The built-in names are not refused here; timer() answers those first.
    std::unique_ptr<ChildTimer> &slot = _named_timers[name];
    if (slot) {
        // Handles to the timer stay valid; its old children lose their
        // parent rather than keep one that forgot them.
        const ChildTimer fresh(parent, true);
        *slot = fresh;
    } else {
        slot = std::make_unique<ChildTimer>(parent, true);
    }
    return slot.get();
}

void TimerManager::jump(float hours)
{
    const float seconds = hours * 3600.0f;
    for (Timer *clock : {&_wall, &_wall_running, &_main})
        clock->advance(seconds);
    for (Timer *clock : {&_wall, &_wall_running, &_main})
        clock->advance(JUMP_FRAME);
}

void TimerManager::make_default_time_sources()
{
    // Every animatable asks for them when it is made, on whichever thread
    // loads it.
    static std::mutex making;
    const std::lock_guard<std::mutex> lock(making);
    TimerManager *manager = instance();
    if (!game_source) {
        game_source = std::make_unique<PlaybackClock>();
        game_source->timer = &manager->_game;
    }
    if (!game_animation_source) {
        game_animation_source = std::make_unique<PlaybackClock>();
        game_animation_source->timer = &manager->_game_animation;
    }
}

PlaybackClock *TimerManager::game_time_source()
{
    return game_source.get();
}

PlaybackClock *TimerManager::game_animation_time_source()
{
    return game_animation_source.get();
}

void ScriptBinding<TimerManager>::methods(ScriptMethods<TimerManager> &m)
{
    // game() -> ChildTimer
    m.property<&TimerManager::game>("game");
    // pausable() -> ChildTimer
    m.property<&TimerManager::pausable>("pausable");
    // wall() -> Timer
    m.property<&TimerManager::wall>("wall");
    // wall_running() -> Timer
    m.property<&TimerManager::wall_running>("wall_running");
    // main() -> Timer
    m.property<&TimerManager::main>("main");
    // game_animation() -> ChildTimer
    m.property<&TimerManager::game_animation>("game_animation");
    // physics() -> Timer
    m.property<&TimerManager::physics>("physics");
    // now() -> number
    m.method<&TimerManager::now>("now");
    // ramp_multiplier(ChildTimer, target, duration, Timer clock)
    m.method<&TimerManager::ramp_multiplier>("ramp_multiplier");
    // timer(name) -> ChildTimer, nil with an ERR line for an unknown name
    m.method<&TimerManager::timer>("timer");
    // make_timer(name, Timer parent) -> ChildTimer, the same one again for a name
    m.method<&TimerManager::make_timer>("make_timer");
    // jump(hours)
    m.method<&TimerManager::jump>("jump");
}

} // namespace vko
