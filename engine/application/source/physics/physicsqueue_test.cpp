// The deferred physics queue: direct and deferred runs, the order of items
// and of items added while it runs, owned joint descriptions, unknown kinds,
// refused vectors, items whose object is gone, wheel values.

#include "physics/physicsqueue.h"

#include "physics/physicsscene.h"
#include "platform/physx/scene.h"
#include "veskox/utility/debugstream.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/physicsworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::PhysicsQueue;
namespace px = vko::px;

// Each test gets a fresh fixture with its own world, one scene and one box at the origin. The
// queue is the program-wide instance and not part of the fixture, so a test that turns direct mode
// off has to empty the list and turn direct mode on again before it ends.
class PhysicsQueueTest : public ::testing::Test {
protected:
    // The scene has to exist before add_box is called, because the box is created in it.
    void SetUp() override
    {
        scene = &world.make_scene();
        queue = PhysicsQueue::instance();
        actor = add_box({0, 0, 0});
    }

    px::Actor *add_box(const px::Vec3 &position) { return vko::testing::add_box(scene->scene(), position); }

    // The wheel becomes one more shape of the fixture's own actor, so wheel changes reach the body
    // the other helpers use.
    px::Shape *add_wheel()
    {
        px::WheelShapeDesc wheel;
        return actor->create_shape(wheel);
    }

    // A frame of one step, left simulating (the multithreaded overlap).
    void start_simulation()
    {
        // Direct mode goes off before simulate() starts, so no change made in between can reach an
        // object of a running scene.
        scene->update(scene->step_length());
        queue->set_direct(false);
        scene->scene().simulate(scene->step_length());
    }

    // The order matters: the fetch waits for the step to end, then the queued changes run on
    // objects that may change again. Direct mode comes back last, so later calls cannot overtake
    // changes that are still waiting.
    void finish_simulation()
    {
        scene->scene().fetch_results(px::ALL_FINISHED, true);
        queue->run();
        queue->set_direct(true);
    }

    // The world is held by value; the three pointers below are borrowed and are set anew by SetUp
    // for each test.
    vko::testing::PhysicsWorld world;
    vko::PhysicsScene *scene = nullptr;
    PhysicsQueue *queue = nullptr;
    px::Actor *actor = nullptr;
};

TEST_F(PhysicsQueueTest, DirectItemsActAtOnceDeferredOnesAfterTheRun)
{
    ASSERT_TRUE(queue->direct());
    queue->set_linear_velocity(*actor, {1, 2, 3});
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 2.0f);
    queue->set_direct(false);
    queue->set_linear_velocity(*actor, {4, 5, 6});
    // Two different kinds wait together here. The y velocity must still be 2 from the direct call
    // above and turn to 5 only in run().
    queue->set_global_position(*actor, {7, 0, 0});
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 2.0f);
    EXPECT_EQ(queue->size(), 2u);
    queue->run();
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 5.0f);
    EXPECT_FLOAT_EQ(actor->global_position().x, 7.0f);
    EXPECT_EQ(queue->size(), 0u);
    queue->set_direct(true);
}

// What an operation can change of an actor and its two shapes, as text.
std::string state_of(const px::Actor &a)
{
    // The stream prints floats with its default six significant digits, so two states count as
    // equal when they agree to that precision, which is enough to compare twins given the same
    // call.
    std::ostringstream out;
    auto vec = [&](const px::Vec3 &v) { out << v.x << ' ' << v.y << ' ' << v.z << " | "; };
    const px::Quat q = a.global_orientation_quat();
    vec(a.global_position());
    out << q.x << ' ' << q.y << ' ' << q.z << ' ' << q.w << " | ";
    vec(a.linear_velocity());
    vec(a.angular_velocity());
    // Only the translation of the mass pose is printed, since that is the part the mass offset
    // operation sets.
    vec(a.c_mass_local_pose().t);
    out << a.wake_up_counter() << ' ' << a.is_sleeping() << ' ' << a.read_actor_flag(px::ACTOR_DISABLE_COLLISION)
        << ' ' << a.read_body_flag(px::BODY_KINEMATIC) << " | " << a.shape_count();
    // Shapes are listed in the actor's own order, so a released or added shape changes both the
    // count above and the number of groups that follow.
    for (uint32_t i = 0; i < a.shape_count(); ++i) {
        const px::Shape &shape = *a.shapes()[i];
        const px::GroupsMask m = shape.groups_mask();
        // The radius is read only from spheres; other shapes print 0 in its place, so each shape
        // yields the same number of fields.
        out << " | " << shape.group() << ' ' << m.w0 << ' ' << m.w3 << ' ' << shape.material_index() << ' '
            << (shape.type() == px::SHAPE_SPHERE ? shape.radius() : 0.0f);
    }
    return out.str();
}

