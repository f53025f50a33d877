/*
 * Turns the parameters of force, push and acceleration definitions into calls on a body or a unit.
 * A definition makes its instance, and each application evaluates the parameters through the
 * manager, checks that they are finite, acts on the target and, for a body with a nonzero share,
 * hands a scaled value to a collector that repeats the operation on the joined bodies. Pushes also
 * keep a schedule on the game clock, which the readiness test reads and the step after application
 * moves on.
 */
#include "world/physiceffectactions.h"

#include "physics/body.h"
#include "world/physiceffectmanager.h"
#include "world/physiceffects.h"
#include "world/physiceffectvalues.h"
#include "world/unit.h"

#include <vector>

namespace vko {
namespace PhysicsEffects {

// The joined bodies are gathered into a list of their own before the collector acts on the first
// of them. A body without a unit returns early, so the collector gets neither a body nor the
// closing done().
void collect_share(ps3_name_collision::Body &body, Collector<ps3_name_collision::Body *> &collector)
{
    if (body.unit() == nullptr)
        return;
    std::vector<ps3_name_collision::Body *> joined;
    body.collect_constrained_bodies(joined);
    for (ps3_name_collision::Body *other : joined)
        collector.collect(other);
    collector.done();
}

// ---- force

ForceActionInstance::ForceActionInstance(const ForceAction &played) : ActionInstance(played), _definition(played) {}

bool ForceActionInstance::apply_to_body(EffectManager &manager, Body &body, const EffectTarget &, ScriptRef)
{
    const Vector3 force = value(manager, _definition.force);
    const Vector3 at = point(manager, _definition.has_at, _definition.at);
    const float share = scalar(manager, _definition.share);
    // All parameters are checked together before the body is touched, so false means that neither
    // the target nor a joined body was changed.
    if (!finite(force, at, share))
        return false;
    if (_definition.has_at)
        body.add_force_at(force, at);
    else
        body.add_force(force, true);
    // The share is a factor for each joined body, not an amount split among them: a force of 10
    // with a share of 0.5 gives every joined body 5, however many there are.
    if (share != 0.0f) { // the share acts at the joined bodies' centres of mass
        ForceCollector joined(force * share);
        collect_share(body, joined);
    }
    return true;
}

// The definition's share is not read for a unit target; only the unit itself is acted on.
bool ForceActionInstance::apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &, ScriptRef)
{
    const Vector3 force = value(manager, _definition.force);
    const Vector3 at = point(manager, _definition.has_at, _definition.at);
    if (!finite(force, at))
        return false;
    if (_definition.has_at)
        unit.add_force_at(force, at);
    else
        unit.add_force(force);
    return true;
}

// ---- push

PushActionInstance::PushActionInstance(const PushAction &played) : ActionInstance(played), _definition(played) {}

bool PushActionInstance::apply_to_body(EffectManager &manager, Body &body, const EffectTarget &, ScriptRef)
{
    const Vector3 velocity = value(manager, _definition.velocity);
    const float mass = scalar(manager, _definition.mass);
    const Vector3 at = point(manager, _definition.has_at, _definition.at);
    const float share = scalar(manager, _definition.share);
    if (!finite(velocity, at, mass, share))
        return false;
    if (_definition.has_at)
        body.push_at(mass, velocity, at);
    else
        body.push(mass, velocity);
    if (share != 0.0f) {
        // Only the velocity is scaled; joined bodies are pushed with the full mass value.
        PushCollector joined(mass, velocity * share);
        collect_share(body, joined);
    }
    return true;
}

bool PushActionInstance::apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &, ScriptRef)
{
    const Vector3 velocity = value(manager, _definition.velocity);
    const float mass = scalar(manager, _definition.mass);
    const Vector3 at = point(manager, _definition.has_at, _definition.at);
    if (!finite(velocity, at, mass))
        return false;
    if (_definition.has_at)
        unit.push_at(mass, velocity, at);
    else
        unit.push(mass, velocity);
    return true;
}

// With next_time still 0, a push is ready as soon as the game clock is above zero. The comparison
// is strict, so a push due at 10.5 waits for a later time than 10.5.
bool PushActionInstance::is_ready(EffectManager &) { return game_time() > next_time; }

// Moves next_time on without looking at whether the push was due, so it must follow an update that
// really fired. With a delay of 0.5, a first firing at 10.0 sets 10.5; if the next comes late at
// 10.7, the one after is still due at 11.0. A delay that is zero, negative or NaN ends the push.
void PushActionInstance::on_applied(EffectManager &manager)
{
    const float delay = scalar(manager, _definition.delay);
    if (next_time == 0.0f)
        next_time = game_time();
    if (delay > 0.0f) { // whole delays from the first firing: a late frame keeps the schedule
        next_time += delay;
        return;
    }
    next_time += 1e10f; // no delay: fired once, never ready again
    finished = true;
}

