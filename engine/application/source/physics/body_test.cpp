/*
 * Runs bodies in a real physics scene and checks what scripts, the network code and the animation
 * update get to see of them. The fixture builds the scene and a fixed floor, and its helpers wrap
 * a box in an object, a unit and a scene model, whose adoption gives the body its actor. A frame
 * moves the clock on, steps the scene and then updates the bodies, so that each update works on
 * the step just simulated. Script callbacks are queued, so tests run the pending calls before they
 * look at a recorder, and some changes to an actor need a run of the physics queue before they can
 * be read. The clock and the world's box are static and shared between bodies, which is why the
 * fixture sets them anew for each test.
 */
#include "physics/body.h"
#include "physics/constraintmanager.h"

#include "physics/physics.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "veskox/config/node.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/utility.h"
#include "platform/physx/joint.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using ps3_name_collision::Body;
using ps3_name_collision::BodyShapes;
using ps3_name_collision::SceneModel;
using vko::BodyTemplate;
using vko::GQuat;
using vko::idstring;
using vko::Vector3;
namespace px = vko::px;

// The default frame time, so loop limits can be read as seconds: 120 frames are two simulated
// seconds.
constexpr float STEP = 1.0f / 60.0f;

// Records every call a unit makes on it.
struct Recorder : vko::UnitCallbackObject {
    // Keeps the method as a string and the arguments by value, so a test can still examine them
    // long after the queue that delivered the call has been emptied.
    struct Call {
        std::string method;
        vko::CallbackArguments arguments;
    };
    std::vector<Call> calls;
    void call(idstring method, const vko::CallbackArguments &arguments) override
    {
        calls.push_back({method.s(), arguments});
    }
};

// Descriptions live as long as the test program, as a builder's outlive its bodies.
std::vector<std::unique_ptr<px::ShapeDesc>> &descriptions()
{
    // Shape entries hold bare pointers to their descriptions. The list keeps each one behind its
    // own pointer, so growing the list moves the pointers but leaves the descriptions where the
    // bodies expect them.
    static std::vector<std::unique_ptr<px::ShapeDesc>> kept;
    return kept;
}

// Takes half extents in centimetres and fills in the measures in metres and kilograms. A cube of
// half extent 10 with 10 kg gets dimensions of 0.1 m, a volume of 8 x 1000 x 1e-6 = 0.008 m³, a
// density of 1250 kg/m³, an area of 0.24 m² and a bounding radius of about 0.173 m. The bounds
// keep their empty default.
BodyShapes box_shapes(const Vector3 &half_cm, float mass)
{
    BodyShapes shapes;
    auto box = std::make_unique<px::BoxShapeDesc>();
    box->dimensions = {half_cm.x * 0.01f, half_cm.y * 0.01f, half_cm.z * 0.01f};
    if (mass > 0.0f) // as a builder weighs its shapes
        box->density = mass / (8.0f * half_cm.x * half_cm.y * half_cm.z * 1e-6f);
    // The entry takes the raw pointer before ownership moves to the kept list. The move empties
    // the local pointer, so these two lines cannot change places.
    shapes.shapes.push_back({box.get(), idstring("box"), true});
    descriptions().push_back(std::move(box));
    shapes.total_mass = mass;
    shapes.bounding_radius = half_cm.length() * 0.01f;
    shapes.total_volume = 8.0f * half_cm.x * half_cm.y * half_cm.z * 1e-6f;
    shapes.total_area = 8.0f * (half_cm.x * half_cm.y + half_cm.y * half_cm.z + half_cm.x * half_cm.z) * 1e-4f;
    return shapes;
}

// A scene with a floor slab whose top is at z = 0, and units made by hand.
class BodyTest : public ::testing::Test {
protected:
    BodyTest() : physics(), scene({1e5f, 1e5f, 1e5f}, {-1e5f, -1e5f, -1e5f})
    {
        // The clock and the box belong to the class, not to one body, so whatever an earlier test
        // left there has to be overwritten before a body is made. The box reaches 100 m from the
        // origin in each direction.
        Body::set_frame(0.0f, STEP);
        Body::set_world_bounds({-1e4f, -1e4f, -1e4f}, {1e4f, 1e4f, 1e4f});
        scene.set_gravity({0.0f, 0.0f, -981.0f});
        // The half height of 50 cm and the centre at z = -50 put the top of the slab at zero, so a
        // resting box has its centre at about its own half height.
        floor_shapes = box_shapes({1000.0f, 1000.0f, 50.0f}, 0.0f);
        BodyTemplate fixed;
        fixed.motion = BodyTemplate::MOTION_FIXED;
        floor_object.set_local_position({0.0f, 0.0f, -50.0f});
        // Without a unit nobody adopts the floor, so make_body switches it on itself. The frame
        // helper does not update it either, since it goes through the units' bodies.
        floor = make_body(floor_shapes, fixed, &floor_object, nullptr);
    }
    ~BodyTest() override
    {
        // The order matters. Queued callbacks can refer to units and bodies, so they run while
        // those still exist. Then the models and the floor go, taking their bodies with them, and
        // the physics queue is run last, while the scene is still there to receive what the
        // departing bodies left in it.
        vko::pending_calls().run();
        for (auto &unit : units)
            unit->set_scene_model(nullptr);
        floor.reset();
        PhysicsQueueRun();
    }
    static void PhysicsQueueRun() { vko::PhysicsQueue::instance()->run(); }

    std::unique_ptr<Body> make_body(const BodyShapes &shapes, const BodyTemplate &tmpl, vko::Object3D *object,
                                    vko::Unit *unit)
    {
        auto body = std::make_unique<Body>(scene, shapes, tmpl, object, false);
        if (unit == nullptr) {
            // Turns on the body's own switch, which a unit's adoption would otherwise deal with.
            // No velocity is to be restored, because the body has had no earlier actor.
            body->update_enabled(Body::OWN_BIT, true, false);
            return body;
        }
        return body;
    }
    // A unit of one body, adopted as the unit's model would.
    Body &unit_body(const BodyShapes &given, const BodyTemplate &tmpl, const Vector3 &at, int slot = 0)
    {
        const BodyShapes &shapes = given;
        // Objects and units are kept behind pointers and appended, so references to earlier ones
        // stay valid as more are made. Tests rely on the last entry of both lists belonging to the
        // body they just created.
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position(at);
        units.push_back(std::make_unique<vko::Unit>());
        vko::Unit &unit = *units.back();
        unit.set_slot(slot);
        unit.set_scene_model(std::make_unique<SceneModel>());
        Body &body = unit.scene_model()->add_body(
            std::make_unique<Body>(scene, shapes, tmpl, objects.back().get(), false));
        // Adoption is the step that creates the actor, unless the template has start_active off.
        // It comes after the body has joined the model, so when a creation check throws here, the
        // unit and its body without an actor are already in place and can be inspected.
        unit.adopt(body);
        return body;
    }
    void frame(float dt = STEP)
    {
        // The scene is stepped before the bodies are updated. In the other order a dynamic body
        // would write the pose of the previous step to its object, and the tests would read
        // positions one frame late.
        simulate(dt);
        for (auto &unit : units)
            for (const auto &body : unit->scene_model()->bodies())
                body->update_animation();
    }
    // A frame of the scene alone, no body's update.
    void simulate(float dt = STEP)
    {
        // The new time is counted from whatever the clock shows, so a test that has set it to some
        // value carries on from there. A step of 0 leaves the time where it is and is how the
        // tests stand for a paused game.
        Body::set_frame(Body::frame_time() + dt, dt);
        scene.update(dt);
        scene.step();
    }

    // Members are built from top to bottom and destroyed the other way round: settings and physics
    // are there before the scene and outlive it, and the scene outlives the floor, the objects and
    // the units whose bodies refer to it.
    vko::PhysicsSettings settings;
    vko::Physics physics;
    vko::PhysicsScene scene;
    BodyShapes floor_shapes;
    vko::Object3D floor_object;
    std::unique_ptr<Body> floor;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<std::unique_ptr<vko::Unit>> units;
};

