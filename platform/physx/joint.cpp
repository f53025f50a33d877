#include "platform/physx/joint.h"

#include "platform/physx/actor.h"
#include "platform/physx/bulletmath.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"

#include <btBulletDynamicsCommon.h>
#include <BulletDynamics/ConstraintSolver/btGeneric6DofSpring2Constraint.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace vko::px {

namespace {

constexpr float PI = 3.14159265f;
// Swing 1 is the middle Euler angle of Bullet's six-degree-of-freedom
// joint, which locks up at a quarter turn.
constexpr float MAX_SWING1 = PI / 2 - 0.01f;

// The source and the lines these checks report: handlers match on them, so
// each is named once.
constexpr const char SOURCE[] = "platform/physx/joint";
constexpr int JOINT_DESC_LINE = 844;

bool unit(const Vec3 &v)
{
    float m = v.dot(v);
    return m > 0.9f && m < 1.1f; // near enough: the frames normalise it
}

Vec3 perpendicular(const Vec3 &a)
{
    Vec3 p = std::abs(a.x) < 0.57f ? Vec3{1, 0, 0} : Vec3{0, 1, 0}; // x, unless a lies near it
    Vec3 n = p - a * a.dot(p);
    return n * (1.0f / n.magnitude());
}

Pose actor_pose(const Actor *actor) { return actor ? actor->global_pose() : Pose{}; }

// x along the axis, y along the normal.
btMatrix3x3 frame_basis(const Vec3 &axis, const Vec3 &normal)
{
    btVector3 x = to_bt(axis).normalized();
    btVector3 y = to_bt(normal) - x * x.dot(to_bt(normal));
    y.normalize();
    btVector3 z = x.cross(y);
    return btMatrix3x3(x.x(), y.x(), z.x(), x.y(), y.y(), z.y(), x.z(), y.z(), z.z());
}

// Bullet's six-degree-of-freedom joint measures the rotation of B against A
// as the x, y, z Euler angles of its matrix read column by column, which
// turns each angle's sign: about one axis its angle is minus ours. Its
// limits, spring targets and motor velocities are given in its own terms.
btVector3 bullet_angles(const btQuaternion &q)
{
    btMatrix3x3 m(q);
    btScalar sy = std::clamp(m[2][0], btScalar(-1), btScalar(1));
    return {std::atan2(-m[2][1], m[2][2]), std::asin(sy), std::atan2(-m[1][0], m[0][0])};
}

float finite_threshold(float max_force, float max_torque)
{
    float limit = std::min(max_force, max_torque);
    return limit >= FLT_MAX ? SIMD_INFINITY : limit; // FLT_MAX means it never breaks
}

void place_body(btRigidBody &body, const btTransform &transform)
{
    body.setWorldTransform(transform);
    body.setInterpolationWorldTransform(transform);
    if (body.getMotionState())
        // a motion state would still show the old place
        body.getMotionState()->setWorldTransform(transform);
    body.activate(); // a body moved while asleep is looked at again
}

void translate_body(btRigidBody &body, const btVector3 &by)
{
    btTransform t = body.getWorldTransform();
    t.setOrigin(t.getOrigin() + by);
    place_body(body, t);
}

// Twist angle about x of a rotation, and the swing that remains.
float twist_about_x(const btQuaternion &q, btQuaternion &swing)
{
    btQuaternion twist(q.x(), 0, 0, q.w());
    if (twist.length2() < 1e-12f) { // a half turn about an axis across x: no twist to tell
        swing = q;
        return 0.0f;
    }
    twist.normalize();
    swing = q * twist.inverse();
    float angle = 2.0f * std::atan2(twist.x(), twist.w());
    return angle > PI ? angle - 2 * PI : angle < -PI ? angle + 2 * PI : angle; // into (-pi, pi]
}

} // namespace

void JointDesc::set_global_anchor(const Vec3 &anchor)
{
    for (int i = 0; i < 2; ++i)
        local_anchor[i] = actor_pose(actor[i]).inverse_rt() * anchor;
}

void JointDesc::set_global_axis(const Vec3 &axis)
{
    Vec3 normal = perpendicular(axis);
    for (int i = 0; i < 2; ++i) {
        Mat33 to_local = actor_pose(actor[i]).M.transposed();
        local_axis[i] = to_local * axis;
        local_normal[i] = to_local * normal;
    }
}

