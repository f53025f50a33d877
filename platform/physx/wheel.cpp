// The wheel model, ours and simple. Before each step every wheel of an
// awake moving actor casts a ray from its origin down its y axis over
// travel plus radius, against the shapes its group and groups mask meet
// (its own actor excluded). On a hit:
// - the suspension pushes the actor at the contact along the wheel's y axis
//   with spring x (compression - target) + damper x compression speed,
//   never pulling;
// - the tire's longitudinal slip (wheel surface speed minus ground speed)
//   and lateral slip (angle, or velocity with the flag) give impulses from
//   the tire functions times their stiffness factors, each at most what
//   stops that slip when every touching wheel of the actor does the same,
//   so very stiff tires hold an actor still without overshoot;
// - the longitudinal impulse turns the axle back through the inverse wheel
//   mass.
// Motor torque spins the axle, brake torque slows it (never past 0); a wheel
// its brake holds still takes the tire's impulse as a locked wheel. Every
// touching wheel of an actor reads the actor's velocity as it was before
// any of them pushed, so that no wheel is favoured by its order. Steering
// turns the wheel about its y axis. The contact and the axle speed are kept
// for readers until the next step.

#include "platform/physx/internal.h"

#include <algorithm>
#include <cmath>

namespace vko::px {

namespace {

constexpr float TINY_SPEED = 1e-6f;

// 0 through the extremum to the asymptote, flat beyond; odd in the slip.
float tire_force(const TireFunctionDesc &f, float slip)
{
    float s = std::fabs(slip);
    float value;
    if (s <= f.extremum_slip)
        // no ramp: the extremum at once
        value = f.extremum_slip > 0.0f ? f.extremum_value * s / f.extremum_slip : f.extremum_value;
    else if (s < f.asymptote_slip)
        value = f.extremum_value + (f.asymptote_value - f.extremum_value) * (s - f.extremum_slip) /
                                       (f.asymptote_slip - f.extremum_slip);
    else
        value = f.asymptote_value;
    return std::copysign(value * f.stiffness_factor, slip);
}

Vec3 rotated(const Vec3 &v, const Vec3 &axis, float angle)
{
    float c = std::cos(angle), s = std::sin(angle);
    return v * c + axis.cross(v) * s + axis * (axis.dot(v) * (1.0f - c));
}

// The nearest hit of the wheel's ray that the wheel may touch.
struct GroundReport : UserRaycastReport {
    const Actor *own;
    RaycastHit nearest;
    bool hit = false;
    bool on_hit(const RaycastHit &h) override
    {
        // the ray starts inside the wheel's own actor
        if (&h.shape->actor() != own && (!hit || h.distance < nearest.distance)) {
            nearest = h;
            hit = true;
        }
        return true;
    }
};

struct Touch {
    Shape *wheel;
    Shape *ground;
    Pose pose; // the wheel's global pose
    RaycastHit hit;
};

bool cast_wheel(const Scene &scene, Shape &wheel, Touch &touch)
{
    const WheelShapeDesc &w = static_cast<const WheelShapeDesc &>(wheel.desc());
    touch.wheel = &wheel;
    touch.pose = wheel.global_pose();
    Vec3 up = touch.pose.M.column(1);
    float length = up.magnitude();
    if (!(length > 0.0f))
        return false;
    GroundReport report;
    report.own = &wheel.actor();
    uint32_t groups = scene.state().group_collision[w.group]; // the groups the wheel's own meets
    scene.raycast_all_shapes({touch.pose.t, up * (-1.0f / length)}, report, ALL_SHAPES, groups,
                             w.suspension_travel + w.radius, 0xffffffffu, &w.groups_mask);
    touch.hit = report.nearest;
    touch.ground = report.hit ? report.nearest.shape : nullptr;
    return report.hit;
}

btRigidBody *moving_body(Shape &shape)
{
    Actor::State &a = shape.actor().state();
    return a.moves() ? a.body_object.get() : nullptr; // only moving ground takes the push back
}

void push(btRigidBody &body, btRigidBody *ground, const btVector3 &impulse, const btVector3 &at)
{
    body.applyImpulse(impulse, at - body.getCenterOfMassPosition());
    if (ground != nullptr)
        ground->applyImpulse(-impulse, at - ground->getCenterOfMassPosition());
}

float inverse_mass_along(const btRigidBody &body, const btRigidBody *ground, const btVector3 &at,
                         const btVector3 &direction)
{
    float w = body.computeImpulseDenominator(at, direction);
    if (ground != nullptr)
        w += ground->computeImpulseDenominator(at, direction);
    return w;
}

// Moves the speed towards 0 by up to the capacity, never past it; the
// capacity left is returned.
float brake_towards_zero(float &speed, float capacity)
{
    const float taken = std::min(std::fabs(speed), capacity);
    speed -= std::copysign(taken, speed);
    return capacity - taken;
}

float brake_capacity(const WheelShapeDesc &w, float dt) { return std::fabs(w.brake_torque) * w.inverse_wheel_mass * dt; }

class WheelStep {
public:
    WheelStep(const Touch &touch, btRigidBody &body, float dt, int touching)
        : _t(touch), _w(*touch.wheel->wheel()), _state(touch.wheel->state().wheel), _body(body),
          _ground(moving_body(*touch.ground)), _dt(dt), _touching(float(touching))
    {
        _brake_left = brake_towards_zero(_state.axle_speed, brake_capacity(_w, dt));
        _held = _state.axle_speed == 0.0f && _brake_left > 0.0f; // the brake had more than the spin: locked
        _up = touch.pose.M.column(1) * (1.0f / touch.pose.M.column(1).magnitude());
        _forward = rotated(touch.pose.M.column(2), _up, _w.steer_angle);
        _side = rotated(touch.pose.M.column(0), _up, _w.steer_angle);
        _at = to_bt(touch.hit.world_impact);
        btVector3 v = _body.getVelocityInLocalPoint(_at - _body.getCenterOfMassPosition());
        if (_ground != nullptr)
            // slip is against the ground
            v -= _ground->getVelocityInLocalPoint(_at - _ground->getCenterOfMassPosition());
        _velocity = from_bt(v);
    }