// Drops a flat crate from 5 m and follows it through falling asleep and being pushed awake. Being
// created awake is not reported: the first call to arrive is the deactivation, and the push adds
// exactly one activation.
TEST_F(BodyTest, CrateRestsSleepsAndWakesWithItsCallbacks)
{
    const BodyShapes crate_shapes = box_shapes({25.0f, 12.5f, 5.0f}, 10.0f);
    BodyTemplate tmpl;
    tmpl.activate_tag = idstring("on_activate");
    tmpl.deactivate_tag = idstring("on_deactivate");
    Body &crate = unit_body(crate_shapes, tmpl, {0.0f, 0.0f, 500.0f});
    auto recorder = std::make_shared<Recorder>();
    units.back()->add_body_activation_callback(recorder);
    Body &silent = *make_body(crate_shapes, tmpl, nullptr, nullptr).release();
    std::unique_ptr<Body> owned_silent(&silent);

    // The fall takes about one second, so the limit of 1200 frames, or 20 s, leaves plenty of time
    // to settle. It also keeps a crate that never sleeps from hanging the test, and the assertion
    // below then reports it.
    for (int i = 0; i < 60 * 20 && !crate.actor()->is_sleeping(); ++i)
        frame();
    vko::pending_calls().run();
    ASSERT_TRUE(crate.actor()->is_sleeping());
    EXPECT_NEAR(objects.back()->position().z, 5.0f, 2.5f); // resting on the floor within the skin
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].method, "on_deactivate");
    const auto &args = recorder->calls[0].arguments;
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0].unit.get(), units.back().get());
    EXPECT_EQ(args[1].body.get(), &crate);
    EXPECT_FALSE(args[2].boolean);

    // A push by a mass equal to the crate's own passes on the full 300 cm/s, which is enough to
    // lift the sleeping crate off the floor.
    crate.push(10.0f, {0.0f, 0.0f, 300.0f});
    frame();
    vko::pending_calls().run();
    ASSERT_EQ(recorder->calls.size(), 2u);
    EXPECT_EQ(recorder->calls[1].method, "on_activate");
    EXPECT_TRUE(recorder->calls[1].arguments[2].boolean);
}

// Reports are passed on only while the actor is still in the reported state:
// a stale wake must not tell the unit "activated" of a sleeping body.
TEST_F(BodyTest, StaleWakeAndSleepReportsAreSkipped)
{
    BodyTemplate tmpl;
    tmpl.activate_tag = idstring("on_activate");
    tmpl.deactivate_tag = idstring("on_deactivate");
    Body &crate = unit_body(box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), tmpl, {0.0f, 0.0f, 500.0f});
    auto recorder = std::make_shared<Recorder>();
    units.back()->add_body_activation_callback(recorder);
    px::Actor *actor = crate.actor();
    const struct {
        const char *name;
        bool wake_report, asleep;
        const char *heard;
    } cases[] = {
        {"wake of an awake actor", true, false, "on_activate"},
        {"wake of an actor asleep again", true, true, ""},
        {"sleep of an asleep actor", false, true, "on_deactivate"},
        {"sleep of an actor awake again", false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one recorder, so calls from the case before are dropped first.
        recorder->calls.clear();
        if (c.asleep)
            actor->put_to_sleep();
        else
            actor->wake_up();
        ASSERT_EQ(actor->is_sleeping(), c.asleep);
        // The report is handed to the scene directly, after the actor has been put into the wanted
        // state. This makes combinations possible that a simulation yields only by chance, such as
        // a wake report for an actor that has already gone back to sleep.
        if (c.wake_report)
            scene.on_wake(&actor, 1);
        else
            scene.on_sleep(&actor, 1);
        vko::pending_calls().run();
        ASSERT_EQ(recorder->calls.size(), *c.heard ? 1u : 0u);
        if (*c.heard) {
            EXPECT_EQ(recorder->calls[0].method, c.heard);
            EXPECT_EQ(recorder->calls[0].arguments[2].boolean, c.wake_report);
        }
    }
}

// An actor exists only while both switches are on. The test turns each off in turn and then looks
// at parking: a body switched off by its own bit keeps its actor in the cache, kinematic and
// without collision, and gets the same one back, with the velocity its object had in the meantime.
TEST_F(BodyTest, EnableBitsDecideTheActor)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    BodyTemplate tmpl;
    tmpl.start_active = false;
    Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 100.0f});
    EXPECT_EQ(body.actor(), nullptr); // adopted without start_active
    body.update_enabled(Body::OWN_BIT, true, false);
    ASSERT_NE(body.actor(), nullptr);
    units.back()->scene_model()->set_enabled(false);
    EXPECT_EQ(body.actor(), nullptr); // the owner's bit wins over the body's own
    EXPECT_EQ(body.enable_bits(), Body::OWN_BIT);
    units.back()->scene_model()->set_enabled(true);
    px::Actor *actor = body.actor();
    ASSERT_NE(actor, nullptr);

    body.update_enabled(Body::OWN_BIT, false, true);
    ASSERT_EQ(body.cached_actor(), actor); // parked, not released
    EXPECT_TRUE(actor->read_body_flag(px::BODY_KINEMATIC));
    EXPECT_TRUE(actor->read_actor_flag(px::ACTOR_DISABLE_COLLISION));
    EXPECT_EQ(actor->shape(0)->group(), 4);
    EXPECT_EQ(actor->shape(0)->groups_mask(), (px::GroupsMask{8, 0, 0, 0}));

    // Moved 10 cm along x and turned 0.1 rad about z in one 0.1 s step while disabled.
    frame(0.1f);
    vko::Matrix4 moved;
    // A quaternion holds half the angle, so a turn of 0.1 rad is written with the sine and cosine
    // of 0.05.
    vko::GQuat(0.0f, 0.0f, std::sin(0.05f), std::cos(0.05f)).to_matrix(moved);
    moved.set_translation(objects.back()->position() + Vector3{10.0f, 0.0f, 0.0f});
    objects.back()->set_local_matrix(moved);
    // This second frame lets the body see the object's new pose one step of 0.1 s after the old
    // one, and that difference is what the restored velocity is made from: 10 cm in 0.1 s gives
    // 100 cm/s, and 0.1 rad gives 1 rad/s.
    frame(0.1f);
    body.update_enabled(Body::OWN_BIT, true, true);
    EXPECT_EQ(body.actor(), actor); // the same actor again
    EXPECT_FALSE(actor->read_body_flag(px::BODY_KINEMATIC));
    EXPECT_FALSE(actor->read_actor_flag(px::ACTOR_DISABLE_COLLISION));
    EXPECT_NEAR(body.velocity().x, 100.0f, 0.5f);
    EXPECT_NEAR(body.angular_velocity().z, 1.0f, 0.01f);
}

// A body made dynamic that is told to be fixed becomes keyframed instead, and one made fixed
// refuses to become dynamic. The change of kind also turns the update order round: a dynamic body
// has to come before its object, a keyframed one after it.
TEST_F(BodyTest, MotionChangesKeepFixedBodiesFixed)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &dynamic = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 100.0f});
    std::vector<vko::Animatable *> before, after;
    dynamic.add_dependents(after);
    dynamic.add_dependencies(before);
    EXPECT_EQ(after, std::vector<vko::Animatable *>{objects.back().get()}); // physics drives the object
    EXPECT_EQ(before, std::vector<vko::Animatable *>{vko::PhysicsDummyAnimatable::instance()});
    dynamic.set_motion(Body::FIXED);
    // Both calls append to the list they are given, so the entries of the dynamic state have to be
    // cleared before asking again.
    after.clear();
    before.clear();
    dynamic.add_dependents(after);
    dynamic.add_dependencies(before);
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(before, std::vector<vko::Animatable *>{objects.back().get()}); // the object drives the body
    EXPECT_EQ(dynamic.motion(), Body::KEYFRAMED);
    EXPECT_TRUE(dynamic.actor()->read_body_flag(px::BODY_KINEMATIC));
    EXPECT_EQ(floor->motion(), Body::FIXED);
    floor->set_motion(Body::DYNAMIC);
    EXPECT_EQ(floor->motion(), Body::FIXED);
}