// Every operation with an effect the layer shows does to an actor, queued
// and run, carried out at once, or read back from the list and queued by
// hand, what the layer's own call does to a twin; and it does something.
TEST_F(PhysicsQueueTest, EachOperationDoesWhatTheLayersOwnCallDoes)
{
    // The new material's index must differ from the one a default sphere starts with, or
    // set_material would leave the printed state unchanged and fail the check that each operation
    // does something.
    const uint16_t material = scene->scene().create_material(px::MaterialDesc{})->index();
    // The box description is named by pointer in a create_shape item and stays the producer's
    // property, so it has to live until the queue has run. Here it outlives the whole loop.
    px::BoxShapeDesc extra_box;
    extra_box.dimensions = {0.5f, 0.5f, 0.5f};
    px::Pose pose;
    pose.t = {1, 2, 3};
    using Q = PhysicsQueue;
    using A = px::Actor;
    using S = px::Shape;
    // Both functions get an actor and its sphere: one makes the change through the queue, the
    // other straight on the object. They must use the same numbers, and these must differ from a
    // new body's state.
    struct Case {
        const char *name;
        std::function<void(Q &, A &, S &)> queued;
        std::function<void(A &, S &)> layer;
    };
    // The queue's add_force_at_pos and add_torque take no wake argument, while the layer calls
    // beside them pass true. The comparison therefore also holds the queue to waking the actor.
    const Case cases[] = {
        {"add_force", [](Q &q, A &a, S &) { q.add_force(a, {1, 2, 3}, px::IMPULSE, true); },
         [](A &a, S &) { a.add_force({1, 2, 3}, px::IMPULSE, true); }},
        {"add_force_at_pos", [](Q &q, A &a, S &) { q.add_force_at_pos(a, {1, 0, 0}, {0, 1, 0}, px::IMPULSE); },
         [](A &a, S &) { a.add_force_at_pos({1, 0, 0}, {0, 1, 0}, px::IMPULSE, true); }},
        {"add_torque", [](Q &q, A &a, S &) { q.add_torque(a, {0, 0, 2}, px::IMPULSE); },
         [](A &a, S &) { a.add_torque({0, 0, 2}, px::IMPULSE, true); }},
        {"wake_up", [](Q &q, A &a, S &) { q.wake_up(a, 0.25f); }, [](A &a, S &) { a.wake_up(0.25f); }},
        {"set_linear_velocity", [](Q &q, A &a, S &) { q.set_linear_velocity(a, {4, 5, 6}); },
         [](A &a, S &) { a.set_linear_velocity({4, 5, 6}); }},
        {"set_angular_velocity", [](Q &q, A &a, S &) { q.set_angular_velocity(a, {0, 1, 0}); },
         [](A &a, S &) { a.set_angular_velocity({0, 1, 0}); }},
        {"set_global_position", [](Q &q, A &a, S &) { q.set_global_position(a, {7, 8, 9}); },
         [](A &a, S &) { a.set_global_position({7, 8, 9}); }},
        {"set_global_orientation_quat", [](Q &q, A &a, S &) { q.set_global_orientation_quat(a, {0, 0, 0.6f, 0.8f}); },
         [](A &a, S &) { a.set_global_orientation_quat({0, 0, 0.6f, 0.8f}); }},
        {"set_global_pose", [&](Q &q, A &a, S &) { q.set_global_pose(a, pose); },
         [&](A &a, S &) { a.set_global_pose(pose); }},
        {"set_cmass_offset_local_position", [](Q &q, A &a, S &) { q.set_cmass_offset_local_position(a, {0.5f, 0, 0}); },
         [](A &a, S &) {
             // The queue call carries just a position, so the matching layer call reads the
             // current mass pose, replaces its translation and keeps its rotation.
             px::Pose mass = a.c_mass_local_pose();
             mass.t = {0.5f, 0, 0};
             a.set_c_mass_offset_local_pose(mass);
         }},
        {"release_shape", [](Q &q, A &a, S &s) { q.release_shape(a, s); }, [](A &a, S &s) { a.release_shape(s); }},
        {"set_group", [](Q &q, A &, S &s) { q.set_group(s, 5); }, [](A &, S &s) { s.set_group(5); }},
        {"set_groups_mask", [](Q &q, A &, S &s) { q.set_groups_mask(s, {1, 2, 3, 4}); },
         [](A &, S &s) { s.set_groups_mask({1, 2, 3, 4}); }},
        {"set_sphere_radius", [](Q &q, A &, S &s) { q.set_sphere_radius(s, 0.75f); },
         [](A &, S &s) { s.set_radius(0.75f); }},
        {"set_capsule_radius", [](Q &q, A &, S &s) { q.set_capsule_radius(s, 0.5f); },
         [](A &, S &s) { s.set_radius(0.5f); }},
        {"put_to_sleep", [](Q &q, A &a, S &) { q.put_to_sleep(a); }, [](A &a, S &) { a.put_to_sleep(); }},
        {"raise_actor_flag", [](Q &q, A &a, S &) { q.raise_actor_flag(a, px::ACTOR_DISABLE_COLLISION); },
         [](A &a, S &) { a.raise_actor_flag(px::ACTOR_DISABLE_COLLISION); }},
        {"raise_body_flag", [](Q &q, A &a, S &) { q.raise_body_flag(a, px::BODY_KINEMATIC); },
         [](A &a, S &) { a.raise_body_flag(px::BODY_KINEMATIC); }},
        {"create_shape", [&](Q &q, A &a, S &) { q.create_shape(a, extra_box); },
         [&](A &a, S &) { a.create_shape(extra_box); }},
        {"set_material", [&](Q &q, A &, S &s) { q.set_material(s, material); },
         [&](A &, S &s) { s.set_material_index(material); }},
    };
    // Each case gets its own place along x, starting at 10, away from the fixture's box. The four
    // twins of a case share one position because position is part of the compared text; no step is
    // simulated here, so their overlap has no effect.
    float x = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Twin 0 takes the layer's call, twin 1 the direct queue call, twin 2 the deferred one and
        // twin 3 the item copied by hand.
        px::Actor *twins[4] = {add_box({x, 0, 0}), add_box({x, 0, 0}), add_box({x, 0, 0}), add_box({x, 0, 0})};
        x += 10;
        px::Shape *spheres[4];
        for (int i = 0; i < 4; ++i) {
            px::SphereShapeDesc sphere;
            spheres[i] = twins[i]->create_shape(sphere);
        }
        // The twins are built alike, so the state of the first, taken before any call, serves as
        // the starting state for all of them.
        const std::string untouched = state_of(*twins[0]);
        c.layer(*twins[0], *spheres[0]);
        c.queued(*queue, *twins[1], *spheres[1]); // at once
        queue->set_direct(false);
        c.queued(*queue, *twins[2], *spheres[2]);
        EXPECT_EQ(state_of(*twins[2]), untouched); // not before the run
        // The list read back and queued again by hand, aimed at the last twin.
        const std::vector<PhysicsQueue::Item> listed = queue->items();
        ASSERT_EQ(listed.size(), 1u);
        PhysicsQueue::Item copy = listed[0];
        // Just the handles that name twin 2 are turned to twin 3. A set_group item matches by its
        // shape alone, a release_shape item by both; the operands stay as they were read.
        if (copy.actor == twins[2]->handle())
            copy.actor = twins[3]->handle();
        if (copy.shape == spheres[2]->handle())
            copy.shape = spheres[3]->handle();
        // The list now holds the original and the copy, and the one run below carries out both.
        queue->add(copy);
        queue->run();
        queue->set_direct(true);
        // Without this check an operation that did nothing on any path would pass the three
        // comparisons below.
        EXPECT_NE(state_of(*twins[0]), untouched);
        EXPECT_EQ(state_of(*twins[1]), state_of(*twins[0]));
        EXPECT_EQ(state_of(*twins[2]), state_of(*twins[0]));
        EXPECT_EQ(state_of(*twins[3]), state_of(*twins[0]));
    }
}

