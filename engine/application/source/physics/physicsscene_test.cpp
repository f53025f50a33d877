// The physics scene: its set-up, fixed-step accumulation, the fetch
// hand-over with the queue, the material cache and its teardown.

#include "physics/physicsscene.h"

#include "physics/physicsqueue.h"
#include "physics/physxfluidmanager.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/error.h"

#include "tests/support/errortext.h"
#include "tests/support/physicsworld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using vko::PhysicsQueue;
using vko::PhysicsScene;
using vko::testing::PhysicsWorld;
namespace px = vko::px;

// Boxes go straight into the px scene that PhysicsScene wraps, so no PhysicsScene code runs when
// one is added.
px::Actor *add_box(PhysicsScene &scene) { return vko::testing::add_box(scene.scene()); }

// Reads the set-up back from the layer's scene, so it checks what the constructor passed on and
// not just the members it kept.
TEST(PhysicsScene, SetUpAsTheGameNeedsIt)
{
    PhysicsWorld world;
    PhysicsScene &scene = world.make_scene();
    const px::Scene &s = scene.scene();
    // The descriptor is in metres: 100 here stands for a corner 10000 cm out, scaled by 0.01 in
    // scene_desc.
    EXPECT_EQ(s.desc().max_bounds.max.x, 100.0f);
    EXPECT_EQ(s.desc().max_bounds.min.z, -100.0f);
    EXPECT_EQ(s.desc().up_axis, 2u);
    // The descriptor starts at 0x4 | 0x40 = 0x44, and the single-threaded branch clears 0x4, which
    // leaves 0x40.
    EXPECT_EQ(s.desc().flags, 0x40u); // not multithreaded: no separate thread
    EXPECT_FALSE(s.group_collision_flag(1, 1));
    EXPECT_FALSE(s.group_collision_flag(2, 2));
    // The constructor sets this pair as (4, 3). Asking for (3, 4) shows that the order of the two
    // groups does not matter.
    EXPECT_FALSE(s.group_collision_flag(3, 4));
    EXPECT_FALSE(s.group_collision_flag(5, 0));
    EXPECT_TRUE(s.group_collision_flag(0, 1));
    // The constructor's loop only touches pairs with group 4 or 5 in them, so 3 against 3 keeps
    // the layer's default and collides.
    EXPECT_TRUE(s.group_collision_flag(3, 3));
    EXPECT_EQ(s.actor_group_pair_flags(0, 1), uint32_t(px::NOTIFY_ON_START_TOUCH));
    EXPECT_EQ(s.actor_group_pair_flags(1, 1), uint32_t(px::NOTIFY_ON_START_TOUCH));
    EXPECT_EQ(s.actor_group_pair_flags(0, 0), 0u);
    EXPECT_TRUE(s.filter_bool());
    ASSERT_NE(scene.rigid_compartment(), nullptr);
    EXPECT_EQ(scene.rigid_compartment()->desc().device_code, 0xffff0000u);
    EXPECT_EQ(scene.cloth_compartment(), nullptr); // only with hardware
    EXPECT_FLOAT_EQ(scene.step_length(), 1.0f / 60.0f);
    EXPECT_EQ(scene.max_substeps(), 3);
    // -982 cm/s² becomes -9.82 m/s². The value differs from the descriptor's -9.81, so the check
    // cannot pass on the starting gravity.
    scene.set_gravity({0, 0, -982});
    EXPECT_FLOAT_EQ(s.gravity().z, -9.82f);
    EXPECT_EQ(PhysicsScene::active(), &scene);
    EXPECT_TRUE(PhysicsQueue::instance()->direct());
}