TEST_F(BodyTest, APoolOfTwoEvictsTheOldestBody)
{
    vko::Node root;
    vko::Node::parse(root, R"(<physics_settings><pool size="2" low_size="2" high_size="2"/></physics_settings>)");
    // The pool's size comes from the settings, so they are read before the first body is made.
    // With room for two, creating the third actor takes away the first body's and leaves the
    // second's alone.
    settings.read(root, "physics.xml");
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    BodyTemplate tmpl;
    tmpl.flags |= BodyTemplate::POOLED;
    Body &first = unit_body(shapes, tmpl, {0.0f, 0.0f, 100.0f});
    Body &second = unit_body(shapes, tmpl, {100.0f, 0.0f, 100.0f});
    EXPECT_NE(first.actor(), nullptr);
    Body &third = unit_body(shapes, tmpl, {200.0f, 0.0f, 100.0f});
    EXPECT_EQ(first.actor(), nullptr);
    EXPECT_EQ(first.cached_actor(), nullptr); // pooled bodies never park their actor
    EXPECT_NE(second.actor(), nullptr);
    EXPECT_NE(third.actor(), nullptr);
}

TEST_F(BodyTest, GroupsMaskWordsFollowTemplateAndClass)
{
    vko::Node root;
    vko::Node::parse(root, R"(<physics_settings><collision_class name="crate"/></physics_settings>)");
    settings.read(root, "physics.xml");
    const vko::CollisionClass &crate = settings.collision_classes().at(0);
    // The 64 groups are spread over two words of 32 bits: group 33, for example, is bit 1 of the
    // second word. The table below therefore puts the class bit into one word or the other
    // depending on the group the settings handed out.
    const uint32_t class_bit = 1u << (crate.mask_group & 31);
    uint32_t collide_words[2] = {0, 0};
    for (int group : crate.collide_with)
        collide_words[group / 32] |= 1u << (group & 31);
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    // In the expected masks the first two words are the groups the body is in and the last two
    // those it collides with. The flags under set are added to the template's defaults before
    // those under clear are removed, so a flag named in both ends up off.
    struct Case {
        const char *name;
        uint32_t set, clear;
        int32_t ray_response;
        px::GroupsMask expected;
    } cases[] = {
        {"ignoring rays, no wheels", 0, BodyTemplate::COLLIDES_WITH_WHEELS, BodyTemplate::RAY_IGNORE,
         {0x21 | (crate.mask_group < 32 ? class_bit : 0), crate.mask_group >= 32 ? class_bit : 0,
          0x5 | collide_words[0], collide_words[1]}},
        {"no collision keeps mover bits only", BodyTemplate::NO_COLLISION | BodyTemplate::COLLIDES_WITH_MOVER, 0,
         BodyTemplate::RAY_IGNORE, {0, 0, 0x6, 0}},
        {"ignore static", BodyTemplate::IGNORE_STATIC, BodyTemplate::COLLIDES_WITH_WHEELS, BodyTemplate::RAY_IGNORE,
         {0x60, 0, 0x24, 0}},
        {"in no ray group: the catch-all", BodyTemplate::NO_COLLISION, BodyTemplate::PUSHED_BY_MOVER,
         BodyTemplate::RAY_PASS, {1, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BodyTemplate tmpl;
        tmpl.collision_class = idstring("crate");
        tmpl.flags = (tmpl.flags | c.set) & ~c.clear;
        tmpl.ray_response = c.ray_response;
        // The bodies of all cases stand in the same spot. That does no harm here because no frame
        // is simulated, so they never get to push each other apart.
        Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 100.0f});
        EXPECT_EQ(body.update_collision_filter(), c.expected);
    }
}

// Classes that name no enable_collision share only group 0, which every
// body is in and collides with: a crate falling on another still lands.
TEST_F(BodyTest, CratesOfClassesWithoutEnableCollisionStillCollide)
{
    vko::Node root;
    vko::Node::parse(root, R"(<physics_settings><collision_class name="red"/><collision_class name="blue"/>
        </physics_settings>)");
    settings.read(root, "physics.xml");
    const BodyShapes shapes = box_shapes({20.0f, 20.0f, 20.0f}, 10.0f);
    BodyTemplate red, blue;
    red.collision_class = idstring("red");
    blue.collision_class = idstring("blue");
    Body &below = unit_body(shapes, red, {0.0f, 0.0f, 25.0f});
    Body &above = unit_body(shapes, blue, {0.0f, 0.0f, 150.0f});
    const px::GroupsMask a = below.update_collision_filter(), b = above.update_collision_filter();
    // Group 0 is masked out of the comparison because both crates are in it. What remains has to
    // differ, or the two classes would have been given the same group.
    EXPECT_NE(a.w0 & ~1u, b.w0 & ~1u) << "two classes of their own";
    EXPECT_EQ(a.w0 & b.w2 & 1u, 1u);
    for (int i = 0; i < 120; ++i)
        frame();
    // Resting on each other, the centres are about 20 + 20 = 40 cm apart. If the crates passed
    // through each other, both would lie on the floor and the distance would be close to 0, so 35
    // separates the two outcomes. Two seconds are ample for a fall of 90 cm.
    EXPECT_GT(above.world_position().z - below.world_position().z, 35.0f); // about 40 + skins when stacked
}

// Turning collision off altogether would also hide the body from scene queries. A findable body
// therefore keeps collision on for the actor and loses only the response to contacts.
TEST_F(BodyTest, NoCollisionFindableBodyKeepsQueriesButNoResponse)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    BodyTemplate tmpl;
    tmpl.flags |= BodyTemplate::NO_COLLISION | BodyTemplate::FINDABLE;
    Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 100.0f});
    EXPECT_TRUE(body.actor()->read_actor_flag(px::ACTOR_DISABLE_RESPONSE));
    EXPECT_FALSE(body.actor()->read_actor_flag(px::ACTOR_DISABLE_COLLISION));
    EXPECT_EQ(body.actor()->shape(0)->group(), 5);
}

// Without explicit sets, two bodies of the same group pass through each other and different groups
// collide, while -1 means no group and collides with either. Once a set is given it decides
// instead, and one side naming the other's group is enough: in the last case the first body lists
// only 5, but the second lists 3, so they collide.
TEST(BodyTemplates, CollideByGroupRules)
{
    vko::PhysicsSettings settings;
    struct Case {
        int32_t a, b;
        uint32_t a_set, b_set; // 0: none given
        bool collide;
    } cases[] = {{3, 3, 0, 0, false}, {3, 4, 0, 0, true}, {-1, 3, 0, 0, true}, {3, -1, 0, 0, true},
                 {3, 3, 1u << 3, 0, true}, {3, 4, 1u << 5, 0, false}, {3, 4, 1u << 5, 1u << 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        BodyTemplate a, b;
        a.collision_group = c.a;
        b.collision_group = c.b;
        a.collides_with_given = c.a_set != 0;
        a.collides_with = c.a_set;
        b.collides_with_given = c.b_set != 0;
        b.collides_with = c.b_set;
        EXPECT_EQ(Body::templates_collide(a, b), c.collide);
    }
}

// Tag "on_hit", filter 100 cm/s, quiet 0.5 s.
BodyTemplate on_hit_template()
{
    BodyTemplate tmpl;
    tmpl.collision_script_tag = idstring("on_hit");
    tmpl.collision_script_filter = 100.0f;
    tmpl.collision_script_quiet_time = 0.5f;
    return tmpl;
}

TEST_F(BodyTest, CollisionCallbacksKeepTheirQuietTime)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &hitter = unit_body(shapes, on_hit_template(), {0.0f, 0.0f, 100.0f});
    auto recorder = std::make_shared<Recorder>();
    units.back()->add_collision_callback(recorder);
    Body &other = unit_body(shapes, BodyTemplate(), {100.0f, 0.0f, 100.0f});
    // The script tag of the template alone makes the body a listener. Listening actors are put
    // into a group of their own, which is how the two actors differ here.
    EXPECT_EQ(hitter.contact_listener_count(), 1);
    EXPECT_EQ(hitter.actor()->group(), 1);
    EXPECT_EQ(other.actor()->group(), 0);

    Body::set_frame(10.0f, 0.0f); // paused: the velocities stay as set
    other.set_velocity({50.0f, 0.0f, 0.0f});
    hitter.collision_callback(other, {}, {1.0f, 0.0f, 0.0f}); // below the filter: nothing at all
    other.set_velocity({500.0f, 0.0f, 0.0f});
    // Ten hits between 10.0 and 10.9 give a single call although the quiet time is 0.5 s, because
    // a suppressed hit starts the quiet time again. The first one gets through at the very time of
    // the slow hit above, which shows that a hit below the filter starts no quiet time.
    for (int i = 0; i < 10; ++i) { // every 0.1 s
        Body::set_frame(10.0f + 0.1f * float(i), 0.0f);
        hitter.collision_callback(other, {}, {1.0f, 0.0f, 0.0f});
    }
    vko::pending_calls().run();
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].method, "on_hit");
    EXPECT_EQ(recorder->calls[0].arguments.size(), 9u);
    EXPECT_EQ(recorder->calls[0].arguments[3].body.get(), &other);
    EXPECT_NEAR(recorder->calls[0].arguments[6].vector.x, 500.0f, 1.0f);
    Body::set_frame(12.0f, 0.0f); // after a pause of more than 0.5 s
    hitter.collision_callback(other, {}, {1.0f, 0.0f, 0.0f});
    vko::pending_calls().run();
    EXPECT_EQ(recorder->calls.size(), 2u);

    // The scene's report reaches only the listening body.
    px::ContactPoint point;
    point.normal = {1.0f, 0.0f, 0.0f};
    px::ContactPair pair;
    // The listener is deliberately the second actor of the pair: it must be found in either place,
    // and the silent body in the first place must not cause a call.
    pair.actors[0] = other.actor();
    pair.actors[1] = hitter.actor();
    pair.points = &point;
    pair.point_count = 1;
    Body::set_frame(20.0f, 0.0f);
    Body::contact(pair);
    vko::pending_calls().run();
    ASSERT_EQ(recorder->calls.size(), 3u);
    EXPECT_EQ(recorder->calls[2].arguments[1].body.get(), &hitter);
}

