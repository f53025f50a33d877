/*
 * Tests the wheel model by running a four-wheeled car on a flat floor and reading back contacts,
 * axle speeds and the car's motion. Each test builds its own car world and lets the scene take
 * steps, with wheel values set directly in the wheel descriptions. Contacts are found during a
 * step, so a changed setting shows only after the next one. The driving tests first let the car
 * settle on its springs.
 */
#include "platform/physx/shape.h"

#include "tests/support/physxworlds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vko::px {
namespace {

using test::at;
using test::LayerWorld;

constexpr float MASS = 400.0f;
constexpr float SPRING = 4500.0f;
constexpr float GRAVITY = 9.81f;

// A wheel whose y axis is world up and whose z axis is the chassis's y, as
// vehicles make them.
WheelShapeDesc wheel_at(float x, float y)
{
    WheelShapeDesc wheel;
    // Column 1 is (0, 0, 1), the axis the suspension ray runs down, and column 2 is (0, 1, 0), the
    // rolling direction. The -1 in x keeps the determinant at 1, so this stays a rotation and not
    // a mirror image.
    wheel.local_pose.M.row[0] = {-1, 0, 0};
    wheel.local_pose.M.row[1] = {0, 0, 1};
    wheel.local_pose.M.row[2] = {0, 1, 0};
    wheel.local_pose.t = {x, y, 0};
    wheel.radius = 0.4f;
    wheel.suspension_travel = 0.35f;
    wheel.suspension_spring = SPRING;
    wheel.suspension_damper = 1000.0f;
    wheel.inverse_wheel_mass = 0.1f;
    // The lateral slip flag is not set, so sideways slip goes to the tire function as an angle.
    wheel.wheel_flags = WHEEL_AXIS_CONTACT_NORMAL | WHEEL_INPUT_LNG_SLIPVELOCITY;
    wheel.groups_mask = {16, 0, 0, 0};
    return wheel;
}

// A 400 kg box on four wheels over a floor whose top is z = 0.
struct CarWorld {
    LayerWorld layer;
    Actor *floor = nullptr;
    Actor *car = nullptr;
    std::vector<Shape *> wheels;

    // The wheel rays are 0.35 + 0.4 = 0.75 long and start at the actor's height, so at 0.6 the
    // wheels touch from the first step.
    explicit CarWorld(float height = 0.6f)
    {
        BoxShapeDesc slab;
        slab.dimensions = {100, 100, 1};
        floor = layer.add(slab, at(0, 0, -1), nullptr);
        BoxShapeDesc hull;
        hull.dimensions = {1, 2, 0.25f};
        WheelShapeDesc w[4] = {wheel_at(-0.8f, 1.5f), wheel_at(0.8f, 1.5f), wheel_at(-0.8f, -1.5f),
                               wheel_at(0.8f, -1.5f)};
        BodyDesc body;
        ActorDesc desc;
        desc.global_pose = at(0, 0, height);
        desc.body = &body;
        // The dimensions are half extents, so the hull's volume is 2 x 4 x 0.5 = 4 and the density
        // 100.
        desc.density = MASS / (2.0f * 4.0f * 0.5f);
        desc.shapes = {&hull, &w[0], &w[1], &w[2], &w[3]};
        car = layer.scene->create_actor(desc);
        // Shape 0 is the hull, so wheels[0] and wheels[1] are the front pair at y = 1.5.
        for (uint32_t i = 1; i < car->shape_count(); ++i)
            wheels.push_back(car->shape(i));
    }

