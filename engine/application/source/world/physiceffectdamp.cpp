#include "physics/body.h"
#include "scene/scenemodel.h"
#include "world/physiceffectactions.h"
#include "world/physiceffects.h"
#include "world/physiceffectvalues.h"
#include "world/unit.h"

#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>

namespace vko {
namespace PhysicsEffects {

namespace {

using Body = ps3_name_collision::Body;

constexpr float PI = 3.1415927f;
constexpr float ORIENTATION_GAIN = 7.4999995f; // kept as the game has it, not 7.5
constexpr float TINY = 0.0001f;

Vector3 direction_of(const Vector3 &v) { return v.length() < TINY ? Vector3{} : v.normalized(); }

Vector3 capped(const Vector3 &v, float limit)
{
    const float length = v.length();
    return length > limit ? direction_of(v) * limit : v;
}

// One application's values, all evaluated before anything is done.
struct Targets {
    float time = 0.0f;
    float share = 0.0f;
    float max_acceleration = 0.0f;
    std::optional<Vector3> position, velocity, up, forward, angular_velocity, line, plane, at;
};

std::optional<Vector3> optional_value(EffectManager &manager, bool given, const ExpressionProgram &program)
{
    return given ? std::optional<Vector3>(value(manager, program)) : std::nullopt;
}

bool finite_targets(const Targets &t)
{
    for (const auto *v : {&t.position, &t.velocity, &t.up, &t.forward, &t.angular_velocity, &t.line, &t.plane, &t.at})
        if (*v && !finite(**v))
            return false;
    return finite(t.time, t.share, t.max_acceleration);
}

// The velocity that closes the distance in T: only across a line or along a
// plane's normal when one is given, keeping the current velocity in the rest.
Vector3 closing_velocity(const Targets &t, const Vector3 &p, const Vector3 &v)
{
    const Vector3 d = *t.position - p;
    if (t.line) {
        const Vector3 &l = *t.line;
        return (d - l * dot(l, d)) / t.time + l * dot(l, v);
    }
    if (t.plane) {
        const Vector3 &n = *t.plane;
        return n * dot(n, d) / t.time + (v - n * dot(n, v));
    }
    return d / t.time;
}

// The rotation of rows (forward × up, forward, up), one of them kept as
// given and the other made orthogonal to it.
GQuat target_rotation(const Targets &t, const Matrix4 &current)
{
    Vector3 up = t.up ? *t.up : current.row(2);
    Vector3 forward = t.forward ? *t.forward : current.row(1);
    if (t.up) // the given axis wins; the other is squared to it
        forward = direction_of(forward - up * dot(forward, up));
    else
        up = direction_of(up - forward * dot(up, forward));
    Matrix4 rows = Matrix4::identity();
    rows.set_row(0, cross(forward, up));
    rows.set_row(1, forward);
    rows.set_row(2, up);
    GQuat q;
    q.from_orthonormal_matrix(rows);
    return q;
}

// rad/s towards the target rotation, at most π/T and six times the half angle.
Vector3 turning_velocity(const GQuat &target, const GQuat &current, float time)
{
    GQuat inverse = current;
    inverse.invert();
    GQuat delta = target * inverse;
    if (delta.w < 0.0f) // either sign is the same rotation: take the short way round
        delta = -delta;
    const float theta = std::acos(std::clamp(delta.w, -1.0f, 1.0f));
    if (theta <= TINY) // there already: no axis worth turning about
        return {};
    return direction_of(delta.vector_part()) * std::min(PI / time, 6.0f * theta);
}

Matrix4 matrix_of(const GQuat &q)
{
    Matrix4 m = Matrix4::identity();
    q.to_matrix(m);
    return m;
}

// What is damped, the body or the unit, seen alike by the four steps.
struct Damped {
    virtual ~Damped() = default;
    virtual Vector3 position() const = 0;
    virtual Vector3 velocity() const = 0;
    virtual GQuat rotation() const = 0;
    virtual Vector3 angular_velocity() const = 0;
    virtual void set_position(const Vector3 &p) = 0;
    virtual void set_velocity(const Vector3 &v, float share) = 0;
    virtual void set_rotation(const GQuat &q) = 0;
    virtual void set_angular_velocity(const Vector3 &w) = 0;
    virtual void accelerate(const Vector3 &a, const Targets &t) = 0;
    virtual void rot_accelerate(const Vector3 &a) = 0;
};

class DampedBody final : public Damped {
public:
    explicit DampedBody(Body &body) : _body(body) {}
    Vector3 position() const override { return _body.world_position(); }
    Vector3 velocity() const override { return _body.velocity(); }
    GQuat rotation() const override
    {
        GQuat q;
        q.from_orthonormal_matrix(_body.world_matrix());
        return q;
    }
    Vector3 angular_velocity() const override { return _body.angular_velocity(); }
    void set_position(const Vector3 &p) override { _body.set_position(p); }
    void set_velocity(const Vector3 &v, float share) override { set_shared_velocity(_body, v, share); }
    void set_rotation(const GQuat &q) override { _body.set_rotation(q); }
    void set_angular_velocity(const Vector3 &w) override { _body.set_angular_velocity(w); }
    // The body's own limit grows with the mass it shares with; the joined
    // bodies get the shared part under the plain limit.
    void accelerate(const Vector3 &a, const Targets &t) override
    {
        const float r = t.share != 0.0f ? _body.group_mass_ratio() : 1.0f;
        const float l = (r - 1.0f) * (1.0f - t.share) + 1.0f;
        const Vector3 own = capped(a, t.max_acceleration * l);
        if (t.at)
            _body.accelerate_at(own, *t.at);
        else
            _body.accelerate(own);
        if (t.share != 0.0f) {
            AcceleratorCollector joined(capped(a * t.share, t.max_acceleration), t.at.has_value(),
                                        t.at.value_or(Vector3{}));
            collect_share(_body, joined);
        }
    }
    void rot_accelerate(const Vector3 &a) override { _body.rot_accelerate(a); }