// Changes of every record size, more than the list's first block holds:
// each is listed and carried out in the order it was asked for.
TEST_F(PhysicsQueueTest, ManyChangesOfMixedSizesKeepTheirOrder)
{
    px::Shape *sphere = actor->create_shape(px::SphereShapeDesc{});
    px::Pose pose;
    queue->set_direct(false);
    constexpr int ROUNDS = 500;
    // Each round adds four items in a fixed order, so item k of round i sits at index 4 * i + k,
    // and i itself is the value to look for. The group is i % 30, which keeps it from 0 to 29.
    for (int i = 0; i < ROUNDS; ++i) {
        queue->set_linear_velocity(*actor, {float(i), 0, 0});
        pose.t = {0, float(i), 0};
        queue->set_global_pose(*actor, pose);
        queue->set_groups_mask(*sphere, {uint32_t(i), 0, 0, 0});
        queue->set_group(*sphere, i % 30);
    }
    const std::vector<PhysicsQueue::Item> listed = queue->items();
    ASSERT_EQ(listed.size(), size_t(4 * ROUNDS));
    const int32_t kinds[] = {PhysicsQueue::SET_LINEAR_VELOCITY, PhysicsQueue::SET_GLOBAL_POSE,
                             PhysicsQueue::SET_GROUPS_MASK, PhysicsQueue::SET_GROUP};
    for (size_t k = 0; k < listed.size(); ++k)
        ASSERT_EQ(listed[k].kind, kinds[k % 4]) << k;
    // Spot checks from the index rule: round 123 has its velocity at 492, round 321 its pose at
    // 1285, round 222 its mask at 890. Round 77 has its group at 311, and 77 % 30 is 17.
    EXPECT_FLOAT_EQ(listed[4 * 123].with.values.vector_a.x, 123.0f);
    EXPECT_FLOAT_EQ(listed[4 * 321 + 1].with.pose.t.y, 321.0f);
    EXPECT_EQ(listed[4 * 222 + 2].with.groups_mask.w0, 222u);
    EXPECT_EQ(listed[4 * 77 + 3].with.values.integer_a, 17);
    queue->run();
    queue->set_direct(true);
    // The last round wins for each property: i is 499, so velocity, position and mask hold 499 and
    // the group is 499 % 30 = 19.
    EXPECT_FLOAT_EQ(actor->linear_velocity().x, float(ROUNDS - 1));
    EXPECT_FLOAT_EQ(actor->global_position().y, float(ROUNDS - 1));
    EXPECT_EQ(sphere->groups_mask().w0, uint32_t(ROUNDS - 1));
    EXPECT_EQ(sphere->group(), (ROUNDS - 1) % 30);
}

