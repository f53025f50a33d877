#include "physics/defaultphysxmover.h"

#include "physics/body.h"
#include "physics/bodytemplate.h"
#include "physics/defaultphysxmoverstate.h"
#include "physics/physicsqueue.h"
#include "utility/debugflags.h"
#include "veskox/config/node.h"
#include "veskox/math/matrix4.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/object3d.h"
#include "veskox/time/timer.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"
#include "world/pendingcalls.h"
#include "world/unitdata.h"
#include "tests/support/channelcapture.h"
#include "tests/support/physicsworld.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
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

// Bodies made by hand as a unit file's builder would make them: one box or
// sphere shape (sizes in cm) centred at `at`, turned about the y axis.
class HandMadeBodies {
public:
    static constexpr uint32_t MOVER_PUSHES = BodyTemplate::PUSHED_BY_MOVER | BodyTemplate::COLLISION_FORCE_FROM_MOVER;
    struct Spec {
        Vector3 half; // a box's half extents; a sphere's radius in x
        Vector3 at;
        float tilt_degrees = 0.0f;
        int32_t motion = BodyTemplate::MOTION_FIXED;
        uint32_t flags = BodyTemplate::COLLIDES_WITH_MOVER;
        bool sphere = false;
    };

    std::unique_ptr<Body> make(vko::PhysicsScene &scene, const Spec &spec)
    {
        std::unique_ptr<vko::px::ShapeDesc> desc = shape(spec);
        ps3_name_collision::BodyShapes shapes;
        if (spec.motion == BodyTemplate::MOTION_DYNAMIC) { // as a builder weighs its shapes
            desc->density = 100.0f;
            const Vector3 &h = spec.half;
            shapes.total_volume = spec.sphere ? 4.18879f * h.x * h.x * h.x * 1e-6f : 8.0f * h.x * h.y * h.z * 1e-6f;
            shapes.total_mass = desc->density * shapes.total_volume;
            shapes.bounding_radius = (spec.sphere ? h.x : h.length()) * 0.01f;
        }
        shapes.shapes.push_back({desc.get(), vko::idstring("shape"), true});
        descriptions.push_back(std::move(desc));
        objects.push_back(std::make_unique<vko::Object3D>());
        GQuat turn;
        turn.set_axis_angle({0.0f, 1.0f, 0.0f}, spec.tilt_degrees * DEGREE);
        vko::Matrix4 m;
        turn.to_matrix(m);
        m.set_translation(spec.at);
        objects.back()->set_local_matrix(m);
        BodyTemplate tmpl;
        tmpl.motion = spec.motion;
        tmpl.flags = (tmpl.flags & ~MOVER_PUSHES) | spec.flags; // pushed only where the case says
        auto body = std::make_unique<Body>(scene, shapes, tmpl, objects.back().get(), false);
        body->update_enabled(Body::OWN_BIT, true, false);
        vko::PhysicsQueue::instance()->run();
        return body;
    }

    // The object the last body was made on; moving it moves a keyframed body.
    vko::Object3D &last_object() { return *objects.back(); }

private:
    static std::unique_ptr<vko::px::ShapeDesc> shape(const Spec &spec)
    {
        if (spec.sphere) {
            auto sphere = std::make_unique<vko::px::SphereShapeDesc>();
            sphere->radius = spec.half.x * 0.01f;
            return sphere;
        }
        auto box = std::make_unique<vko::px::BoxShapeDesc>();
        box->dimensions = {spec.half.x * 0.01f, spec.half.y * 0.01f, spec.half.z * 0.01f};
        return box;
    }