    // The setter is a plain function pointer, so lambdas passed here cannot capture; the value
    // travels as an argument.
    void for_wheels(void (*set)(WheelShapeDesc &, float), float value)
    {
        for (Shape *wheel : wheels)
            set(*wheel->wheel(), value);
    }
    void seconds(float s) { layer.step(int(s * 60.0f)); }
};

TEST(PhysxWheel, SuspensionCarriesTheActorOnItsSprings)
{
    CarWorld world;
    EXPECT_NEAR(world.car->mass(), MASS, 1e-2f) << "wheels weigh nothing";
    world.seconds(3.0f);
    EXPECT_NEAR(world.car->linear_velocity().z, 0.0f, 1e-2f);
    // Each spring carries a quarter of the weight.
    float compression = MASS * GRAVITY / 4.0f / SPRING;
    // The compression is 400 x 9.81 / 4 / 4500 = 0.218. Taken from the ray length of 0.75, it
    // leaves the car at about 0.532.
    EXPECT_NEAR(world.car->global_position().z, 0.75f - compression, 5e-3f);
    for (Shape *wheel : world.wheels) {
        SCOPED_TRACE(wheel->local_pose().t.x * 10 + wheel->local_pose().t.y);
        WheelContactData contact;
        EXPECT_EQ(wheel->contact(contact), world.floor->shape(0));
        EXPECT_NEAR(contact.contact_point.z, 0.0f, 5e-3f); // Bullet's ray test on a box
        EXPECT_NEAR(contact.contact_force, MASS * GRAVITY / 4.0f, MASS * GRAVITY * 0.02f);
        EXPECT_NEAR(contact.contact_normal.z, 1.0f, 1e-4f) << "the wheel's axis is the normal";
        EXPECT_NEAR(contact.contact_normal.dot(wheel->global_pose().M.column(1)), 1.0f, 1e-6f);
        EXPECT_EQ(contact.other_shape_material_index, 0);
    }
}

TEST(PhysxWheel, InTheAirNothingIsTouched)
{
    CarWorld world(5.0f);
    world.layer.step();
    WheelContactData contact;
    contact.contact_force = -1.0f;
    EXPECT_EQ(world.wheels[0]->contact(contact), nullptr);
    EXPECT_FLOAT_EQ(contact.contact_force, -1.0f) << "no contact leaves the data alone";
    world.for_wheels([](WheelShapeDesc &w, float v) { w.motor_torque = v; }, 10.0f);
    world.layer.step();
    EXPECT_GT(world.wheels[0]->axle_speed(), 0.0f) << "a motor spins a free wheel";
}

TEST(PhysxWheel, ReleasedGroundIsNoContact)
{
    CarWorld world;
    world.layer.step();
    WheelContactData contact;
    ASSERT_NE(world.wheels[0]->contact(contact), nullptr);
    // The wheel keeps its ground as a handle, so the contact ends with the actor's release, before
    // any further step; world.floor must not be used afterwards.
    world.layer.scene->release_actor(*world.floor);
    EXPECT_EQ(world.wheels[0]->contact(contact), nullptr);
    world.layer.step();
}

TEST(PhysxWheel, GroupsMaskChoosesTheGround)
{
    CarWorld world;
    test::filter_as_engine(*world.layer.scene); // meeting needs a class of the other's collided ones
    world.floor->shape(0)->set_groups_mask({0, 0, 0, 0});
    world.layer.step();
    WheelContactData contact;
    EXPECT_EQ(world.wheels[0]->contact(contact), nullptr) << "the floor collides with no wheel class";
    // The 16 in the third word answers the 16 in the wheels' first word. The step is needed
    // because the contact still holds the last ray's result.
    world.floor->shape(0)->set_groups_mask({1, 0, 16, 0});
    world.layer.step();
    EXPECT_EQ(world.wheels[0]->contact(contact), world.floor->shape(0));
}

// Drives the settled car: each row sets its wheels, runs, and checks.
TEST(PhysxWheel, MotorBrakeAndSteeringMoveTheActor)
{
    struct Case {
        const char *name;
        float motor, steer;
        float seconds;
        void (*check)(const CarWorld &);
    };
    const Case cases[] = {
        {"motor drives along the wheels' z", 300.0f, 0.0f, 2.0f,
         [](const CarWorld &w) {
             EXPECT_GT(w.car->linear_velocity().y, 1.0f);
             EXPECT_NEAR(w.car->linear_velocity().x, 0.0f, 0.05f);
             EXPECT_GT(w.wheels[0]->axle_speed(), 0.0f);
             // Rolling, not spinning: the rim runs near the ground speed.
             EXPECT_NEAR(w.wheels[0]->axle_speed() * 0.4f, w.car->linear_velocity().y, 0.2f);
         }},
        {"backwards", -300.0f, 0.0f, 2.0f,
         [](const CarWorld &w) {
             EXPECT_LT(w.car->linear_velocity().y, -1.0f);
             EXPECT_LT(w.wheels[0]->axle_speed(), 0.0f);
         }},
        {"steered wheels turn the heading", 300.0f, 0.4f, 3.0f,
         [](const CarWorld &w) {
             // The car's y axis in world space starts as (0, 1, 0); an x part above 0.1 means a
             // turn of more than about 5.7 degrees, to either side.
             Vec3 forward = w.car->global_orientation().column(1);
             EXPECT_GT(std::fabs(forward.x), 0.1f);
             EXPECT_GT(std::fabs(w.car->angular_velocity().z), 0.05f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CarWorld world;
        world.seconds(1.0f);
        for (size_t i = 0; i < world.wheels.size(); ++i) {
            world.wheels[i]->wheel()->motor_torque = c.motor;
            world.wheels[i]->wheel()->steer_angle = i < 2 ? c.steer : 0.0f;
        }
        world.seconds(c.seconds);
        c.check(world);
    }
}

TEST(PhysxWheel, BrakesStopTheAxleWithoutReversingIt)
{
    CarWorld world;
    world.seconds(1.0f);
    world.for_wheels([](WheelShapeDesc &w, float v) { w.motor_torque = v; }, 300.0f);
    world.seconds(2.0f);
    world.for_wheels([](WheelShapeDesc &w, float v) { w.motor_torque = v; }, 0.0f);
    world.for_wheels([](WheelShapeDesc &w, float v) { w.brake_torque = v; }, 2000.0f);
    // Each step is checked, as a reversal could be gone by the end. Braking can take 2000 x 0.1 /
    // 60 = 3.3 off the axle speed per step, and the last bite is cut to the speed left, so it
    // lands exactly on 0.
    for (int i = 0; i < 300; ++i) {
        world.layer.step();
        ASSERT_GE(world.wheels[0]->axle_speed(), 0.0f) << "step " << i;
    }
    EXPECT_FLOAT_EQ(world.wheels[0]->axle_speed(), 0.0f);
    EXPECT_NEAR(world.car->linear_velocity().y, 0.0f, 0.01f);
}

// Stiffness 1e20 with a vanishing extremum: each step the tires stop the
// slip at the contacts and never push past it, so the actor comes to rest
// without swinging back.
TEST(PhysxWheel, StiffTiresHoldWithoutOvershoot)
{
    CarWorld world;
    world.seconds(1.0f);
    for (Shape *wheel : world.wheels) {
        // With so large a force the clamp in the tire step decides the impulse: the slip speed
        // over the inverse masses, the actor's share multiplied by the number of touching wheels.
        // Four wheels together then just stop the slip.
        wheel->wheel()->longitudal_tire_force_function.stiffness_factor = 1e20f;
        wheel->wheel()->longitudal_tire_force_function.extremum_slip = 1.1754944e-38f;
        wheel->wheel()->lateral_tire_force_function.stiffness_factor = 1e20f;
        wheel->wheel()->lateral_tire_force_function.extremum_slip = 1.1754944e-38f;
        wheel->wheel()->brake_torque = 1e6f; // the axle holds too
    }
    world.car->set_linear_velocity({0.05f, 0.1f, 0.0f});
    for (int i = 0; i < 30; ++i) { // the hull rocks a little on its springs; it never slides back
        world.layer.step();
        Vec3 v = world.car->linear_velocity();
        ASSERT_GT(v.y, -5e-3f) << "step " << i;
        ASSERT_GT(v.x, -5e-3f) << "step " << i;
    }
    EXPECT_NEAR(world.car->linear_velocity().y, 0.0f, 2e-3f);
    EXPECT_NEAR(world.car->linear_velocity().x, 0.0f, 2e-3f);
    EXPECT_FLOAT_EQ(world.wheels[0]->axle_speed(), 0.0f) << "held by its brake";
    Vec3 start = world.car->global_position();
    world.seconds(10.0f);
    Vec3 moved = world.car->global_position() - start;
    EXPECT_LT(std::hypot(moved.x, moved.y), 0.01f);
}

} // namespace
} // namespace vko::px