TEST_F(PhysicsQueueTest, ItemsAddedDuringARunRunInIt)
{
    // Releasing one actor queues a velocity change for the other, as a
    // joint letting go of its actors would.
    struct Requeue : px::ActorReleaseListener {
        // This is called from inside run() while direct mode is off, so the change is appended to
        // the very list being worked through.
        void on_actor_release(px::Actor &) override { PhysicsQueue::instance()->set_linear_velocity(*target, {0, 8, 0}); }
        px::Actor *target = nullptr;
    } requeue;
    requeue.target = actor;
    // The scene keeps hearing through this local object, so it is removed again before the test
    // function ends.
    scene->scene().add_actor_release_listener(requeue);
    px::Actor *other = add_box({0, 0, 500});
    queue->set_direct(false);
    queue->release_actor(scene->scene(), *other);
    queue->set_linear_velocity(*actor, {0, 1, 0}); // queued before the release's change, so runs before it
    queue->run();
    scene->scene().remove_actor_release_listener(requeue);
    // The y velocity goes to 1, then to 8. Had the listener's change run at once, 1 would be left;
    // had it waited for another run, the velocity would be 1 and the list not empty.
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 8.0f);
    EXPECT_EQ(queue->size(), 0u);
    queue->set_direct(true);
}

TEST_F(PhysicsQueueTest, TwoD6UpdatesRunInOrderAndTheirCopiesAreFreed)
{
    px::D6JointDesc desc;
    // Just one end names an actor; in PhysX a joint end without an actor is attached to the world.
    desc.actor[0] = actor;
    px::Joint *joint = px::create_joint(scene->scene(), desc);
    ASSERT_NE(joint, nullptr);
    queue->set_direct(false);
    desc.drive_linear_velocity = {1, 0, 0};
    queue->load_d6_desc(*joint, desc);
    desc.drive_linear_velocity = {2, 0, 0}; // the producer's own changes at once
    queue->load_d6_desc(*joint, desc);
    // Two loads from one reused description give two copies, holding 1 and 2, so the run loads 1
    // first and ends on 2.
    EXPECT_EQ(queue->owned_count(), 2u);
    queue->run();
    auto saved = joint->save_to_desc();
    // The joint was created from a D6 description, which is what makes this downcast of the saved
    // description valid.
    EXPECT_FLOAT_EQ(static_cast<const px::D6JointDesc &>(*saved).drive_linear_velocity.x, 2.0f);
    EXPECT_EQ(queue->owned_count(), 0u);
    EXPECT_EQ(queue->size(), 0u);
    queue->set_direct(true);
    queue->load_d6_desc(*joint, desc); // run at once, kept until the next run
    EXPECT_EQ(queue->owned_count(), 1u);
    // The load has already been carried out, yet run() still has the copy to free.
    queue->run();
    EXPECT_EQ(queue->owned_count(), 0u);
    px::release_joint(*joint);
}