// The settings file refuses step counts beyond the bound; whatever else the
// table holds, a scene takes no more than World:set_physics_timing allows.
TEST(PhysicsScene, TheStepCountTweakIsBoundedWhereverItComesFrom)
{
    // The limit is applied while the value is still a float: 3e38 becomes 100 before the cast,
    // where int32_t could not hold it. 0, -5 and NaN all fail the test for at least 1 and give one
    // step.
    const struct {
        float tweak;
        int32_t steps;
    } cases[] = {{7, 7}, {1e6f, PhysicsScene::MAX_SUBSTEPS}, {3e38f, PhysicsScene::MAX_SUBSTEPS}, {0, 1},
                 {-5, 1}, {std::nanf(""), 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tweak);
        PhysicsWorld world;
        // set_tweak skips the bounds that read_tweak applies to the settings file, so only the
        // constructor's own limit is at work. It has to come before make_scene, because the
        // constructor reads the tweaks once.
        world.settings->set_tweak(vko::idstring(), vko::idstring("max_substeps"), 1, c.tweak);
        // A quarter second is exact in binary, so the division in update loses no step to
        // rounding: 7 steps allow 1.75 s, and 1.75 / 0.25 is exactly 7.
        world.settings->set_tweak(vko::idstring(), vko::idstring("step_length"), 1, 0.25f);
        PhysicsScene &scene = world.make_scene();
        EXPECT_EQ(scene.max_substeps(), c.steps);
        scene.update(1000.0f); // a long frame: the steps it allows, no more
        EXPECT_EQ(scene.steps(), c.steps);
    }
}

// Multithreaded on three cores or more, the configuration's thread keys
// reach the descriptor (the layer keeps them).
TEST(PhysicsScene, ThreadKeysAreReadAndKept)
{
    const uint32_t cores = uint32_t(vko::ProcessorInfo::instance().cores.size());
    // Below three cores read_thread_keys returns before it reads a key, so there would be nothing
    // to compare.
    if (cores < 3)
        GTEST_SKIP() << "fewer than three cores";
    PhysicsWorld world("multithreaded=\"true\"");
    // The keys are read while the scene is constructed, so the file must be written and loaded
    // before make_scene.
    world.dir.write("veskox.cfg", "[all]\nnx_simulate_separate_thread = false\nnx_enable_multithread = true\n"
                                  "nx_thread_mask = 6\nnx_internal_thread_count = 1000\n");
    vko::ConfigFile::load(world.dir / "veskox.cfg", {});
    const px::SceneDesc &desc = world.make_scene().scene().desc();
    vko::ConfigFile::destroy();
    // From 0x44, the false key clears 0x4 and the true key sets 0x8, giving 0x48.
    EXPECT_EQ(desc.flags, 0x40u | 0x8u);
    EXPECT_EQ(desc.thread_mask, 6u);
    EXPECT_EQ(desc.internal_thread_count, 1000u);
    EXPECT_EQ(desc.background_thread_count, cores); // the larger of 0 and the cores
}

TEST(PhysicsScene, FrameTimesBecomeWholeStepsAndTheRestIsDroppedOrKept)
{
    // Three steps of 1/60 s cap the accumulator at 0.05 s. A frame of 0.1 s is cut to that and
    // leaves nothing, 0.02 s gives one step and keeps about 0.00333 s, a negative time is clamped
    // to 0, and 0.01 s is kept whole for a later frame.
    struct Case {
        float dt;
        int32_t steps;
        float left;
    } cases[] = {{0.1f, 3, 0.0f}, {0.02f, 1, 0.02f - 1.0f / 60.0f}, {-0.01f, 0, 0.0f}, {0.01f, 0, 0.01f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dt);
        // A new world for each case, as the accumulator would carry the last case's remainder into
        // the next.
        PhysicsWorld world;
        PhysicsScene &scene = world.make_scene();
        scene.update(c.dt);
        EXPECT_EQ(scene.steps(), c.steps);
        EXPECT_NEAR(scene.accumulator(), c.left, 1e-6f);
    }
}