// Reads the definition's flag without evaluating the delay. With the flag set, a delay that
// evaluates to 0 still answers false here, and the push finishes only in on_applied.
bool PushActionInstance::is_one_shot() const { return !_definition.has_delay; }

// ---- acceleration

AccelerationActionInstance::AccelerationActionInstance(const AccelerationAction &played)
    : ActionInstance(played), _definition(played)
{
}

bool AccelerationActionInstance::apply_to_body(EffectManager &manager, Body &body, const EffectTarget &, ScriptRef)
{
    const Vector3 acceleration = value(manager, _definition.acceleration);
    // Returns before the point and share are evaluated, so with no acceleration a non-finite value
    // in either cannot make the application fail.
    if (acceleration == Vector3{})
        return true; // nothing, not even a share
    const Vector3 at = point(manager, _definition.has_at, _definition.at);
    const float share = scalar(manager, _definition.share);
    if (!finite(acceleration, at, share))
        return false;
    if (_definition.has_at)
        body.accelerate_at(acceleration, at);
    else
        body.accelerate(acceleration);
    if (share != 0.0f) {
        // Unlike the force and push shares, this one keeps the point: with has_at set, joined
        // bodies are accelerated at the same point as the target.
        AcceleratorCollector joined(acceleration * share, _definition.has_at, at);
        collect_share(body, joined);
    }
    return true;
}

bool AccelerationActionInstance::apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &, ScriptRef)
{
    const Vector3 acceleration = value(manager, _definition.acceleration);
    if (acceleration == Vector3{})
        return true;
    const Vector3 at = point(manager, _definition.has_at, _definition.at);
    if (!finite(acceleration, at))
        return false;
    if (_definition.has_at)
        unit.accelerate_at(acceleration, at);
    else
        unit.accelerate(acceleration);
    return true;
}

// ---- rotational acceleration

RotAccelerationActionInstance::RotAccelerationActionInstance(const RotAccelerationAction &played)
    : ActionInstance(played), _definition(played)
{
}

bool RotAccelerationActionInstance::apply_to_body(EffectManager &manager, Body &body, const EffectTarget &, ScriptRef)
{
    const Vector3 acceleration = value(manager, _definition.acceleration);
    if (!finite(acceleration))
        return false;
    body.rot_accelerate(acceleration);
    return true;
}

bool RotAccelerationActionInstance::apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &, ScriptRef)
{
    const Vector3 acceleration = value(manager, _definition.acceleration);
    if (!finite(acceleration))
        return false;
    unit.rot_accelerate(acceleration);
    return true;
}

// ---- collectors

void ForceCollector::collect(ps3_name_collision::Body *const &body) { body->add_force(_force, true); }

void PushCollector::collect(ps3_name_collision::Body *const &body) { body->push(_mass, _velocity); }

void AcceleratorCollector::collect(ps3_name_collision::Body *const &body)
{
    if (_has_point)
        body->accelerate_at(_acceleration, _point);
    else
        body->accelerate(_acceleration);
}

void SetVelocityCollector::collect(ps3_name_collision::Body *const &body)
{
    // Blends per body from its current velocity: with _e at 0.25, a body at 100 and a target of
    // 200 gives 125. An _e of 0 keeps the velocity and 1 replaces it.
    body->set_velocity(body->velocity() * (1.0f - _e) + _target * _e);
}

// ---- the definitions' instances

std::unique_ptr<ActionInstance> Action::make_instance() const { return nullptr; }
// The instance keeps a reference to this definition, not a copy, so the definition must outlive
// it. The same holds for the other overrides below.
std::unique_ptr<ActionInstance> ForceAction::make_instance() const
{
    return std::make_unique<ForceActionInstance>(*this);
}
std::unique_ptr<ActionInstance> PushAction::make_instance() const
{
    return std::make_unique<PushActionInstance>(*this);
}
std::unique_ptr<ActionInstance> AccelerationAction::make_instance() const
{
    return std::make_unique<AccelerationActionInstance>(*this);
}
std::unique_ptr<ActionInstance> RotAccelerationAction::make_instance() const
{
    return std::make_unique<RotAccelerationActionInstance>(*this);
}

} // namespace PhysicsEffects
} // namespace vko