    std::vector<std::unique_ptr<vko::px::ShapeDesc>> descriptions;
    std::vector<std::unique_ptr<vko::Object3D>> objects; // outlive the bodies made on them
};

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
    // `extra` flags besides the template's own, which the movers do not push.
    Body &box(const Vector3 &half, const Vector3 &at, float tilt_degrees = 0.0f,
              int32_t motion = BodyTemplate::MOTION_FIXED, uint32_t extra = BodyTemplate::COLLIDES_WITH_MOVER)
    {
        bodies.push_back(made.make(scene, {half, at, tilt_degrees, motion, extra}));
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
    HandMadeBodies made;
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
    Body &crate = box({30, 30, 30}, {100, 0, 30}, 0.0f, BodyTemplate::MOTION_DYNAMIC,
                      BodyTemplate::PUSHED_BY_MOVER); // walked into, not swept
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

// Under "show_collision_mover" every sweep draws on the engine's debug lines:
// a hit its normal (red, a radius long) and the path to where it stops
// (blue), a miss its whole path (blue).
TEST_F(CapsuleLevel, ShowCollisionMoverDrawsTheSweeps)
{
    constexpr uint32_t RED = 0xFFFF0000, BLUE = 0xFF0000FF;
    floor();
    vko::DebugFlags flags;
    vko::Vesko root;
    vko::LineObject3D &lines = root.debug_line_object(0);
    auto m = mover({0, 0, 400});
    struct Line {
        Vector3 from, to;
        uint32_t color;
    };
    const struct Case {
        const char *name;
        bool show;
        Vector3 to;
        std::vector<Line> expected;
    } cases[] = {
        {"switch off", false, {0, 0, 0}, {}},
        {"a hit", true, {0, 0, 0}, {{{0, 0, 0}, {0, 0, 30}, RED}, {{0, 0, 400}, {0, 0, 90.2f}, BLUE}}},
        {"a miss", true, {0, 0, 300}, {{{0, 0, 400}, {0, 0, 300}, BLUE}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flags.flag(vko::idstring("show_collision_mover")) = c.show;
        lines.clear();
        capsule_sweep(*m, {0, 0, 400}, c.to, false);
        const std::vector<vko::LineVertex> drawn = lines.thread_lines();
        ASSERT_EQ(drawn.size(), c.expected.size() * 2);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const Line &line = c.expected[i];
            EXPECT_EQ(drawn[2 * i].color, line.color);
            EXPECT_NEAR((drawn[2 * i].position - line.from).length(), 0.0f, 0.05f) << i;
            EXPECT_NEAR((drawn[2 * i + 1].position - line.to).length(), 0.0f, 0.05f) << i;
        }
    }
}

// Falling onto a slope, the sideways nudge (+x, +y) of a vertical sweep
// meets the slope lower where it falls away in +x: the dual sweep of high
// quality keeps the straight sweep's earlier stop, normal quality the
// nudged one. Where the slope rises in +x both stop alike.
TEST_F(CapsuleLevel, TheDualVerticalSweepTakesTheEarlierHit)
{
    const struct Case {
        float tilt;
        bool straight_first;
    } cases[] = {{45.0f, true}, {-45.0f, false}};
    float lane = 0.0f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tilt);
        box({300, 300, 50}, {lane, 0, -50}, c.tilt);
        auto probe = mover({lane, 0, 1000});
        const float contact = capsule_sweep(*probe, {lane, 0, 1000}, {lane, 0, -1000}, false).position.z;
        float stops[2];
        for (bool high : {false, true}) {
            DefaultPhysXMoverData data;
            data.high_quality = high;
            auto m = mover({lane, 0, contact + 10.0f}, data);
            m->state().ground = false;
            m->set_velocity({0, 0, -1200}); // 20 cm this frame, through the contact
            m->update(STEP, {}, GQuat());
            EXPECT_LT(m->position().z, contact + 9.0f) << "it fell";
            stops[high] = m->position().z;
        }
        if (c.straight_first)
            EXPECT_GT(stops[true], stops[false] + 0.1f);
        else
            EXPECT_NEAR(stops[true], stops[false], 0.01f);
        lane += 2000.0f;
    }
}

// Standing on a keyframed platform with give_standing_velocity, a still
// frame (dt 0) only carries: sideways and up with the platform, never down.
TEST_F(CapsuleLevel, APlatformCarriesSidewaysAndUpNeverDown)
{
    const struct Case {
        const char *name;
        Vector3 moved, carried;
    } cases[] = {
        {"sideways", {10, 5, 0}, {10, 5, 0}},
        {"up", {0, 0, 10}, {0, 0, 10}},
        {"down", {0, 0, -10}, {0, 0, 0}},
    };
    float lane = 0.0f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Vector3 at{lane, 0, -50};
        Body &platform = box({200, 200, 50}, at, 0.0f, BodyTemplate::MOTION_KEYFRAMED,
                             BodyTemplate::COLLIDES_WITH_MOVER | BodyTemplate::GIVE_STANDING_VELOCITY);
        auto m = mover({lane, 0, 92});
        walk(*m, {}, 30);
        ASSERT_TRUE(m->standing());
        ASSERT_EQ(m->state().standing_body.get(), &platform);
        vko::Matrix4 moved;
        moved.set_translation(at + c.moved);
        made.last_object().set_local_matrix(moved);
        platform.update_animation();
        simulate();
        ASSERT_NEAR((platform.world_matrix().translation() - (at + c.moved)).length(), 0.0f, 0.1f);
        const Vector3 before = m->position();
        m->update(0.0f, {}, GQuat());
        const Vector3 gone = m->position() - before;
        EXPECT_NEAR(gone.x, c.carried.x, 0.05f);
        EXPECT_NEAR(gone.y, c.carried.y, 0.05f);
        EXPECT_NEAR(gone.z, c.carried.z, 0.05f);
        lane += 1000.0f;
    }
}

