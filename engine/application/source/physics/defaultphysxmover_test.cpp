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
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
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

    // A box of half extents (cm) centred at `at`, turned about the y axis;
    // `extra` flags besides the template's own.
    Body &box(const Vector3 &half, const Vector3 &at, float tilt_degrees = 0.0f,
              int32_t motion = BodyTemplate::MOTION_FIXED, uint32_t extra = BodyTemplate::COLLIDES_WITH_MOVER)
    {
        auto desc = std::make_unique<vko::px::BoxShapeDesc>();
        desc->dimensions = {half.x * 0.01f, half.y * 0.01f, half.z * 0.01f};
        ps3_name_collision::BodyShapes shapes;
        if (motion == BodyTemplate::MOTION_DYNAMIC) { // as a builder weighs its shapes
            desc->density = 100.0f;
            shapes.total_volume = 8.0f * half.x * half.y * half.z * 1e-6f;
            shapes.total_mass = desc->density * shapes.total_volume;
            shapes.bounding_radius = half.length() * 0.01f;
        }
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
        tmpl.flags |= extra;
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
    void simulate()
    {
        vko::PhysicsQueue::instance()->run();
        scene.update(STEP);
        scene.step();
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

// The top normal of a box made by box().
Vector3 top_normal(const Body &body) { return body.world_matrix().row(2); }

TEST_F(CapsuleLevel, ARampIsClimbedSlowedByTheUphillCost)
{
    Body &ramp = box({1000, 1000, 50}, {0, 0, -50}, 30.0f);
    const Vector3 n = top_normal(ramp);
    const Vector3 uphill = Vector3{-n.x, -n.y, 0.0f}.normalized();
    float previous = 1e9f;
    for (float cost : {0.0f, 1.0f, 3.0f}) {
        SCOPED_TRACE(cost);
        DefaultPhysXMoverData data;
        data.uphill_cost = cost;
        auto m = mover({0, 0, 200}, data);
        walk(*m, {}, 120);
        ASSERT_TRUE(m->standing());
        const Vector3 start = m->position();
        walk(*m, uphill * 5.0f, 60);
        const Vector3 gone = m->position() - start;
        const float along = dot(gone, uphill);
        EXPECT_GT(along, 30.0f);
        EXPECT_LT(along, previous) << "a higher cost climbs less far";
        EXPECT_NEAR(gone.z, along * std::tan(30.0f * DEGREE), 3.0f) << "on the ramp's surface";
        previous = along;
    }
}

TEST_F(CapsuleLevel, ACornerOfTwoWallsStopsTheWalk)
{
    floor();
    box({50, 2000, 200}, {250, 0, 200});
    box({2000, 50, 200}, {0, 250, 200});
    auto m = mover({0, 0, 91});
    walk(*m, {5, 5, 0}, 90);
    EXPECT_NEAR(m->position().x, 170.0f, 2.0f);
    EXPECT_NEAR(m->position().y, 170.0f, 2.0f);
}

// With floor angles 45 and 70 a 60 degree slope is floor while the floor
// timer lasts (1 s, each sweep adding 1.43 steps of 0.1 s), then a wall; on
// flat ground the timer runs down again.
TEST_F(CapsuleLevel, ASlopeBetweenTheFloorAnglesIsFloorUntilTheTimerRunsOut)
{
    box({1000, 1000, 50}, {0, 0, -50}, 60.0f);
    box({200, 200, 50}, {3000, 0, -50});
    DefaultPhysXMoverData data;
    data.max_floor_angle = 45.0f;
    data.max_hard_floor_angle = 70.0f;
    auto m = mover({0, 0, 400}, data);
    m->state().last_step = 0.1f;
    std::vector<bool> floors;
    for (int i = 0; i < 9; ++i) {
        const vko::SweepHit hit = capsule_sweep(*m, {0, 0, 400}, {0, 0, -400}, false);
        ASSERT_TRUE(hit.hit);
        floors.push_back(hit.floor);
    }
    EXPECT_EQ(floors, (std::vector<bool>{true, true, true, true, true, true, false, false, false}));
    const float timer = m->state().floor_timer;
    const vko::SweepHit flat = capsule_sweep(*m, {3000, 0, 400}, {3000, 0, -400}, false);
    EXPECT_TRUE(flat.floor);
    EXPECT_FLOAT_EQ(m->state().floor_timer, 1.0f) << "clamped to 1, from " << timer;
}

TEST_F(CapsuleLevel, SmallMovesWaitForTheNextFrameInNormalQuality)
{
    floor();
    for (bool high : {false, true}) {
        SCOPED_TRACE(high);
        DefaultPhysXMoverData data;
        data.high_quality = high;
        auto m = mover({0, 0, 91}, data);
        walk(*m, {}, 30);
        const Vector3 start = m->position();
        m->state().floor_timer = 0.5f; // every sweep of a floor runs it down
        walk(*m, {2, 0, 0}, 1);
        EXPECT_NEAR(m->position().x - start.x, 2.0f, 0.01f);
        EXPECT_NEAR(m->state().pending_offset.x, high ? 0.0f : 2.0f, 1e-4f);
        walk(*m, {2, 0, 0}, 1);
        EXPECT_NEAR(m->position().x - start.x, 4.0f, 0.3f);
        EXPECT_EQ(m->state().pending_offset, Vector3()) << "4 cm are swept";
    }
}

// A mover flying at a wall in the air, without gravity.
TEST_F(CapsuleLevel, RestitutionReflectsTheVelocityIntoAWall)
{
    box({50, 2000, 2000}, {250, 0, 0});
    for (float restitution : {1.0f, 0.25f, 0.0f}) {
        SCOPED_TRACE(restitution);
        DefaultPhysXMoverData data;
        data.restitution = restitution;
        data.damping = 0.0f;
        auto m = mover({0, 0, 0}, data);
        m->set_gravity({});
        m->set_velocity({300, 0, 0});
        walk(*m, {}, 60);
        EXPECT_NEAR(m->velocity().x, -300.0f * std::sqrt(restitution), 1.0f);
        EXPECT_LE(m->position().x, 171.0f);
    }
}

TEST_F(CapsuleLevel, ACrateIsPushedOnceWhenTheOverlapStarts)
{
    floor();
    Body &crate = box({30, 30, 30}, {100, 0, 30}, 0.0f, BodyTemplate::MOTION_DYNAMIC, 0); // walked into, not swept
    DefaultPhysXMoverData data;
    data.high_quality = true;
    auto m = mover({0, 0, 91}, data);
    walk(*m, {}, 5);
    std::vector<float> speeds;
    for (int i = 0; i < 12; ++i) {
        walk(*m, {5, 0, 0}, 1);
        simulate();
        speeds.push_back(crate.velocity().x);
    }
    int jumps = 0;
    for (size_t i = 1; i < speeds.size(); ++i)
        jumps += speeds[i] > speeds[i - 1] + 1.0f;
    EXPECT_EQ(jumps, 1) << "one push when the overlap starts, none while it lasts";
    EXPECT_GT(speeds.back(), 10.0f);
}

TEST_F(CapsuleLevel, ADeltaOfZeroOnlyMakesTheRotationUpright)
{
    floor();
    auto m = mover({0, 0, 300});
    m->set_velocity({50, 0, -50});
    GQuat tilted;
    tilted.set_axis_angle(Vector3{1, 1, 0}.normalized(), 0.5f);
    m->update(0.0f, {10, 0, 0}, tilted);
    EXPECT_EQ(m->position(), (Vector3{0, 0, 300}));
    EXPECT_EQ(m->velocity(), (Vector3{50, 0, -50}));
    vko::Matrix4 r;
    m->rotation().to_matrix(r);
    EXPECT_NEAR(r.row(2).z, 1.0f, 1e-5f) << "z stays up";
    EXPECT_NEAR(r.row(0).z, 0.0f, 1e-5f);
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

namespace {

// A capsule mover known to scripts as "m", on a level with nothing in it.
class CapsuleScripts : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        vko::ScriptReference<vko::Mover>::record_class();
        vko::ScriptReference<DefaultPhysXMover>::record_class();
        UnitBodies::SetUp();
        DefaultPhysXMoverData data;
        data.size = {60, 0, 180};
        mover = std::make_unique<DefaultPhysXMover>(nullptr, data, Vector3{0, 0, 500});
        mover->push(state());
        lua_setglobal(state(), "m");
    }
    void TearDown() override
    {
        mover.reset();
        UnitBodies::TearDown();
    }
    std::unique_ptr<DefaultPhysXMover> mover;
};

TEST_F(CapsuleScripts, TheClassListsItsPropertiesAndWriters)
{
    EXPECT_EQ(vko::testing::class_list(state(), "DefaultPhysXMover", "__properties"),
              (std::vector<std::string>{"standing", "standing_normal", "surface_velocity", "surface_angular_velocity",
                                        "damping", "damp_standing", "restitution", "stiff", "uphill_cost",
                                        "standing_body", "velocity", "sampled_velocity"}));
    EXPECT_EQ(vko::testing::class_list(state(), "DefaultPhysXMover", "__property_writers"),
              (std::vector<std::string>{"set_damping", "set_damp_standing", "set_restitution", "set_stiff",
                                        "set_uphill_cost", "set_velocity"}));
    for (const char *method : {"jump", "test_penetration", "test_collision", "set_disable_penetration_check",
                               "set_high_quality", "body_penetration", "set_gravity", "gravity", "height", "radius"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(run(std::string("return type(DefaultPhysXMover.") + method + ")"), "function");
    }
    EXPECT_EQ(run("return m.type_name"), "DefaultPhysXMover");
}

TEST_F(CapsuleScripts, SettersReadBackAndRefuseWhatTheyCannotKeep)
{
    const struct {
        const char *code, *expected;
    } cases[] = {
        {"return m:standing()", "false"},
        {"m:set_restitution(0.25) return m:restitution()", "0.25"},
        {"m:set_restitution(-1) return m:restitution()", "0"},
        {"m:set_damping(2) m:set_damp_standing(7) return m:damping() + m:damp_standing()", "9"},
        {"m:set_uphill_cost(3) return m:uphill_cost()", "3"},
        {"m:set_stiff(true) return m:stiff()", "true"},
        {"m:set_velocity(Vector3(1, 2, -3)) return m:velocity().z", "-3"},
        {"m:jump() return m:velocity().z", "0"},
        {"return m:standing_body()", "nil"},
        {"return select('#', m:test_collision(Vector3(0, 0, 500), Vector3(0, 0, 400)))", "0"}, // nothing in the way
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.expected);
    }
    EXPECT_NE(error_of("m:set_velocity(Vector3(0 / 0, 0, 0))").find("nice(_velocity)"), std::string::npos);
    EXPECT_EQ(mover->velocity(), (Vector3{1, 2, 0})) << "nothing stored";
}

} // namespace