bool JointDesc::is_valid() const
{
    if (actor[0] == actor[1] || !(max_force > 0.0f) || !(max_torque > 0.0f))
        return false;
    for (int i = 0; i < 2; ++i)
        // near enough square: the frames square them
        if (!unit(local_axis[i]) || !unit(local_normal[i]) || std::abs(local_axis[i].dot(local_normal[i])) > 0.1f)
            return false;
    return true;
}

bool SphericalJointDesc::is_valid() const
{
    return JointDesc::is_valid() && projection_distance >= 0.0f && twist_limit.low.value <= twist_limit.high.value &&
           swing_limit.value >= 0.0f;
}

bool RevoluteJointDesc::is_valid() const
{
    if (!JointDesc::is_valid() || projection_distance < 0.0f || projection_angle < 0.0f)
        return false;
    if (flags & REVOLUTE_LIMIT_ENABLED)
        // half a turn either way, with room for rounding
        return limit.low.value <= limit.high.value && limit.low.value >= -PI - 1e-4f && limit.high.value <= PI + 1e-4f;
    return true;
}

bool DistanceJointDesc::is_valid() const
{
    if (!JointDesc::is_valid() || min_distance < 0.0f || max_distance < 0.0f)
        return false;
    bool both = (flags & DISTANCE_MAX_ENABLED) && (flags & DISTANCE_MIN_ENABLED);
    return !both || min_distance <= max_distance;
}

bool D6JointDesc::is_valid() const
{
    if (!JointDesc::is_valid() || linear_limit.value < 0.0f || swing1_limit.value < 0.0f || swing2_limit.value < 0.0f)
        return false;
    for (const JointDriveDesc *d : {&x_drive, &y_drive, &z_drive, &swing_drive, &twist_drive, &slerp_drive})
        if (d->spring < 0.0f || d->damping < 0.0f || d->force_limit < 0.0f)
            return false;
    return twist_limit.low.value <= twist_limit.high.value;
}

struct Joint::State : StepListener, ActorReleaseListener {
    Joint *self = nullptr;
    Scene *scene = nullptr;
    std::unique_ptr<JointDesc> desc;
    std::string name;
    JointState state = JOINT_SIMULATING;
    std::unique_ptr<btTypedConstraint> constraint;
    bool in_world = false;
    btTransform frame[2]; // the joint frames in body space

    struct Plane {
        btVector3 normal, point; // body space of the side without the point
        float restitution;
    };
    // The actors whose release this joint listens for: those of the
    // description, kept in step with it by watch_actors.
    Actor *watched[2] = {nullptr, nullptr};
    bool has_limit_point = false;
    int point_side = 1;
    btVector3 limit_point; // body space of its side
    std::vector<Plane> planes;

    btRigidBody &body(int side) const
    {
        Actor *actor = desc->actor[side];
        return actor ? *actor->bullet_body() : btTypedConstraint::getFixedBody();
    }

    btTransform world_frame(int side) const { return body(side).getWorldTransform() * frame[side]; }

    void compute_frames()
    {
        for (int i = 0; i < 2; ++i) {
            btTransform in_actor(frame_basis(desc->local_axis[i], desc->local_normal[i]), to_bt(desc->local_anchor[i]));
            Actor *actor = desc->actor[i];
            // Bullet's body sits at the centre of mass, the joint at the actor frame.
            frame[i] = actor ? body(i).getWorldTransform().inverse() * to_bt(actor->global_pose()) * in_actor : in_actor;
        }
    }

    float scene_step() const
    {
        float step;
        uint32_t iterations;
        TimeStepMethod method;
        scene->get_timing(step, iterations, method);
        return step;
    }

    void watch_actors();
    void build();
    void configure();
    void remove_from_world();
    void update_threshold(float step_length);
    void on_step(Scene &scene, float step_length) override;
    void on_actor_release(Actor &actor) override;
    void break_joint();
    float keep_distance(float step_length);
    void keep_above_planes();
    void project();
    float spherical_springs(float step_length);
};