// With no whole step, step() returns before it makes the queue deferred, so changes still act at
// once.
TEST(PhysicsScene, AFrameBelowOneStepSimulatesNothingAndTheQueueStaysDirect)
{
    PhysicsWorld world;
    PhysicsScene &scene = world.make_scene();
    px::Actor *actor = add_box(scene);
    scene.update(0.01f);
    scene.step();
    EXPECT_FALSE(scene.simulating());
    EXPECT_TRUE(PhysicsQueue::instance()->direct());
    PhysicsQueue::instance()->set_linear_velocity(*actor, {1, 0, 0});
    EXPECT_FLOAT_EQ(actor->linear_velocity().x, 1.0f);
    EXPECT_FLOAT_EQ(actor->global_position().z, 0.0f); // never simulated
}

TEST(PhysicsScene, MultithreadedTheRemainderAfterStepIsThePreviousSimulations)
{
    PhysicsWorld world("multithreaded=\"true\"");
    PhysicsScene &scene = world.make_scene();
    px::Actor *actor = add_box(scene);
    scene.update(0.02f); // one step, 0.00333 left
    scene.step();
    // Multithreaded, step() leaves the fetch to a later call, which opens the window this test
    // looks into.
    EXPECT_TRUE(scene.simulating());
    EXPECT_FALSE(PhysicsQueue::instance()->direct());
    EXPECT_FLOAT_EQ(scene.published_remainder(), 0.0f);
    PhysicsQueue::instance()->set_linear_velocity(*actor, {0, 0, 9});
    EXPECT_NE(actor->linear_velocity().z, 9.0f);
    // The accumulator goes from 0.00333 to 0.02333 s, which gives one step and leaves 0.00667. The
    // fetch below must still publish 0.00333, the remainder step() set aside for the simulation it
    // started.
    scene.update(0.02f);
    scene.fetch_results();
    EXPECT_NEAR(scene.published_remainder(), 0.02f - 1.0f / 60.0f, 1e-6f);
    // fetch_results runs the queue after the results are in, so the queued velocity is applied on
    // top of them.
    EXPECT_FLOAT_EQ(actor->linear_velocity().z, 9.0f);
    EXPECT_TRUE(PhysicsQueue::instance()->direct());
    scene.step();
    EXPECT_NEAR(scene.published_remainder(), 0.02f - 1.0f / 60.0f, 1e-6f); // still the first simulation's
}

TEST(PhysicsScene, BadTimingsRaiseAndChangeNothing)
{
    // NaN is refused because it fails the comparison with 0. In the last case the step length is
    // valid, so the count alone is refused.
    struct Case {
        float step_length;
        int32_t max_steps;
        const char *text;
    } cases[] = {
        {0.0f, 3, "scene:"},
        {-1.0f, 3, "step_length > 0.0f [PhysicsScene::set_timings]: step_length must be greater than 0"},
        {1.0f / 60.0f, 0, "max_steps > 0 [PhysicsScene::set_timings]: max_steps must be greater than 0"},
        {std::nanf(""), 3, "step_length > 0.0f"},
        {1e-30f, 101, "max_steps <= MAX_SUBSTEPS [PhysicsScene::set_timings]: max_steps must be at most 100"},
    };
    PhysicsWorld world;
    PhysicsScene &scene = world.make_scene();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string error =
            vko::testing::message_of<vko::ArgumentError>([&] { scene.set_timings(c.step_length, c.max_steps); });
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        EXPECT_FLOAT_EQ(scene.step_length(), 1.0f / 60.0f);
        EXPECT_EQ(scene.max_substeps(), 3);
    }
    scene.set_timings(0.5f, 2);
    // The bound itself is accepted; 101 above is the first count refused.
    scene.set_timings(0.5f, PhysicsScene::MAX_SUBSTEPS);
    scene.set_timings(0.5f, 2);
    float step = 0;
    uint32_t iterations = 0;
    px::TimeStepMethod method;
    // Read from the layer's scene, to show that set_timings hands the values on as well as storing
    // them.
    scene.scene().get_timing(step, iterations, method);
    EXPECT_FLOAT_EQ(step, 0.5f);
    EXPECT_EQ(iterations, 2u);
}

