#pragma once

// Clocks. A Timer accumulates seconds and remembers its last step; a
// ChildTimer is stepped by a parent timer, scaled by its multiplier, clamped
// to its step bounds and stopped while paused, and steps its own children in
// turn. Accumulated time is a double; steps are floats.

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <vector>

namespace vko {

class Timer;
class ChildTimer;
VKO_SCRIPT_CLASS(Timer, "Timer", NoScriptBase);
VKO_SCRIPT_CLASS(ChildTimer, "ChildTimer", Timer);

// What a parent timer steps.
class ChildTimerBase {
public:
    ChildTimerBase() = default;
    ChildTimerBase(const ChildTimerBase &) = delete;
    ChildTimerBase &operator=(const ChildTimerBase &) = delete;
    // Detaches from the parent.
    virtual ~ChildTimerBase();

    virtual void set_parent(Timer *parent) = 0;
    virtual void update(float dt) = 0;
    virtual void jump(float t) = 0;

    Timer *parent() const { return _parent; }

protected:
    Timer *_parent = nullptr;
};

class Timer : public ScriptReferenceBase, public ScriptReference<Timer> {
public:
    static constexpr uint32_t TYPE_ID = 0xEFB47773;
    VKO_SCRIPT_REGISTRATION(Timer)

    Timer() = default;
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;
    // Detaches the children, last first.
    ~Timer() override;

    bool is_kind_of(uint32_t type_id) const override;
    bool is_a(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    // The manager's timers live as long as the engine: one handle each.
    void push(lua_State *L) override { ScriptReference<Timer>::push_cached_handle(L, this); }
    virtual bool is_paused() const { return false; }

    double time() const { return _time; }
    float delta_time() const { return _delta_time; }

    // Moves the clock forward by dt and steps the children by it.
    void advance(float dt);
    void update_children(float dt);
    void jump_children(float t);
    // Time 0, children jumped to 0; the last step is kept.
    void reset();

    const std::vector<ChildTimerBase *> &children() const { return _children; }
    void add_child(ChildTimerBase *child) { _children.push_back(child); }
    // The first entry of the child only; an unknown child changes nothing.
    void remove_child(ChildTimerBase *child);
    // Detaches every child, last first.
    void detach_children();

protected:
    double _time = 0.0;
    float _delta_time = 0.0f;
    std::vector<ChildTimerBase *> _children;
};

class ChildTimer : public Timer, public ChildTimerBase, public ScriptReference<ChildTimer> {
public:
    static constexpr uint32_t TYPE_ID = 0xD2533B05;
    VKO_SCRIPT_REGISTRATION(ChildTimer)

    explicit ChildTimer(Timer *parent = nullptr, bool follow_jumps = true);

    // Takes the other timer's clock state, parent and settings. The timer's
    // own children are detached first: the other timer's children keep it
    // as their parent, so they are not taken over.
    ChildTimer &operator=(const ChildTimer &other);

    bool is_kind_of(uint32_t type_id) const override;
    bool is_a(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    void push(lua_State *L) override { ScriptReference<ChildTimer>::push_cached_handle(L, this); }
    // Paused itself or through a parent.
    bool is_paused() const override;

    // Leaves the old parent, joins the new one (when not null) and takes
    // its last step and, when following jumps, its time.
    void set_parent(Timer *parent) override;
    void update(float dt) override;
    void jump(float t) override;

    float multiplier() const { return _multiplier; }
    void set_multiplier(float multiplier) { _multiplier = multiplier; }
    bool paused() const { return _paused; }
    void pause() { _paused = true; }
    void play() { _paused = false; }
    bool follow_jumps() const { return _follow_jumps; }
    float max_step() const { return _max_step; }
    void set_max_step(float step) { _max_step = step; }
    float min_step() const { return _min_step; }
    void set_min_step(float step) { _min_step = step; }

private:
    float _multiplier = 1.0f;
    bool _paused = false;
    bool _follow_jumps;
    float _max_step = 3.4028235e38f;
    float _min_step = 0.0f;
};

} // namespace vko