// In a scene without gravity a crate with get_standing_weight shows what
// the mover (80 kg) does to it: one push when it lands, then its weight,
// 9.82 m/s² × 80 kg, at every step it stands there.
TEST_F(CapsuleLevel, AStandingWeightBodyGetsOneLandingPushThenTheWeight)
{
    scene.scene().set_gravity({0, 0, 0});
    Body &crate = box({100, 100, 30}, {0, 0, -30}, 0.0f, BodyTemplate::MOTION_DYNAMIC,
                      BodyTemplate::COLLIDES_WITH_MOVER | BodyTemplate::GET_STANDING_WEIGHT);
    DefaultPhysXMoverData data;
    data.high_quality = true; // a vertical pass at every update
    auto m = mover({0, 0, 92}, data);
    std::vector<float> speeds{0.0f};
    for (int i = 0; i < 14; ++i) {
        walk(*m, {}, 1);
        simulate();
        speeds.push_back(crate.velocity().z);
    }
    size_t landing = 1;
    while (landing < speeds.size() && speeds[landing] == 0.0f)
        ++landing;
    ASSERT_LT(landing + 6, speeds.size()) << "it landed";
    const float weight_step = -982.0f * 80.0f / crate.mass() * STEP; // cm/s per step
    EXPECT_LT(speeds[landing] - speeds[landing - 1], 3.0f * weight_step) << "the landing push";
    for (size_t i = landing + 1; i < landing + 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(speeds[i] - speeds[i - 1], weight_step, 0.1f * -weight_step);
    }
}

// Touching a dynamic body in a pass pushes it along the wanted velocity
// when it has collision_force_from_mover; without the flag it is only told.
TEST_F(CapsuleLevel, CollisionForceFromMoverPushesOnTouch)
{
    const struct Case {
        uint32_t flags;
        bool pushed;
    } cases[] = {
        {BodyTemplate::COLLIDES_WITH_MOVER | BodyTemplate::COLLISION_FORCE_FROM_MOVER, true},
        {BodyTemplate::COLLIDES_WITH_MOVER, false},
    };
    floor();
    float lane = 0.0f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pushed);
        Body &crate = box({30, 30, 30}, {100, lane, 30}, 0.0f, BodyTemplate::MOTION_DYNAMIC, c.flags);
        auto m = mover({0, lane, 91});
        walk(*m, {}, 5);
        float fastest = 0.0f;
        for (int i = 0; i < 20; ++i) {
            walk(*m, {5, 0, 0}, 1);
            simulate();
            fastest = std::max(fastest, crate.velocity().x);
        }
        if (c.pushed)
            EXPECT_GT(fastest, 50.0f);
        else
            EXPECT_LT(fastest, 1.0f);
        lane += 1000.0f;
    }
}

// The push that frees a body of one sphere or capsule shape; other bodies,
// and a sphere in the open, need none. The body's own shape is no obstacle.
TEST_F(CapsuleLevel, BodyPenetrationFreesASphereFromABox)
{
    floor();
    Body &sunk = *bodies.emplace_back(made.make(scene, {{20, 0, 0}, {0, 0, 10}, 0.0f, BodyTemplate::MOTION_DYNAMIC,
                                                        BodyTemplate::COLLIDES_WITH_MOVER, true}));
    Body &open = *bodies.emplace_back(made.make(scene, {{20, 0, 0}, {500, 0, 100}, 0.0f,
                                                        BodyTemplate::MOTION_DYNAMIC,
                                                        BodyTemplate::COLLIDES_WITH_MOVER, true}));
    Body &cube = box({20, 20, 20}, {1000, 0, 10}, 0.0f, BodyTemplate::MOTION_DYNAMIC);
    const struct Case {
        const char *name;
        Body &body;
        Vector3 push;
    } cases[] = {
        {"a sphere 10 cm into the floor", sunk, {0, 0, 10}},
        {"a sphere in the open", open, {0, 0, 0}},
        {"a box body", cube, {0, 0, 0}},
    };
    auto m = mover({3000, 0, 91});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Vector3 push = m->body_penetration(c.body);
        EXPECT_NEAR(push.x, c.push.x, 0.2f);
        EXPECT_NEAR(push.y, c.push.y, 0.2f);
        EXPECT_NEAR(push.z, c.push.z, 0.2f);
    }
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