// The scene's report hands both listening sides the stream's first point and
// normal as they stand; a pair without points calls nobody.
TEST_F(BodyTest, ContactReportsGiveBothSidesTheStreamsNormal)
{
    // Only the tag is set. Both bodies stand still, so a speed filter like that of on_hit_template
    // would swallow the touch before the normal could be checked.
    BodyTemplate listening;
    listening.collision_script_tag = idstring("on_hit");
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &first = unit_body(shapes, listening, {0.0f, 0.0f, 100.0f});
    auto first_calls = std::make_shared<Recorder>();
    units.back()->add_collision_callback(first_calls);
    Body &second = unit_body(shapes, listening, {100.0f, 0.0f, 100.0f});
    auto second_calls = std::make_shared<Recorder>();
    units.back()->add_collision_callback(second_calls);

    px::ContactPoint point;
    point.point = {0.5f, 0.0f, 1.0f};
    point.normal = {0.0f, 0.6f, 0.8f};
    px::ContactPair pair;
    pair.actors[0] = first.actor();
    pair.actors[1] = second.actor();
    pair.points = &point;
    // The recorders are not cleared between the cases, so the one without points has to come
    // first. The pointer to the point is set in both, which leaves the count to decide.
    const struct {
        const char *name;
        uint32_t points;
        size_t calls;
    } cases[] = {{"no points", 0, 0}, {"one point", 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pair.point_count = c.points;
        Body::contact(pair);
        vko::pending_calls().run();
        ASSERT_EQ(first_calls->calls.size(), c.calls);
        ASSERT_EQ(second_calls->calls.size(), c.calls);
    }
    const struct {
        const char *name;
        const Recorder &recorder;
        const Body &other;
    } sides[] = {{"first", *first_calls, second}, {"second", *second_calls, first}};
    for (const auto &side : sides) {
        SCOPED_TRACE(side.name);
        const vko::CallbackArguments &args = side.recorder.calls[0].arguments;
        ASSERT_EQ(args.size(), 9u);
        EXPECT_EQ(args[3].body.get(), &side.other);
        // The scene reports points in metres and scripts receive centimetres, so 0.5 becomes 50
        // and 1.0 becomes 100. The normal has no unit and passes unscaled.
        EXPECT_NEAR(args[4].vector.x, 50.0f, 1e-3f); // centimetres
        EXPECT_NEAR(args[4].vector.z, 100.0f, 1e-3f);
        EXPECT_NEAR(args[5].vector.y, 0.6f, 1e-6f);
        EXPECT_NEAR(args[5].vector.z, 0.8f, 1e-6f);
    }
}

// Movers have no body: the hit names the mover's unit and velocity, and
// all movers share one quiet time.
TEST_F(BodyTest, MoverHitsShareOneQuietTime)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &hit = unit_body(shapes, on_hit_template(), {0.0f, 0.0f, 100.0f});
    vko::Unit &hit_unit = *units.back();
    auto recorder = std::make_shared<Recorder>();
    hit_unit.add_collision_callback(recorder);
    unit_body(shapes, BodyTemplate(), {200.0f, 0.0f, 100.0f});
    vko::Unit &first_mover = *units.back();
    unit_body(shapes, BodyTemplate(), {400.0f, 0.0f, 100.0f});
    vko::Unit &second_mover = *units.back();

    Body::set_frame(10.0f, 0.0f); // paused: the velocity stays as set
    hit.set_velocity({50.0f, 0.0f, 0.0f});
    // The filter looks at the body's own speed against the normal, 50 cm/s here. The mover's 300
    // cm/s would have passed the limit of 100 but does not count.
    hit.mover_collision_callback(first_mover, {300.0f, 0.0f, 0.0f}, {}, {1.0f, 0.0f, 0.0f}); // below the filter
    hit.set_velocity({200.0f, 0.0f, 0.0f});
    hit.mover_collision_callback(first_mover, {300.0f, 0.0f, 0.0f}, {}, {1.0f, 0.0f, 0.0f});
    Body::set_frame(10.2f, 0.0f);
    // A different mover 0.2 s later is still inside the 0.5 s, so it is dropped. Two bodies would
    // each have had a quiet time of their own. At 11.0 the same mover is heard, as 0.8 s have gone
    // by since this hit.
    hit.mover_collision_callback(second_mover, {0.0f, 300.0f, 0.0f}, {}, {1.0f, 0.0f, 0.0f});
    vko::pending_calls().run();
    ASSERT_EQ(recorder->calls.size(), 1u);
    const vko::CallbackArguments &args = recorder->calls[0].arguments;
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[2].unit.get(), &first_mover);
    EXPECT_EQ(args[3].kind, vko::CallbackArgument::NIL);
    EXPECT_NEAR(args[6].vector.x, 200.0f, 0.5f); // the normal times the body's own speed
    EXPECT_NEAR(args[8].vector.x, 300.0f, 0.01f);
    Body::set_frame(11.0f, 0.0f);
    hit.mover_collision_callback(second_mover, {0.0f, 300.0f, 0.0f}, {}, {1.0f, 0.0f, 0.0f});
    vko::pending_calls().run();
    ASSERT_EQ(recorder->calls.size(), 2u);
    EXPECT_EQ(recorder->calls[1].arguments[2].unit.get(), &second_mover);
}

// Setting a tag that is already set must not count the body as a listener twice, otherwise
// removing the tag once would leave it listening for good. Removing a listener when none is left
// is an error whose text names the failed check.
TEST_F(BodyTest, ContactListenerCountingAndItsCheck)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &body = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 100.0f});
    body.set_collision_script_tag(idstring("on_hit"));
    body.set_collision_script_tag(idstring("on_hit"));
    EXPECT_EQ(body.contact_listener_count(), 1);
    body.set_collision_script_tag(idstring());
    EXPECT_EQ(body.contact_listener_count(), 0);
    EXPECT_EQ(body.actor()->group(), 0);
    try {
        body.remove_contact_listener();
        FAIL() << "no error";
    } catch (const std::exception &e) {
        EXPECT_NE(std::string(e.what()).find("_contact_listener_count > 0"), std::string::npos);
    }
}