namespace {

btGeneric6DofSpring2Constraint *six_dof(btTypedConstraint *c)
{
    return c && c->getConstraintType() == D6_SPRING_2_CONSTRAINT_TYPE ? static_cast<btGeneric6DofSpring2Constraint *>(c)
                                                                       : nullptr;
}

void set_motion(btGeneric6DofSpring2Constraint &c, int axis, D6Motion motion, float low, float high)
{
    if (motion == D6_MOTION_LOCKED)
        c.setLimit(axis, 0, 0);
    else if (motion == D6_MOTION_LIMITED)
        c.setLimit(axis, low, high);
    else
        c.setLimit(axis, 1, -1); // a low above the high frees the axis
}

void set_drive(btGeneric6DofSpring2Constraint &c, int axis, const JointDriveDesc &drive, float position, float velocity)
{
    bool spring = drive.drive_type & D6_DRIVE_POSITION;
    bool motor = drive.drive_type & D6_DRIVE_VELOCITY;
    c.enableSpring(axis, spring);
    if (spring) {
        c.setStiffness(axis, drive.spring);
        c.setDamping(axis, drive.damping);
        c.setEquilibriumPoint(axis, position);
    }
    c.enableMotor(axis, motor);
    if (motor) {
        c.setTargetVelocity(axis, velocity);
        c.setMaxMotorForce(axis, drive.force_limit >= FLT_MAX ? SIMD_INFINITY : drive.force_limit);
    }
}

void configure_revolute(btGeneric6DofSpring2Constraint &c, const RevoluteJointDesc &d)
{
    for (int axis = 0; axis < 6; ++axis)
        if (axis != 3)
            c.setLimit(axis, 0, 0);
    bool limited = d.flags & REVOLUTE_LIMIT_ENABLED;
    c.setLimit(3, limited ? -d.limit.high.value : 1.0f, limited ? -d.limit.low.value : -1.0f);
    c.setBounce(3, std::max(d.limit.low.restitution, d.limit.high.restitution));
    bool motor = d.flags & REVOLUTE_MOTOR_ENABLED;
    c.enableMotor(3, motor);
    if (motor) {
        c.setTargetVelocity(3, d.motor.vel_target >= FLT_MAX ? -SIMD_INFINITY : -d.motor.vel_target);
        c.setMaxMotorForce(3, d.motor.max_force);
    }
    bool spring = d.flags & REVOLUTE_SPRING_ENABLED;
    c.enableSpring(3, spring);
    if (spring) {
        c.setStiffness(3, d.spring.spring);
        c.setDamping(3, d.spring.damper);
        c.setEquilibriumPoint(3, -d.spring.target_value);
    }
}

void configure_prismatic(btGeneric6DofSpring2Constraint &c)
{
    c.setLimit(0, 1, -1);
    for (int axis = 1; axis < 6; ++axis)
        c.setLimit(axis, 0, 0);
}

void configure_d6(btGeneric6DofSpring2Constraint &c, const D6JointDesc &d)
{
    float v = d.linear_limit.value;
    const D6Motion linear[3] = {d.x_motion, d.y_motion, d.z_motion};
    const JointDriveDesc *drives[3] = {&d.x_drive, &d.y_drive, &d.z_drive};
    const float positions[3] = {d.drive_position.x, d.drive_position.y, d.drive_position.z};
    const float velocities[3] = {d.drive_linear_velocity.x, d.drive_linear_velocity.y, d.drive_linear_velocity.z};
    for (int i = 0; i < 3; ++i) {
        set_motion(c, i, linear[i], -v, v);
        set_drive(c, i, *drives[i], positions[i], velocities[i]);
    }
    set_motion(c, 3, d.twist_motion, -d.twist_limit.high.value, -d.twist_limit.low.value);
    float s1 = std::min(d.swing1_limit.value, MAX_SWING1);
    set_motion(c, 4, d.swing1_motion, -s1, s1);
    set_motion(c, 5, d.swing2_motion, -d.swing2_limit.value, d.swing2_limit.value);
    c.setBounce(3, std::max(d.twist_limit.low.restitution, d.twist_limit.high.restitution));
    c.setBounce(4, d.swing1_limit.restitution);
    c.setBounce(5, d.swing2_limit.restitution);
    btVector3 target = bullet_angles(to_bt(d.drive_orientation));
    bool slerp = d.flags & D6_SLERP_DRIVE;
    const JointDriveDesc &twist = slerp ? d.slerp_drive : d.twist_drive;
    const JointDriveDesc &swing = slerp ? d.slerp_drive : d.swing_drive;
    set_drive(c, 3, twist, target.x(), -d.drive_angular_velocity.x);
    set_drive(c, 4, swing, target.y(), -d.drive_angular_velocity.y);
    set_drive(c, 5, swing, target.z(), -d.drive_angular_velocity.z);
}

} // namespace

