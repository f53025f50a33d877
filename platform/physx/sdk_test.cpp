/*
 * Drives the SDK object and the scene objects under it through their public calls, then checks
 * what the allocator counted, what the sink recorded and what the getters give back. The first two
 * tests build an Sdk directly on a counting allocator and a recording sink; the others use a
 * ready-made world with a scene in it. Refused calls are told apart by the source and line of
 * their message, held in a table with one entry for each kind of refusal tried.
 */
#include "platform/physx/sdk.h"

#include "platform/physx/actor.h"
#include "platform/physx/cloth.h"
#include "platform/physx/joint.h"
#include "platform/physx/scene.h"

#include "tests/support/physxworlds.h"

#include <gtest/gtest.h>

#include <functional>

namespace vko::px {
namespace {

using test::at;
using test::CountingAllocator;
using test::RecordingOutput;

TEST(PhysxSdk, TheLayersObjectsComeFromTheGivenAllocatorAndGoBackToIt)
{
    CountingAllocator allocator;
    RecordingOutput output;
    {
        // The inner scope ends the Sdk before the last checks, while the allocator and the sink
        // are still there to be read.
        Sdk sdk(allocator, output);
        EXPECT_EQ(sdk.hardware_version(), 0);
        SceneDesc desc;
        Scene *scene = sdk.create_scene(desc);
        ASSERT_NE(scene, nullptr);
        // The baseline for the actor checks: what is live with a scene and no actor.
        long with_scene = allocator.live;
        EXPECT_GT(with_scene, 0);
        SphereShapeDesc ball;
        BoxShapeDesc brick;
        brick.local_pose = at(1, 0, 0);
        BodyDesc body;
        ActorDesc actor;
        // The actor description only points at body, ball and brick. They must stay alive for both
        // create_actor calls that use it.
        actor.body = &body;
        actor.density = 1.0f;
        actor.shapes = {&ball, &brick};
        Actor *made = scene->create_actor(actor);
        ASSERT_NE(made, nullptr);
        EXPECT_GT(allocator.live, with_scene);
        scene->release_actor(*made);
        EXPECT_EQ(allocator.live, with_scene) << "an actor, its shapes and their state all went back";
        scene->create_actor(actor); // left for the scene's release
        EXPECT_EQ(sdk.scene_count(), 1u);
    }
    EXPECT_EQ(allocator.live, 0);
    // Shows that the zero above comes from memory given out and returned, not from an allocator
    // that was passed by.
    EXPECT_GT(allocator.total, 0);
    EXPECT_TRUE(output.messages.empty());
}

TEST(PhysxSdk, RemoteDebuggerConnectWarnsOnceNamingTheHostAndConnectsNowhere)
{
    CountingAllocator allocator;
    RecordingOutput output;
    Sdk sdk(allocator, output);
    sdk.connect_remote_debugger("debug-host.example", 5425, 0xffffffffu);
    EXPECT_FALSE(sdk.remote_debugger_connected());
    // ASSERT rather than EXPECT: with no message the test must stop here, before messages[0] is
    // read.
    ASSERT_EQ(output.messages.size(), 1u);
    EXPECT_EQ(output.messages[0].code, ERROR_DEBUG_WARNING);
    EXPECT_NE(output.messages[0].text.find("debug-host.example"), std::string::npos);
}

// Handlers match on a check's source and line, so both stay what they are
// whichever tree the layer was built in.
TEST(PhysxSdk, EachRefusedCallNamesItsOwnSourceAndLine)
{
    struct Case {
        const char *name;
        std::function<void(test::LayerWorld &)> call;
        const char *source;
        int line;
    };
    // The sources and lines are spelled out instead of shared with the layer, so a number changed
    // on one side alone fails here.
    const Case cases[] = {
        {"unknown parameter", [](test::LayerWorld &w) { w.sdk->set_parameter(SdkParameter(99), 1.0f); },
         "platform/physx/sdk", 52},
        {"scene description", [](test::LayerWorld &w) {
             SceneDesc desc;
             // A zero step limit is enough to make the scene description invalid; the other values
             // keep their defaults.
             desc.max_timestep = 0.0f;
             w.sdk->create_scene(desc);
         }, "platform/physx/sdk", 66},
        {"remote debugger", [](test::LayerWorld &w) { w.sdk->connect_remote_debugger("host", 1, 0); },
         "platform/physx/sdk", 106},
        {"timing", [](test::LayerWorld &w) { w.scene->set_timing(0.0f, 1, TIMESTEP_FIXED); }, "platform/physx/scene", 212},
        {"actor description", [](test::LayerWorld &w) {
             BodyDesc body;
             ActorDesc desc; // a body without a shape or a mass
             desc.body = &body;
             w.scene->create_actor(desc);
         }, "platform/physx/scene", 403},
        {"static actor moved", [](test::LayerWorld &w) {
             // Null in place of a body makes the actor static, and moving it then gives the
             // message.
             BoxShapeDesc slab;
             w.add(slab, at(0, 0, 0), nullptr)->set_global_position({0, 0, 1});
         }, "platform/physx/actor", 289},
        {"move of an actor that is not kinematic", [](test::LayerWorld &w) {
             // A body with default values is dynamic but not kinematic, which is what this move
             // needs to be refused.
             SphereShapeDesc ball;
             BodyDesc body;
             w.add(ball, at(0, 0, 0), &body)->move_global_position({0, 0, 1});
         }, "platform/physx/actor", 318},
        {"shape description", [](test::LayerWorld &w) {
             // Two spheres: ball makes a valid actor, then flat, with a radius of 0, fails the
             // radius > 0 check when it is added to that actor.
             SphereShapeDesc ball, flat;
             flat.radius = 0.0f;
             w.add(ball, at(0, 0, 0), nullptr)->create_shape(flat);
         }, "platform/physx/actor", 653},
        {"joint without a dynamic actor", [](test::LayerWorld &w) { create_joint(*w.scene, SphericalJointDesc{}); },
         "platform/physx/joint", 844},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case starts with an empty sink. The count of one then shows both
        // that setting up was silent and that the call reported just once.
        test::LayerWorld world;
        c.call(world);
        ASSERT_EQ(world.output.messages.size(), 1u);
        EXPECT_EQ(world.output.messages[0].source, c.source);
        EXPECT_EQ(world.output.messages[0].line, c.line);
    }
}

TEST(PhysxSdk, ParametersMaterialsCompartmentsAndClothsKeepWhatIsSet)
{
    test::LayerWorld world;
    Sdk &sdk = *world.sdk;
    Scene &scene = *world.scene;
    sdk.set_parameter(PARAM_SKIN_WIDTH, 0.05f);
    EXPECT_FLOAT_EQ(sdk.parameter(PARAM_SKIN_WIDTH), 0.05f);
    sdk.set_parameter(SdkParameter(99), 1.0f);
    // Counts everything since the world was made, so the valid set_parameter call before must have
    // stayed silent too.
    EXPECT_EQ(world.output.messages.size(), 1u);

    MaterialDesc icy;
    icy.dynamic_friction = 0.05f;
    icy.restitution = 0.3f;
    Material *ice = scene.create_material(icy);
    ASSERT_NE(ice, nullptr);
    EXPECT_EQ(ice->index(), 1);
    EXPECT_EQ(scene.material_from_index(1), ice);
    scene.release_material(*ice);
    EXPECT_EQ(scene.material_from_index(1), nullptr);
    EXPECT_EQ(scene.create_material(icy)->index(), 1) << "released indices are reused";
    scene.release_material(*scene.default_material());
    EXPECT_NE(scene.default_material(), nullptr) << "the default material stays";
    MaterialDesc broken;
    // A restitution of 2 makes the description invalid, so the result is null and no material is
    // made.
    broken.restitution = 2.0f;
    EXPECT_EQ(scene.create_material(broken), nullptr);

    CompartmentDesc rigid;
    rigid.grid_hash_cell_size = 10.0f;
    Compartment *compartment = scene.create_compartment(rigid);
    // Set after creation, so get_timing must give back this step and not the one the compartment
    // started with.
    compartment->set_timing(1.0f / 30.0f, 1, TIMESTEP_FIXED);
    float step;
    uint32_t iterations;
    TimeStepMethod method;
    compartment->get_timing(step, iterations, method);
    EXPECT_FLOAT_EQ(step, 1.0f / 30.0f);
    EXPECT_EQ(scene.compartment(0)->desc().grid_hash_cell_size, 10.0f);

    ClothDesc sheet;
    sheet.thickness = 0.2f;
    sheet.flags = 0x40;
    Cloth *cloth = scene.create_cloth(sheet);
    // Taken before the changes below, so it shows that a handle follows the live cloth: flags go
    // from 0x40 to 0x41 and the stiffness becomes 0.25, while the thickness stays at the 0.2 it
    // was made with.
    Handle<Cloth> handle = cloth->handle();
    cloth->set_flags(0x41);
    cloth->values().bending_stiffness = 0.25f;
    EXPECT_EQ(handle->flags(), 0x41u);
    EXPECT_FLOAT_EQ(handle->desc().thickness, 0.2f);
    EXPECT_FLOAT_EQ(handle->desc().bending_stiffness, 0.25f);
    scene.release_cloth(*cloth);
    // The handle may still be asked after the release; the plain cloth pointer may not be used any
    // more.
    EXPECT_FALSE(handle.alive());
    EXPECT_EQ(scene.cloth_count(), 0u);
}

} // namespace
} // namespace vko::px
