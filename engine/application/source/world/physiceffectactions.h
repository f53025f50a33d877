#pragma once

// The playing side of the mechanical actions: what one application of a
// force, push or acceleration does to one body or one unit, how a push is
// scheduled on the game clock, and the collectors that pass an action's
// "share" on to the bodies joined to the target. Parameters are evaluated
// afresh at every application, after the applied action set the target's
// variables. A parameter that is not finite skips that application and
// answers false: the body queue would end the frame with it.

#include "veskox/collections/collector.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptref.h"

#include <memory>

struct lua_State;

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Unit;

namespace PhysicsEffects {

class Action;
class EffectManager;
class EffectTarget;
class ForceAction;
class PushAction;
class AccelerationAction;
class RotAccelerationAction;
class WaterAction;
class DampAction;

class ActionInstance {
public:
    using Body = ps3_name_collision::Body;

    explicit ActionInstance(const Action &played) : action(&played) {}
    virtual ~ActionInstance() = default;
    // False when a parameter was not finite and nothing was done.
    virtual bool apply_to_body(EffectManager &manager, Body &body, const EffectTarget &source, ScriptRef callback) = 0;
    virtual bool apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &source, ScriptRef callback) = 0;
    virtual bool is_ready(EffectManager &) { return true; }
    // Once per update of the applied action, after all its targets.
    virtual void on_applied(EffectManager &) {}
    virtual bool is_finished() const { return false; }
    virtual bool is_one_shot() const { return false; }
    virtual bool accepts_point(EffectManager &, const EffectTarget &, const Vector3 &) { return true; }
    virtual bool handles_command(idstring) const { return false; }
    // Answers the number of results pushed.
    virtual int run_command(EffectManager &, const EffectTarget &, idstring, lua_State *, int, int) { return 0; }

    const Action *action;
};

class ForceActionInstance final : public ActionInstance {
public:
    explicit ForceActionInstance(const ForceAction &played);
    bool apply_to_body(EffectManager &manager, Body &body, const EffectTarget &source, ScriptRef callback) override;
    bool apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &source, ScriptRef callback) override;

private:
    const ForceAction &_definition;
};

class PushActionInstance final : public ActionInstance {
public:
    explicit PushActionInstance(const PushAction &played);
    bool apply_to_body(EffectManager &manager, Body &body, const EffectTarget &source, ScriptRef callback) override;
    bool apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &source, ScriptRef callback) override;
    // The game time has passed next_time.
    bool is_ready(EffectManager &manager) override;
    void on_applied(EffectManager &manager) override;
    bool is_finished() const override { return finished; }
    // The "delay" text is exactly "0".
    bool is_one_shot() const override;

    float next_time = 0.0f; // game seconds; 0 until the first firing
    bool finished = false;

private:
    const PushAction &_definition;
};

class AccelerationActionInstance final : public ActionInstance {
public:
    explicit AccelerationActionInstance(const AccelerationAction &played);
    bool apply_to_body(EffectManager &manager, Body &body, const EffectTarget &source, ScriptRef callback) override;
    bool apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &source, ScriptRef callback) override;

private:
    const AccelerationAction &_definition;
};

class RotAccelerationActionInstance final : public ActionInstance {
public:
    explicit RotAccelerationActionInstance(const RotAccelerationAction &played);
    bool apply_to_body(EffectManager &manager, Body &body, const EffectTarget &source, ScriptRef callback) override;
    bool apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &source, ScriptRef callback) override;

private:
    const RotAccelerationAction &_definition;
};

// Makes water of its region: for every body or mover unit it reaches it
// records the surface there with the water tracker, which floats them at
// the end of the frame. A water sampler as the target's object gives its
// waves, else the definition's flat level.
class WaterActionInstance final : public ActionInstance {
public:
    // Level (cm), flow (m/s) and normal at a point.
    struct Surface {
        float level = 0.0f;
        Vector3 flow;
        Vector3 normal;
    };

    explicit WaterActionInstance(const WaterAction &played);
    bool apply_to_body(EffectManager &manager, Body &body, const EffectTarget &source, ScriptRef callback) override;
    bool apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &source, ScriptRef callback) override;
    // Under the surface there.
    bool accepts_point(EffectManager &manager, const EffectTarget &target, const Vector3 &point) override;
    bool handles_command(idstring name) const override;
    // "level"(position) -> number; "raycast"(from, to[, x]) -> Vector3 or nothing.
    int run_command(EffectManager &manager, const EffectTarget &target, idstring name, lua_State *L, int first,
                    int last) override;
    Surface sample(EffectManager &manager, const EffectTarget &source, const Vector3 &p) const;

private:
    const WaterAction &_definition;
};

// Drives a body or unit towards a position (maybe only across a line or a
// plane), a velocity, an orientation and an angular velocity within "time"
// seconds, under "max_acceleration"; a time of 0 sets them at once.
class DampActionInstance final : public ActionInstance {
public:
    explicit DampActionInstance(const DampAction &played);
    bool apply_to_body(EffectManager &manager, Body &body, const EffectTarget &source, ScriptRef callback) override;
    bool apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &source, ScriptRef callback) override;

private:
    const DampAction &_definition;
};

// ---- collectors: one body operation for every body handed over

class ForceCollector final : public Collector<ps3_name_collision::Body *> {
public:
    explicit ForceCollector(const Vector3 &force) : _force(force) {}
    void collect(ps3_name_collision::Body *const &body) override;

private:
    Vector3 _force;
};

class PushCollector final : public Collector<ps3_name_collision::Body *> {
public:
    PushCollector(float mass, const Vector3 &velocity) : _mass(mass), _velocity(velocity) {}
    void collect(ps3_name_collision::Body *const &body) override;

private:
    float _mass;
    Vector3 _velocity;
};

class AcceleratorCollector final : public Collector<ps3_name_collision::Body *> {
public:
    AcceleratorCollector(const Vector3 &acceleration, bool has_point, const Vector3 &point)
        : _acceleration(acceleration), _has_point(has_point), _point(point) {}
    void collect(ps3_name_collision::Body *const &body) override;

private:
    Vector3 _acceleration;
    bool _has_point;
    Vector3 _point;
};

// v · (1 − e) + target · e, all cm/s.
class SetVelocityCollector final : public Collector<ps3_name_collision::Body *> {
public:
    SetVelocityCollector(const Vector3 &target, float e) : _target(target), _e(e) {}
    void collect(ps3_name_collision::Body *const &body) override;

private:
    Vector3 _target;
    float _e;
};

// Every body joined to the body through its unit's constraints, once each,
// goes to the collector; nothing for a body of no unit.
void collect_share(ps3_name_collision::Body &body, Collector<ps3_name_collision::Body *> &collector);

} // namespace PhysicsEffects
} // namespace vko