void Joint::State::build()
{
    compute_frames();
    btRigidBody &a = body(0), &b = body(1);
    const JointDesc &d = *desc;
    if (d.type() == JOINT_SPHERICAL) {
        const auto &s = static_cast<const SphericalJointDesc &>(d);
        if (s.flags & (SPHERICAL_TWIST_LIMIT_ENABLED | SPHERICAL_SWING_LIMIT_ENABLED)) {
            // The cone-twist joint's twist span is symmetric: A's frame turns to the middle of the limits.
            bool twist = s.flags & SPHERICAL_TWIST_LIMIT_ENABLED;
            float middle = twist ? 0.5f * (s.twist_limit.low.value + s.twist_limit.high.value) : 0.0f;
            float span = twist ? 0.5f * (s.twist_limit.high.value - s.twist_limit.low.value) : PI;
            float swing = (s.flags & SPHERICAL_SWING_LIMIT_ENABLED) ? s.swing_limit.value : PI;
            btTransform turned = frame[0] * btTransform(btQuaternion(btVector3(1, 0, 0), middle));
            auto cone = std::make_unique<btConeTwistConstraint>(a, b, turned, frame[1]);
            cone->setLimit(swing, swing, span);
            constraint = std::move(cone);
        } else {
            constraint = std::make_unique<btPoint2PointConstraint>(a, b, frame[0].getOrigin(), frame[1].getOrigin());
        }
    } else {
        // Revolute, prismatic and six-degree-of-freedom joints; a distance
        // joint keeps an empty one, which carries the collision rule.
        auto c = std::make_unique<btGeneric6DofSpring2Constraint>(a, b, frame[0], frame[1], RO_XYZ);
        for (int axis = 0; axis < 6; ++axis)
            c->setLimit(axis, 1, -1); // free on every axis until configured
        constraint = std::move(c);
    }
    configure();
    update_threshold(scene_step());
    // Bullet's flag keeps the joined bodies from colliding
    scene->bullet_world().addConstraint(constraint.get(), !(d.joint_flags & JOINT_COLLISION_ENABLED));
    in_world = true;
}

void Joint::State::configure()
{
    btGeneric6DofSpring2Constraint *c = six_dof(constraint.get());
    if (!c)
        return;
    // New limits or drives act at once, on bodies that may sleep.
    body(0).activate();
    body(1).activate();
    switch (desc->type()) {
    case JOINT_REVOLUTE:
        configure_revolute(*c, static_cast<const RevoluteJointDesc &>(*desc));
        break;
    case JOINT_PRISMATIC:
        configure_prismatic(*c);
        break;
    case JOINT_D6:
        configure_d6(*c, static_cast<const D6JointDesc &>(*desc));
        break;
    default:
        break;
    }
}

void Joint::State::remove_from_world()
{
    if (in_world)
        scene->bullet_world().removeConstraint(constraint.get());
    in_world = false;
}

// Bullet breaks on the impulse of one step: the force limit times its length.
void Joint::State::update_threshold(float step_length)
{
    float limit = finite_threshold(desc->max_force, desc->max_torque);
    if (constraint)
        constraint->setBreakingImpulseThreshold(limit >= SIMD_INFINITY ? SIMD_INFINITY : limit * step_length);
}

void Joint::State::break_joint()
{
    state = JOINT_BROKEN;
    remove_from_world();
    scene->queue_joint_break(*self, [](Joint &joint) { release_joint(joint); });
}

void Joint::State::on_step(Scene &, float step_length)
{
    if (state != JOINT_SIMULATING)
        return;
    if (constraint && !constraint->isEnabled()) { // Bullet disables a constraint that broke in the step
        break_joint();
        return;
    }
    update_threshold(step_length);
    float impulse = 0.0f;
    if (desc->type() == JOINT_DISTANCE)
        impulse = keep_distance(step_length);
    else if (desc->type() == JOINT_SPHERICAL)
        impulse = spherical_springs(step_length);
    if (has_limit_point)
        keep_above_planes();
    project();
    // Work done here rather than by Bullet's solver breaks by the same rule.
    float limit = finite_threshold(desc->max_force, desc->max_torque);
    if (limit < SIMD_INFINITY && impulse > limit * step_length)
        break_joint();
}

void Joint::State::watch_actors()
{
    // Off the actors it no longer joins, onto those it joins now.
    for (Actor *&actor : watched) {
        if (actor && actor != desc->actor[0] && actor != desc->actor[1])
            scene->remove_actor_release_listener(*actor, *this);
        actor = nullptr;
    }
    for (int side = 0; side < 2; ++side) {
        Actor *actor = desc->actor[side];
        if (!actor || (side == 1 && actor == desc->actor[0]))
            continue; // the world, or one actor on both sides: told once
        scene->add_actor_release_listener(*actor, *this);
        watched[side] = actor;
    }
}

