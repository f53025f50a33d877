/*
 * Checks the Physics singleton from construction to teardown, along with its cloth cooking,
 * message handling, script class and the mask group counter. Most tests build a PhysicsWorld,
 * which supplies the settings and a Physics object; those about start-up drop that object, change
 * the settings or configuration and construct a new one, because these are read in the
 * constructor. Several tests touch state shared by the whole process, such as the teardown watch,
 * the loaded configuration, the allocator and the mask group counter, and so put it back or clear
 * it themselves.
 */
#include "physics/physics.h"
#include "physics/physicsdummyanimatable.h"

#include "physics/physicsallocator.h"
#include "physics/physicsscene.h"
#include "platform/physx/mesh.h"
#include "platform/signals.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/config/node.h"
#include "veskox/memory/heap.h"
#include "veskox/memory/heapmanager.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/heaptesting.h"
#include "tests/support/mathscripts.h"
#include "tests/support/physicsworld.h"

#include <LinearMath/btAlignedAllocator.h>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace {

using vko::testing::PhysicsWorld;

// Builds Physics anew over changed settings and compares what reached the SDK, once with CCD left
// on and once with the disable_ccd tweak set.
TEST(PhysicsSingleton, SkinWidthCcdAndHardwareFromTheSettings)
{
    struct Case {
        const char *tweak;
        float continuous_cd;
    } cases[] = {{"", 1.0f}, {"<tweak parameter=\"disable_ccd\" low=\"1\" value=\"0\"/>", 0.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tweak);
        PhysicsWorld world("multithreaded=\"true\" disable_hardware=\"true\"");
        // The world comes with a Physics already made from the old settings. It goes first, so
        // that the one made below is the only instance and reads the new values.
        world.physics.reset();
        vko::Node root;
        vko::Node::parse(root, std::string("<physics><physics parameter=\"skin_width\" value=\"4\"/>") + c.tweak +
                                   "</physics>");
        world.settings->read(root, "physics.xml");
        // Starting from 2 shows that the constructor itself moves the quality to 0. The tweak then
        // reads 1 from its "low" column; its "value" column would give 0 and leave CCD on.
        world.settings->set_physics_quality(2);
        world.physics = std::make_unique<vko::Physics>();
        const vko::Physics &physics = *world.physics;
        EXPECT_EQ(vko::Physics::instance(), &physics);
        EXPECT_FLOAT_EQ(world.settings->skin_width(), 4.0f);
        // The setting is in centimetres and the SDK parameter in metres: 4 * 0.01 = 0.04.
        EXPECT_NEAR(physics.sdk().parameter(vko::px::PARAM_SKIN_WIDTH), 0.04f, 1e-7f);
        EXPECT_FLOAT_EQ(physics.sdk().parameter(vko::px::PARAM_CONTINUOUS_CD), c.continuous_cd);
        ASSERT_NE(physics.ccd_skeleton(), nullptr); // made all the same
        EXPECT_EQ(physics.ccd_skeleton()->point_count, 1u);
        EXPECT_FALSE(physics.has_hardware());
        EXPECT_FALSE(physics.hardware_present());
        EXPECT_EQ(physics.hardware_version(), 0);
        EXPECT_EQ(world.settings->physics_quality(), 0); // the "low" column
        EXPECT_TRUE(physics.multithreaded());
        EXPECT_TRUE(physics.cooking_open());
    }
}