TEST_F(PhysicsQueueTest, KindsOutsideTheTableRaise)
{
    // The values lie just below and just above the valid range, plus a negative one. In direct
    // mode add() carries the item out itself, so the error comes out of add().
    for (int32_t kind : {0, 50, -1}) {
        SCOPED_TRACE(kind);
        PhysicsQueue::Item item;
        item.kind = kind;
        const std::string error = vko::testing::message_of<std::exception>([&] { queue->add(item); });
        EXPECT_NE(error.find("Unknown item in physics queue " + std::to_string(kind)), std::string::npos) << error;
        EXPECT_NE(error.find("physics:"), std::string::npos) << error;
    }
}

TEST_F(PhysicsQueueTest, AFailingDeferredItemLeavesTheRestQueued)
{
    PhysicsQueue::Item unknown;
    unknown.kind = 50;
    queue->set_direct(false);
    queue->set_linear_velocity(*actor, {1, 0, 0});
    // Deferred, the unknown kind is accepted without complaint, because a kind is checked when its
    // item is carried out.
    queue->add(unknown);
    queue->set_linear_velocity(*actor, {2, 0, 0});
    EXPECT_THROW(queue->run(), std::exception);
    EXPECT_FLOAT_EQ(actor->linear_velocity().x, 1.0f);
    // The first item ran and the second raised; both are gone from the list, and one of three
    // remains. The next run can therefore go on with the last velocity.
    EXPECT_EQ(queue->size(), 1u);
    queue->run(); // not stuck on the failed item
    EXPECT_FLOAT_EQ(actor->linear_velocity().x, 2.0f);
    EXPECT_EQ(queue->size(), 0u);
    queue->set_direct(true);
}

TEST_F(PhysicsQueueTest, BadVectorsAreRefusedAndNothingIsQueued)
{
    // The bad number moves between components, including the quaternion's w and the pose's z, and
    // add_force_at_pos is tried with a good force and a bad position so that each argument is seen
    // to be checked.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    px::Pose bad_pose;
    bad_pose.t.z = inf;
    struct Case {
        const char *text;
        std::function<void()> call;
    } cases[] = {
        {"bad force", [&] { queue->add_force(*actor, {nan, 0, 0}, 0, true); }},
        {"bad force", [&] { queue->add_force_at_pos(*actor, {0, inf, 0}, {0, 0, 0}, 0); }},
        {"bad position", [&] { queue->add_force_at_pos(*actor, {0, 0, 0}, {0, 0, nan}, 0); }},
        {"bad position", [&] { queue->set_global_position(*actor, {nan, 0, 0}); }},
        {"bad velocity", [&] { queue->set_linear_velocity(*actor, {0, nan, 0}); }},
        {"bad orientation", [&] { queue->set_global_orientation_quat(*actor, {0, 0, 0, nan}); }},
        {"bad pose", [&] { queue->set_global_pose(*actor, bad_pose); }},
        {"bad pose", [&] { queue->move_global_pose(*actor, bad_pose); }},
    };
    // Both modes are tried because the check has to come before the choice between running and
    // appending. Deferred, the empty list proves it; direct, the actor's unchanged position below
    // does.
    for (bool direct : {true, false}) {
        queue->set_direct(direct);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.text) + (direct ? " direct" : " deferred"));
            const std::string error = vko::testing::message_of<std::exception>(c.call);
            EXPECT_NE(error.find("vko::nice(v) " + std::string(c.text)), std::string::npos) << error;
            EXPECT_EQ(queue->size(), 0u);
        }
    }
    queue->set_direct(true);
    EXPECT_FLOAT_EQ(actor->global_position().x, 0.0f);
}