void Joint::State::on_actor_release(Actor &actor)
{
    if (desc->actor[0] != &actor && desc->actor[1] != &actor)
        return;
    remove_from_world();
    constraint.reset(); // it points at the body that goes
    desc->actor[desc->actor[0] == &actor ? 0 : 1] = nullptr;
    has_limit_point = false;
    planes.clear();
    state = JOINT_UNBOUND;
    watch_actors();
}

// The distance joint: after the step, the anchors are brought back within
// the limits (or pulled by the spring) and the velocity that leaves them is
// taken away. Answers the impulse used.
float Joint::State::keep_distance(float step_length)
{
    const auto &d = static_cast<const DistanceJointDesc &>(*desc);
    btRigidBody &a = body(0), &b = body(1);
    btVector3 pa = a.getWorldTransform() * frame[0].getOrigin();
    btVector3 pb = b.getWorldTransform() * frame[1].getOrigin();
    btVector3 between = pb - pa;
    float length = between.length();
    float error = 0.0f;
    if ((d.flags & DISTANCE_MAX_ENABLED) && length > d.max_distance)
        error = length - d.max_distance;
    else if ((d.flags & DISTANCE_MIN_ENABLED) && length < d.min_distance)
        error = length - d.min_distance;
    if (error == 0.0f)
        return 0.0f;
    btVector3 n = length > 1e-6f ? between / length : btVector3(1, 0, 0);
    btVector3 ra = pa - a.getCenterOfMassPosition(), rb = pb - b.getCenterOfMassPosition();
    float vn = (b.getVelocityInLocalPoint(rb) - a.getVelocityInLocalPoint(ra)).dot(n);
    float denominator = a.computeImpulseDenominator(pa, n) + b.computeImpulseDenominator(pb, n);
    if (denominator <= 0.0f)
        return 0.0f;
    float impulse;
    if (d.flags & DISTANCE_SPRING_ENABLED) {
        impulse = -(d.spring.spring * error + d.spring.damper * vn) * step_length;
        // No more than stops the stretch within a step: an explicit spring overshoots otherwise.
        float most = (std::abs(error) / step_length + std::abs(vn)) / denominator;
        impulse = std::clamp(impulse, -most, most);
    } else {
        impulse = error * vn > 0.0f ? -vn / denominator : 0.0f; // only the velocity that widens the error goes
        float wa = a.getInvMass(), wb = b.getInvMass();
        if (wa + wb > 0.0f) {
            // apart by inverse mass: the lighter moves more
            translate_body(b, n * (-error * wb / (wa + wb)));
            translate_body(a, n * (error * wa / (wa + wb)));
        }
    }
    b.applyImpulse(n * impulse, rb);
    a.applyImpulse(n * -impulse, ra);
    b.activate();
    a.activate();
    return std::abs(impulse);
}

// The limit point is pushed back in front of each plane it went behind, and
// its velocity into the plane is reflected by the plane's restitution.
void Joint::State::keep_above_planes()
{
    int other = 1 - point_side;
    btRigidBody &p = body(point_side), &o = body(other);
    for (const Plane &plane : planes) {
        btVector3 n = o.getWorldTransform().getBasis() * plane.normal;
        btVector3 q = o.getWorldTransform() * plane.point;
        btVector3 at = p.getWorldTransform() * limit_point;
        float separation = n.dot(at - q);
        if (separation >= 0.0f)
            continue;
        btVector3 rp = at - p.getCenterOfMassPosition(), ro = at - o.getCenterOfMassPosition();
        float wp = p.getInvMass(), wo = o.getInvMass();
        if (wp + wo <= 0.0f)
            continue;
        translate_body(p, n * (-separation * wp / (wp + wo)));
        translate_body(o, n * (separation * wo / (wp + wo)));
        float vn = (p.getVelocityInLocalPoint(rp) - o.getVelocityInLocalPoint(ro)).dot(n);
        float denominator = p.computeImpulseDenominator(at, n) + o.computeImpulseDenominator(at, n);
        if (vn < 0.0f && denominator > 0.0f) {
            float impulse = -(1.0f + plane.restitution) * vn / denominator;
            p.applyImpulse(n * impulse, rp);
            o.applyImpulse(n * -impulse, ro);
        }
    }
}