    static void set_shared_velocity(Body &body, const Vector3 &v, float share)
    {
        body.set_velocity(v);
        if (share != 0.0f) {
            SetVelocityCollector joined(v, share);
            collect_share(body, joined);
        }
    }

private:
    Body &_body;
};

class DampedUnit final : public Damped {
public:
    // A unit damps through its own position and rotation, its bodies following.
    explicit DampedUnit(Unit &unit) : _unit(unit) {}
    Vector3 position() const override { return _unit.local_position(); }
    Vector3 velocity() const override { return _unit.velocity(); }
    GQuat rotation() const override { return _unit.local_rotation(); }
    // The first body's; a mover does not turn.
    Vector3 angular_velocity() const override
    {
        const auto &bodies = _unit.scene_model()->bodies();
        return _unit.mover() != nullptr || bodies.empty() ? Vector3{} : bodies.front()->angular_velocity();
    }
    void set_position(const Vector3 &p) override { _unit.set_local_position(p); }
    void set_velocity(const Vector3 &v, float share) override
    {
        for (const std::unique_ptr<Body> &body : _unit.scene_model()->bodies())
            DampedBody::set_shared_velocity(*body, v, share);
    }
    void set_rotation(const GQuat &q) override { _unit.set_local_rotation(q); }
    void set_angular_velocity(const Vector3 &w) override
    {
        for (const std::unique_ptr<Body> &body : _unit.scene_model()->bodies())
            body->set_angular_velocity(w);
    }
    void accelerate(const Vector3 &a, const Targets &t) override
    {
        accelerate_unit_capped(_unit, a, t.max_acceleration, t.at.has_value(), t.at.value_or(Vector3{}));
    }
    void rot_accelerate(const Vector3 &a) override { _unit.rot_accelerate(a); }

private:
    Unit &_unit;
};

// Towards the velocity within the time constant, or at once for time 0.
void damp_velocity(Damped &object, const Targets &t, const Vector3 &wanted, float constant)
{
    object.accelerate((wanted - object.velocity()) / constant, t);
}

// Position, velocity, orientation and angular velocity, in that order.
bool damp(EffectManager &manager, const DampAction &d, Damped &object)
{
    Targets t;
    t.time = scalar(manager, d.time);
    t.share = scalar(manager, d.share);
    t.max_acceleration = scalar(manager, d.max_acceleration);
    t.position = optional_value(manager, d.has_position, d.position);
    t.velocity = optional_value(manager, d.has_velocity, d.velocity);
    t.up = optional_value(manager, d.has_up, d.up);
    t.forward = optional_value(manager, d.has_forward, d.forward);
    t.angular_velocity = optional_value(manager, d.has_angular_velocity, d.angular_velocity);
    t.line = optional_value(manager, d.has_line, d.line);
    t.plane = optional_value(manager, d.has_plane, d.plane);
    t.at = optional_value(manager, d.has_at, d.at);
    std::optional<GQuat> turn;
    Vector3 turning;
    if (t.up || t.forward) {
        turn = target_rotation(t, matrix_of(object.rotation()));
        if (t.time != 0.0f) // at once, the rotation is set below and no speed is needed
            turning = turning_velocity(*turn, object.rotation(), t.time);
    }
    if (!finite_targets(t) || !finite(turning))
        return false; // a wanted angular velocity that is not finite skips the application
    const bool at_once = t.time == 0.0f;
    if (t.position) {
        if (at_once)
            object.set_position(*t.position);
        else
            // A quarter of the time, so the gap is mostly closed within it.
            damp_velocity(object, t, closing_velocity(t, object.position(), object.velocity()), t.time * 0.25f);
    }
    if (t.velocity) {
        if (at_once)
            object.set_velocity(*t.velocity, t.share);
        else
            damp_velocity(object, t, *t.velocity, t.time * 0.5f);
    }
    if (turn) {
        if (at_once)
            object.set_rotation(*turn);
        else
            object.rot_accelerate((turning - object.angular_velocity()) * ORIENTATION_GAIN);
    }
    if (t.angular_velocity) {
        if (at_once)
            object.set_angular_velocity(*t.angular_velocity);
        else
            object.rot_accelerate((*t.angular_velocity - object.angular_velocity()) / t.time);
    }
    return true;
}

} // namespace

DampActionInstance::DampActionInstance(const DampAction &played) : ActionInstance(played), _definition(played) {}

bool DampActionInstance::apply_to_body(EffectManager &manager, Body &body, const EffectTarget &, ScriptRef)
{
    DampedBody object(body);
    return damp(manager, _definition, object);
}

bool DampActionInstance::apply_to_unit(EffectManager &manager, Unit &unit, const EffectTarget &, ScriptRef)
{
    DampedUnit object(unit);
    return damp(manager, _definition, object);
}

std::unique_ptr<ActionInstance> DampAction::make_instance() const
{
    return std::make_unique<DampActionInstance>(*this);
}

} // namespace PhysicsEffects
} // namespace vko