TEST_F(PhysicsQueueTest, AnItemForAReleasedActorIsSkippedWithOneWarning)
{
    px::Actor *other = add_box({0, 0, 500});
    queue->set_direct(false);
    queue->release_actor(scene->scene(), *other);
    // The release is still waiting, so the actor is alive and its handle can be taken. That handle
    // goes stale once the release has run, just before this item's turn.
    queue->set_linear_velocity(*other, {1, 0, 0});
    queue->set_linear_velocity(*actor, {3, 0, 0});
    vko::testing::ChannelCapture warnings(vko::WRN);
    queue->run();
    // The release and the last velocity change both take effect; the one item between them is
    // skipped, and the run goes on past it.
    EXPECT_EQ(vko::testing::count_of(warnings.text(), "skipped"), 1u) << warnings.text();
    EXPECT_FLOAT_EQ(actor->linear_velocity().x, 3.0f);
    EXPECT_EQ(scene->scene().actor_count(), 1u);
    queue->set_direct(true);
    // An item made without its target is skipped the same way.
    for (int32_t kind : {int32_t(PhysicsQueue::SET_LINEAR_VELOCITY), int32_t(PhysicsQueue::SET_MATERIAL),
                         int32_t(PhysicsQueue::CLOTH_WAKE_UP), int32_t(PhysicsQueue::LOAD_D6_DESC),
                         int32_t(PhysicsQueue::RELEASE_CONVEX_MESH)}) {
        // The kinds take their target from different places: actor, shape and cloth handles in the
        // item itself, joint and mesh handles in the zeroed operands. Direct mode is on again, so
        // add() gives the warning at once.
        SCOPED_TRACE(kind);
        PhysicsQueue::Item bare;
        bare.kind = kind;
        vko::testing::ChannelCapture more(vko::WRN);
        queue->add(bare);
        EXPECT_EQ(vko::testing::count_of(more.text(), "skipped"), 1u) << more.text();
    }
}

TEST_F(PhysicsQueueTest, WheelValuesAndTireFunctionsReadBack)
{
    px::Shape *wheel = add_wheel();
    ASSERT_NE(wheel, nullptr);
    // Direct mode is on, so each value is on the wheel when its call returns and no run is needed.
    queue->set_motor_torque(*wheel, 10.0f);
    queue->set_brake_torque(*wheel, 20.0f);
    queue->set_steer_angle(*wheel, 0.5f);
    px::TireFunctionDesc lateral;
    // The two stiffness factors differ, 7 and 3, so a mix-up of the lateral and longitudal
    // functions would show.
    lateral.stiffness_factor = 7.0f;
    px::TireFunctionDesc longitudal;
    longitudal.stiffness_factor = 3.0f;
    queue->set_lateral_tire_function(*wheel, lateral);
    queue->set_longitudal_tire_function(*wheel, longitudal);
    const px::WheelShapeDesc &values = *wheel->wheel();
    EXPECT_FLOAT_EQ(values.motor_torque, 10.0f);
    EXPECT_FLOAT_EQ(values.brake_torque, 20.0f);
    EXPECT_FLOAT_EQ(values.steer_angle, 0.5f);
    EXPECT_FLOAT_EQ(values.lateral_tire_force_function.stiffness_factor, 7.0f);
    EXPECT_FLOAT_EQ(values.longitudal_tire_force_function.stiffness_factor, 3.0f);
}

TEST_F(PhysicsQueueTest, ASimulatingSceneDefersUntilItsFetch)
{
    start_simulation();
    queue->set_linear_velocity(*actor, {0, 0, 50});
    // The change is only queued while the step is in progress. Since it runs after the fetch, the
    // results of that step cannot overwrite it, and the velocity reads exactly 50 afterwards.
    EXPECT_NE(actor->linear_velocity().z, 50.0f);
    finish_simulation();
    EXPECT_FLOAT_EQ(actor->linear_velocity().z, 50.0f);
}

} // namespace