// Projection: a joint that drifted further than its projection distance (or,
// with every rotation locked, turned further than its angle) has its second
// body put back into place.
void Joint::State::project()
{
    float distance, angle = SIMD_INFINITY;
    bool rotation_locked = false;
    if (desc->type() == JOINT_D6) {
        const auto &d = static_cast<const D6JointDesc &>(*desc);
        if (d.projection_mode == PROJECTION_NONE)
            return;
        distance = d.projection_distance;
        angle = d.projection_angle;
        rotation_locked = d.swing1_motion == D6_MOTION_LOCKED && d.swing2_motion == D6_MOTION_LOCKED &&
                          d.twist_motion == D6_MOTION_LOCKED;
    } else if (desc->type() == JOINT_REVOLUTE) {
        const auto &d = static_cast<const RevoluteJointDesc &>(*desc);
        if (d.projection_mode == PROJECTION_NONE)
            return;
        distance = d.projection_distance;
    } else if (desc->type() == JOINT_SPHERICAL) {
        const auto &d = static_cast<const SphericalJointDesc &>(*desc);
        if (d.projection_mode == PROJECTION_NONE)
            return;
        distance = d.projection_distance;
    } else {
        return;
    }
    int moved = body(1).getInvMass() > 0.0f ? 1 : 0; // the second body, unless it cannot move
    btRigidBody &m = body(moved);
    if (m.getInvMass() <= 0.0f)
        return;
    btTransform here = world_frame(moved), there = world_frame(1 - moved);
    float drift = (here.getOrigin() - there.getOrigin()).length();
    float turn = rotation_locked ? here.getRotation().angleShortestPath(there.getRotation()) : 0.0f;
    if (drift <= distance && turn <= angle)
        return;
    if (rotation_locked)
        place_body(m, there * frame[moved].inverse());
    else
        translate_body(m, there.getOrigin() - here.getOrigin());
}

// Spherical twist and swing springs, as impulses after the step (Bullet's
// cone joint has none). Answers the impulse used.
float Joint::State::spherical_springs(float step_length)
{
    const auto &d = static_cast<const SphericalJointDesc &>(*desc);
    bool twist_spring = d.flags & SPHERICAL_TWIST_SPRING_ENABLED;
    bool swing_spring = d.flags & SPHERICAL_SWING_SPRING_ENABLED;
    if (!twist_spring && !swing_spring)
        return 0.0f;
    btRigidBody &a = body(0), &b = body(1);
    btTransform fa = world_frame(0), fb = world_frame(1);
    btQuaternion relative = fa.getRotation().inverse() * fb.getRotation();
    btQuaternion swing;
    float twist = twist_about_x(relative, swing);
    btVector3 spin = b.getAngularVelocity() - a.getAngularVelocity();
    auto push = [&](const btVector3 &axis, float error, const SpringDesc &spring) {
        float denominator = axis.dot(a.getInvInertiaTensorWorld() * axis) + axis.dot(b.getInvInertiaTensorWorld() * axis);
        if (denominator <= 0.0f)
            return 0.0f;
        float rate = spin.dot(axis);
        float impulse = -(spring.spring * error + spring.damper * rate) * step_length;
        // no more than stops it within a step
        float most = (std::abs(error) / step_length + std::abs(rate)) / denominator;
        impulse = std::clamp(impulse, -most, most);
        b.applyTorqueImpulse(axis * impulse);
        a.applyTorqueImpulse(axis * -impulse);
        return std::abs(impulse);
    };
    float used = 0.0f;
    if (twist_spring)
        used += push(fa.getBasis().getColumn(0), twist - d.twist_spring.target_value, d.twist_spring);
    float swing_angle = swing.getAngleShortestPath();
    if (swing_spring && swing_angle > 1e-6f) {
        btVector3 axis = fa.getBasis() * swing.getAxis();
        if (swing.w() < 0)
            axis = -axis; // the shorter way round
        used += push(axis.normalized(), swing_angle - d.swing_spring.target_value, d.swing_spring);
    }
    b.activate();
    a.activate();
    return used;
}

Joint::Joint(Scene &scene, const JointDesc &desc) : _state(std::make_unique<State>())
{
    State &s = *_state;
    s.self = this;
    s.scene = &scene;
    s.desc = desc.clone();
    s.name = desc.name ? desc.name : "";
    user_data = desc.user_data;
    s.build();
    scene.add_step_listener(s);
    s.watch_actors();
}