TEST_F(BodyTest, WaterStateAnswersAndCallsAboveTheFilter)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    BodyTemplate tmpl;
    tmpl.enter_water_script_tag = idstring("in");
    tmpl.exit_water_script_tag = idstring("out");
    tmpl.exit_water_script_filter = 1000.0f;
    Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 100.0f});
    auto recorder = std::make_shared<Recorder>();
    units.back()->add_water_callback(recorder);
    // The three calls cover the three answers: 1 when the fraction rises from zero, 0 while it
    // only changes and 2 when it returns to zero. The answer does not depend on the script
    // filters, so leaving is still reported as 2 although the exit filter of 1000 cm/s keeps the
    // callback silent.
    EXPECT_EQ(body.set_water_state(1.0f, Vector3(0.0f, 0.0f, 90.0f), Vector3(0.0f, 0.0f, 1.0f), idstring("lake")), 1);
    EXPECT_EQ(body.set_water_state(0.5f, Vector3(), Vector3(0.0f, 0.0f, 1.0f), idstring()), 0);
    EXPECT_EQ(body.set_water_state(0.0f, std::nullopt, std::nullopt, idstring()), 2); // slower than the exit filter
    EXPECT_EQ(body.water_point(), Vector3()); // none given: the last point and normal stay
    EXPECT_EQ(body.water_normal(), Vector3(0.0f, 0.0f, 1.0f));
    vko::pending_calls().run();
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].method, "in");
    EXPECT_EQ(recorder->calls[0].arguments[2].name, idstring("lake"));
    EXPECT_TRUE(recorder->calls[0].arguments[3].boolean);
    // One callback is registered already, so counting from 1 fills the unit exactly to its limit
    // and the next one has to throw.
    for (size_t i = 1; i < vko::Unit::MAX_WATER_CALLBACKS; ++i)
        units.back()->add_water_callback(recorder);
    EXPECT_ANY_THROW(units.back()->add_water_callback(recorder));
}

// An object that has moved 0.4 cm and turned by an amount just as small leaves a keyframed actor
// where it is, which spares the scene needless moves. A body that ignores unit physics gets no
// such tolerance and follows the smallest change.
TEST_F(BodyTest, KeyframedMovesSkipChangesWithinTolerance)
{
    const BodyShapes shapes = box_shapes({115.0f, 115.0f, 115.0f}, 10.0f); // about 2 m radius
    for (bool ignore_unit_physics : {false, true}) {
        SCOPED_TRACE(ignore_unit_physics);
        BodyTemplate tmpl;
        tmpl.motion = BodyTemplate::MOTION_KEYFRAMED;
        if (ignore_unit_physics)
            tmpl.flags |= BodyTemplate::IGNORE_UNIT_PHYSICS;
        Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 500.0f});
        vko::Object3D &object = *objects.back();
        GQuat turn;
        turn.set_axis_angle({0.0f, 0.0f, 1.0f}, 0.004f); // about 0.002 per component, below 0.5 / 200
        vko::Matrix4 m;
        turn.to_matrix(m);
        m.set_translation({0.4f, 0.0f, 500.0f});
        object.set_local_matrix(m);
        body.update_animation();
        PhysicsQueueRun();
        const float x = body.actor()->global_position().x * 100.0f;
        // A kinematic actor takes on the pose it was given only when the scene is stepped, so the
        // result can be checked only after this frame. The position read before it serves merely
        // as the failure message.
        frame();
        EXPECT_NEAR(body.actor()->global_position().x * 100.0f, ignore_unit_physics ? 0.4f : 0.0f, 0.05f) << x;
    }
}

TEST_F(BodyTest, WriteBackLimitsSpeedAndTakesWind)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    BodyTemplate tmpl;
    tmpl.max_velocity = 300.0f;
    Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 1000.0f});
    // With gravity off and no step of the scene, nothing but the write-back can change the
    // velocity, so the cut from 500 to the limit of 300 must come from update_animation.
    scene.set_gravity({});
    body.set_velocity({500.0f, 0.0f, 0.0f});
    body.update_animation();
    EXPECT_NEAR(body.velocity().x, 300.0f, 0.5f);

    body.set_velocity({100.0f, 0.0f, 0.0f});
    body.update_animation();
    EXPECT_NEAR(body.velocity().x, 100.0f, 0.5f); // below the limit: untouched
}

// Speeds are turned into metres per second first: a wind of 1000 cm/s against a body at rest gives
// 0.3 x 10 x 10 x 6 x 1/6 = 30 N. A body moving faster than the wind is not braked by it, and a
// coefficient of 0 takes the wind away entirely.
TEST(BodyWind, ForceOnlyWhileTheWindIsFaster)
{
    struct Case {
        float wind, velocity, coefficient, expected_x;
    } cases[] = {
        {1000.0f, 1200.0f, 1.0f, 0.0f},                              // outrunning the wind
        {1000.0f, 0.0f, 1.0f, 0.3f * 10.0f * 10.0f * 6.0f * 0.16666667f}, // 0.3 |r| r x area x 1/6
        {1000.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.velocity);
        const Vector3 f = Body::wind_force({c.wind, 0.0f, 0.0f}, {c.velocity, 0.0f, 0.0f}, c.coefficient, 6.0f);
        EXPECT_NEAR(f.x, c.expected_x, 1e-3f);
        EXPECT_EQ(f.y, 0.0f);
    }
}

TEST_F(BodyTest, ReceivedStatesAreEasedIn)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &body = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 1000.0f});
    scene.set_gravity({});
    const GQuat q = GQuat::identity();
    // A difference of 1 cm and a very small turn still counts as agreement: the state is accepted,
    // but no easing starts.
    EXPECT_TRUE(body.set_network_state({1.0f, 0.0f, 1000.0f}, {0.01f, 0.01f, 0.01f, 0.99995f}, {}, {}, 1.0f, 1));
    EXPECT_FALSE(body.interpolating()); // close enough
    EXPECT_TRUE(body.set_network_state({0.0f, 0.0f, 1000.0f}, -q, {}, {}, 1.0f, 2));
    EXPECT_FALSE(body.interpolating()); // -q is q
    {
        vko::testing::ChannelCapture wrn(vko::WRN);
        // Two reasons to drop a state: a position that is not a number, and one 200 m out when the
        // world's box ends at 100 m. Either returns false and must leave the body as it was,
        // without starting to ease.
        EXPECT_FALSE(body.set_network_state({NAN, 0.0f, 0.0f}, q, {}, {}, 1.0f, 3));
        EXPECT_FALSE(body.set_network_state({2e4f, 0.0f, 0.0f}, q, {}, {}, 1.0f, 3));
        EXPECT_FALSE(body.interpolating());
        EXPECT_NE(wrn.text().find("Dropped"), std::string::npos);
    }
    // Three centimetres is beyond what counts as close enough. The actor takes the new state,
    // while the object is led to it over four updates so that no jump is visible.
    body.set_network_state({3.0f, 0.0f, 1000.0f}, q, {}, {}, 1.0f, 4);
    EXPECT_TRUE(body.interpolating());
    std::vector<float> xs;
    for (int i = 0; i < 4; ++i) {
        frame();
        xs.push_back(objects.back()->position().x);
    }
    EXPECT_NEAR(xs.back(), 3.0f, 0.01f); // reached after four updates
    EXPECT_LT(xs.front(), 3.0f);
    frame(); // the next update hands over to the plain write-back
    EXPECT_FALSE(body.interpolating());

    body.interpolate(5);
    Body::set_frame(Body::frame_time(), 0.0f); // a pause ends the easing
    body.update_animation();
    EXPECT_FALSE(body.interpolating());
    // The number of steps is checked: a negative one or one above 10000 is refused with an error.
    EXPECT_ANY_THROW(body.interpolate(10001));
    EXPECT_ANY_THROW(body.interpolate(-1));
}

// A half turn has w = 0, where the sign of w tells nothing: the received
// rotation is then compared against its negation, so -q still counts as q.
TEST_F(BodyTest, AReceivedNegatedHalfTurnNeedsNoCorrection)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &body = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 1000.0f});
    scene.set_gravity({});
    body.set_rotation({0.0f, 0.0f, 1.0f, 0.0f});
    // The frame carries the actor's new rotation over to the object, which is where root_rotation
    // reads it from. The assertion below then makes sure that w really is zero, since with another
    // value the test would not reach the case it is about.
    frame();
    const GQuat now = body.root_rotation();
    ASSERT_EQ(now.w, 0.0f);
    ASSERT_NEAR(std::fabs(now.z), 1.0f, 1e-6f);
    EXPECT_TRUE(body.set_network_state(body.root_position(), -now, {}, {}, 1.0f, 1));
    EXPECT_FALSE(body.interpolating());
}

