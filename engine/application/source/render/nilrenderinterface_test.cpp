/*
 * Checks the null render interface from the outside: the singletons it brings up, its settings,
 * viewport ownership, direct calls and the last-camera record, along with the rendering
 * environment it owns. The fixture builds the resource interface first, because the null device
 * registers there. Tests that need render templates also create an engine root and load a small
 * in-memory configuration into its database. The merger test stands outside the fixture, since it
 * builds the interface twice with different arguments and has to put the process-wide mergers back
 * afterwards.
 */
#include "render/nilrenderinterface.h"

#include "render/applicationviewport.h"

#include "tests/support/channelcapture.h"
#include "tests/support/memoryfilesystem.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/lightintensitydb.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/variant.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The root's database read from a file of these templates, kept mounted
// while it lives.
struct TemplateFile {
    // Wraps the given templates in a whole configuration document, mounts it and loads it straight
    // away, so the root has to exist before this object does.
    TemplateFile(vko::Vesko &root, const std::string &templates)
    {
        files.add("templates.xml",
                  "<vesko_render_system><render_templates>" + templates + "</render_templates></vesko_render_system>");
        vfs.set_root(&files, false);
        root.render_template_database().load_config(vko::idstring("templates.xml"), 1);
    }
    // Declared before vfs, which is given its address, so that it is destroyed after it.
    vko::testing::MemoryFileSystem files;
    vko::VirtualFileSystem vfs;
};

class NilRenderInterfaceTest : public ::testing::Test {
protected:
    // Has to come before render: members are built in order, and the null device registers here
    // while render is being constructed. It also outlives that device.
    vko::RenderDeviceResourceInterface resources;
    NilRenderInterface render{true};
};

TEST_F(NilRenderInterfaceTest, OwnsTheRenderSideSingletons)
{
    ASSERT_NE(vko::RenderingEnvironment::instance(), nullptr);
    // Whatever the caller asks for: the flag is the constructor's.
    EXPECT_TRUE(vko::RenderingEnvironment::instance()->deferred());
    ASSERT_NE(vko::LightIntensityDB::instance(), nullptr);
    EXPECT_EQ(vko::LightIntensityDB::instance()->platform_intensity_scale(), 1.0f);
    EXPECT_EQ(resources.device(), render.render_device());
    // The device's code and the interface's status are separate values that both start at 32; the
    // reset below is checked on the interface's status.
    EXPECT_EQ(static_cast<vko::NilRenderDevice *>(render.render_device())->state().code, 32);
    EXPECT_EQ(render.status(), 32);
    render.reset_status();
    EXPECT_EQ(render.status(), 11);
    EXPECT_EQ(render.render_template_source(), nullptr);
    EXPECT_FALSE(render.render_side_busy());
}

TEST_F(NilRenderInterfaceTest, InitKeepsItsOwnResolution)
{
    // The requested 1280 by 720 differs from the interface's 800 by 600, so the check below would
    // notice if it reached the settings. Only the refresh rate of 60 is taken over, as the third
    // component.
    const vko::NilRenderDeviceParameters parameters(60, vko::Vector2(1280, 720));
    EXPECT_TRUE(render.init(parameters));
    const auto &values = render.settings().values();
    const vko::Vector3 resolution = *values.at(vko::idstring("resolution")).as_vector3();
    EXPECT_EQ(resolution, vko::Vector3(800, 600, 60));
    EXPECT_EQ(values.at(vko::idstring("fullscreen")).kind(), vko::Variant::BOOLEAN);
    EXPECT_FALSE(values.at(vko::idstring("fullscreen")).as_boolean());
}