Joint::~Joint()
{
    State &s = *_state;
    s.scene->cancel_joint_break(*this); // a queued break would name a joint that is gone
    s.remove_from_world();
    s.scene->remove_step_listener(s);
    for (Actor *actor : s.watched)
        if (actor)
            s.scene->remove_actor_release_listener(*actor, s);
}

JointType Joint::type() const { return _state->desc->type(); }
Scene &Joint::scene() const { return *_state->scene; }
JointState Joint::state() const { return _state->state; }
const char *Joint::name() const { return _state->name.c_str(); }
void Joint::set_name(const char *name) { _state->name = name ? name : ""; }
btTypedConstraint *Joint::bullet_constraint() const { return _state->constraint.get(); }

void Joint::actors(Actor **actor0, Actor **actor1) const
{
    *actor0 = _state->desc->actor[0];
    *actor1 = _state->desc->actor[1];
}

Vec3 Joint::global_anchor() const
{
    int side = _state->desc->actor[0] ? 0 : 1;
    return actor_pose(_state->desc->actor[side]) * _state->desc->local_anchor[side];
}

Vec3 Joint::global_axis() const
{
    int side = _state->desc->actor[0] ? 0 : 1;
    return actor_pose(_state->desc->actor[side]).M * _state->desc->local_axis[side];
}

void Joint::set_global_anchor(const Vec3 &anchor)
{
    auto desc = _state->desc->clone();
    desc->set_global_anchor(anchor);
    load_from_desc(*desc);
}

void Joint::set_global_axis(const Vec3 &axis)
{
    auto desc = _state->desc->clone();
    desc->set_global_axis(axis);
    load_from_desc(*desc);
}

void Joint::set_breakable(float max_force, float max_torque)
{
    _state->desc->max_force = max_force;
    _state->desc->max_torque = max_torque;
    _state->update_threshold(_state->scene_step());
}

void Joint::breakable(float &max_force, float &max_torque) const
{
    max_force = _state->desc->max_force;
    max_torque = _state->desc->max_torque;
}

void Joint::set_limit_point(const Vec3 &point, bool point_is_on_actor1)
{
    State &s = *_state;
    s.point_side = point_is_on_actor1 ? 1 : 0;
    s.limit_point = s.body(s.point_side).getWorldTransform().inverse() * to_bt(point);
    s.has_limit_point = true;
}

bool Joint::limit_point(Vec3 &point, bool *point_is_on_actor1) const
{
    const State &s = *_state;
    if (!s.has_limit_point)
        return false;
    point = from_bt(s.body(s.point_side).getWorldTransform() * s.limit_point);
    if (point_is_on_actor1)
        *point_is_on_actor1 = s.point_side == 1;
    return true;
}

bool Joint::add_limit_plane(const Vec3 &normal, const Vec3 &point_in_plane, float restitution)
{
    State &s = *_state;
    float length = normal.magnitude();
    if (!s.has_limit_point || !(length > 1e-6f))
        return false;
    const btTransform &other = s.body(1 - s.point_side).getWorldTransform();
    // in the other body's frame: the plane moves with it
    btVector3 n = other.getBasis().transpose() * (to_bt(normal) / length);
    s.planes.push_back({n, other.inverse() * to_bt(point_in_plane), restitution});
    return true;
}

void Joint::purge_limit_planes() { _state->planes.clear(); }
uint32_t Joint::limit_plane_count() const { return uint32_t(_state->planes.size()); }

std::unique_ptr<JointDesc> Joint::save_to_desc() const
{
    auto desc = _state->desc->clone();
    desc->name = _state->name.c_str();
    desc->user_data = user_data;
    return desc;
}

bool Joint::load_from_desc(const JointDesc &desc)
{
    State &s = *_state;
    // an unbound joint lost an actor: nothing to build on
    if (desc.type() != type() || !desc.is_valid() || s.state == JOINT_UNBOUND)
        return false;
    s.remove_from_world();
    s.desc = desc.clone();
    if (desc.name)
        s.name = desc.name;
    user_data = desc.user_data;
    s.state = JOINT_SIMULATING;
    s.watch_actors();
    s.build();
    return true;
}

namespace {

template <class Desc> Desc *desc_of(Joint::State &s, JointType type)
{
    return s.desc->type() == type ? static_cast<Desc *>(s.desc.get()) : nullptr;
}

// A setter of one type's values: other types ignore it.
template <class Desc, class Change> void change(Joint::State &s, JointType type, Change apply)
{
    if (Desc *d = desc_of<Desc>(s, type)) {
        apply(*d);
        s.configure();
    }
}

} // namespace

