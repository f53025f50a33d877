#include "physics/defaultphysxmover.h"

#include "physics/body.h"
#include "physics/bodytemplate.h"
#include "physics/defaultphysxmoverstate.h"
#include "physics/physicsqueue.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "tests/support/channelcapture.h"
#include "tests/support/physicsworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using ps3_name_collision::Body;
using vko::BodyTemplate;
using vko::DefaultPhysXMover;
using vko::DefaultPhysXMoverData;
using vko::GQuat;
using vko::Vector3;

constexpr float STEP = 1.0f / 60.0f;
constexpr float DEGREE = 3.14159265f / 180.0f;

// A level of fixed boxes made by hand, and capsule movers of 60 x 180 cm
// (radius 30, straight part 120) walking on it.
class CapsuleLevel : public ::testing::Test {
protected:
    CapsuleLevel() { Body::set_frame(0.0f, STEP); }
    ~CapsuleLevel() override
    {
        bodies.clear();
        vko::PhysicsQueue::instance()->run();
    }

    // A box of half extents (cm) centred at `at`, turned about the y axis.
    Body &box(const Vector3 &half, const Vector3 &at, float tilt_degrees = 0.0f, int32_t motion = BodyTemplate::MOTION_FIXED)
    {
        auto desc = std::make_unique<vko::px::BoxShapeDesc>();
        desc->dimensions = {half.x * 0.01f, half.y * 0.01f, half.z * 0.01f};
        if (motion == BodyTemplate::MOTION_DYNAMIC)
            desc->density = 100.0f;
        ps3_name_collision::BodyShapes shapes;
        shapes.shapes.push_back({desc.get(), vko::idstring("box"), true});
        descriptions.push_back(std::move(desc));
        objects.push_back(std::make_unique<vko::Object3D>());
        GQuat turn;
        turn.set_axis_angle({0.0f, 1.0f, 0.0f}, tilt_degrees * DEGREE);
        vko::Matrix4 m;
        turn.to_matrix(m);
        m.set_translation(at);
        objects.back()->set_local_matrix(m);
        BodyTemplate tmpl;
        tmpl.motion = motion;
        tmpl.flags |= BodyTemplate::COLLIDES_WITH_MOVER;
        bodies.push_back(std::make_unique<Body>(scene, shapes, tmpl, objects.back().get(), false));
        bodies.back()->update_enabled(Body::OWN_BIT, true, false);
        vko::PhysicsQueue::instance()->run();
        return *bodies.back();
    }
    // The floor's top at z = 0.
    void floor() { box({2000, 2000, 50}, {0, 0, -50}); }

    std::unique_ptr<DefaultPhysXMover> mover(const Vector3 &at, const DefaultPhysXMoverData &given = {})
    {
        DefaultPhysXMoverData data = given;
        data.size = {60, 0, 180};
        return std::make_unique<DefaultPhysXMover>(nullptr, data, at);
    }
    // Frames that each want the mover `step` further.
    static void walk(DefaultPhysXMover &m, const Vector3 &step, int frames)
    {
        for (int i = 0; i < frames; ++i)
            m.update(STEP, step, GQuat());
    }

    vko::testing::PhysicsWorld world;
    vko::PhysicsScene &scene = world.make_scene();
    std::vector<std::unique_ptr<vko::px::ShapeDesc>> descriptions;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<std::unique_ptr<Body>> bodies;
};

TEST_F(CapsuleLevel, AFallLandsAndSettlesStanding)
{
    floor();
    auto m = mover({0, 0, 200});
    EXPECT_FALSE(m->standing()) << "a new mover has no downward speed yet";
    walk(*m, {}, 120);
    EXPECT_TRUE(m->standing());
    EXPECT_NEAR(m->position().z, 90.0f, 1.0f) << "the capsule's centre half its height above the floor";
    EXPECT_NEAR(m->velocity().z, -100.0f, 1.0f);
}

