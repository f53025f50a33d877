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
    uint32_t groups = scene.state().group_collision[w.group];
    scene.raycast_all_shapes({touch.pose.t, up * (-1.0f / length)}, report, ALL_SHAPES, groups,
                             w.suspension_travel + w.radius, 0xffffffffu, &w.groups_mask);
    touch.hit = report.nearest;
    touch.ground = report.hit ? report.nearest.shape : nullptr;
    return report.hit;
}

btRigidBody *moving_body(Shape &shape)
{
    Actor::State &a = shape.actor().state();
    return a.moves() ? a.body_object.get() : nullptr;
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
        : t_(touch), w_(*touch.wheel->wheel()), state_(touch.wheel->state().wheel), body_(body),
          ground_(moving_body(*touch.ground)), dt_(dt), touching_(float(touching))
    {
        brake_left_ = brake_towards_zero(state_.axle_speed, brake_capacity(w_, dt));
        held_ = state_.axle_speed == 0.0f && brake_left_ > 0.0f;
        up_ = touch.pose.M.column(1) * (1.0f / touch.pose.M.column(1).magnitude());
        forward_ = rotated(touch.pose.M.column(2), up_, w_.steer_angle);
        side_ = rotated(touch.pose.M.column(0), up_, w_.steer_angle);
        at_ = to_bt(touch.hit.world_impact);
        btVector3 v = body_.getVelocityInLocalPoint(at_ - body_.getCenterOfMassPosition());
        if (ground_ != nullptr)
            v -= ground_->getVelocityInLocalPoint(at_ - ground_->getCenterOfMassPosition());
        velocity_ = from_bt(v);
    }

    void run()
    {
        float load = suspension();
        float longitudal = longitudal_tire();
        float lateral = lateral_tire();
        WheelContactData &c = state_.contact;
        c.contact_point = t_.hit.world_impact;
        c.contact_normal = (w_.wheel_flags & WHEEL_AXIS_CONTACT_NORMAL) ? up_ : t_.hit.world_normal;
        c.longitudal_direction = forward_;
        c.lateral_direction = side_;
        c.contact_force = load;
        c.longitudal_impulse = longitudal;
        c.lateral_impulse = lateral;
        c.other_shape_material_index = t_.hit.material_index;
        c.contact_position = t_.hit.distance;
        state_.ground = t_.ground->handle();
    }

private:
    float suspension()
    {
        float compression = w_.suspension_travel + w_.radius - t_.hit.distance;
        float speed = -velocity_.dot(up_);
        float force = std::max(0.0f, w_.suspension_spring * (compression - w_.suspension_target_value) +
                                         w_.suspension_damper * speed);
        push(body_, ground_, to_bt(up_ * (force * dt_)), at_);
        return force;
    }

    // The slip stopped by the impulse J: the ground side moves by J over the
    // actor's (shared by the touching wheels), the wheel's rim back by J
    // over the wheel.
    float longitudal_tire()
    {
        float rim = held_ ? 0.0f : w_.radius * w_.radius * w_.inverse_wheel_mass;
        float ground = touching_ * inverse_mass_along(body_, ground_, at_, to_bt(forward_));
        float slip = state_.axle_speed * w_.radius - velocity_.dot(forward_);
        state_.contact.longitudal_slip = slip;
        float limit = std::fabs(slip) / (rim + ground);
        float impulse = std::clamp(tire_force(w_.longitudal_tire_force_function, slip) * dt_, -limit, limit);
        push(body_, ground_, to_bt(forward_ * impulse), at_);
        float spin = -impulse * w_.radius * w_.inverse_wheel_mass;
        if (held_)
            brake_towards_zero(spin, brake_left_);
        state_.axle_speed += spin;
        return impulse;
    }

    float lateral_tire()
    {
        float sideways = velocity_.dot(side_);
        float slip = (w_.wheel_flags & WHEEL_INPUT_LAT_SLIPVELOCITY)
                         ? sideways
                         : std::atan2(sideways, std::max(std::fabs(velocity_.dot(forward_)), TINY_SPEED));
        state_.contact.lateral_slip = slip;
        float limit = std::fabs(sideways) / (touching_ * inverse_mass_along(body_, ground_, at_, to_bt(side_)));
        float impulse = std::clamp(-tire_force(w_.lateral_tire_force_function, slip) * dt_, -limit, limit);
        push(body_, ground_, to_bt(side_ * impulse), at_);
        return impulse;
    }

    const Touch &t_;
    const WheelShapeDesc &w_;
    WheelState &state_;
    btRigidBody &body_;
    btRigidBody *ground_;
    float dt_;
    float touching_;
    float brake_left_;
    bool held_;
    Vec3 up_, forward_, side_, velocity_;
    btVector3 at_;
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
        steps.emplace_back(touch, body, dt, int(touches.size()));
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
    std::erase_if(wheeled, [](const Handle<Actor> &h) { return !h.alive(); });
    for (const Handle<Actor> &handle : wheeled) {
        Actor &actor = *handle.get();
        if (actor.state().moves() && actor.state().in_world && actor.bullet_body()->isActive())
            step_actor(scene, actor, dt, touches, steps);
    }
}

float Shape::axle_speed() const { return state_->wheel.axle_speed; }
void Shape::set_axle_speed(float speed) { state_->wheel.axle_speed = speed; }

Shape *Shape::contact(WheelContactData &data) const
{
    Shape *ground = type() == SHAPE_WHEEL ? state_->wheel.ground.get() : nullptr;
    if (ground != nullptr)
        data = state_->wheel.contact;
    return ground;
}

} // namespace vko::px
