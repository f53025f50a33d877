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
#include <limits>

namespace {

using vko::PhysicsQueue;
namespace px = vko::px;

class PhysicsQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scene = &world.make_scene();
        queue = PhysicsQueue::instance();
        actor = add_box({0, 0, 0});
    }

    px::Actor *add_box(const px::Vec3 &position) { return vko::testing::add_box(scene->scene(), position); }

    px::Shape *add_wheel()
    {
        px::WheelShapeDesc wheel;
        return actor->create_shape(wheel);
    }

    // A frame of one step, left simulating (the multithreaded overlap).
    void start_simulation()
    {
        scene->update(scene->step_length());
        queue->set_direct(false);
        scene->scene().simulate(scene->step_length());
    }

    void finish_simulation()
    {
        scene->scene().fetch_results(px::ALL_FINISHED, true);
        queue->run();
        queue->set_direct(true);
    }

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
    queue->set_global_position(*actor, {7, 0, 0});
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 2.0f);
    EXPECT_EQ(queue->size(), 2u);
    queue->run();
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 5.0f);
    EXPECT_FLOAT_EQ(actor->global_position().x, 7.0f);
    EXPECT_EQ(queue->size(), 0u);
    queue->set_direct(true);
}

TEST_F(PhysicsQueueTest, ItemsAddedDuringARunRunInIt)
{
    // Releasing one actor queues a velocity change for the other, as a
    // joint letting go of its actors would.
    struct Requeue : px::ActorReleaseListener {
        void on_actor_release(px::Actor &) override { PhysicsQueue::instance()->set_linear_velocity(*target, {0, 8, 0}); }
        px::Actor *target = nullptr;
    } requeue;
    requeue.target = actor;
    scene->scene().add_actor_release_listener(requeue);
    px::Actor *other = add_box({0, 0, 500});
    queue->set_direct(false);
    queue->release_actor(scene->scene(), *other);
    queue->set_linear_velocity(*actor, {0, 1, 0}); // queued before the release's change, so runs before it
    queue->run();
    scene->scene().remove_actor_release_listener(requeue);
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 8.0f);
    EXPECT_EQ(queue->size(), 0u);
    queue->set_direct(true);
}

TEST_F(PhysicsQueueTest, TwoD6UpdatesRunInOrderAndTheirCopiesAreFreed)
{
    px::D6JointDesc desc;
    desc.actor[0] = actor;
    px::Joint *joint = px::create_joint(scene->scene(), desc);
    ASSERT_NE(joint, nullptr);
    queue->set_direct(false);
    desc.drive_linear_velocity = {1, 0, 0};
    queue->load_d6_desc(*joint, desc);
    desc.drive_linear_velocity = {2, 0, 0}; // the producer's own changes at once
    queue->load_d6_desc(*joint, desc);
    EXPECT_EQ(queue->owned_count(), 2u);
    queue->run();
    auto saved = joint->save_to_desc();
    EXPECT_FLOAT_EQ(static_cast<const px::D6JointDesc &>(*saved).drive_linear_velocity.x, 2.0f);
    EXPECT_EQ(queue->owned_count(), 0u);
    EXPECT_EQ(queue->size(), 0u);
    queue->set_direct(true);
    queue->load_d6_desc(*joint, desc); // run at once, kept until the next run
    EXPECT_EQ(queue->owned_count(), 1u);
    queue->run();
    EXPECT_EQ(queue->owned_count(), 0u);
    px::release_joint(*joint);
}

TEST_F(PhysicsQueueTest, KindsOutsideTheTableRaise)
{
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
    queue->add(unknown);
    queue->set_linear_velocity(*actor, {2, 0, 0});
    EXPECT_THROW(queue->run(), std::exception);
    EXPECT_FLOAT_EQ(actor->linear_velocity().x, 1.0f);
    EXPECT_EQ(queue->size(), 1u);
    queue->run(); // not stuck on the failed item
    EXPECT_FLOAT_EQ(actor->linear_velocity().x, 2.0f);
    EXPECT_EQ(queue->size(), 0u);
    queue->set_direct(true);
}

TEST_F(PhysicsQueueTest, BadVectorsAreRefusedAndNothingIsQueued)
{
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
    queue->set_linear_velocity(*other, {1, 0, 0});
    queue->set_linear_velocity(*actor, {3, 0, 0});
    vko::testing::ChannelCapture warnings(vko::WRN);
    queue->run();
    EXPECT_EQ(vko::testing::count_of(warnings.text(), "skipped"), 1u) << warnings.text();
    EXPECT_FLOAT_EQ(actor->linear_velocity().x, 3.0f);
    EXPECT_EQ(scene->scene().actor_count(), 1u);
    queue->set_direct(true);
    // An item made without its target is skipped the same way.
    for (int32_t kind : {int32_t(PhysicsQueue::SET_LINEAR_VELOCITY), int32_t(PhysicsQueue::SET_MATERIAL),
                         int32_t(PhysicsQueue::CLOTH_WAKE_UP), int32_t(PhysicsQueue::LOAD_D6_DESC),
                         int32_t(PhysicsQueue::RELEASE_CONVEX_MESH)}) {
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
    queue->set_motor_torque(*wheel, 10.0f);
    queue->set_brake_torque(*wheel, 20.0f);
    queue->set_steer_angle(*wheel, 0.5f);
    px::TireFunctionDesc lateral;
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
    EXPECT_NE(actor->linear_velocity().z, 50.0f);
    finish_simulation();
    EXPECT_FLOAT_EQ(actor->linear_velocity().z, 50.0f);
}

} // namespace