namespace {

using Spec = HandMadeBodies::Spec;

// Units with a capsule mover "p" (60 x 180 cm) among boxes of the World's
// level. Each frame a unit is put where a script would want it and updated,
// and its position is logged. Lanes 1,000 cm apart along y keep the cases
// of a table apart.
class WalkingUnits : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        vko::ScriptReference<vko::Mover>::record_class();
        vko::ScriptReference<DefaultPhysXMover>::record_class();
        UnitBodies::SetUp();
        Body::set_frame(0.0f, STEP);
    }
    void TearDown() override
    {
        walkers.clear();
        boxes.clear();
        UnitBodies::TearDown();
    }

    // A walker on its feet at `at`, known to scripts as "walker".
    vko::Unit &walker(const Vector3 &at, const std::string &attributes = "")
    {
        vko::Node root;
        vko::Node::parse(root, "<unit><mover name=\"p\" type=\"physics\" size=\"60 0 180\" " + attributes + "/></unit>");
        std::string refusal;
        datas.push_back(unit_database::UnitData::read(vko::idstring("walker"), root, refusal));
        walkers.push_back(std::make_unique<vko::Unit>(datas.back().get(), vko::idstring("walker"), 0,
                                                      std::make_unique<ps3_name_collision::SceneModel>()));
        vko::Unit &made_unit = *walkers.back();
        made_unit.set_local_position(at);
        made_unit.create_movers();
        made_unit.push(state());
        lua_setglobal(state(), "walker");
        return made_unit;
    }
    DefaultPhysXMover &mover_of(vko::Unit &u) { return static_cast<DefaultPhysXMover &>(*u.mover()); }
    Body &box(const Spec &spec) { return *boxes.emplace_back(made.make(scene(), spec)); }
    // A box that belongs to a unit known to scripts by the name.
    Body &unit_box(const char *global, const Spec &spec)
    {
        vko::Unit &owner = unit(global, {});
        Body &body = owner.scene_model()->add_body(made.make(scene(), spec));
        owner.adopt(body);
        return body;
    }
    // The walker's mover-collision callbacks about the body (the global
    // "watched") go to the list "calls", each with its count of values as n.
    void record_calls_about(Body &body)
    {
        body.push(state());
        lua_setglobal(state(), "watched");
        run("calls = {} walker:set_mover_collision_callback(function(...)"
            "  local c = {...} c.n = select('#', ...) if c[2] == watched then calls[#calls + 1] = c end end)");
    }
    // Frames that each want the unit `step` further; the positions reached.
    std::vector<Vector3> walk(vko::Unit &u, const Vector3 &step, int frames)
    {
        std::vector<Vector3> log;
        for (int i = 0; i < frames; ++i) {
            Body::set_frame(Body::frame_time() + STEP, STEP);
            u.set_local_position(u.local_position() + step);
            u.timer().advance(STEP);
            u.update(0.0f, STEP);
            vko::PhysicsQueue::instance()->run();
            scene().update(STEP);
            scene().step();
            log.push_back(u.local_position());
        }
        return log;
    }

    HandMadeBodies made;
    std::vector<std::unique_ptr<Body>> boxes;
    std::vector<std::unique_ptr<unit_database::UnitData>> datas;
    std::vector<std::unique_ptr<vko::Unit>> walkers;
};

// The floor of a lane, its top at z = 0.
Spec lane_floor(float lane) { return {{3000, 450, 50}, {0, lane, -50}}; }
// A wall whose face towards -x is at x = face, 2 x `half` thick.
Spec wall(float face, float lane, float half = 50.0f) { return {{half, 450, 200}, {face + half, lane, 200}}; }
// A slab 100 cm thick, its top rising in +x by `degrees` from the floor at x = foot.
Spec slope(float degrees, float foot)
{
    const float a = degrees * DEGREE;
    const float back = -50.0f * std::sin(a) + 50.0f * (1.0f - std::cos(a)) / std::tan(a); // centre to foot
    return {{1000, 400, 50}, {foot - back, 0, -50}, -degrees};
}

