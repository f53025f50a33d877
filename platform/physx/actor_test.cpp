/*
 * Exercises rigid-body actors through a running simulation: mass derived from shapes, pushes,
 * swept collision, sleep and teleports, and descriptions that must be refused. Each test or table
 * case builds its own world, so velocities, actor counts and recorded messages start afresh. The
 * usual path is to describe shapes and a body, create the actor, push or move it, simulate, then
 * compare its state with values worked out by hand or by Bullet itself. Forces take effect in the
 * simulate that follows them, so velocities are read after stepping, and a second simulate without
 * a push shows what was used up.
 */
#include "platform/physx/actor.h"

#include "tests/support/physxworlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vko::px {
namespace {

using test::at;
using test::LayerWorld;
using test::STEP;

// The tolerance bounds each component separately, not the distance between the points. A tolerance
// of 0 therefore demands equal components, which the tests use for bodies that must not have been
// moved at all.
void expect_near(const Vec3 &a, const Vec3 &b, float tolerance)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// One tolerance serves both the translation and the nine matrix entries. Comparing matrices avoids
// the sign ambiguity of quaternions, where q and -q are the same rotation.
void expect_near(const Pose &a, const Pose &b, float tolerance)
{
    expect_near(a.t, b.t, tolerance);
    for (int i = 0; i < 3; ++i)
        expect_near(a.M.row[i], b.M.row[i], tolerance);
}

// Rotates by angle radians about z, then places the frame at t. The matrix is filled by rows, so
// turned(0.5f, t) takes the x axis to about (0.878, 0.479, 0).
Pose turned(float angle, Vec3 t)
{
    float c = std::cos(angle), s = std::sin(angle);
    Mat33 m;
    m.row[0] = {c, -s, 0};
    m.row[1] = {s, c, 0};
    m.row[2] = {0, 0, 1};
    return {m, t};
}

// The three shapes get their mass in different ways, and their uneven layout gives a mass frame
// that is both off the actor's origin and turned. That makes a mix-up between actor frame and mass
// frame visible in the numbers.
TEST(PhysxActor, MassFromShapeDensitiesMatchesBulletsCompoundAndTheMassFrameMovesAlone)
{
    LayerWorld layer;
    SphereShapeDesc ball;
    ball.radius = 0.3f;
    ball.local_pose = at(1, 0, 0);
    ball.density = 2.0f;
    BoxShapeDesc brick;
    brick.dimensions = {0.2f, 0.3f, 0.4f};
    brick.local_pose = turned(0.5f, {-0.5f, 0.2f, 0});
    CapsuleShapeDesc rod;
    rod.radius = 0.1f;
    rod.height = 0.5f;
    rod.mass = 2.0f; // its own mass wins over the density
    rod.local_pose = at(0, 0, 0.7f);
    BodyDesc body;
    ActorDesc desc;
    desc.global_pose = turned(0.3f, {3, 4, 5});
    desc.body = &body;
    desc.density = 1.0f;
    desc.shapes = {&ball, &brick, &rod};
    Actor *actor = layer.scene->create_actor(desc);
    ASSERT_NE(actor, nullptr);

    // Density x volume with 0.3³ = 0.027: 2 x 0.1131 is about 0.226.
    float sphere_mass = 2.0f * 4.0f / 3.0f * SIMD_PI * 0.027f;
    // Box dimensions are half extents, hence the factor 8: 8 x 0.024 = 0.192. With the rod's own 2
    // the total is about 2.418.
    float box_mass = 8.0f * 0.2f * 0.3f * 0.4f;
    EXPECT_NEAR(actor->mass(), sphere_mass + box_mass + 2.0f, 1e-5f);

    // An independent reference built straight from Bullet shapes. The compound keeps plain
    // pointers to its children, so they are declared before it and outlive it.
    btSphereShape raw_ball(0.3f);
    btBoxShape raw_brick({0.2f, 0.3f, 0.4f});
    btCapsuleShape raw_rod(0.1f, 0.5f);
    btCompoundShape compound;
    compound.addChildShape(to_bt(ball.local_pose), &raw_ball);
    compound.addChildShape(to_bt(brick.local_pose), &raw_brick);
    compound.addChildShape(to_bt(rod.local_pose), &raw_rod);
    // Bullet pairs masses with children by index, so this order must follow the addChildShape
    // calls above.
    btScalar masses[] = {sphere_mass, box_mass, 2.0f};
    btTransform principal;
    btVector3 inertia;
    // Fills principal with the centre of mass and the axes that make the inertia diagonal, and
    // inertia with that diagonal. The pose comparison below covers the rotation too, so the actor
    // has to arrive at the same axes in the same order.
    compound.calculatePrincipalAxisTransform(masses, principal, inertia);
    expect_near(actor->mass_space_inertia_tensor(), from_bt(inertia), 1e-5f);
    expect_near(actor->c_mass_local_pose(), from_bt(principal), 1e-5f);
    expect_near(actor->c_mass_global_pose(), desc.global_pose * from_bt(principal), 1e-5f);

    // Bullet's body transform sits at the centre of mass, so moving the mass frame has to be
    // offset in both the actor's pose and the shapes' placement. Poses taken before and after must
    // agree, or the actor would jump.
    Pose shape_before = actor->shape(1)->global_pose();
    actor->set_c_mass_offset_local_pose(turned(-1.0f, {0.1f, 0.2f, 0.3f}));
    expect_near(actor->global_pose(), desc.global_pose, 1e-5f);
    expect_near(actor->shape(1)->global_pose(), shape_before, 1e-5f);
    expect_near(actor->c_mass_local_pose().t, {0.1f, 0.2f, 0.3f}, 1e-6f);

    // A density of 0 is accepted here because the total mass above 0 settles the result.
    EXPECT_TRUE(actor->update_mass_from_shapes(0.0f, 10.0f));
    EXPECT_NEAR(actor->mass(), 10.0f, 1e-4f) << "a total mass rescales the shapes' masses";
}

TEST(PhysxActor, ForceModesChangeVelocityByForceImpulseOrAcceleration)
{
    // The torque flag selects both the call that pushes and the velocity that is read back.
    struct Case {
        const char *name;
        ForceMode mode;
        bool torque;
        Vec3 expected; // velocity after one step for a push of (2, 0, 0) on 4 kg
    };
    const float mass = 4.0f;
    // With a step of 1/60 s the expected values are 2 / 4 / 60 = 0.0083 for the force, 0.5 for the
    // impulse and 0.033 for both accelerations. The torque impulse divides by a solid sphere's
    // inertia, 0.4 x 4 x 0.5² = 0.4, giving 5 rad/s.
    const Case cases[] = {
        {"force: F / m over the step", FORCE, false, {2.0f / mass * STEP, 0, 0}},
        {"impulse: F / m at once", IMPULSE, false, {2.0f / mass, 0, 0}},
        {"acceleration: a over the step", ACCELERATION, false, {2.0f * STEP, 0, 0}},
        {"angular acceleration: alpha over the step", ACCELERATION, true, {2.0f * STEP, 0, 0}},
        {"torque impulse: I^-1 L", IMPULSE, true, {2.0f / (0.4f * mass * 0.25f), 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without gravity the push is the sole source of velocity.
        LayerWorld layer({0, 0, 0});
        SphereShapeDesc ball;
        ball.radius = 0.5f;
        ball.mass = mass;
        BodyDesc body;
        // The description's default angular damping is 0.05, which would shave the expected spin;
        // linear damping already defaults to 0.
        body.angular_damping = 0.0f;
        Actor *actor = layer.add(ball, at(0, 0, 0), &body);
        ASSERT_NEAR(actor->mass(), mass, 1e-5f);
        if (c.torque)
            actor->add_torque({2, 0, 0}, c.mode);
        else
            actor->add_force({2, 0, 0}, c.mode);
        layer.step();
        expect_near(c.torque ? actor->angular_velocity() : actor->linear_velocity(), c.expected, 1e-4f);
        // A step with no new push must leave the velocity alone. A force still held from the first
        // step would double it.
        layer.step();
        expect_near(c.torque ? actor->angular_velocity() : actor->linear_velocity(), c.expected, 1e-4f);
    }
    LayerWorld layer({0, 0, 0});
    SphereShapeDesc ball;
    BodyDesc body;
    Actor *spinner = layer.add(ball, at(10, 0, 0), &body);
    spinner->set_max_angular_velocity(3.0f);
    spinner->add_torque({100, 0, 0}, IMPULSE);
    layer.step();
    EXPECT_NEAR(spinner->angular_velocity().magnitude(), 3.0f, 1e-4f) << "clamped after the step";
    Actor *actor = layer.add(ball, at(0, 0, 0), &body);
    // ForceMode has a fixed underlying type, so casting 3 is well defined although no enumerator
    // has that value.
    actor->add_force({1, 0, 0}, ForceMode(3));
    layer.step();
    // Exact zero: the refused push must not leak into the velocity in any amount.
    expect_near(actor->linear_velocity(), {}, 0.0f);
    ASSERT_EQ(layer.output.messages.size(), 1u) << "an unknown mode is refused with a message";
}

// What is added before one simulate of several steps, as an engine frame
// longer than the step adds it once: forces and accelerations act on every
// step of that simulate and are gone after it; impulses act once.
TEST(PhysxActor, ForcesAddedBeforeASimulateActOnAllItsStepsImpulsesOnce)
{
    // Off-centre pushes go through add_force_at_pos, and are expected to change linear and angular
    // velocity together.
    enum Push { FORCE_AT_CENTRE, FORCE_OFF_CENTRE, TORQUE };
    struct Case {
        const char *name;
        ForceMode mode;
        Push push;
        int steps;
        Vec3 linear, angular; // per unit of push, after the simulate
    };
    const float mass = 4.0f, radius = 0.5f;
    // Solid sphere, 2/5 m r²: 0.4 x 4 x 0.25 = 0.4.
    const float inertia = 0.4f * mass * radius * radius;
    // Time a held push acts for: over(3) is 0.05 s, so a unit force on 4 kg gives 0.0125 m/s.
    const auto over = [](int steps) { return float(steps) * STEP; };
    // The off-centre force points along +x at (0, -radius, 0), so its torque r x F is +radius
    // about z. Over three steps that is 0.05 x 0.5 / 0.4 = 0.0625 rad/s per unit. Impulses carry
    // no time factor, whatever the number of steps.
    const Case cases[] = {
        {"force, one step", FORCE, FORCE_AT_CENTRE, 1, {over(1) / mass, 0, 0}, {}},
        {"force, two steps", FORCE, FORCE_AT_CENTRE, 2, {over(2) / mass, 0, 0}, {}},
        {"force, three steps", FORCE, FORCE_AT_CENTRE, 3, {over(3) / mass, 0, 0}, {}},
        {"acceleration, three steps", ACCELERATION, FORCE_AT_CENTRE, 3, {over(3), 0, 0}, {}},
        {"force off the centre turns it on every step", FORCE, FORCE_OFF_CENTRE, 3, {over(3) / mass, 0, 0},
         {0, 0, over(3) * radius / inertia}},
        {"torque, two steps", FORCE, TORQUE, 2, {}, {0, 0, over(2) / inertia}},
        {"angular acceleration, three steps", ACCELERATION, TORQUE, 3, {}, {0, 0, over(3)}},
        {"impulse, three steps: once", IMPULSE, FORCE_AT_CENTRE, 3, {1.0f / mass, 0, 0}, {}},
        {"torque impulse, three steps: once", IMPULSE, TORQUE, 3, {}, {0, 0, 1.0f / inertia}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayerWorld layer({0, 0, 0});
        // Makes the step length STEP, so that simulate(3 * STEP) is split into three steps, as the
        // expected values assume.
        layer.scene->set_timing(STEP, 8);
        SphereShapeDesc ball;
        ball.radius = radius;
        ball.mass = mass;
        BodyDesc body;
        body.angular_damping = 0.0f;
        Actor *actor = layer.add(ball, at(0, 0, 0), &body);
        ASSERT_NEAR(actor->mass(), mass, 1e-5f);
        const float amount = 2.0f;
        for (int i = 0; i < 2; ++i) { // two calls add up
            if (c.push == TORQUE)
                actor->add_torque({0, 0, amount / 2}, c.mode);
            else if (c.push == FORCE_OFF_CENTRE)
                actor->add_force_at_pos({amount / 2, 0, 0}, {0, -radius, 0}, c.mode);
            else
                actor->add_force({amount / 2, 0, 0}, c.mode);
        }
        layer.scene->simulate(c.steps * STEP);
        layer.scene->fetch_results(ALL_FINISHED, true);
        expect_near(actor->linear_velocity(), c.linear * amount, 1e-4f);
        expect_near(actor->angular_velocity(), c.angular * amount, 1e-3f);
        // The same length again with nothing added: the velocities must stay as they were, showing
        // that held pushes ended with the first simulate.
        layer.scene->simulate(c.steps * STEP);
        layer.scene->fetch_results(ALL_FINISHED, true);
        expect_near(actor->linear_velocity(), c.linear * amount, 1e-4f);
        expect_near(actor->angular_velocity(), c.angular * amount, 1e-3f);
    }
}

// A force waits for the simulate; an actor that stops moving or goes in
// the meantime takes nothing, and a simulate of no step uses the force up.
TEST(PhysxActor, HeldForcesFollowTheActorUntilTheSimulate)
{
    LayerWorld layer({0, 0, 0});
    layer.scene->set_timing(STEP, 8);
    SphereShapeDesc ball;
    ball.mass = 1.0f;
    BodyDesc body;
    Actor *frozen = layer.add(ball, at(0, 0, 0), &body);
    Actor *gone = layer.add(ball, at(5, 0, 0), &body);
    Actor *early = layer.add(ball, at(10, 0, 0), &body);
    frozen->add_force({3, 0, 0});
    // Turning kinematic must drop the force already held, not merely suspend it; the end of the
    // test turns the body dynamic again to tell the two apart.
    frozen->raise_body_flag(BODY_KINEMATIC);
    gone->add_force({3, 0, 0});
    // The released actor still has a force waiting. The next simulate must not reach for it, and
    // the pointer is not used after this.
    layer.scene->release_actor(*gone);
    early->add_force({3, 0, 0});
    layer.scene->simulate(0.5f * STEP); // no whole step yet
    layer.scene->fetch_results(ALL_FINISHED, true);
    // Now whole steps do run. Had the force on early survived the short simulate, 3 N on 1 kg
    // would show as 0.05 m/s per step.
    layer.scene->simulate(2 * STEP);
    layer.scene->fetch_results(ALL_FINISHED, true);
    expect_near(frozen->linear_velocity(), {}, 0.0f);
    expect_near(early->linear_velocity(), {}, 0.0f);
    frozen->clear_body_flag(BODY_KINEMATIC);
    layer.step(2);
    SCOPED_TRACE("the force went with the simulate it waited for");
    expect_near(frozen->linear_velocity(), {}, 0.0f);
}

// A plate 2 cm thick dropped at 60 m/s (a metre a step) onto a slab 4 cm
// thick at the origin, resting on it at 3 cm. Without continuous collision
// no step finds them overlapping and the plate passes through.
struct PlateOverSlab {
    static constexpr float RESTING = 0.02f + 0.01f; // the slab's half thickness and the plate's
    LayerWorld layer;
    Actor *plate = nullptr;

    // Sets the switch before any actor exists, so drop() creates the plate under it.
    explicit PlateOverSlab(float continuous_cd) { layer.sdk->set_parameter(PARAM_CONTINUOUS_CD, continuous_cd); }
    // Takes the description by value to set the falling speed without touching the caller's copy.
    // Must run before fall(), which reads plate.
    void drop(BodyDesc body, float height)
    {
        BoxShapeDesc slab;
        slab.dimensions = {2.0f, 2.0f, 0.02f};
        layer.add(slab, at(0, 0, 0), nullptr);
        BoxShapeDesc shape;
        shape.dimensions = {0.5f, 0.5f, 0.01f};
        body.linear_velocity = {0, 0, -60.0f};
        plate = layer.add(shape, at(0, 0, height), &body, 100.0f);
    }
    // The lowest height the plate passed through in a second of steps.
    float fall()
    {
        // Heights are sampled at the end of each step, starting from the present one, so a plate
        // that ends any step beneath the slab leaves a negative minimum.
        float lowest = plate->global_position().z;
        for (int i = 0; i < 60; ++i) {
            layer.step();
            lowest = std::min(lowest, plate->global_position().z);
        }
        return lowest;
    }
};

// The motion threshold is in force once the SDK's switch is on, whether the
// description gave it or it was set while the switch was off; the plate
// then lands on the slab.
TEST(PhysxActor, TheMotionThresholdActsOnceContinuousCollisionIsOnWhereverItWasGiven)
{
    // The two SET values run the same code; they differ in the state of the switch when the setter
    // is called.
    enum Given { IN_DESCRIPTION, SET_WHILE_OFF, SET_WHILE_ON };
    struct Case {
        const char *name;
        Given given;
        std::vector<float> switches; // the SDK's parameter: before the actor is made, then after
        bool in_force;
    };
    const Case cases[] = {
        {"description, switch on before", IN_DESCRIPTION, {1.0f}, true},
        {"description, switched on later", IN_DESCRIPTION, {0.0f, 1.0f}, true},
        {"set while off, switched on later", SET_WHILE_OFF, {0.0f, 1.0f}, true},
        {"set while on", SET_WHILE_ON, {1.0f}, true},
        {"description, switch never on", IN_DESCRIPTION, {0.0f}, false},
        {"description, switched off later", IN_DESCRIPTION, {1.0f, 0.0f}, false},
    };
    const float threshold = 0.5f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlateOverSlab world(c.switches.front());
        BodyDesc body;
        if (c.given == IN_DESCRIPTION)
            body.ccd_motion_threshold = threshold;
        // At a metre a step the centre goes 2.5, 1.5, 0.5, -0.5, give or take a little gravity, so
        // no step ends with the plate in the slab unless it is swept.
        world.drop(body, 2.5f);
        Actor *actor = world.plate;
        if (c.given != IN_DESCRIPTION)
            actor->set_ccd_motion_threshold(threshold);
        // Flipped after the threshold was given, so the change has to reach actors that already
        // exist.
        if (c.switches.size() > 1)
            world.layer.sdk->set_parameter(PARAM_CONTINUOUS_CD, c.switches.back());
        EXPECT_FLOAT_EQ(actor->ccd_motion_threshold(), threshold) << "kept whatever the switch";
        // Bullet skips the sweep for a body whose motion threshold is 0, so that is how the switch
        // being off shows, while the actor still reports the value it was given.
        EXPECT_FLOAT_EQ(actor->bullet_body()->getCcdMotionThreshold(), c.in_force ? threshold : 0.0f);
        const float lowest = world.fall();
        const float z = actor->global_position().z;
        if (c.in_force) {
            EXPECT_NEAR(z, PlateOverSlab::RESTING, 0.01f) << "lands on the slab";
            EXPECT_GT(lowest, 0.0f) << "never through it";
        } else {
            // A second of free fall at 60 m/s ends far beneath the slab, so -10 leaves a wide
            // margin.
            EXPECT_LT(z, -10.0f) << "passes through";
        }
    }
}

// The swept sphere stands for a point at the centre of mass, whatever the
// threshold: the plate comes to rest on the slab's surface, not a sphere's
// radius above it, and never passes through.
TEST(PhysxActor, ASweptBodyComesToRestOnTheSurfaceItMeets)
{
    // All three are below the metre travelled per step, so the plate's motion exceeds the
    // threshold and the sweep takes part in each case.
    for (float threshold : {0.05f, 0.5f, 0.9f}) {
        SCOPED_TRACE(threshold);
        PlateOverSlab world(1.0f);
        BodyDesc body;
        body.ccd_motion_threshold = threshold;
        world.drop(body, 1.5f);
        const float lowest = world.fall();
        EXPECT_NEAR(world.plate->global_position().z, PlateOverSlab::RESTING, 0.003f);
        EXPECT_GT(lowest, 0.02f - 0.01f) << "into the surface by no more than the plate's half thickness";
        EXPECT_LT(world.plate->linear_velocity().magnitude(), 0.1f);
    }
}

// Walks one body through awake, asleep and awake again, then teleports it while it moves, and ends
// with a static actor, whose moves are reported as messages.
TEST(PhysxActor, WakeCountersSleepAndTeleportsKeepTheBodyConsistent)
{
    LayerWorld layer({0, 0, 0});
    SphereShapeDesc ball;
    BodyDesc body;
    Actor *actor = layer.add(ball, at(0, 0, 0), &body);
    EXPECT_FALSE(actor->is_sleeping());
    // The description's default, 20 x 0.02 s.
    EXPECT_NEAR(actor->wake_up_counter(), 0.4f, 1e-6f);
    actor->put_to_sleep();
    EXPECT_TRUE(actor->is_sleeping());
    EXPECT_EQ(actor->wake_up_counter(), 0.0f);
    actor->set_linear_velocity({1, 0, 0});
    EXPECT_FALSE(actor->is_sleeping()) << "a velocity wakes the body";
    actor->wake_up(1.5f);
    EXPECT_NEAR(actor->wake_up_counter(), 1.5f, 1e-6f);
    actor->set_global_pose(turned(1.0f, {5, 6, 7}));
    expect_near(actor->global_pose(), turned(1.0f, {5, 6, 7}), 1e-6f);
    layer.step();
    // The velocity is in the world frame, so the turn of one radian does not deflect it: 5 + 1 x
    // STEP.
    EXPECT_NEAR(actor->global_position().x, 5.0f + STEP, 1e-5f) << "velocity kept across the teleport";

    BoxShapeDesc slab;
    Actor *fixed = layer.add(slab, at(0, 0, -5), nullptr);
    EXPECT_FALSE(fixed->is_dynamic());
    EXPECT_EQ(fixed->mass(), 0.0f);
    // Setting the pose of a static actor still takes effect, but leaves a message.
    fixed->set_global_position({0, 0, -6});
    EXPECT_NEAR(fixed->global_position().z, -6.0f, 1e-6f);
    // Stops the test here when the count is wrong, so the index below stays in range.
    ASSERT_EQ(layer.output.messages.size(), 1u);
    EXPECT_EQ(layer.output.messages[0].text, "Static actor moved");
    fixed->move_global_position({0, 0, 0});
    EXPECT_EQ(layer.output.messages.size(), 2u) << "only kinematic actors move by poses";
}

TEST(PhysxActor, DescriptionsThatCannotMakeABodyAreRefused)
{
    struct Case {
        const char *name;
        float density;
        float mass;
        uint32_t solver_iterations;
        bool with_shape;
    };
    // With a body mass of 0 the mass has to come from density and shapes, so the first two cases
    // remove one of those each. The others keep a usable density and shape and spoil one body
    // value.
    const Case cases[] = {
        {"neither mass nor density", 0.0f, 0.0f, 4, true},
        {"no shape to take a density", 1.0f, 0.0f, 4, false},
        {"negative mass", 1.0f, -1.0f, 4, true},
        {"no solver iterations", 1.0f, 0.0f, 0, true},
        {"too many solver iterations", 1.0f, 0.0f, 256, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayerWorld layer;
        SphereShapeDesc ball;
        BodyDesc body;
        body.mass = c.mass;
        body.solver_iteration_count = c.solver_iterations;
        ActorDesc desc;
        desc.body = &body;
        desc.density = c.density;
        if (c.with_shape)
            desc.shapes.push_back(&ball);
        EXPECT_EQ(layer.scene->create_actor(desc), nullptr);
        // A refusal must leave nothing behind in the scene, and report itself just once.
        EXPECT_EQ(layer.scene->actor_count(), 0u);
        EXPECT_EQ(layer.output.messages.size(), 1u);
    }
}

} // namespace
} // namespace vko::px