// sync_to_owner, as enabling a unit calls it: one immediate step of actor
// and object together, whatever the body's kind.
TEST_F(BodyTest, SyncToOwnerMovesAKeyframedActorEvenWithinTheTolerance)
{
    const BodyShapes shapes = box_shapes({115.0f, 115.0f, 115.0f}, 10.0f); // about 2 m radius: 0.5 cm is small
    BodyTemplate tmpl;
    tmpl.motion = BodyTemplate::MOTION_KEYFRAMED;
    Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 500.0f});
    objects.back()->set_local_position({0.4f, 0.0f, 500.0f}); // an update would let this pass
    body.sync_to_owner();
    PhysicsQueueRun();
    // The scene is stepped without updating the body, so the 0.4 cm the actor moved can come only
    // from sync_to_owner and not from a later update.
    simulate();
    EXPECT_NEAR(body.actor()->global_position().x * 100.0f, 0.4f, 0.05f);

    BodyTemplate fixed;
    fixed.motion = BodyTemplate::MOTION_FIXED;
    Body &post = unit_body(shapes, fixed, {1000.0f, 0.0f, 500.0f});
    // The object is lifted by a metre, yet the actor of a fixed body stays at 500, unlike the
    // keyframed one above.
    objects.back()->set_local_position({1000.0f, 0.0f, 600.0f});
    post.sync_to_owner(); // a fixed body is placed only when made
    PhysicsQueueRun();
    EXPECT_NEAR(post.actor()->global_position().z * 100.0f, 500.0f, 0.05f);
}

TEST_F(BodyTest, SyncToOwnerGivesAReceivedStateAndEasesOneStep)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &body = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 1000.0f});
    scene.set_gravity({});
    ASSERT_TRUE(body.set_network_state({4.0f, 0.0f, 1000.0f}, GQuat::identity(), {}, {}, 1.0f, 1));
    const struct {
        float object_x; // after the sync
        bool interpolating;
    } syncs[] = {
        {1.0f, true}, // five steps: the first eases a quarter of the way
        {2.0f, true},
        {3.0f, true},
        {4.0f, true},
        {4.0f, false}, // the last one puts the object where the actor is
    };
    // No frame is run between the syncs, so neither time nor the scene moves on. The actor is at 4
    // cm from the first sync, and the object closes the gap in equal parts of 1 cm: a quarter of
    // 4, a third of 3, half of 2 and then the rest.
    for (size_t i = 0; i < std::size(syncs); ++i) {
        const auto &sync = syncs[i];
        SCOPED_TRACE(i);
        body.sync_to_owner();
        EXPECT_NEAR(body.actor()->global_position().x * 100.0f, 4.0f, 0.01f) << "the state went to the actor";
        EXPECT_NEAR(objects.back()->local_position().x, sync.object_x, 0.01f);
        EXPECT_EQ(body.interpolating(), sync.interpolating);
    }
}

TEST_F(BodyTest, SyncToOwnerCopiesADynamicActorWithoutTheWriteBacksChecks)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    BodyTemplate tmpl;
    tmpl.max_velocity = 300.0f;
    Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 1000.0f});
    scene.set_gravity({});
    body.set_position({2e4f, 0.0f, 1000.0f}); // outside the world's box
    body.set_velocity({500.0f, 0.0f, 0.0f});
    // The new position may still be waiting in the queue, so it is run before sync_to_owner copies
    // the actor's pose to the object. An ordinary update would disable this body for being 200 m
    // out and cut its speed to 300.
    PhysicsQueueRun();
    vko::testing::ChannelCapture wrn(vko::WRN);
    body.sync_to_owner();
    EXPECT_NEAR(objects.back()->local_position().x, 2e4f, 0.5f);
    EXPECT_TRUE(body.enabled()) << "no bounds check";
    EXPECT_NEAR(body.velocity().x, 500.0f, 0.5f) << "no speed limit";
    EXPECT_EQ(wrn.text(), "");
}

// teleport_to_state, as a saved unit is spawned: the actor gets the state,
// a dynamic body's object is there at once, and the next update hands over
// to the plain write-back.
TEST_F(BodyTest, TeleportToStatePlacesAtOnceAndHandsOverToTheWriteBack)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    scene.set_gravity({});
    GQuat turn;
    turn.set_axis_angle({0.0f, 0.0f, 1.0f}, 0.5f);
    const Vector3 velocity{100.0f, 0.0f, 0.0f}, spin{0.0f, 0.0f, 1.0f};
    const struct {
        BodyTemplate::Motion motion;
        Vector3 start, place; // apart from the other case's
    } cases[] = {
        {BodyTemplate::MOTION_DYNAMIC, {0.0f, 0.0f, 1000.0f}, {300.0f, 200.0f, 1000.0f}},
        {BodyTemplate::MOTION_KEYFRAMED, {0.0f, 2000.0f, 1000.0f}, {300.0f, 2200.0f, 1000.0f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.motion);
        BodyTemplate tmpl;
        tmpl.motion = c.motion;
        Body &body = unit_body(shapes, tmpl, c.start);
        vko::Object3D &object = *objects.back();
        body.teleport_to_state(c.place, turn, velocity, spin);
        const bool dynamic = c.motion == BodyTemplate::MOTION_DYNAMIC;
        // A dynamic body takes its object along at once. A keyframed body is led by its object, so
        // there the object stays at the start and only the actor is moved.
        EXPECT_NEAR((object.local_position() - (dynamic ? c.place : c.start)).length(), 0.0f, 0.01f);
        if (dynamic) {
            // A rotation and its negation are the same turn, so only the size of w is compared.
            EXPECT_NEAR(std::fabs(object.local_rotation().w), std::fabs(turn.w), 1e-4f);
        }
        PhysicsQueueRun();
        EXPECT_NEAR((body.world_position() - c.place).length(), 0.0f, 0.01f);
        EXPECT_TRUE(body.interpolating());
        if (!dynamic)
            continue;
        EXPECT_NEAR((body.velocity() - velocity).length(), 0.0f, 0.01f);
        EXPECT_NEAR((body.angular_velocity() - spin).length(), 0.0f, 1e-3f);
        // One step at 100 cm/s moves the actor about 1.7 cm past the place. Finding the object
        // beyond it too proves that it follows the actor again and was not held where the teleport
        // put it.
        frame();
        EXPECT_FALSE(body.interpolating());
        EXPECT_NEAR(object.local_position().x, body.world_position().x, 0.01f) << "the write-back follows the actor";
        EXPECT_GT(object.local_position().x, c.place.x);
    }
}

TEST_F(BodyTest, LeavingTheWorldBoxDisablesOnce)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &body = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 1000.0f});
    // The box is shrunk to 5 m only after the body was made at 10 m, so the body is found outside
    // at its first update. That update takes the actor away, and the second frame shows that a
    // disabled body is not warned about again.
    Body::set_world_bounds({-500.0f, -500.0f, -500.0f}, {500.0f, 500.0f, 500.0f});
    vko::testing::ChannelCapture wrn(vko::WRN);
    frame();
    frame();
    EXPECT_EQ(body.actor(), nullptr);
    const std::string text = wrn.text();
    const size_t first = text.find("outside world's bounding box");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("outside world's bounding box", first + 1), std::string::npos);
    EXPECT_NE(text.find(" -- disabling it"), std::string::npos);
}

TEST_F(BodyTest, PushesFollowTheMassRatio)
{
    struct Case {
        // The expected factors match 2m / (m + M) for a push of mass m on a body of mass M: 20 /
        // 20 = 1 for equal masses and 20 / 1010 = 0.0198 for the heavy one, which therefore gains
        // just under 2 cm/s.
        float mass;
        float factor;
    } cases[] = {{10.0f, 1.0f}, {1000.0f, 0.0198f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mass);
        const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, c.mass);
        Body &body = unit_body(shapes, BodyTemplate(), {float(units.size()) * 100.0f, 0.0f, 1000.0f});
        ASSERT_NEAR(body.mass(), c.mass, c.mass * 1e-4f);
        body.push(10.0f, {100.0f, 0.0f, 0.0f});
        EXPECT_NEAR(body.velocity().x, 100.0f * c.factor, 0.05f);
    }
}