// One scenario per row, checked on the logged positions of the unit (its
// feet: the capsule's centre is 90 cm above): where the last frame left it,
// how far in x it ever got and how high it ever was.
TEST_F(WalkingUnits, ScenariosOfALevel)
{
    struct Case {
        const char *name;
        std::vector<Spec> level; // in the lane, besides its floor
        std::string attributes;
        Vector3 start, step;
        int frames;
        Vector3 low, high; // bounds of the last position
        float max_x;       // over every logged position
        float peak_low, peak_high; // bounds of the highest z logged
        bool standing;
    };
    const float BIG = 1e6f;
    const Case cases[] = {
        {"a fall lands", {}, "", {0, 0, 100}, {}, 90, {-0.1f, -0.1f, -1}, {0.1f, 0.1f, 1}, 0.1f, 0, 100, true},
        // 4.3 cm a frame up the slope (k = 0.87) once on it, the feet 4.6 cm above its surface
        {"a 30 degree ramp is climbed", {slope(30, 100)}, "", {0, 0, 0}, {5, 0, 0}, 90, {360, -1, 150},
         {420, 1, 200}, BIG, 150, 200, true},
        {"a wall met head-on stops the walk", {wall(200, 0)}, "", {0, 0, 0}, {5, 0, 0}, 60, {168, -1, -1},
         {170.1f, 1, 1}, 170.1f, -1, 1, true},
        {"a wall met at 45 degrees is slid along", {wall(200, 0)}, "", {0, -300, 0}, {5, 5, 0}, 90, {168, 100, -1},
         {170.1f, 160, 1}, 170.1f, -1, 1, true},
        // the lower sphere meets it 21 cm before its foot; its normal is made level
        {"a 70 degree slope is a wall", {slope(70, 200)}, "", {0, 0, 0}, {5, 0, 0}, 90, {175, -1, -1}, {180, 1, 2},
         180, -1, 2, true},
        {"a corner of two walls stops it", {wall(200, 0), {{400, 50, 200}, {0, 250, 200}}}, "", {0, 0, 0}, {5, 5, 0},
         90, {168, 168, -1}, {170.1f, 170.1f, 1}, 170.1f, -1, 1, true},
        // climbed while the timer lasts (a vertical pass every fifth frame adds 1.43 steps), then
        // slid down; against its foot the timer keeps it a wall
        {"a 60 degree slope is floor until the timer runs out", {slope(60, 200)},
         "max_floor_angle=\"45\" max_hard_floor_angle=\"70\" floor_timer_limit=\"0.25\"", {0, 0, 0}, {5, 0, 0}, 150,
         {175, -1, -1}, {190, 1, 2}, BIG, 100, BIG, true},
        {"a 1 cm thin wall is not passed", {wall(200, 0, 0.5f)}, "", {0, 0, 0}, {20, 0, 0}, 30, {160, -1, -1},
         {170.1f, 1, 1}, 170.1f, -1, 1, true},
    };
    float lane = 0.0f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        box(lane_floor(lane));
        for (Spec spec : c.level) {
            spec.at.y += lane;
            box(spec);
        }
        const Vector3 origin{0, lane, 0};
        vko::Unit &u = walker(c.start + origin, c.attributes);
        const std::vector<Vector3> log = walk(u, c.step, c.frames);
        float max_x = -BIG, peak = -BIG;
        for (const Vector3 &p : log) {
            max_x = std::max(max_x, p.x);
            peak = std::max(peak, p.z);
        }
        EXPECT_LE(max_x, c.max_x);
        EXPECT_GE(peak, c.peak_low);
        EXPECT_LE(peak, c.peak_high);
        const Vector3 last = log.back() - origin;
        for (int axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(axis);
            EXPECT_GE(last[axis], c.low[axis]);
            EXPECT_LE(last[axis], c.high[axis]);
        }
        EXPECT_EQ(u.mover()->standing(), c.standing);
        lane += 1000.0f;
    }
}

// The mover's unit hears of every body its mover touches or pushes through
// its callback: the body's unit, the body, the contact point and normal,
// the velocity of the report, the mover's sampled velocity and the body's.
TEST_F(WalkingUnits, TheMoverCollisionCallbackGetsSevenValues)
{
    box(lane_floor(0));
    Body &face = unit_box("wall", wall(200, 0));
    vko::Unit &u = walker({0, 0, 0});
    record_calls_about(face);
    walk(u, {}, 10);
    walk(u, {5, 0, 0}, 40);
    vko::pending_calls().run();
    const std::pair<const char *, const char *> cases[] = {
        {"return #calls > 0", "true"},
        {"return calls[1].n", "7"},
        {"return calls[1][1] == wall", "true"},
        {"return calls[1][2] == watched", "true"},
        {"return math.floor(calls[1][3].x + 0.5)", "200"},
        {"return near(calls[1][4])", "-1.0000 0.0000 0.0000"},
        {"return calls[1][5].z < -50", "true"}, // the mover's own velocity: standing, not walking
        {"return type(calls[1][6].x)", "number"},
        {"return near(calls[1][7])", "0.0000 0.0000 0.0000"},
    };
    expect_results(cases);
}

