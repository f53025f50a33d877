/*
 * Runs a static box and a dynamic box joined by each kind of joint, steps them and measures how
 * well the joint held. A Rig gives the numbers; Layer builds them through the SDK and Raw builds
 * the same bodies directly in Bullet. Frames fixes the joint frames in each actor's space, and
 * Measure carries them into the world at the bodies' present poses, so both worlds are judged by
 * one check. The later tests use Layer alone, for distance limits, breaking, refusal, actor
 * release, reconfiguring, projection, springs and drives. Each joint must be gone before Layer's
 * destructor releases the scene.
 */
#include "platform/physx/joint.h"

#include "platform/physx/actor.h"
#include "platform/physx/bulletmath.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"
#include "tests/support/physxworlds.h"

#include <btBulletDynamicsCommon.h>
#include <BulletDynamics/ConstraintSolver/btGeneric6DofSpring2Constraint.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vko::px {
namespace {

using test::STEP;
constexpr float PI = 3.14159265f;
const Vec3 GRAVITY{0, -9.81f, 0};

// Records every joint reported as broken and answers with the test's choice: returning true asks
// for the joint to be released, false leaves it to the test.
class Breaks : public UserNotify {
public:
    // With release set to true these pointers outlive their joints, so a test may then count them
    // but must not follow them.
    std::vector<Joint *> joints;
    bool release = false;
    bool on_joint_break(Joint &joint) override
    {
        joints.push_back(&joint);
        return release;
    }
    void on_wake(Actor **, uint32_t) override {}
    void on_sleep(Actor **, uint32_t) override {}
};

// A static box at the top and a dynamic box hanging off it, in the layer
// and in a raw Bullet world with the same parameters.
struct Rig {
    Vec3 top{0, 5, 0};
    // One metre to the side of the top box, so with the default anchor halfway between them the
    // hanging box starts as a level pendulum with an arm of 0.5 m.
    Vec3 hanging{1, 5, 0};
    Vec3 half{0.2f, 0.2f, 0.2f};
    float mass = 2.0f;
    Vec3 spin; // initial angular velocity of the hanging box
    Vec3 anchor{0.5f, 5, 0};
    Vec3 axis{0, 0, 1};
    bool world_side = false; // join the hanging box to the world instead of the top box
};

Pose at(const Vec3 &p)
{
    Pose pose;
    pose.t = p;
    return pose;
}

// The allocator, the message sink and the notify are declared before the SDK because members are
// destroyed in reverse order: the SDK, which is handed the first two, goes first while they still
// exist.
struct Layer {
    test::CountingAllocator allocator;
    test::RecordingOutput messages;
    Breaks breaks;
    Sdk sdk{allocator, messages};
    Scene *scene = nullptr;
    Actor *top = nullptr;
    Actor *hanging = nullptr;

    explicit Layer(const Rig &s)
    {
        SceneDesc desc;
        desc.gravity = GRAVITY;
        desc.user_notify = &breaks;
        sdk.set_parameter(PARAM_MAX_ANGULAR_VELOCITY, 1000.0f); // raw Bullet clamps nothing
        scene = sdk.create_scene(desc);
        scene->set_timing(STEP, 1);
        BoxShapeDesc box;
        box.dimensions = s.half;
        ActorDesc fixed;
        fixed.global_pose = at(s.top);
        fixed.shapes = {&box};
        top = scene->create_actor(fixed);
        BodyDesc body;
        body.mass = s.mass;
        body.angular_velocity = s.spin;
        ActorDesc moving = fixed;
        moving.global_pose = at(s.hanging);
        // The body is what makes this actor dynamic; the top box has the same shape but no body
        // and stays put.
        moving.body = &body;
        hanging = scene->create_actor(moving);
    }
    ~Layer() { sdk.release_scene(*scene); }

    // Fetches after every simulate, because breaks are reported during the fetch and not while the
    // step runs.
    void step(int count)
    {
        for (int i = 0; i < count; ++i) {
            scene->simulate(STEP);
            scene->fetch_results(ALL_FINISHED, true);
        }
    }
};

// The constraint is held here and not by the Bullet world, which keeps a plain pointer to it; a
// Raw without a constraint is also valid.
struct Raw {
    test::RawWorld world{to_bt(GRAVITY)};
    btRigidBody *top, *hanging;
    std::unique_ptr<btTypedConstraint> constraint;