TEST(PhysicsScene, EqualMaterialsShareAnIndexANewOneWhileSimulatingFetchesFirst)
{
    PhysicsWorld world("multithreaded=\"true\"");
    PhysicsScene &scene = world.make_scene();
    px::MaterialDesc ice;
    ice.dynamic_friction = 0.05f;
    px::MaterialDesc rubber;
    rubber.dynamic_friction = 0.9f;
    const uint16_t first = scene.material_index(ice);
    EXPECT_EQ(scene.material_index(ice), first);
    scene.update(0.02f);
    scene.step();
    ASSERT_TRUE(scene.simulating());
    EXPECT_EQ(scene.material_index(ice), first); // cached: no fetch needed
    EXPECT_TRUE(scene.simulating());
    // Not in the cache, so the running simulation is fetched before the layer is asked to create
    // the material.
    const uint16_t second = scene.material_index(rubber);
    EXPECT_NE(second, first);
    EXPECT_FALSE(scene.simulating());
    EXPECT_EQ(scene.material_count(), 2u);
    EXPECT_FLOAT_EQ(scene.scene().material_from_index(second)->dynamic_friction(), 0.9f);
}

TEST(PhysicsScene, DestructionFetchesThenFluidsMaterialsAndTheScene)
{
    PhysicsWorld world("multithreaded=\"true\"");
    PhysicsScene &scene = world.make_scene();
    scene.material_index(px::MaterialDesc{});
    scene.update(0.1f);
    scene.step();
    ASSERT_TRUE(scene.simulating());
    std::vector<std::string> stages;
    // A "+" marks a stage told while a simulation was still running. The expected list has none,
    // since the destructor fetches before it reports the first stage.
    PhysicsScene::teardown_watch = [&](const char *stage) {
        stages.push_back(std::string(stage) + (scene.simulating() ? "+" : "")); // still whole in its destructor
    };
    world.scene.reset();
    // The watch is static and captures locals by reference, so it must be cleared before they go
    // out of scope.
    PhysicsScene::teardown_watch = nullptr;
    EXPECT_EQ(stages, (std::vector<std::string>{"fetch", "fluids", "materials", "scene"}));
    EXPECT_EQ(world.physics->sdk().scene_count(), 0u);
    EXPECT_EQ(PhysicsScene::active(), nullptr);
}

// The queue starts deferred: what is asked before the first scene waits
// for that scene's first fetch.
TEST(PhysicsScene, TheQueueStartsDeferredUntilTheFirstFetch)
{
    // An earlier test may have left a queue that is already direct; deleting it makes the next
    // instance() start afresh.
    delete PhysicsQueue::existing_instance();
    PhysicsWorld world;
    PhysicsQueue &queue = *PhysicsQueue::instance();
    EXPECT_FALSE(queue.direct());
    // An actor of a bare scene made before the world's.
    px::Scene *early = world.physics->sdk().create_scene(px::SceneDesc{});
    px::Actor *actor = vko::testing::add_box(*early);
    queue.set_linear_velocity(*actor, {0, 4, 0});
    PhysicsScene &scene = world.make_scene();
    EXPECT_TRUE(queue.direct());
    // The constructor switches the queue to direct but does not run it, so the earlier request
    // stays queued.
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 0.0f);
    scene.fetch_results(); // no simulation: the queue runs all the same
    EXPECT_FLOAT_EQ(actor->linear_velocity().y, 4.0f);
    // The test made this scene itself, and no PhysicsScene owns it, so it is released here while
    // the world's sdk still exists.
    world.physics->sdk().release_scene(*early);
}

TEST(PhysicsScene, TheContextChoosesTheFluidManager)
{
    // The choice is made once, in the constructor, so each setting needs a world and a scene of
    // its own.
    for (bool fluids : {false, true}) {
        SCOPED_TRACE(fluids);
        PhysicsWorld world(fluids ? "physx_fluids=\"true\"" : "");
        const vko::PhysxFluidManagerInterface &manager = world.make_scene().fluid_manager();
        EXPECT_EQ(manager.type_id(), fluids ? vko::PhysxFluidManager::TYPE_ID : vko::NilPhysxFluidManager::TYPE_ID);
    }
}

} // namespace