// A pushed crate reports the push: its direction from the mover as the
// normal, and the walk's speed as the velocity and the sampled velocity.
TEST_F(WalkingUnits, APushedCrateReportsTheWalksVelocity)
{
    box(lane_floor(0));
    Body &crate = unit_box("crate", {{30, 30, 30}, {100, 0, 30}, 0.0f, BodyTemplate::MOTION_DYNAMIC,
                                     BodyTemplate::PUSHED_BY_MOVER});
    vko::Unit &u = walker({0, 0, 0}, "high_quality=\"true\"");
    record_calls_about(crate);
    walk(u, {}, 10);
    walk(u, {5, 0, 0}, 10);
    vko::pending_calls().run();
    const std::pair<const char *, const char *> cases[] = {
        {"return #calls", "1"},
        {"return calls[1][1] == crate", "true"},
        {"return near(calls[1][4])", "1.0000 0.0000 0.0000"},
        {"return math.floor(calls[1][5].x + 0.5)", "300"},
        {"return math.floor(calls[1][6].x + 0.5)", "300"},
    };
    expect_results(cases);
}

TEST_F(WalkingUnits, AJumpLeavesTheGroundUntilTheNextLanding)
{
    box(lane_floor(0));
    vko::Unit &u = walker({0, 0, 50});
    walk(u, {}, 60);
    ASSERT_EQ(run("return walker:mover():standing()"), "true") << "a real landing";
    EXPECT_EQ(run("walker:mover():jump() return walker:mover():standing()"), "false");
    run("walker:mover():set_velocity(Vector3(0, 0, 300))");
    const std::vector<Vector3> up = walk(u, {}, 10);
    EXPECT_EQ(run("return walker:mover():standing()"), "false");
    EXPECT_GT(up.back().z, 20.0f);
    walk(u, {}, 60);
    EXPECT_EQ(run("return walker:mover():standing()"), "true");
    EXPECT_NEAR(u.local_position().z, 0.0f, 1.0f);
}

// The test methods answer against known boxes: the floor's top at z = 0 and
// a wall's face at x = 200 (the capsule's centre stops 30 cm before it).
TEST_F(WalkingUnits, TestPenetrationAndTestCollisionAnswerKnownBoxes)
{
    box(lane_floor(0));
    box(wall(200, 0));
    walker({-500, 0, 0});
    run("function r(v) return string.format('%.1f %.1f %.1f', math.floor(v.x * 10 + 0.5) / 10,"
        "  math.floor(v.y * 10 + 0.5) / 10, math.floor(v.z * 10 + 0.5) / 10) end "
        "function answer(...) local n = select('#', ...) if n == 0 then return 'nothing' end "
        "  local out = {} for i = 1, n do out[i] = r(select(i, ...)) end return table.concat(out, ' | ') end "
        "m = walker:mover()");
    const struct {
        const char *method, *arguments, *expected;
    } cases[] = {
        {"test_collision", "Vector3(0, 0, 200), Vector3(0, 0, 0)", "0.0 0.0 90.2 | 0.0 0.0 1.0"},
        {"test_collision", "Vector3(0, 0, 100), Vector3(300, 0, 100)", "169.8 0.0 100.0 | -1.0 0.0 0.0"},
        {"test_collision", "Vector3(0, 0, 100), Vector3(100, 0, 100)", "nothing"},
        {"test_penetration", "Vector3(0, 0, 80), Vector3(50, 0, 80)", "50.0 0.0 90.1"}, // 10 cm into the floor
        {"test_penetration", "Vector3(185, 0, 100), Vector3(185, 0, 100)", "169.9 0.0 100.0"}, // 15 cm into the wall
        {"test_penetration", "Vector3(0, 0, 100), Vector3(50, 0, 100)", "nothing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments);
        EXPECT_EQ(run(std::string("return answer(m:") + c.method + "(" + c.arguments + "))"), c.expected);
    }
}

} // namespace