    void run()
    {
        float load = suspension();
        float longitudal = longitudal_tire();
        float lateral = lateral_tire();
        WheelContactData &c = _state.contact;
        c.contact_point = _t.hit.world_impact;
        c.contact_normal = (_w.wheel_flags & WHEEL_AXIS_CONTACT_NORMAL) ? _up : _t.hit.world_normal;
        c.longitudal_direction = _forward;
        c.lateral_direction = _side;
        c.contact_force = load;
        c.longitudal_impulse = longitudal;
        c.lateral_impulse = lateral;
        c.other_shape_material_index = _t.hit.material_index;
        c.contact_position = _t.hit.distance;
        _state.ground = _t.ground->handle();
    }

private:
    float suspension()
    {
        float compression = _w.suspension_travel + _w.radius - _t.hit.distance;
        float speed = -_velocity.dot(_up);
        float force = std::max(0.0f, _w.suspension_spring * (compression - _w.suspension_target_value) +
                                         _w.suspension_damper * speed);
        push(_body, _ground, to_bt(_up * (force * _dt)), _at);
        return force;
    }

    // The slip stopped by the impulse J: the ground side moves by J over the
    // actor's (shared by the touching wheels), the wheel's rim back by J
    // over the wheel.
    float longitudal_tire()
    {
        float rim = _held ? 0.0f : _w.radius * _w.radius * _w.inverse_wheel_mass; // a held wheel does not turn back
        float ground = _touching * inverse_mass_along(_body, _ground, _at, to_bt(_forward));
        float slip = _state.axle_speed * _w.radius - _velocity.dot(_forward);
        _state.contact.longitudal_slip = slip;
        float limit = std::fabs(slip) / (rim + ground);
        float impulse = std::clamp(tire_force(_w.longitudal_tire_force_function, slip) * _dt, -limit, limit);
        push(_body, _ground, to_bt(_forward * impulse), _at);
        float spin = -impulse * _w.radius * _w.inverse_wheel_mass;
        if (_held)
            brake_towards_zero(spin, _brake_left); // what the brake has left still holds it
        _state.axle_speed += spin;
        return impulse;
    }