TEST_F(BodyTest, PreconditionsOfForces)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &body = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 1000.0f});
    scene.set_gravity({});
    // While paused, an acceleration is skipped without a word but a push still takes effect. The
    // frame of length 0 keeps the pause going.
    Body::set_frame(1.0f, 0.0f); // paused
    body.accelerate({1000.0f, 0.0f, 0.0f});
    frame(0.0f);
    EXPECT_EQ(body.velocity().x, 0.0f);
    body.push(10.0f, {100.0f, 0.0f, 0.0f});
    EXPECT_NEAR(body.velocity().x, 100.0f, 0.05f);

    BodyTemplate keyframed;
    keyframed.motion = BodyTemplate::MOTION_KEYFRAMED;
    Body &mover = unit_body(shapes, keyframed, {500.0f, 0.0f, 1000.0f});
    // A keyframed body ignores pushes, since its object leads it, yet it accepts a velocity set
    // outright.
    mover.push(10.0f, {100.0f, 0.0f, 0.0f});
    EXPECT_EQ(mover.velocity().x, 0.0f);
    mover.set_velocity({100.0f, 0.0f, 0.0f});
    EXPECT_NEAR(mover.velocity().x, 100.0f, 0.05f);
    // Not yet updated: the actor's velocity is the animated one.
    EXPECT_NEAR(mover.animated_velocity().x, 100.0f, 0.05f);
}

TEST_F(BodyTest, FrictionMakesIsotropicOrAnisotropicMaterials)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &body = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 1000.0f});
    // A negative second value means none: the material is isotropic and uses the first friction in
    // both directions. Otherwise the material is marked anisotropic and the second value becomes
    // the friction of the other direction.
    struct Case {
        float f, g;
        bool anisotropic;
    } cases[] = {{0.5f, -1.0f, false}, {0.5f, 0.2f, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.g);
        body.set_friction(c.f, c.g);
        const px::Material *material = scene.scene().material_from_index(body.actor()->shape(0)->material_index());
        ASSERT_NE(material, nullptr);
        EXPECT_EQ(material->desc().static_friction, c.f);
        EXPECT_EQ((material->desc().flags & px::MATERIAL_ANISOTROPIC) != 0, c.anisotropic);
        EXPECT_EQ(material->desc().dynamic_friction_v, c.anisotropic ? c.g : c.f);
    }
}

TEST_F(BodyTest, ShapesByNameAndRadius)
{
    BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    auto sphere = std::make_unique<px::SphereShapeDesc>();
    sphere->radius = 0.1f;
    sphere->local_pose.t = {0.0f, 0.0f, 0.2f};
    shapes.shapes.push_back({sphere.get(), idstring("head"), true});
    descriptions().push_back(std::move(sphere));
    BodyTemplate tmpl;
    tmpl.start_active = false;
    Body &body = unit_body(shapes, tmpl, {0.0f, 0.0f, 1000.0f});
    // The switch is kept in the body and applied when the actor is made, so the actor starts with
    // the box alone. Turning the sphere on later appends it, which is why it is found at index 1.
    body.set_shape_enabled(idstring("head"), false); // no actor yet: remembered
    body.update_enabled(Body::OWN_BIT, true, false);
    ASSERT_EQ(body.actor()->shape_count(), 1u);
    EXPECT_STREQ(body.actor()->shape(0)->name(), "box");
    body.set_shape_enabled(idstring("head"), true);
    ASSERT_EQ(body.actor()->shape_count(), 2u);
    const float radius = body.actor()->shape(1)->radius();
    body.set_sphere_radius(50.0f); // two shapes: nothing
    EXPECT_EQ(body.actor()->shape(1)->radius(), radius);
}

TEST_F(BodyTest, ImpactAndDensity)
{
    const BodyShapes shapes = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    Body &a = unit_body(shapes, BodyTemplate(), {0.0f, 0.0f, 1000.0f});
    Body &b = unit_body(shapes, BodyTemplate(), {100.0f, 0.0f, 1000.0f});
    a.set_velocity({100.0f, 0.0f, 0.0f});
    b.set_velocity({100.0f, 0.0f, 0.0f});
    // Bodies moving alike do not approach each other, so a collision changes nothing.
    EXPECT_EQ(a.impact(b), Vector3());
    b.set_velocity({0.0f, 0.0f, 0.0f});
    // The floor has no mass: 100,000 kg against 10 kg.
    const float r = 100000.0f / 10.0f;
    // With a mass ratio r of 10,000 the factor 2r / (r + 1) is almost 2, so the body, arriving at
    // 100 cm/s, is changed by about -200 and leaves at nearly the same speed in the opposite
    // direction.
    EXPECT_NEAR(a.impact(*floor).x, -100.0f * r * 2.0f / (r + 1.0f), 0.01f);
    EXPECT_NEAR(a.density(), 10.0f / 0.008f, 0.5f);
    // The volume is mass over density, given in cubic centimetres: 10 kg at 1250 kg/m³ is 0.008
    // m³, the 8000 cm³ of a cube with sides of 20 cm.
    EXPECT_NEAR(a.displaced_volume(), 8000.0f, 1.0f);
    BodyTemplate fixed;
    fixed.motion = BodyTemplate::MOTION_FIXED;
    // A body without shapes has neither mass nor volume. Both questions have to answer 0 here
    // instead of dividing by it.
    Body &empty = unit_body(BodyShapes{}, fixed, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(empty.density(), 0.0f);
    EXPECT_EQ(empty.displaced_volume(), 0.0f);
}

} // namespace

namespace {

// Each case breaks one part of what an actor is made from: the damping of the body description,
// the shape needed for sweeping, and the pose. The errors about the body and actor descriptions
// also say which body of which unit is at fault, with noname for a unit that was given no name.
TEST_F(BodyTest, ActorCreationChecksNameTheBodyAndItsUnit)
{
    BodyShapes hidden = box_shapes({10.0f, 10.0f, 10.0f}, 10.0f);
    hidden.shapes[0].enabled_at_start = false;
    struct Case {
        const char *name;
        BodyShapes shapes;
        void (*change)(BodyTemplate &);
        Vector3 at;
        const char *expected;
    } cases[] = {
        {"damping", box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), [](BodyTemplate &t) { t.lin_damping = -1.0f; },
         {0, 0, 100}, "body.isValid() crate in noname"},
        {"sweep", hidden, [](BodyTemplate &t) { t.sweep = true; }, {0, 0, 100}, "sweep_shape < n No shapes to sweep"},
        {"pose", box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), [](BodyTemplate &) {}, {NAN, 0, 100},
         "_actor_desc.isValid() crate in noname"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        BodyTemplate tmpl;
        tmpl.name = idstring("crate");
        c.change(tmpl);
        const std::string error = vko::testing::message_of<std::exception>([&] { unit_body(c.shapes, tmpl, c.at); });
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        // The error left adoption halfway: the body is in its model, but it must have no actor.
        EXPECT_EQ(units.back()->scene_model()->bodies().back()->actor(), nullptr);
    }
}

TEST_F(BodyTest, ASweptBodyTakesTheSweepVelocityAsItsMotionThreshold)
{
    BodyTemplate tmpl;
    tmpl.sweep = true;
    Body &swept = unit_body(box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), tmpl, {0, 0, 100});
    ASSERT_NE(swept.actor(), nullptr);
    EXPECT_FLOAT_EQ(swept.actor()->ccd_motion_threshold(), 1.5f); // 150 cm/s, in metres
    Body &plain = unit_body(box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), BodyTemplate(), {100, 0, 100});
    EXPECT_FLOAT_EQ(plain.actor()->ccd_motion_threshold(), 0.0f);
}