    explicit Raw(const Rig &s)
    {
        btCollisionShape *box = world.keep(new btBoxShape(to_bt(s.half)));
        top = world.add(box, to_bt(at(s.top)), 0.0f);
        hanging = world.add(box, to_bt(at(s.hanging)), s.mass);
        hanging->setAngularVelocity(to_bt(s.spin));
    }
    // Takes the constraint out before the members are destroyed. It is freed ahead of the world,
    // which would otherwise be left with a pointer to freed memory.
    ~Raw()
    {
        if (constraint)
            world.world.removeConstraint(constraint.get());
    }
    void add(std::unique_ptr<btTypedConstraint> c)
    {
        constraint = std::move(c);
        // True turns off collision between the two linked bodies, matching the layer's joints,
        // whose default flags leave JOINT_COLLISION_ENABLED out.
        world.world.addConstraint(constraint.get(), true);
    }
    void step(int count) { world.step(count); }
};

// The joint frames of a description, in each actor's frame: x along the
// axis, y along the normal.
struct Frames {
    btTransform local[2];
    explicit Frames(const JointDesc &d)
    {
        for (int i = 0; i < 2; ++i) {
            btVector3 x = to_bt(d.local_axis[i]).normalized();
            // Takes from the normal its part along x, so y is square to the axis even when the
            // description's normal is not. A normal along the axis would leave a zero vector with
            // no direction to normalize.
            btVector3 y = (to_bt(d.local_normal[i]) - x * x.dot(to_bt(d.local_normal[i]))).normalized();
            btVector3 z = x.cross(y);
            // btMatrix3x3 takes its elements row by row, so listing the x parts first, then the y
            // and z parts, makes x, y and z the columns. Measure reads the joint axis back as
            // column 0.
            local[i] = btTransform(btMatrix3x3(x.x(), y.x(), z.x(), x.y(), y.y(), z.y(), x.z(), y.z(), z.z()),
                                   to_bt(d.local_anchor[i]));
        }
    }
};

// What the checks look at: the two joint frames in world space.
struct Measure {
    btTransform a, b;
    float anchor_gap() const { return (a.getOrigin() - b.getOrigin()).length(); }
    // Frame b's orientation as seen from frame a; it is the identity when the two frames are
    // aligned, however the pair is turned in the world.
    btQuaternion relative() const { return a.getRotation().inverse() * b.getRotation(); }
    // Turn of frame b about frame a's x axis.
    float twist() const
    {
        // Keeps just the part of the rotation about x, so a swing does not count as twist.
        btQuaternion q = relative();
        float angle = 2.0f * std::atan2(q.x(), q.w());
        // A quaternion and its negative are the same rotation, but the doubled angle then differs
        // by a full turn. A twist of 0.5 may arrive as x = -0.247, w = -0.969, which gives about
        // -5.78; adding 2 pi brings it back to 0.5.
        return angle > PI ? angle - 2 * PI : angle < -PI ? angle + 2 * PI : angle;
    }
    float swing() const
    {
        btVector3 bx = b.getBasis().getColumn(0);
        // Compares the two x axes alone, so twist has no effect. Rounding can push the dot product
        // just past 1, where acos gives NaN, hence the clamp.
        return std::acos(std::clamp(bx.dot(a.getBasis().getColumn(0)), btScalar(-1), btScalar(1)));
    }
    // Signed slide of b's origin along a's axis; across() is the length of what remains at right
    // angles to it, which a sliding joint must keep near zero.
    float along() const { return (b.getOrigin() - a.getOrigin()).dot(a.getBasis().getColumn(0)); }
    float across() const
    {
        btVector3 d = b.getOrigin() - a.getOrigin();
        return (d - a.getBasis().getColumn(0) * d.dot(a.getBasis().getColumn(0))).length();
    }
};

Measure measure(const Layer &layer, const Frames &f, bool world_side)
{
    // Joined to the world, the first joint frame is already in world space, so it is used under
    // the identity and the top box plays no part.
    btTransform a = world_side ? btTransform::getIdentity() : to_bt(layer.top->global_pose());
    return {a * f.local[0], to_bt(layer.hanging->global_pose()) * f.local[1]};
}

Measure measure(const Raw &raw, const Frames &f, bool world_side)
{
    btTransform a = world_side ? btTransform::getIdentity() : raw.top->getWorldTransform();
    return {a * f.local[0], raw.hanging->getWorldTransform() * f.local[1]};
}

// Bullet's hinge and slider take their axis along z and x of their frames.
btTransform hinge_frame(const btTransform &frame)
{
    // A quarter turn about y lays the new z on the old x, which is where the hinge wants its axis,
    // and the new x on the old -z. Both bodies' frames get the same turn, so the angle between
    // them is unchanged. The slider's axis is x already and needs no such turn.
    return frame * btTransform(btQuaternion(btVector3(0, 1, 0), PI / 2));
}

// Bullet's six-degree-of-freedom joint, locked but for the turn about x.
std::unique_ptr<btGeneric6DofSpring2Constraint> raw_turn_about_x(Raw &r, const Frames &f)
{
    auto c = std::make_unique<btGeneric6DofSpring2Constraint>(*r.top, *r.hanging, f.local[0], f.local[1]);
    // Axes 0 to 2 are linear and 3 to 5 angular. Equal limits lock an axis.
    for (int axis = 0; axis < 6; ++axis)
        c->setLimit(axis, 0, 0);
    // A lower limit above the upper one means free to Bullet, so this undoes the lock on the turn
    // about x.
    c->setLimit(3, 1, -1);
    return c;
}

// One joint described twice, for the layer and for Bullet, with a check that both results must
// pass. An empty raw skips the comparison, and an empty after_create means nothing is added once
// the joint exists.
struct JointCase {
    const char *name;
    Rig setup;
    std::function<std::unique_ptr<JointDesc>()> desc;
    std::function<std::unique_ptr<btTypedConstraint>(Raw &, const Frames &)> raw;
    std::function<void(const Measure &)> check;
    std::function<void(Joint &, Layer &)> after_create; // limit planes and the like
};

// Fills in what depends on the rig. The actors must be set before the anchor and axis, because
// those setters turn world values into local ones through the actors' poses. Local anchors and
// axes chosen by the case are replaced here.
std::unique_ptr<JointDesc> placed(std::unique_ptr<JointDesc> d, Layer &layer, const Rig &s)
{
    d->actor[0] = s.world_side ? nullptr : layer.top;
    d->actor[1] = layer.hanging;
    d->set_global_anchor(s.anchor);
    d->set_global_axis(s.axis);
    return d;
}

// The two anchors are one point when the joint is made, so any gap is drift; up to 1 cm is
// accepted.
void expect_holds(const Measure &m) { EXPECT_LT(m.anchor_gap(), 0.01f); }

TEST(Joints, HoldAfter120StepsAsRawBulletDoes)
{
    Rig spinning;
    // Spin about all three axes, so that a hinge has to take up the part that is not about its own
    // axis and a ball joint is turned out of the plane of its swing.
    spinning.spin = {1.5f, 0.5f, 3.0f};
    Rig vertical_axis = spinning;
    // Gravity has no turning effect about a vertical axis, so the motor, spring or drive of these
    // cases alone decides the rate of turn.
    vertical_axis.axis = {0, 1, 0};
    vertical_axis.spin = {0, 4.0f, 0};
    Rig slope; // the slide runs down a slope: gravity pushes against the far plane
    slope.axis = Vec3{1, -1, 0} * (1.0f / std::sqrt(2.0f));
    // The slide passes through the box's centre, so its weight pushes it along the axis without
    // trying to tip it.
    slope.anchor = slope.hanging;
    Rig to_world = spinning;
    to_world.world_side = true;

    std::vector<JointCase> cases = {
        {"spherical", spinning, [] { return std::make_unique<SphericalJointDesc>(); },
         [](Raw &r, const Frames &f) {
             return std::make_unique<btPoint2PointConstraint>(*r.top, *r.hanging, f.local[0].getOrigin(),
                                                              f.local[1].getOrigin());
         },
         expect_holds, {}},
        {"spherical with twist and swing limits", spinning,
         [] {
             auto d = std::make_unique<SphericalJointDesc>();
             d->flags = SPHERICAL_TWIST_LIMIT_ENABLED | SPHERICAL_SWING_LIMIT_ENABLED;
             d->twist_limit.low.value = -0.2f;
             d->twist_limit.high.value = 0.4f;
             d->swing_limit.value = 0.6f;
             return d;
         },
         [](Raw &r, const Frames &f) {
             // Bullet's cone twist limit is symmetric, while the wanted range is -0.2 to 0.4. Its
             // middle is 0.1 and its half width 0.3, so frame A is turned by 0.1 and the twist
             // limited to 0.3 either way: 0.1 - 0.3 = -0.2 and 0.1 + 0.3 = 0.4.
             btTransform turned = f.local[0] * btTransform(btQuaternion(btVector3(1, 0, 0), 0.1f));
             auto c = std::make_unique<btConeTwistConstraint>(*r.top, *r.hanging, turned, f.local[1]);
             c->setLimit(0.6f, 0.6f, 0.3f);
             return c;
         },
         [](const Measure &m) {
             expect_holds(m);
             EXPECT_GE(m.twist(), -0.2f - 0.05f);
             EXPECT_LE(m.twist(), 0.4f + 0.05f);
             EXPECT_LE(m.swing(), 0.6f + 0.05f);
         },
         {}},
        {"revolute with limit", spinning,
         [] {
             auto d = std::make_unique<RevoluteJointDesc>();
             d->flags = REVOLUTE_LIMIT_ENABLED;
             d->limit.low.value = -0.5f;
             d->limit.high.value = 0.5f;
             return d;
         },
         [](Raw &r, const Frames &f) {
             auto c = std::make_unique<btHingeConstraint>(*r.top, *r.hanging, hinge_frame(f.local[0]),
                                                          hinge_frame(f.local[1]));
             c->setLimit(-0.5f, 0.5f);
             return c;
         },
         [](const Measure &m) {
             expect_holds(m);
             EXPECT_LT(m.swing(), 0.01f); // turns about its axis only
             EXPECT_GE(m.twist(), -0.5f - 0.02f);
             EXPECT_LE(m.twist(), 0.5f + 0.02f);
         },
         {}},
        {"revolute with motor", vertical_axis,
         [] {
             auto d = std::make_unique<RevoluteJointDesc>();
             d->flags = REVOLUTE_MOTOR_ENABLED;
             d->motor.vel_target = 2.0f;
             // The layer takes a torque here. Bullet's hinge takes the largest impulse per step
             // instead, so the raw side multiplies the same 100 by STEP.
             d->motor.max_force = 100.0f;
             return d;
         },
         [](Raw &r, const Frames &f) {
             auto c = std::make_unique<btHingeConstraint>(*r.top, *r.hanging, hinge_frame(f.local[0]),
                                                          hinge_frame(f.local[1]));
             // Bullet's hinge motor drives the first body against the second.
             c->enableAngularMotor(true, -2.0f, 100.0f * STEP);
             return c;
         },
         expect_holds,
         {}},
        {"revolute with spring", vertical_axis,
         [] {
             auto d = std::make_unique<RevoluteJointDesc>();
             d->flags = REVOLUTE_SPRING_ENABLED;
             // Stiffness 5, damping 1, target 0.3 radians, in the order of SpringDesc; the raw
             // side sets the same three values one by one.
             d->spring = {5.0f, 1.0f, 0.3f};
             return d;
         },
         [](Raw &r, const Frames &f) {
             auto c = raw_turn_about_x(r, f);
             c->enableSpring(3, true);
             c->setStiffness(3, 5.0f);
             c->setDamping(3, 1.0f);
             c->setEquilibriumPoint(3, -0.3f); // Bullet measures B's turn against A negated
             return c;
         },
         expect_holds,
         {}},
        {"distance", to_world,
         [] {
             // With no raw constraint and an empty check, this case asks that the joint is still
             // simulating and has reported no break after the run. DistanceStaysBetweenItsLimits
             // measures the length.
             auto d = std::make_unique<DistanceJointDesc>();
             d->flags = DISTANCE_MIN_ENABLED | DISTANCE_MAX_ENABLED;
             d->local_anchor[1] = {-0.2f, 0, 0};
             d->min_distance = d->max_distance = 0.8f;
             return d;
         },
         {},
         [](const Measure &) {},
         {}},
        {"prismatic between two limit planes", slope, [] { return std::make_unique<PrismaticJointDesc>(); },
         [](Raw &r, const Frames &f) {
             // The last argument makes frame A the reference for the linear limits, so they run
             // along the same axis as Measure::along(). The zero angular limits stop the box from
             // turning about that axis.
             auto c = std::make_unique<btSliderConstraint>(*r.top, *r.hanging, f.local[0], f.local[1], true);
             c->setLowerLinLimit(-0.1f);
             c->setUpperLinLimit(0.2f);
             c->setLowerAngLimit(0.0f);
             c->setUpperAngLimit(0.0f);
             return c;
         },
         [](const Measure &m) {
             EXPECT_LT(m.across(), 0.01f);
             EXPECT_LT(m.relative().getAngle(), 0.01f);
             EXPECT_GE(m.along(), -0.1f - 0.01f);
             EXPECT_LE(m.along(), 0.2f + 0.01f);
             EXPECT_GT(m.along(), 0.15f); // it did slide down to the far plane
         },
         [](Joint &joint, Layer &) {
             // As the constraint manager sets them: the point at the anchor on the second actor.
             Vec3 p = joint.global_anchor(), a = joint.global_axis();
             // The point must stay on the positive side of each plane, so the normals face each
             // other. The far plane, at 0.2 with normal -a, admits slides up to 0.2; the near one,
             // at -0.1 with normal a, admits slides from -0.1 up. Together they match the raw
             // slider's limits.
             joint.set_limit_point(p);
             EXPECT_TRUE(joint.add_limit_plane(a * -1.0f, p + a * 0.2f));
             EXPECT_TRUE(joint.add_limit_plane(a, p + a * -0.1f));
         }},
        {"six degrees: linear locked, twist limited, swing driven to a position", spinning,
         [] {
             auto d = std::make_unique<D6JointDesc>();
             d->x_motion = d->y_motion = d->z_motion = D6_MOTION_LOCKED;
             d->twist_motion = D6_MOTION_LIMITED;
             d->twist_limit.low.value = -0.3f;
             d->twist_limit.high.value = 0.3f;
             // The swings keep their default free motion, so the drive's spring of 200 and damping
             // of 10 is what resists them; the raw side gives axes 4 and 5 the same spring.
             d->swing_drive = {D6_DRIVE_POSITION, 200.0f, 10.0f, FLT_MAX};
             return d;
         },
         [](Raw &r, const Frames &f) {
             auto c = std::make_unique<btGeneric6DofSpring2Constraint>(*r.top, *r.hanging, f.local[0], f.local[1]);
             for (int axis = 0; axis < 3; ++axis)
                 c->setLimit(axis, 0, 0);
             c->setLimit(3, -0.3f, 0.3f);
             for (int axis = 4; axis < 6; ++axis) {
                 c->setLimit(axis, 1, -1);
                 c->enableSpring(axis, true);
                 c->setStiffness(axis, 200.0f);
                 c->setDamping(axis, 10.0f);
                 c->setEquilibriumPoint(axis, 0.0f);
             }
             return c;
         },
         [](const Measure &m) {
             expect_holds(m);
             EXPECT_GE(m.twist(), -0.3f - 0.02f);
             EXPECT_LE(m.twist(), 0.3f + 0.02f);
         },
         {}},
        {"six degrees: free swing, twist velocity drive", vertical_axis,
         [] {
             auto d = std::make_unique<D6JointDesc>();
             d->x_motion = d->y_motion = d->z_motion = D6_MOTION_LOCKED;
             // Both swings are locked in this case. The twist keeps its default free motion, so it
             // is the one turn left for the drive.
             d->swing1_motion = d->swing2_motion = D6_MOTION_LOCKED;
             d->twist_drive = {D6_DRIVE_VELOCITY, 0.0f, 0.0f, 500.0f};
             d->drive_angular_velocity = {1.0f, 0, 0};
             return d;
         },
         [](Raw &r, const Frames &f) {
             auto c = raw_turn_about_x(r, f);
             c->enableMotor(3, true);
             c->setTargetVelocity(3, -1.0f); // in Bullet's terms, as above
             c->setMaxMotorForce(3, 500.0f);
             return c;
         },
         [](const Measure &m) {
             expect_holds(m);
             EXPECT_LT(m.swing(), 0.01f);
             // Turning B against A at the drive's velocity: its twist is near 2 radians.
             EXPECT_GT(m.twist(), 1.5f);
         },
         {}},
    };

    for (const JointCase &c : cases) {
        SCOPED_TRACE(c.name);
        Layer layer(c.setup);
        auto desc = placed(c.desc(), layer, c.setup);
        // The frames are local to the actors, so they can be taken once here and still hold after
        // the bodies have moved.
        Frames frames(*desc);
        Joint *joint = create_joint(*layer.scene, *desc);
        ASSERT_NE(joint, nullptr) << (layer.messages.messages.empty() ? "" : layer.messages.messages.back().text);
        if (c.after_create)
            c.after_create(*joint, layer);
        layer.step(120);
        Measure ours = measure(layer, frames, c.setup.world_side);
        {
            SCOPED_TRACE("layer");
            c.check(ours);
        }
        EXPECT_EQ(joint->state(), JOINT_SIMULATING);
        EXPECT_TRUE(layer.breaks.joints.empty());
        btVector3 x = ours.a.getBasis().getColumn(0);
        // The top box and the world do not turn, so the hanging box's own angular velocity along
        // the joint axis is the joint's rate. It is read before the joint is released.
        float our_rate = (layer.hanging->bullet_body()->getAngularVelocity()).dot(x);
        release_joint(*joint);
        if (!c.raw)
            continue;
        Raw raw(c.setup);
        raw.add(c.raw(raw, frames));
        raw.step(120);
        Measure theirs = measure(raw, frames, c.setup.world_side);
        {
            SCOPED_TRACE("raw Bullet");
            c.check(theirs);
        }
        // Driven joints end at raw Bullet's rate of turn.
        float their_rate = raw.hanging->getAngularVelocity().dot(theirs.a.getBasis().getColumn(0));
        // The positions need not agree between the two worlds, but the rate of turn about the axis
        // must, within 0.1 rad/s.
        EXPECT_NEAR(our_rate, their_rate, 0.1f);
    }
}

TEST(Joints, DistanceStaysBetweenItsLimits)
{
    struct Case {
        const char *name;
        uint32_t flags;
        float min, max;
    } cases[] = {
        {"stiff", DISTANCE_MIN_ENABLED | DISTANCE_MAX_ENABLED, 0.8f, 0.8f},
        {"rope", DISTANCE_MAX_ENABLED, 0.0f, 0.9f},
        {"rod that may shorten", DISTANCE_MIN_ENABLED | DISTANCE_MAX_ENABLED, 0.5f, 0.8f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig s;
        s.spin = {0, 0, 4.0f};
        Layer layer(s);
        DistanceJointDesc d;
        d.actor[0] = layer.top;
        d.actor[1] = layer.hanging;
        d.set_global_anchor({0.2f, 5, 0});
        // Must follow set_global_anchor, which writes both local anchors. The ends now sit on the
        // facing sides of the boxes, at x = 0.2 and x = 0.8, so the joint starts 0.6 m long. That
        // is inside the rope's and the rod's limits but 0.2 m short for the stiff case, which has
        // to be put right within the first step.
        d.local_anchor[1] = {-0.2f, 0, 0};
        d.flags = c.flags;
        d.min_distance = c.min;
        d.max_distance = c.max;
        Joint *joint = create_joint(*layer.scene, d);
        ASSERT_NE(joint, nullptr);
        for (int i = 0; i < 120; ++i) {
            layer.step(1);
            Vec3 a = layer.top->global_pose() * d.local_anchor[0];
            Vec3 b = layer.hanging->global_pose() * d.local_anchor[1];
            float length = (b - a).magnitude();
            if (c.flags & DISTANCE_MIN_ENABLED) {
                ASSERT_GE(length, c.min - 0.01f) << "step " << i;
            }
            // Needs no test of the flags, because all three cases set a maximum.
            ASSERT_LE(length, c.max + 0.01f) << "step " << i;
        }
        // The body fell: the joint did the holding.
        EXPECT_LT(layer.hanging->global_pose().t.y, 5.0f - 0.3f);
        release_joint(*joint);
    }
}

TEST(Joints, BreakUnderLoadAndAreReportedOnce)
{
    struct Case {
        const char *name;
        std::function<std::unique_ptr<JointDesc>()> desc;
    } cases[] = {
        {"spherical", [] { return std::make_unique<SphericalJointDesc>(); }},
        {"revolute", [] { return std::make_unique<RevoluteJointDesc>(); }},
        {"six degrees locked", [] {
             auto d = std::make_unique<D6JointDesc>();
             d->x_motion = d->y_motion = d->z_motion = D6_MOTION_LOCKED;
             return d;
         }},
        {"distance", [] {
             auto d = std::make_unique<DistanceJointDesc>();
             d->flags = DISTANCE_MAX_ENABLED;
             d->max_distance = 0.1f;
             return d;
         }},
    };
    for (const Case &c : cases) {
        // The weight is 10 * 9.81, about 98 N, so 40 N has to give way and a million has to hold.
        for (float max_force : {40.0f, 1e6f}) {
            SCOPED_TRACE(std::string(c.name) + (max_force < 100 ? " weak" : " strong"));
            Rig s;
            s.mass = 10.0f; // about 98 N of weight, more when it swings
            Layer layer(s);
            layer.breaks.release = false;
            auto d = placed(c.desc(), layer, s);
            d->max_force = d->max_torque = max_force;
            Joint *joint = create_joint(*layer.scene, *d);
            ASSERT_NE(joint, nullptr);
            // Taken while the joint is alive, so the test can ask after the release whether it is
            // gone without touching the old pointer.
            Handle<Joint> handle = joint->handle();
            layer.step(120);
            if (max_force < 100) {
                // The steps go on after the break, so a count of one also shows that it is not
                // reported again.
                ASSERT_EQ(layer.breaks.joints.size(), 1u);
                EXPECT_EQ(layer.breaks.joints[0], joint);
                EXPECT_EQ(joint->state(), JOINT_BROKEN);
                EXPECT_LT(layer.hanging->global_pose().t.y, 3.0f); // it fell once let go
            } else {
                EXPECT_TRUE(layer.breaks.joints.empty());
                EXPECT_EQ(joint->state(), JOINT_SIMULATING);
            }
            EXPECT_TRUE(handle.alive());
            release_joint(*joint);
            EXPECT_FALSE(handle.alive());
        }
    }
}

TEST(Joints, BrokenJointIsReleasedWhenTheNotifyAsks)
{
    Rig s;
    s.mass = 10.0f;
    Layer layer(s);
    layer.breaks.release = true;
    auto d = placed(std::make_unique<SphericalJointDesc>(), layer, s);
    d->max_force = d->max_torque = 10.0f;
    Handle<Joint> handle = create_joint(*layer.scene, *d)->handle();
    layer.step(10);
    EXPECT_EQ(layer.breaks.joints.size(), 1u);
    // The joint went away during a fetch, as the notify asked, so the test must not release it
    // itself.
    EXPECT_FALSE(handle.alive());
}

TEST(Joints, RefusedDescriptions)
{
    Rig s;
    Layer layer(s);
    struct Case {
        const char *name;
        // Changes one thing in a description that otherwise has its default values and the rig's
        // two actors, so a refusal can be put down to that change.
        std::function<void(SphericalJointDesc &)> spoil;
    } cases[] = {
        {"one actor twice", [&](SphericalJointDesc &d) { d.actor[0] = d.actor[1]; }},
        {"no dynamic actor", [&](SphericalJointDesc &d) { d.actor[1] = nullptr; }},
        {"axis not of unit length", [](SphericalJointDesc &d) { d.local_axis[0] = {0, 0, 2}; }},
        {"normal along the axis", [](SphericalJointDesc &d) { d.local_normal[1] = d.local_axis[1]; }},
        {"no breaking force", [](SphericalJointDesc &d) { d.max_force = 0.0f; }},
        {"twist limits crossed", [](SphericalJointDesc &d) {
             // The twist limit flag stays off here: crossed limits are refused even when they are
             // not in use.
             d.twist_limit.low.value = 0.5f;
             d.twist_limit.high.value = 0.1f;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SphericalJointDesc d;
        d.actor[0] = layer.top;
        d.actor[1] = layer.hanging;
        c.spoil(d);
        // Counted afresh for each case, so that exactly one new message is expected for each
        // refusal.
        size_t before = layer.messages.messages.size();
        EXPECT_EQ(create_joint(*layer.scene, d), nullptr);
        EXPECT_EQ(layer.messages.messages.size(), before + 1);
    }
}

TEST(Joints, ReleasedActorLetsGoOfItsJoint)
{
    Rig s;
    Layer layer(s);
    auto d = placed(std::make_unique<RevoluteJointDesc>(), layer, s);
    Joint *joint = create_joint(*layer.scene, *d);
    ASSERT_NE(joint, nullptr);
    layer.step(5);
    layer.scene->release_actor(*layer.hanging);
    // The actor is gone, so the pointer is cleared to keep later code from using it.
    layer.hanging = nullptr;
    EXPECT_EQ(joint->state(), JOINT_UNBOUND);
    Actor *a0, *a1;
    joint->actors(&a0, &a1);
    EXPECT_EQ(a0, layer.top);
    EXPECT_EQ(a1, nullptr);
    // Stepping with an unbound joint in the scene must work; the joint stays there until it is
    // released below.
    layer.step(5);
    release_joint(*joint);
    layer.step(1);
}

TEST(Joints, ReconfigureFromADescriptionAndByParts)
{
    Rig s;
    s.spin = {0, 0, 3.0f};
    Layer layer(s);
    auto d = placed(std::make_unique<RevoluteJointDesc>(), layer, s);
    Frames frames(*d);
    Joint *joint = create_joint(*layer.scene, *d);
    ASSERT_NE(joint, nullptr);
    layer.step(10);

    auto saved = joint->save_to_desc();
    ASSERT_EQ(saved->type(), JOINT_REVOLUTE);
    auto &revolute = static_cast<RevoluteJointDesc &>(*saved);
    // The saved description keeps the joint's frames and actors, so loading it changes just the
    // limits and the frames taken above still apply.
    revolute.flags = REVOLUTE_LIMIT_ENABLED;
    revolute.limit.low.value = -0.1f;
    revolute.limit.high.value = 0.1f;
    EXPECT_TRUE(joint->load_from_desc(revolute));
    // The steps and the twist check that follow also show that a refused description leaves the
    // limits loaded before it in force.
    EXPECT_FALSE(joint->load_from_desc(SphericalJointDesc{})); // another type
    layer.step(60);
    float twist = measure(layer, frames, false).twist();
    EXPECT_GE(twist, -0.12f);
    EXPECT_LE(twist, 0.12f);
    EXPECT_NEAR(joint->angle(), twist, 0.01f);

    // The joint was last seen at -0.12 or above, outside the new range, so the limit has to push
    // it in. The tolerance below accepts -0.32 to -0.22, which takes in the whole range and a
    // little slack.
    joint->set_limits({{-0.3f}, {-0.25f}});
    layer.step(60);
    EXPECT_NEAR(measure(layer, frames, false).twist(), -0.27f, 0.05f);
    EXPECT_EQ(joint->limits().high.value, -0.25f);

    // Leaves out the limit flag on purpose: a motor turning at -1.5 rad/s would otherwise come to
    // rest against the limit at -0.3.
    joint->set_type_flags(REVOLUTE_MOTOR_ENABLED);
    // The box weighs about 19.6 N on a 0.5 m arm, so gravity needs at most about 9.8 of the 1000
    // allowed, and the motor can hold its speed all the way round.
    joint->set_motor({-1.5f, 1000.0f, false});
    layer.step(60);
    EXPECT_NEAR(joint->velocity(), -1.5f, 0.05f);
    EXPECT_EQ(joint->motor().vel_target, -1.5f);
    release_joint(*joint);
}

TEST(Joints, ProjectionPutsADriftedBodyBack)
{
    struct Case {
        const char *name;
        JointProjectionMode mode;
        bool back;
    } cases[] = {{"projected", PROJECTION_POINT_MINDIST, true}, {"not projected", PROJECTION_NONE, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig s;
        Layer layer(s);
        // A fixed joint as the constraint manager makes one with projection 2.
        auto d = placed(std::make_unique<D6JointDesc>(), layer, s);
        auto &fixed = static_cast<D6JointDesc &>(*d);
        fixed.x_motion = fixed.y_motion = fixed.z_motion = D6_MOTION_LOCKED;
        fixed.swing1_motion = fixed.swing2_motion = fixed.twist_motion = D6_MOTION_LOCKED;
        fixed.projection_mode = c.mode;
        fixed.projection_distance = 0.05f;
        fixed.projection_angle = 0.0436f;
        Frames frames(*d);
        Joint *joint = create_joint(*layer.scene, *d);
        ASSERT_NE(joint, nullptr);
        layer.step(5);
        Pose away = layer.hanging->global_pose();
        away.t = away.t + Vec3{0, -0.5f, 0.3f};
        away.M = Mat33::from_quat(from_bt(btQuaternion(btVector3(0, 1, 0), 0.7f)));
        // Moves the body without regard to the joint. The anchors end up roughly 0.8 m apart and
        // the turn is 0.7 radians, both far beyond the projection's tolerances of 0.05 and 0.0436.
        layer.hanging->set_global_pose(away);
        // A single step, because without projection the solver would go on closing the gap over
        // later steps and the two cases would grow alike.
        layer.step(1);
        Measure m = measure(layer, frames, false);
        if (c.back) {
            EXPECT_LT(m.anchor_gap(), 0.05f);
            EXPECT_LT(m.relative().getAngle(), 0.0436f);
        } else {
            EXPECT_GT(m.anchor_gap(), 0.2f);
        }
        release_joint(*joint);
    }
}

TEST(Joints, SphericalTwistSpringTurnsTowardsItsTarget)
{
    Rig s;
    // Gravity also pulls the swing back to zero here, and has no turning effect about the vertical
    // axis, so the twist spring alone decides the twist.
    s.hanging = {0, 4, 0}; // straight below: gravity pulls along the twist axis
    s.anchor = {0, 4.5f, 0};
    s.axis = {0, 1, 0};
    Layer layer(s);
    auto d = placed(std::make_unique<SphericalJointDesc>(), layer, s);
    auto &spherical = static_cast<SphericalJointDesc &>(*d);
    spherical.flags = SPHERICAL_TWIST_SPRING_ENABLED | SPHERICAL_SWING_SPRING_ENABLED;
    spherical.twist_spring = {2.0f, 0.5f, 0.6f};
    spherical.swing_spring = {2.0f, 0.5f, 0.0f};
    Frames frames(*d);
    Joint *joint = create_joint(*layer.scene, *d);
    ASSERT_NE(joint, nullptr);
    // Long enough for the damped springs to settle, since the checks are on the resting pose.
    layer.step(600);
    Measure m = measure(layer, frames, false);
    expect_holds(m);
    EXPECT_NEAR(m.twist(), 0.6f, 0.05f);
    EXPECT_LT(m.swing(), 0.05f);
    release_joint(*joint);
}

TEST(Joints, SixDegreeDrivesFollowTheirSetters)
{
    Rig s;
    s.axis = {1, 0, 0};
    s.anchor = s.hanging; // gravity neither turns nor slides it
    Layer layer(s);
    auto d = placed(std::make_unique<D6JointDesc>(), layer, s);
    auto &six = static_cast<D6JointDesc &>(*d);
    // The locked directions carry the weight, as the axis is level, which leaves the slide and the
    // twist to their drives. The twist motion keeps its default, free.
    six.y_motion = six.z_motion = D6_MOTION_LOCKED;
    six.x_motion = D6_MOTION_LIMITED; // slides along the axis, within 0.5 m
    six.linear_limit.value = 0.5f;
    six.swing1_motion = six.swing2_motion = D6_MOTION_LOCKED;
    six.x_drive = {D6_DRIVE_POSITION, 200.0f, 20.0f, FLT_MAX};
    six.twist_drive = {D6_DRIVE_POSITION, 200.0f, 20.0f, FLT_MAX};
    Frames frames(*d);
    Joint *joint = create_joint(*layer.scene, *d);
    ASSERT_NE(joint, nullptr);
    joint->set_drive_position({0.2f, 0, 0});
    // A turn of 0.5 about the joint's x axis, which is pure twist and so is followed by the twist
    // drive.
    joint->set_drive_orientation(from_bt(btQuaternion(btVector3(1, 0, 0), 0.5f)));
    layer.step(180);
    Measure m = measure(layer, frames, false);
    EXPECT_NEAR(m.along(), 0.2f, 0.01f);
    EXPECT_LT(m.across(), 0.01f);
    EXPECT_NEAR(m.twist(), 0.5f, 0.03f);

    joint->set_drive_position({-0.9f, 0, 0}); // beyond the linear limit
    // Saved after the new drive position is set, so the description carries the -0.9 and loading
    // it back does not undo the setter.
    auto saved = joint->save_to_desc();
    auto &velocity = static_cast<D6JointDesc &>(*saved);
    velocity.twist_drive = {D6_DRIVE_VELOCITY, 0.0f, 0.0f, 500.0f};
    ASSERT_TRUE(joint->load_from_desc(velocity));
    // Set after the load, because the loaded description brings its own drive velocity and would
    // replace one set earlier.
    joint->set_drive_angular_velocity({-2.0f, 0, 0});
    layer.step(120);
    m = measure(layer, frames, false);
    EXPECT_GE(m.along(), -0.5f - 0.01f);
    // The drive aims for -0.9 but the limit stands at -0.5, so the box must come to rest close to
    // the limit, which shows that the position drive outlived the reload.
    EXPECT_LT(m.along(), -0.45f); // driven against the limit
    btVector3 x = m.a.getBasis().getColumn(0);
    EXPECT_NEAR(layer.hanging->bullet_body()->getAngularVelocity().dot(x), -2.0f, 0.05f);
    release_joint(*joint);
}

} // namespace
} // namespace vko::px
