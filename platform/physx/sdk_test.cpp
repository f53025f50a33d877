#include "platform/physx/sdk.h"

#include "platform/physx/cloth.h"
#include "platform/physx/scene.h"

#include "tests/support/physxworlds.h"

#include <gtest/gtest.h>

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
        Sdk sdk(allocator, output);
        EXPECT_EQ(sdk.hardware_version(), 0);
        SceneDesc desc;
        Scene *scene = sdk.create_scene(desc);
        ASSERT_NE(scene, nullptr);
        long with_scene = allocator.live;
        EXPECT_GT(with_scene, 0);
        SphereShapeDesc ball;
        BoxShapeDesc brick;
        brick.local_pose = at(1, 0, 0);
        BodyDesc body;
        ActorDesc actor;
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
    ASSERT_EQ(output.messages.size(), 1u);
    EXPECT_EQ(output.messages[0].code, ERROR_DEBUG_WARNING);
    EXPECT_NE(output.messages[0].text.find("debug-host.example"), std::string::npos);
}

TEST(PhysxSdk, ParametersMaterialsCompartmentsAndClothsKeepWhatIsSet)
{
    test::LayerWorld world;
    Sdk &sdk = *world.sdk;
    Scene &scene = *world.scene;
    sdk.set_parameter(PARAM_SKIN_WIDTH, 0.05f);
    EXPECT_FLOAT_EQ(sdk.parameter(PARAM_SKIN_WIDTH), 0.05f);
    sdk.set_parameter(SdkParameter(99), 1.0f);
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
    broken.restitution = 2.0f;
    EXPECT_EQ(scene.create_material(broken), nullptr);

    CompartmentDesc rigid;
    rigid.grid_hash_cell_size = 10.0f;
    Compartment *compartment = scene.create_compartment(rigid);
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
    Handle<Cloth> handle = cloth->handle();
    cloth->set_flags(0x41);
    cloth->values().bending_stiffness = 0.25f;
    EXPECT_EQ(handle->flags(), 0x41u);
    EXPECT_FLOAT_EQ(handle->desc().thickness, 0.2f);
    EXPECT_FLOAT_EQ(handle->desc().bending_stiffness, 0.25f);
    scene.release_cloth(*cloth);
    EXPECT_FALSE(handle.alive());
    EXPECT_EQ(scene.cloth_count(), 0u);
}

} // namespace
} // namespace vko::px
