#include "veskox/time/timer.h"

#include <algorithm>

namespace vko {

ChildTimerBase::~ChildTimerBase()
{
    if (_parent) {
        _parent->remove_child(this);
        _parent = nullptr;
    }
}

Timer::~Timer()
{
    detach_children();
}

bool Timer::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || CanHaveWeakPointer::is_kind_of(type_id);
}

bool Timer::is_a(uint32_t type_id) const
{
    return is_kind_of(type_id);
}

void Timer::advance(float dt)
{
    _time += static_cast<double>(dt); // a float clock would drop frame steps within a day
    _delta_time = dt;
    update_children(dt);
}

void Timer::update_children(float dt)
{
    for (ChildTimerBase *child : _children)
        child->update(dt);
}

void Timer::jump_children(float t)
{
    for (ChildTimerBase *child : _children)
        child->jump(t);
}

void Timer::reset()
{
    _time = 0.0; // the delta time stays: the next step replaces it
    jump_children(0.0f);
}

void Timer::detach_children()
{
    while (!_children.empty())
        _children.back()->set_parent(nullptr); // which takes it out of the vector
}

void Timer::remove_child(ChildTimerBase *child)
{
    auto it = std::find(_children.begin(), _children.end(), child);
    if (it != _children.end())
        _children.erase(it);
}

ChildTimer::ChildTimer(Timer *parent, bool follow_jumps) : _follow_jumps(follow_jumps)
{
    set_parent(parent);
}

ChildTimer &ChildTimer::operator=(const ChildTimer &other)
{
    if (this == &other)
        return *this;
    detach_children(); // a fresh timer has none; ours must not keep pointing here
    _time = other._time;
    _delta_time = other._delta_time;
    set_parent(other._parent);
    _multiplier = other._multiplier;
    _paused = other._paused;
    _follow_jumps = other._follow_jumps;
    _max_step = other._max_step;
    _min_step = other._min_step;
    return *this;
}

bool ChildTimer::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Timer::is_kind_of(type_id);
}

bool ChildTimer::is_a(uint32_t type_id) const
{
    return is_kind_of(type_id);
}

bool ChildTimer::is_paused() const
{
    return _paused || (_parent && _parent->is_paused());
}

void ChildTimer::set_parent(Timer *parent)
{
    if (_parent)
        _parent->remove_child(this);
    if (parent)
        parent->add_child(this);
    _parent = parent;
    if (parent) {
        // The parent's last step (and, following jumps, its time) at once,
        // so the child reads sensibly before the next frame steps it.
        _delta_time = parent->delta_time();
        if (_follow_jumps)
            jump(static_cast<float>(parent->time()));
    }
}

void ChildTimer::update(float dt)
{
    float step = _multiplier * dt;
    if (step > _max_step)
        step = _max_step;
    else if (step < _min_step) // also a negative step from a counter that went back
        step = _min_step;
    if (_paused) // after the clamps: a min step never moves a paused clock
        step = 0.0f;
    _delta_time = step;
    _time += static_cast<double>(step);
    update_children(step);
}

void ChildTimer::jump(float t)
{
    if (!_follow_jumps) // nor its children: they hang on a clock that did not jump
        return;
    _time = static_cast<double>(t);
    jump_children(t);
}


void ScriptBinding<Timer>::methods(ScriptMethods<Timer> &m)
{
    // time() -> number
    m.property<&Timer::time>("time");
    // delta_time() -> number
    m.property<&Timer::delta_time>("delta_time");
    // reset()
    m.method<&Timer::reset>("reset");
}

void ScriptBinding<ChildTimer>::methods(ScriptMethods<ChildTimer> &m)
{
    // multiplier() -> number
    m.property<&ChildTimer::multiplier>("multiplier");
    // is_paused() -> boolean
    m.property<&ChildTimer::is_paused>("is_paused");
    // set_multiplier(number)
    m.method<&ChildTimer::set_multiplier>("set_multiplier");
    // pause()
    m.method<&ChildTimer::pause>("pause");
    // play()
    m.method<&ChildTimer::play>("play");
    // max_step() -> number
    m.property<&ChildTimer::max_step>("max_step");
    // set_max_step(number)
    m.writer<&ChildTimer::set_max_step>("set_max_step");
    // min_step() -> number
    m.property<&ChildTimer::min_step>("min_step");
    // set_min_step(number)
    m.writer<&ChildTimer::set_min_step>("set_min_step");
}

} // namespace vko