    float lateral_tire()
    {
        float sideways = _velocity.dot(_side);
        float slip = (_w.wheel_flags & WHEEL_INPUT_LAT_SLIPVELOCITY)
                         ? sideways
                         : std::atan2(sideways, std::max(std::fabs(_velocity.dot(_forward)), TINY_SPEED));
        _state.contact.lateral_slip = slip;
        float limit = std::fabs(sideways) / (_touching * inverse_mass_along(_body, _ground, _at, to_bt(_side)));
        float impulse = std::clamp(-tire_force(_w.lateral_tire_force_function, slip) * _dt, -limit, limit);
        push(_body, _ground, to_bt(_side * impulse), _at);
        return impulse;
    }

    const Touch &_t;
    const WheelShapeDesc &_w;
    WheelState &_state;
    btRigidBody &_body;
    btRigidBody *_ground;
    float _dt;
    float _touching;
    float _brake_left;
    bool _held;
    Vec3 _up, _forward, _side, _velocity;
    btVector3 _at;
};

// A wheel in the air only spins and brakes.
void spin_free(Shape &wheel, float dt)
{
    wheel.state().wheel.ground = {};
    brake_towards_zero(wheel.state().wheel.axle_speed, brake_capacity(*wheel.wheel(), dt));
}

void step_actor(const Scene &scene, Actor &actor, float dt, std::vector<Touch> &touches, std::vector<WheelStep> &steps)
{
    touches.clear();
    for (Shape *shape : actor.state().shapes) {
        if (shape->type() != SHAPE_WHEEL)
            continue;
        // the motor turns the axle before the ground does
        shape->state().wheel.axle_speed += shape->wheel()->motor_torque * shape->wheel()->inverse_wheel_mass * dt;
        Touch touch;
        if (cast_wheel(scene, *shape, touch))
            touches.push_back(touch);
        else
            spin_free(*shape, dt);
    }
    steps.clear();
    btRigidBody &body = *actor.state().body_object;
    for (const Touch &touch : touches)
        steps.emplace_back(touch, body, dt, int(touches.size())); // each reads the velocity before any pushes
    for (WheelStep &step : steps)
        step.run();
}

} // namespace

void Scene::State::note_wheel(Actor &actor)
{
    if (std::find(wheeled.begin(), wheeled.end(), actor.handle()) == wheeled.end())
        wheeled.push_back(actor.handle());
}

void Scene::State::step_wheels(float dt)
{
    static thread_local std::vector<Touch> touches; // both kept for their capacity
    static thread_local std::vector<WheelStep> steps;
    std::erase_if(wheeled, [](const Handle<Actor> &h) { return !h.alive(); }); // released actors drop out here
    for (const Handle<Actor> &handle : wheeled) {
        Actor &actor = *handle.get();
        if (actor.state().moves() && actor.state().in_world && actor.bullet_body()->isActive())
            step_actor(scene, actor, dt, touches, steps);
    }
}

float Shape::axle_speed() const { return _state->wheel.axle_speed; }
void Shape::set_axle_speed(float speed) { _state->wheel.axle_speed = speed; }

Shape *Shape::contact(WheelContactData &data) const
{
    Shape *ground = type() == SHAPE_WHEEL ? _state->wheel.ground.get() : nullptr;
    if (ground != nullptr)
        data = _state->wheel.contact;
    return ground;
}

} // namespace vko::px