TEST_F(CapsuleLevel, WallsStopOrSlideTheWalk)
{
    struct Case {
        const char *name;
        Vector3 step; // per frame, towards the wall at x = 200
        float min_y;  // how far along the wall the walk gets
        float max_y;
    };
    const Case cases[] = {
        {"head-on", {5, 0, 0}, -1, 1},
        {"at 45 degrees", {5, 5, 0}, 150, 1e9f},
    };
    floor();
    box({50, 2000, 200}, {250, 0, 200}); // its face at x = 200
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = mover({0, 0, 91});
        walk(*m, c.step, 90);
        EXPECT_LE(m->position().x, 200.0f - 29.0f) << "never into the wall";
        EXPECT_GE(m->position().x, 200.0f - 32.0f) << "but up against it";
        EXPECT_GE(m->position().y, c.min_y);
        EXPECT_LE(m->position().y, c.max_y);
    }
}

TEST_F(CapsuleLevel, FindFreePositionFreesAnOverlappedCapsule)
{
    floor();
    box({50, 50, 100}, {60, 0, 100});
    auto free_start = mover({-200, 0, 91});
    Vector3 out;
    EXPECT_TRUE(free_start->find_free_position(0.0f, out));
    EXPECT_EQ(out, free_start->position());

    auto stuck = mover({0, 0, 91}); // 20 cm into the box's face at x = 10
    EXPECT_FALSE(stuck->find_free_position(0.0f, out)) << "distance 0 succeeds only where already free";
    ASSERT_TRUE(stuck->find_free_position(100.0f, out));
    EXPECT_LE(out.x, 10.0f - 29.0f);
}

TEST_F(CapsuleLevel, AVelocityThatIsNotFiniteIsLoggedOnceAndPutBack)
{
    floor();
    auto m = mover({0, 0, 91});
    walk(*m, {}, 10);
    const Vector3 rest = m->position();
    vko::testing::ChannelCapture errors(vko::ERR);
    for (int i = 0; i < 3; ++i) {
        m->set_velocity({std::numeric_limits<float>::quiet_NaN(), 0, 0});
        walk(*m, {10, 0, 0}, 1);
        EXPECT_EQ(m->velocity(), Vector3()) << "at rest after the put-back";
        EXPECT_NEAR((m->position() - rest).length(), 0.0f, 1.0f);
    }
    EXPECT_EQ(errors.text(), "[DefaultPhysXMover] nice(target) in unit \n");
    walk(*m, {10, 0, 0}, 10);
    EXPECT_GT(m->position().x, rest.x + 50.0f) << "later frames go on";
}

// Integration alone, without a scene in the way: damping on the ground and
// in the air, and the stiff mover that does not integrate.
TEST(DefaultPhysXMover, IntegratesWithTheDampingOfItsState)
{
    DefaultPhysXMoverData data;
    data.damping = 1.0f;
    data.damp_standing = 10.0f;
    struct Case {
        const char *name;
        bool ground, stiff;
        Vector3 velocity, expected;
    };
    const float air = std::exp(-1.0f * 0.1f);
    const float ground = std::exp(-10.0f * 0.1f);
    const Case cases[] = {
        {"in the air", false, false, {100, 0, 50}, {100 * air, 0, 50 * air - 98.2f}},
        {"standing", true, false, {100, 0, -50}, {100 * ground, 0, 50 * ground - 100}},
        {"grounded but rising is in the air", true, false, {0, 0, 50}, {0, 0, 50 * air - 98.2f}},
        {"stiff", false, true, {100, 0, 50}, {100, 0, 50}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DefaultPhysXMover m(nullptr, data, {});
        m.state().ground = c.ground;
        m.state().stiff = c.stiff;
        m.set_velocity(c.velocity);
        m.integrate(0.1f);
        EXPECT_NEAR(m.velocity().x, c.expected.x, 1e-3f);
        EXPECT_NEAR(m.velocity().z, c.expected.z, 1e-3f);
    }
}

} // namespace