// The configuration reader hands values over in lower case, so "TRUE"
// in the file arrives as "true"; other spellings stay off.
TEST(PhysicsSingleton, OnlyTheExactTrueHintsCollisionSpeed)
{
    // "truer" would pass a comparison by prefix, and "yes" and "1" a looser reading of booleans;
    // the constructor compares the whole word.
    struct Case {
        const char *config;
        bool hint;
    } cases[] = {{"nx_hint_collision_speed = true\n", true},
                 {"nx_hint_collision_speed = yes\n", false},
                 {"nx_hint_collision_speed = truer\n", false},
                 {"nx_hint_collision_speed = 1\n", false},
                 {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        PhysicsWorld world;
        world.physics.reset();
        world.dir.write("veskox.cfg", std::string("[all]\n") + c.config);
        // The file must be loaded before Physics is constructed, as the hint is looked up once, in
        // the constructor.
        vko::ConfigFile::load(world.dir / "veskox.cfg", {});
        world.physics = std::make_unique<vko::Physics>();
        EXPECT_EQ(world.physics->cooking_params().hint_collision_speed, c.hint);
        // The configuration is global, so it is dropped before the next case loads its own.
        vko::ConfigFile::destroy();
    }
}

TEST(PhysicsSingleton, TeardownClosesCookingReleasesTheSdkThenTheAllocatorThenThePlaceholder)
{
    PhysicsWorld world;
    // Asking for the placeholder here makes sure there is one for the teardown to delete.
    vko::PhysicsDummyAnimatable *placeholder = vko::PhysicsDummyAnimatable::instance();
    EXPECT_EQ(vko::PhysicsDummyAnimatable::instance(), placeholder);
    EXPECT_EQ(placeholder->type_id(), 0x53664EA8u);
    EXPECT_TRUE(placeholder->is_kind_of(0x53664EA8u));
    EXPECT_EQ(placeholder->name(), vko::idstring("PhysicsDummyAnimatable"));
    std::vector<std::string> stages;
    // The watch runs inside the destructor, so it can look at the singletons between two stages,
    // which the checks after the reset cannot.
    vko::Physics::teardown_watch = [&](const char *stage) {
        stages.push_back(stage);
        if (stages.back() == "sdk") { // the allocator outlives the SDK
            EXPECT_NE(vko::PhysicsAllocator::existing_instance(), nullptr);
        }
    };
    world.physics.reset();
    // The watch is static and refers to the local stages vector, so it must be cleared before this
    // test returns.
    vko::Physics::teardown_watch = nullptr;
    EXPECT_EQ(stages, (std::vector<std::string>{"cooking", "sdk", "allocator", "placeholder"}));
    EXPECT_EQ(vko::PhysicsAllocator::existing_instance(), nullptr);
    EXPECT_EQ(vko::PhysicsDummyAnimatable::existing_instance(), nullptr);
    EXPECT_EQ(vko::Physics::instance(), nullptr);
}

// Cloth meshes: 16-bit indices, tearable on request; a sheet without a
// triangle or with an index past its points gives no mesh. Cooking and the
// release wait for a running simulation.
TEST(PhysicsSingleton, ClothMeshesCookWithTheirFlags)
{
    // The corners of a unit square, numbered 0 to 3. Six indices make two triangles, and index 4
    // is the first one past the points.
    const std::vector<vko::px::Vec3> sheet = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}};
    struct Case {
        const char *name;
        // The flags expected below are 2 for 16-bit indices, with 0x100 added for a tearable mesh,
        // hence 0x102.
        std::vector<uint16_t> indices;
        bool tearable;
        uint32_t flags; // 0: no mesh
    } cases[] = {
        {"whole", {0, 2, 1, 1, 2, 3}, false, 2},
        {"tearable", {0, 2, 1, 1, 2, 3}, true, 0x102},
        {"no triangle", {0, 2}, false, 0},
        {"index past the points", {0, 2, 4}, true, 0},
    };
    PhysicsWorld world("multithreaded=\"true\"");
    vko::PhysicsScene &scene = world.make_scene();
    vko::testing::add_box(scene.scene());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A simulation is left running on purpose, so that the cooking call has something to
        // fetch. The fetch comes before the description is checked, so the scene has stopped even
        // in the cases that give no mesh.
        scene.update(0.02f);
        scene.step();
        ASSERT_TRUE(scene.simulating());
        vko::px::ClothMesh *mesh = world.physics->cook_cloth_mesh(sheet, c.indices, c.tearable);
        EXPECT_FALSE(scene.simulating());
        if (c.flags == 0) {
            EXPECT_EQ(mesh, nullptr);
            continue;
        }
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->flags(), c.flags);
        EXPECT_EQ(mesh->vertex_count(), 4u);
        EXPECT_EQ(mesh->triangle_count(), 2u);
        // Three indices of two bytes each.
        EXPECT_EQ(mesh->triangle_stride(), 6u);
        // Starts a simulation again, this time for the release to fetch.
        scene.update(0.02f);
        scene.step();
        EXPECT_TRUE(world.physics->release_cloth_mesh(*mesh));
        EXPECT_FALSE(scene.simulating());
    }
}