float Joint::angle() const
{
    auto *c = six_dof(_state->constraint.get());
    if (!c || type() != JOINT_REVOLUTE)
        return 0.0f;
    c->calculateTransforms();
    return -c->getAngle(0); // Bullet measures the other way round (see bullet_angles)
}

float Joint::velocity() const
{
    if (type() != JOINT_REVOLUTE)
        return 0.0f;
    const State &s = *_state;
    btVector3 axis = s.world_frame(0).getBasis().getColumn(0);
    return (s.body(1).getAngularVelocity() - s.body(0).getAngularVelocity()).dot(axis);
}

SpringDesc Joint::spring() const
{
    auto *d = desc_of<RevoluteJointDesc>(*_state, JOINT_REVOLUTE);
    return d ? d->spring : SpringDesc{};
}

MotorDesc Joint::motor() const
{
    auto *d = desc_of<RevoluteJointDesc>(*_state, JOINT_REVOLUTE);
    return d ? d->motor : MotorDesc{};
}

JointLimitPairDesc Joint::limits() const
{
    auto *d = desc_of<RevoluteJointDesc>(*_state, JOINT_REVOLUTE);
    return d ? d->limit : JointLimitPairDesc{};
}

void Joint::set_spring(const SpringDesc &spring)
{
    change<RevoluteJointDesc>(*_state, JOINT_REVOLUTE, [&](auto &d) { d.spring = spring; });
}

void Joint::set_motor(const MotorDesc &motor)
{
    change<RevoluteJointDesc>(*_state, JOINT_REVOLUTE, [&](auto &d) { d.motor = motor; });
}

void Joint::set_limits(const JointLimitPairDesc &limits)
{
    change<RevoluteJointDesc>(*_state, JOINT_REVOLUTE, [&](auto &d) { d.limit = limits; });
}

namespace {

// Where a description keeps its type's own flags; prismatic joints have none.
uint32_t *type_flags_of(JointDesc &d)
{
    switch (d.type()) {
    case JOINT_REVOLUTE:
        return &static_cast<RevoluteJointDesc &>(d).flags;
    case JOINT_SPHERICAL:
        return &static_cast<SphericalJointDesc &>(d).flags;
    case JOINT_DISTANCE:
        return &static_cast<DistanceJointDesc &>(d).flags;
    case JOINT_D6:
        return &static_cast<D6JointDesc &>(d).flags;
    default:
        return nullptr;
    }
}

} // namespace

uint32_t Joint::type_flags() const
{
    uint32_t *flags = type_flags_of(*_state->desc);
    return flags ? *flags : 0;
}

void Joint::set_type_flags(uint32_t flags)
{
    auto desc = _state->desc->clone();
    if (uint32_t *kept = type_flags_of(*desc)) {
        *kept = flags;
        load_from_desc(*desc);
    }
}

void Joint::set_drive_position(const Vec3 &position)
{
    change<D6JointDesc>(*_state, JOINT_D6, [&](auto &d) { d.drive_position = position; });
}

void Joint::set_drive_orientation(const Quat &orientation)
{
    change<D6JointDesc>(*_state, JOINT_D6, [&](auto &d) { d.drive_orientation = orientation; });
}

void Joint::set_drive_linear_velocity(const Vec3 &velocity)
{
    change<D6JointDesc>(*_state, JOINT_D6, [&](auto &d) { d.drive_linear_velocity = velocity; });
}

void Joint::set_drive_angular_velocity(const Vec3 &velocity)
{
    change<D6JointDesc>(*_state, JOINT_D6, [&](auto &d) { d.drive_angular_velocity = velocity; });
}

Joint *create_joint(Scene &scene, const JointDesc &desc)
{
    bool dynamic = (desc.actor[0] && desc.actor[0]->is_dynamic()) || (desc.actor[1] && desc.actor[1]->is_dynamic());
    if (!desc.is_valid() || !dynamic) {
        scene.sdk().report(ERROR_INVALID_PARAMETER, SOURCE, JOINT_DESC_LINE,
                           "Joint description is invalid or joins no dynamic actor (type %d)", int(desc.type()));
        return nullptr;
    }
    return new Joint(scene, desc);
}

void release_joint(Joint &joint) { delete &joint; }

} // namespace vko::px
