/*
 * Runs small worlds with one field and a box or two, then compares the boxes' velocities with what
 * the kernel's formula gives. FieldWorld holds the kernel, which a test sets before field()
 * because creation copies it; box() adds an actor and layer.step() lets the field act. The last
 * test needs no step: it checks descriptions through is_valid, the returned pointer and the
 * scene's count.
 */
#include "platform/physx/forcefield.h"

#include "platform/physx/scene.h"
#include "tests/support/physxworlds.h"

#include <gtest/gtest.h>

#include <string>

namespace vko::px {
namespace {

using test::at;
using test::LayerWorld;
using test::STEP;

// The cases expect this to meet a shape mask with 0x100 in its first word or 0x200 in its third,
// but not one with 0x1 in the first.
const GroupsMask FIELD_MASK{0x200, 0, 0x100, 0};

ForceFieldShapeDesc sphere(float radius)
{
    ForceFieldShapeDesc shape;
    shape.radius = radius;
    return shape;
}

// Height excludes the caps: capsule(1, 4) reaches 2 + 1 = 3 from its centre along y.
ForceFieldShapeDesc capsule(float radius, float height)
{
    ForceFieldShapeDesc shape = sphere(radius);
    shape.type = FF_SHAPE_CAPSULE;
    shape.height = height;
    return shape;
}

struct FieldWorld {
    LayerWorld layer{Vec3{0.0f, 0.0f, 0.0f}};
    ForceFieldKernel kernel;

    ForceField *field(const ForceFieldShapeDesc &shape, Vec3 centre = {})
    {
        ForceFieldDesc desc;
        desc.pose = at(centre.x, centre.y, centre.z);
        desc.groups_mask = FIELD_MASK;
        desc.kernel = &kernel;
        desc.include_shapes.push_back(shape);
        return layer.scene->create_force_field(desc);
    }