// With a physics memory limit the layer's allocations go to that heap.
TEST(PhysicsSingleton, ScenesAllocateFromThePhysicsHeap)
{
    // Heaps are found by name across the process, so one that already exists is used again and not
    // created twice.
    vko::HeapBase *heap = vko::HeapManager::find_heap("PhysicsHeap");
    if (heap == nullptr)
        heap = vko::HeapManager::create_heap("PhysicsHeap", true, false, 8u << 20, 8, nullptr);
    // An allocator left by an earlier test may date from before the heap. Once it is deleted, the
    // Physics in the new world makes a fresh one with the heap in place.
    delete vko::PhysicsAllocator::existing_instance();
    PhysicsWorld world;
    // Counted after the world is up, so that only what make_scene() allocates can raise the
    // number.
    const size_t before = heap->allocation_count();
    world.make_scene();
    EXPECT_GT(heap->allocation_count(), before);
}

// Bullet's blocks come from the default heap, whose out-of-memory path
// raises where the C heap would have handed Bullet a null to write through.
TEST(PhysicsSingleton, BulletsBlocksComeFromTheDefaultHeapWhoseFailureRaises)
{
    PhysicsWorld world;
    const size_t before = vko::default_heap()->allocation_count();
    world.make_scene();
    EXPECT_GT(vko::default_heap()->allocation_count(), before);
    void *block = btAlignedAlloc(100, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    btAlignedFree(block);
    // 2 to the power 46 bytes is 64 TiB, more than the heap can supply. The exception leaves the
    // lambda before the free is reached; message_of() returns its text.
    const std::string error =
        vko::testing::message_of<vko::OOMException>([] { btAlignedFree(btAlignedAlloc(size_t(1) << 46, 16)); });
    EXPECT_NE(error.find("Out of memory in heap"), std::string::npos) << error;
}

// A quit request that waits ends a frame's physics before its next step;
// once the frame loop has taken it, the steps run again.
TEST(PhysicsSingleton, AWaitingQuitRequestDropsTheStepsLeft)
{
    // The signal handler and the waiting request belong to the whole process, so a process of its
    // own keeps them away from the other tests.
    VKO_EXPECT_IN_FRESH_PROCESS([] {
        PhysicsWorld world;
        vko::PhysicsScene &scene = world.make_scene();
        // The handler has to be in place before the raise, since SIGTERM by default ends the
        // process.
        vko::platform::install_quit_signals();
        std::raise(SIGTERM);
        int steps = 0;
        // Counts the steps the SDK really takes, which is where a waiting request shows.
        struct Counter : vko::px::StepListener {
            int &steps;
            explicit Counter(int &steps) : steps(steps) {}
            void on_step(vko::px::Scene &, float) override { ++steps; }
        } counter(steps);
        scene.scene().add_step_listener(counter);
        scene.update(1.0f);
        scene.step();
        // Saved before the request is acknowledged. It should be 0, so steps then holds the second
        // frame alone.
        const int waiting = steps;
        vko::platform::acknowledge_quit_signal();
        scene.update(1.0f);
        scene.step();
        // The counter is declared after the world and destroyed before it, so it is taken off the
        // scene while it still exists.
        scene.scene().remove_step_listener(counter);
        if (waiting != 0)
            return std::to_string(waiting) + " steps with a quit request waiting";
        // One second of time is enough to fill the frame, so the step count is expected at its
        // limit. An empty string reports success, any other text the failure.
        return steps == scene.max_substeps() ? std::string() : std::to_string(steps) + " steps once it was taken";
    });
}

TEST(PhysicsSingleton, MessagesAreDroppedRaisedOrLogged)
{
    // The leading "x" shows that the wording is found anywhere in a message. "Static actor moved"
    // comes twice because only the editor silences it, and "Something else" shows that the editor
    // silences nothing more.
    struct Case {
        const char *message;
        bool editor;
        const char *error; // the line on ERR, or the raised text
        bool raises;
    } cases[] = {
        {"Creating static compound shape", false, "", false},
        {"x Dynamic triangle mesh instantiated", false, "", false},
        {"Too many pairs", false, "[PhysX] Fatal error Too many pairs scene.cpp 12", true},
        {"Static actor moved", true, "", false},
        {"Static actor moved", false, "[PhysX] Error Static actor moved scene.cpp 12 \n", false},
        {"Something else", true, "[PhysX] Error Something else scene.cpp 12 \n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.message) + (c.editor ? " editor" : ""));
        PhysicsWorld world("", c.editor ? "editor=\"true\"" : "");
        // Capturing starts after the world is built, so messages from its start-up do not count.
        vko::testing::ChannelCapture errors(vko::ERR);
        if (c.raises) {
            // The raised text ends at the line number, while the logged one has a space before its
            // newline; the comparisons are exact. A raised message must leave nothing on ERR.
            const std::string error = vko::testing::message_of<vko::ErrorWithCStack>(
                [&] { world.physics->report_error(vko::px::ERROR_INTERNAL, c.message, "scene.cpp", 12); });
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(errors.text(), "");
        } else {
            world.physics->report_error(vko::px::ERROR_INVALID_OPERATION, c.message, "scene.cpp", 12);
            EXPECT_EQ(errors.text(), c.error);
        }
    }
    PhysicsWorld world;
    vko::testing::ChannelCapture errors(vko::ERR);
    vko::testing::ChannelCapture info(vko::INF);
    // An assert goes to ERR and a print to INF, so both channels are captured here.
    EXPECT_EQ(world.physics->report_assert_violation("bad", "a.cpp", 3), 0);
    world.physics->print("hello");
    EXPECT_EQ(errors.text(), "[PhysX] Assert bad a.cpp 3\n");
    EXPECT_EQ(info.text(), "[PhysX] hello\n");
}

// Runs scripts against a live Physics object that they reach as the global "physics".
class PhysicsScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        // The world comes first because its Physics object is what gets pushed, and the base
        // set-up comes before the push, which needs a script state. set_global() then names the
        // pushed value.
        world.emplace();
        MathScriptTest::SetUp();
        world->physics->push(state());
        host->main().set_global("physics");
    }
    void TearDown() override
    {
        // The script host goes before the world, so no script state is left holding a handle to a
        // Physics that has been destroyed.
        host.reset();
        world.reset();
    }
    std::optional<PhysicsWorld> world;
};