// Three bodies of one unit in a chain: 10 kg - 20 kg - fixed; and one apart.
TEST_F(BodyTest, GroupMassFollowsTheUnitsConstraintsToDynamicBodies)
{
    Body &first = unit_body(box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), BodyTemplate(), {0, 0, 100});
    vko::Unit &unit = *units.back();
    BodyTemplate fixed;
    fixed.motion = BodyTemplate::MOTION_FIXED;
    std::vector<Body *> chain{&first};
    // unit_body makes a unit of its own for each body, so the rest of the chain is added to the
    // first unit by hand. Group mass follows the constraints of a single unit, so they all have to
    // belong to it.
    for (const auto &[mass, tmpl, x] : {std::tuple{20.0f, BodyTemplate(), 100.0f}, std::tuple{5.0f, fixed, 200.0f},
                                        std::tuple{40.0f, BodyTemplate(), 300.0f}}) {
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position({x, 0, 100});
        chain.push_back(&unit.scene_model()->add_body(
            std::make_unique<Body>(scene, box_shapes({10.0f, 10.0f, 10.0f}, mass), tmpl, objects.back().get(), false)));
        unit.adopt(*chain.back());
    }
    vko::ConstraintManager manager(scene.scene());
    // Four bodies and this limit give two joints, first to second and second to third.
    for (size_t i = 0; i + 2 < chain.size(); ++i) { // the 40 kg body is joined to nothing
        const vko::idstring name("joint" + std::to_string(i));
        const int id = manager.add(vko::make_ball_and_socket(name, &chain[i]->constraint_side(),
                                                              &chain[i + 1]->constraint_side(), nullptr, nullptr),
                                   true);
        ASSERT_NE(manager.joint(id), nullptr);
        // The manager owns the joint, but a body finds its constraints through the names and ids
        // in its scene model. Without this entry the joint would hold the bodies together and
        // still not count towards the group.
        unit.scene_model()->constraints().push_back({name, id});
    }
    // 10 + 20 = 30 kg: the fixed body is joined as well, but its 5 kg are left out. Over the first
    // body's own 10 kg that makes a ratio of 3. Starting from the middle of the chain gives the
    // same sum, as the joints are followed both ways.
    EXPECT_NEAR(first.group_mass(), 30.0f, 0.01f);
    EXPECT_NEAR(first.group_mass_ratio(), 3.0f, 0.001f);
    EXPECT_NEAR(chain[1]->group_mass(), 30.0f, 0.01f);
    EXPECT_NEAR(chain[3]->group_mass(), 40.0f, 0.01f);
    const BodyShapes loose_shapes = box_shapes({10.0f, 10.0f, 10.0f}, 7.0f);
    std::unique_ptr<Body> loose = make_body(loose_shapes, BodyTemplate(), nullptr, nullptr);
    EXPECT_NEAR(loose->group_mass(), 7.0f, 0.01f);
    // A disabled constraint has no joint and joins nothing.
    manager.disable(unit.scene_model()->constraints()[0].second);
    EXPECT_NEAR(first.group_mass(), 10.0f, 0.01f);
    // The manager is local and goes before the fixture's units do. The joints are removed while
    // their bodies still exist, and the model's list is emptied so that no id is left pointing to
    // a manager that is gone.
    manager.clear();
    unit.scene_model()->constraints().clear();
}

TEST_F(BodyTest, BaseTransformPlacesTheBodyOrFallsBackToTheOrigin)
{
    vko::Matrix4 turned;
    // A quarter turn about z, which takes the x axis to y. That is why the y part of the first row
    // is expected to be 1, and 0 for the matrix that falls back to no turn at all.
    vko::GQuat(0.0f, 0.0f, 0.7071068f, 0.7071068f).to_matrix(turned);
    turned.set_translation({30.0f, 40.0f, 200.0f});
    vko::Matrix4 zero;
    zero.m[0][0] = zero.m[1][1] = zero.m[2][2] = zero.m[3][3] = 0.0f;
    const struct Case {
        const char *name;
        vko::Matrix4 given;
        Vector3 position;
        float x_axis_y;
        const char *logged;
    } cases[] = {
        {"turned", turned, {30.0f, 40.0f, 200.0f}, 1.0f, ""},
        {"degenerate", zero, {0.0f, 0.0f, 0.0f}, 0.0f, "[Body] NULL transform found in crate\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BodyTemplate tmpl;
        tmpl.name = idstring("crate");
        tmpl.motion = BodyTemplate::MOTION_KEYFRAMED;
        Body &body = unit_body(box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), tmpl, {0, 0, 500});
        vko::testing::ChannelCapture err(vko::ERR);
        body.set_base_transform(c.given);
        EXPECT_EQ(err.text(), c.logged);
        vko::Matrix4 world;
        body.root_rotation().to_matrix(world);
        EXPECT_NEAR((body.root_position() - c.position).length(), 0.0f, 0.01f);
        EXPECT_NEAR(world.m[0][1], c.x_axis_y, 1e-4f);
        EXPECT_NEAR((body.world_position() - c.position).length(), 0.0f, 0.01f);
    }
}

TEST_F(BodyTest, DynamicBodiesDependOnThePlaceholderOthersOnTheirObject)
{
    BodyTemplate keyframed;
    keyframed.motion = BodyTemplate::MOTION_KEYFRAMED;
    Body &moving = unit_body(box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), BodyTemplate(), {0, 0, 100});
    Body &following = unit_body(box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), keyframed, {100, 0, 100});
    std::vector<vko::Animatable *> list;
    moving.add_dependencies(list);
    vko::Animatable *physics = vko::PhysicsDummyAnimatable::existing_instance();
    ASSERT_NE(physics, nullptr) << "made on first use";
    EXPECT_EQ(list, std::vector<vko::Animatable *>{physics});
    following.add_dependencies(list);
    // The second body's entry was added behind the first one's, so the list shows both answers:
    // the placeholder for the dynamic body and its own object for the keyframed one.
    EXPECT_EQ(list, (std::vector<vko::Animatable *>{physics, following.root_object()}));
    list.clear();
    moving.add_dependents(list);
    following.add_dependents(list);
    EXPECT_EQ(list, std::vector<vko::Animatable *>{moving.root_object()});

    // Sorted: physics, then the dynamic body, then the object it drives; the
    // keyframed body after the object it follows.
    std::vector<vko::Animatable *> range{moving.root_object(), &following, &moving, physics, following.root_object()};
    vko::sort_by_dependencies(range.begin(), range.end());
    // Gives the place of an entry in the sorted range. The test compares places in pairs because
    // the dependencies do not fix one single order for all five.
    const auto at = [&](vko::Animatable *a) { return std::find(range.begin(), range.end(), a) - range.begin(); };
    EXPECT_LT(at(physics), at(&moving));
    EXPECT_LT(at(&moving), at(moving.root_object()));
    EXPECT_LT(at(following.root_object()), at(&following));
}

// An acceleration of 5000 cm/s² is cut to the cap of 1000 and gives 1000 / 60 = 16.7 cm/s after
// one step, while 300 stays below the cap and gives 5 cm/s. Gravity stays on, as only the speed
// along x is compared.
TEST_F(BodyTest, CappedUnitAccelerationIsShortenedAndSkipsDisabledUnits)
{
    const struct Case {
        const char *name;
        Vector3 acceleration;
        bool at_point;
        bool enabled;
        float expected_vx; // cm/s after one step
    } cases[] = {
        {"capped", {5000.0f, 0.0f, 0.0f}, false, true, 1000.0f * STEP},
        {"short", {300.0f, 0.0f, 0.0f}, false, true, 300.0f * STEP},
        {"at the centre", {5000.0f, 0.0f, 0.0f}, true, true, 1000.0f * STEP},
        {"disabled unit", {5000.0f, 0.0f, 0.0f}, false, false, 0.0f},
    };
    float x = 0.0f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Body &body = unit_body(box_shapes({10.0f, 10.0f, 10.0f}, 10.0f), BodyTemplate(), {x, 0, 1000});
        // Earlier bodies stay in the scene, so each new one is placed 2 m further along to keep
        // them from touching.
        x += 200.0f;
        units.back()->set_enabled(c.enabled);
        vko::accelerate_unit_capped(*units.back(), c.acceleration, 1000.0f, c.at_point, body.world_position());
        frame();
        EXPECT_NEAR(body.velocity().x, c.expected_vx, 0.05f);
    }
}

} // namespace