    // The default mask is one the field meets. With dynamic false a null body is passed and the
    // velocity goes unused.
    Actor *box(Vec3 position, GroupsMask mask = {0x100, 0, 0, 0}, bool dynamic = true, Vec3 velocity = {})
    {
        BoxShapeDesc shape;
        shape.dimensions = {0.1f, 0.1f, 0.1f};
        shape.groups_mask = mask;
        BodyDesc body;
        body.linear_velocity = velocity;
        return layer.add(shape, at(position.x, position.y, position.z), dynamic ? &body : nullptr);
    }
};

void expect_near(const Vec3 &got, const Vec3 &want)
{
    EXPECT_NEAR(got.x, want.x, 1e-4f);
    EXPECT_NEAR(got.y, want.y, 1e-4f);
    EXPECT_NEAR(got.z, want.z, 1e-4f);
}

TEST(PhysxForceField, TheKernelDrivesTheBodiesInsideItsShapeOutwardUpToTheTargetSpeed)
{
    // Holds from rest: 10 * (3 - 0) per second. At 1.5 outward the shortfall halves, and so does
    // the push.
    const float gain = 10.0f * 3.0f * STEP; // force * target speed, one step
    // The capsule's axis runs from y = -2 to 2. At y = 2.5 the box is 0.5 past its end and pushed
    // along y; at 3.5 the distance is 1.5, more than the radius of 1.
    struct Case {
        std::string name;
        ForceFieldShapeDesc shape;
        Vec3 position;
        GroupsMask mask;
        Vec3 velocity;
        Vec3 expected;
    } cases[] = {
        {"inside the sphere", sphere(2.0f), {1, 0, 0}, {0x100, 0, 0, 0}, {}, {gain, 0, 0}},
        {"below the centre", sphere(2.0f), {0, 0, -1}, {0, 0, 0x200, 0}, {}, {0, 0, -gain}},
        {"outside the sphere", sphere(2.0f), {2.5f, 0, 0}, {0x100, 0, 0, 0}, {}, {}},
        {"a mask the field does not meet", sphere(2.0f), {1, 0, 0}, {0x1, 0, 0, 0}, {}, {}},
        {"already at the target speed", sphere(2.0f), {1, 0, 0}, {0x100, 0, 0, 0}, {3, 0, 0}, {3, 0, 0}},
        {"half the target speed", sphere(2.0f), {1, 0, 0}, {0x100, 0, 0, 0}, {1.5f, 0, 0}, {1.5f + gain / 2, 0, 0}},
        {"beside the capsule's axis", capsule(1.0f, 4.0f), {0, 1.5f, 0.5f}, {0x100, 0, 0, 0}, {}, {0, 0, gain}},
        {"beyond the capsule's end", capsule(1.0f, 4.0f), {0, 2.5f, 0}, {0x100, 0, 0, 0}, {}, {0, gain, 0}},
        {"beside the capsule's end", capsule(1.0f, 4.0f), {0, 3.5f, 0}, {0x100, 0, 0, 0}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FieldWorld world;
        world.kernel = {10.0f, 3.0f, 0.0f};
        // Without a field, the cases that expect no push would pass for the wrong reason.
        ASSERT_NE(world.field(c.shape), nullptr);
        Actor *body = world.box(c.position, c.mask, true, c.velocity);
        world.layer.step();
        expect_near(body->linear_velocity(), c.expected);
    }
}

TEST(PhysxForceField, StaticBodiesStayAndNoiseGivesARandomPushOfItsSize)
{
    FieldWorld world;
    world.kernel = {0.0f, 0.0f, 5.0f};
    world.field(sphere(2.0f));
    // Inside the sphere with a matching mask, so only being static keeps it out of the movers.
    Actor *fixed = world.box({1, 0, 0}, {0x100, 0, 0, 0}, false);
    Actor *body = world.box({-1, 0, 0});
    world.layer.step();
    // Force is zero, so the gain is noise times a unit vector: its direction varies, its length
    // does not.
    EXPECT_NEAR(body->linear_velocity().magnitude(), 5.0f * STEP, 1e-4f);
    EXPECT_EQ(fixed->global_position().x, 1.0f);
}

TEST(PhysxForceField, ARadiusSetLaterAndAReleaseTakeEffectAtTheNextStep)
{
    FieldWorld world;
    world.kernel = {10.0f, 3.0f, 0.0f};
    ForceField *field = world.field(sphere(1.0f));
    Actor *body = world.box({2, 0, 0});
    world.layer.step();
    EXPECT_EQ(body->linear_velocity().x, 0.0f);
    ASSERT_EQ(field->include_shape_count(), 1u);
    field->include_shape(0)->set_radius(3.0f);
    EXPECT_EQ(field->include_shape(0)->radius(), 3.0f);
    world.layer.step();
    float pushed = body->linear_velocity().x;
    EXPECT_GT(pushed, 0.0f);
    // Deletes the field, so the pointer must not be used after this.
    world.layer.scene->release_force_field(*field);
    EXPECT_EQ(world.layer.scene->force_field_count(), 0u);
    world.layer.step();
    // Still inside radius 3 and below the target speed, the box would gain again if the field were
    // there.
    EXPECT_NEAR(body->linear_velocity().x, pushed, 1e-6f);
}

// Each refused case breaks one rule alone; groups 31 and 32 stand on either side of the limit.
TEST(PhysxForceField, CreationRefusesADescriptionThatDoesNotValidate)
{
    ForceFieldKernel kernel;
    struct Case {
        std::string name;
        bool kernel;
        uint16_t group;
        ForceFieldShapeDesc shape;
        bool valid;
    } cases[] = {
        {"a sphere", true, 0, sphere(1.0f), true},
        {"a capsule in group 31", true, 31, capsule(1.0f, 2.0f), true},
        {"no kernel", false, 0, sphere(1.0f), false},
        {"group 32", true, 32, sphere(1.0f), false},
        {"a negative radius", true, 0, sphere(-1.0f), false},
        {"a negative capsule height", true, 0, capsule(1.0f, -2.0f), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayerWorld layer;
        ForceFieldDesc desc;
        desc.group = c.group;
        desc.kernel = c.kernel ? &kernel : nullptr;
        desc.include_shapes.push_back(c.shape);
        EXPECT_EQ(desc.is_valid(), c.valid);
        EXPECT_EQ(layer.scene->create_force_field(desc) != nullptr, c.valid);
        EXPECT_EQ(layer.scene->force_field_count(), c.valid ? 1u : 0u);
    }
}

} // namespace
} // namespace vko::px