TEST_F(PhysicsScripts, PhysicsIsAScriptClassWithoutHardware)
{
    const vko::Physics &physics = *world->physics;
    EXPECT_EQ(physics.type_id(), 0x50ae99e9u);
    EXPECT_TRUE(physics.is_a(0x50ae99e9));
    EXPECT_TRUE(physics.is_a(0x24aa91));
    EXPECT_FALSE(physics.is_a(0xF5A7924E));
    // has_hardware is a method and takes the colon, while type_name and type_id are plain fields.
    // The type id reaches scripts as a userdata whose address is the id, which is why tostring()
    // shows it in hexadecimal.
    expect_results({
        {"return physics:has_hardware()", "false"},
        {"return physics.type_name", "Physics"},
        {"return tostring(physics.type_id)", "userdata: 0x50ae99e9"},
    });
}

TEST(MaskGroups, TenToSixtyThreeThenTheErrorEveryTime)
{
    // Settings loaded by earlier tests may have moved the counter on, so the count from 10 needs a
    // reset first.
    vko::reset_mask_groups_for_tests();
    for (int expected = 10; expected < 64; ++expected)
        ASSERT_EQ(vko::allocate_mask_group(), expected);
    // The second attempt shows that a failure does not move the counter: the same error comes
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            vko::allocate_mask_group();
            // Reached only when the call returns a group and does not throw.
            ADD_FAILURE() << "no error";
        } catch (const vko::ErrorWithCStack &error) {
            // The text is compared whole, with the fixed source and line "physics:118" and the
            // condition as it is written in the check, so renaming the counter changes it too.
            EXPECT_EQ(std::string(error.what()),
                      "physics:118 _next_free_mask_group < 64 Too many mask groups. Reduce the number of collision "
                      "classes or raycast_groups in physics settings.");
        }
    }
    // Leaves the counter usable: at 64, a later test in this process that asks for a group would
    // fail.
    vko::reset_mask_groups_for_tests();
}

} // namespace