TEST_F(NilRenderInterfaceTest, ViewportsBelongToTheInterface)
{
    // Has to be in place before the unknown type is requested, so that the message can be compared
    // word for word.
    vko::testing::ChannelCapture errors(vko::ERR);
    vko::ViewPort *world = render.create_viewport(0, 0, 0, 0.5f, 1);
    vko::ViewPort *scene = render.create_viewport(1, 0.5f, 0, 0.5f, 1);
    EXPECT_NE(dynamic_cast<WorldViewPort *>(world), nullptr);
    EXPECT_NE(dynamic_cast<SceneViewPort *>(scene), nullptr);
    EXPECT_EQ(dynamic_cast<SceneViewPort *>(scene)->rectangle().x, 0.5f);
    // 0 and 1 gave a world and a scene viewport above; 2 is neither, so it gives null and the
    // count below stays at 2.
    EXPECT_EQ(render.create_viewport(2, 0, 0, 1, 1), nullptr);
    EXPECT_EQ(errors.text(), "[RenderInterface::create_viewport] Unknown type: 2\n");
    EXPECT_EQ(render.viewport_count(), 2u);

    render.destroy_viewport(world);
    EXPECT_EQ(render.viewport_count(), 1u);
    render.destroy_viewport(world);  // no longer held: nothing happens
    EXPECT_EQ(render.viewport_count(), 1u);
    // Joins the scene viewport that is still held, so that clearing has two to remove.
    render.create_viewport(0, 0, 0, 1, 1);
    render.destroy_all_viewports();
    EXPECT_EQ(render.viewport_count(), 0u);
}

uint32_t add_value(void *user, uint32_t value) { return *static_cast<uint32_t *>(user) + value + 7; }

TEST_F(NilRenderInterfaceTest, CallNowAnswersTheRoutine)
{
    uint32_t user = 35;
    // 35 from user plus the fixed 7 already makes 42, so the null device must hand the routine a
    // value of 0.
    EXPECT_EQ(render.call_now(&add_value, nullptr, &user), 42u);
}

TEST_F(NilRenderInterfaceTest, TheLastCameraStandsAtTheOrigin)
{
    const RenderInterfaceBase::LastCamera &camera = render.last_camera();
    // Both calls have to return the same record, not equal copies.
    EXPECT_EQ(&camera, &render.last_camera());
    EXPECT_EQ(camera.position, vko::Vector3(0, 0, 0));
    EXPECT_EQ(camera.rotation, vko::GQuat(0, 0, 0, 1));
    EXPECT_EQ(camera.lod_position, vko::Vector3(0, 0, 0));
    EXPECT_EQ(camera.distance_scale, 1.0f);
    EXPECT_TRUE(camera.extra.empty());
}

TEST_F(NilRenderInterfaceTest, BackupRestoresEveryCurrentSlot)
{
    vko::RenderingEnvironment &environment = *vko::RenderingEnvironment::instance();
    // Only the addresses matter, as distinct non-null values to tell the slots apart. The test
    // never reads through them, not even where they are cast to a camera or a texture.
    int markers[6];
    SceneViewPort shown(0, 0, 1, 1);
    auto &slots = environment.current();
    slots.viewport = &shown;
    slots.scene_1 = &markers[1];
    slots.slot_11 = &markers[2];
    // The snapshot is taken on construction, so this has to stand after the slots are filled and
    // before they are changed.
    const vko::RenderingEnvironment::Backup backup;
    // The changes cover a null slot being filled, a filled one being cleared and a filled one
    // being replaced, while scene_1 is left alone and must keep its value.
    slots.camera = reinterpret_cast<vko::Camera *>(&markers[3]);
    slots.render_target = reinterpret_cast<vko::Texture *>(&markers[4]);
    slots.viewport = nullptr;
    slots.slot_11 = &markers[5];
    // Without an engine root this also turns the index to -1, so the 0 expected after the restore
    // shows that name and index come back together.
    environment.set_current_template(vko::idstring("shadow_caster"));
    backup.restore();
    EXPECT_EQ(slots.camera, nullptr);
    EXPECT_EQ(slots.render_target, nullptr);
    EXPECT_EQ(slots.viewport, &shown);
    EXPECT_EQ(slots.scene_1, &markers[1]);
    EXPECT_EQ(slots.slot_11, &markers[2]);
    EXPECT_EQ(slots.template_name, vko::idstring("default"));
    EXPECT_EQ(slots.template_index, 0);
    EXPECT_TRUE(environment.deferred());
}

TEST_F(NilRenderInterfaceTest, TemplatePositionsComeFromTheEngineRoot)
{
    vko::RenderingEnvironment &environment = *vko::RenderingEnvironment::instance();
    environment.set_current_template(vko::idstring("shadow_caster"));
    EXPECT_EQ(environment.current().template_index, -1);  // no engine root
    vko::Vesko root;
    // The expected positions follow the order of the techniques here: "default" is 0 and
    // "shadow_caster" is 1. "glow" appears in no template and gives -1, yet its name is still
    // recorded as the current one.
    const TemplateFile file(root, "<t name='lit'><technique name='default'><method name='plain'/></technique>"
                                  "<technique name='shadow_caster'><method name='depth'/></technique></t>");
    struct Case {
        const char *name;
        int32_t index;
    } cases[] = {{"shadow_caster", 1}, {"default", 0}, {"glow", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        environment.set_current_template(vko::idstring(c.name));
        EXPECT_EQ(environment.current().template_name, vko::idstring(c.name));
        EXPECT_EQ(environment.current().template_index, c.index);
    }
}

// "default" joins atoms whose materials share a render setup,
// "shadow_caster" atoms whose templates cast shadows the same way (or both
// not at all); when materials are kept apart neither ever joins.
TEST(NilRenderInterfaceMergers, JoinSameSetupsUnlessMaterialsAreKept)
{
    // Constructing the interface replaces both mergers, and its destructor does not bring the
    // earlier ones back. They are kept here and registered again at the end, so that other tests
    // find what they had.
    const vko::MergerFunction saved_default = vko::find_merger_function(vko::idstring("default"));
    const vko::MergerFunction saved_shadow = vko::find_merger_function(vko::idstring("shadow_caster"));
    vko::RenderDeviceResourceInterface resources;
    vko::Vesko root;
    // "lit" and "frosted" differ in their default method but share the shadow method "depth";
    // "glass" and "smoke" have no shadow technique at all. The cases below are built from these
    // pairings.
    const TemplateFile file(root, "<t name='lit'><technique name='default'><method name='plain'/></technique>"
                                  "<technique name='shadow_caster'><method name='depth'/></technique></t>"
                                  "<t name='frosted'><technique name='default'><method name='frost'/></technique>"
                                  "<technique name='shadow_caster'><method name='depth'/></technique></t>"
                                  "<t name='glass'><technique name='default'><method name='clear'/></technique></t>"
                                  "<t name='smoke'><technique name='default'><method name='fog'/></technique></t>");

    vko::Material steel, iron, unique, frost, glass, smoke;
    for (auto [material, name] : {std::pair<vko::Material *, const char *>{&steel, "lit"}, {&iron, "lit"},
                                  {&unique, "lit"}, {&frost, "frosted"}, {&glass, "glass"}, {&smoke, "smoke"}})
        material->set_render_template_name(vko::idstring(name));
    // Uses the same template as steel and iron, so only this flag can keep its atom from joining
    // theirs.
    unique.set_unique(true);
    // Owns the shaders, since the atom records hold only raw pointers to them. Each shader keeps
    // its address when the vector grows.
    std::vector<std::unique_ptr<vko::Material::Shader>> shaders;
    const auto atom = [&](vko::Material &material) {
        vko::RenderAtomRecord record;
        record.shader_parameters = shaders.emplace_back(std::make_unique<vko::Material::Shader>(material)).get();
        record.render_template = material.render_template();
        return record;
    };
    // Keeps its material and loses only the template, which aims at the null check in the shadow
    // merger.
    vko::RenderAtomRecord untemplated = atom(steel);
    untemplated.render_template = nullptr;

    const struct Case {
        const char *what, *technique;
        vko::RenderAtomRecord first, second;
        bool joined;
    } cases[] = {
        {"one setup", "default", atom(steel), atom(iron), true},
        {"a unique material", "default", atom(steel), atom(unique), false},
        {"two templates", "default", atom(steel), atom(glass), false},
        {"one shadow method", "shadow_caster", atom(steel), atom(frost), true},
        {"a shadow and none", "shadow_caster", atom(steel), atom(glass), false},
        {"no shadow either", "shadow_caster", atom(glass), atom(smoke), true},
        {"an atom without template", "shadow_caster", atom(steel), untemplated, false},
    };
    // Each round builds a new interface, which registers both mergers again, so they are looked up
    // inside the loop and not once before it.
    for (bool keep : {false, true}) {
        NilRenderInterface render(false, keep);
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (keep ? ", materials kept" : ""));
            const vko::MergerFunction merger = vko::find_merger_function(vko::idstring(c.technique));
            ASSERT_NE(merger, nullptr);
            // With materials kept every row must answer false, including those marked as joined.
            EXPECT_EQ(merger(c.first, c.second), c.joined && !keep);
        }
    }
    vko::register_merger_function(vko::idstring("default"), saved_default);
    vko::register_merger_function(vko::idstring("shadow_caster"), saved_shadow);
}

} // namespace
