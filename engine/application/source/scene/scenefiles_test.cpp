/*
 * Checks how a SceneManager turns XML descriptions, binary scene files, material configurations
 * and ambient-cube files into objects, and what it keeps when an input is damaged. The helpers
 * build small scene files in memory, the fixture writes them to a temporary disk behind the
 * engine's virtual file system, and the tests load them and look objects up by name. The scene,
 * the configuration cache and the thread's delete queue share objects, so configurations have to
 * go back before a scene is replaced or destroyed. Several tests compare the text of the warning,
 * error or information channel as well as the resulting objects.
 */
#include "scene/scenemanager.h"

#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"
#include "scene/texturecache.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/config/database.h"
#include "veskox/config/databaseentry.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/texture.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/process.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::idstring;

// Record ids inside one object file. Records point at one another through them: GROUP lists PAINT,
// the model names GROUP as its material group, and ALL_LIGHTS lists LIGHT. Each file built here
// reuses the same ids, so an id means something only within its own file.
enum : uint32_t { PAINT = 1, GROUP, MODEL, LIGHT, ALL_LIGHTS };

// A scene file of one model of material "paint" at x, and optionally a spot
// light "lamp" in the set whose lights the scene takes.
std::string scene_file(const std::string &model, float x, bool with_lamp)
{
    ModelFields fields{.atoms = {{1, 0, 0, 0, 0, 0}}, .material_group = GROUP};
    fields.transform.local.set_translation(vko::Vector3(x, 0, 0));
    // The material record comes before the group that lists it, and the group before the model
    // that uses it. Each reference_list has to name ids that are also written as records in this
    // file.
    std::vector<ObjectRecord> records = {{vko::Material::TYPE_ID, PAINT, material_record("paint")},
                                         {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({PAINT})},
                                         {vko::Model::TYPE_ID, MODEL, model_record(model, fields)}};
    if (with_lamp) {
        records.push_back({vko::Light::TYPE_ID, LIGHT, light_record("lamp", 0, 800)});
        RecordBody set;
        set.text("LightSet:All Lights").bytes(reference_list({LIGHT}));
        records.push_back({vko::LightSet::TYPE_ID, ALL_LIGHTS, set.str()});
    }
    return object_file(records);
}

// A scene manager whose unloads are counted and whose configurations the
// test gives back.
struct CountingScene : ps3_name_collision::SceneManager {
    CountingScene() : SceneManager("", false) {}
    void unload() override
    {
        // Counted before the base class does its work, so the number tells how often an unload was
        // asked for, including the one that load makes on a scene that is still empty.
        ++unloads;
        SceneManager::unload();
    }
    using SceneManager::release_material_configurations;
    int unloads = 0;
};

// Scene files "one" (box at x 1, the lamp), "two" (box at x 2, barrel) and
// "three" (a model called lamp) and the material configuration files "m"
// and "n" on disk; the null device and the caches.
struct SceneFiles : ::testing::Test {
    vko::Vesko root;
    // Declared before main, which takes the address of its vfs. Members are destroyed in reverse
    // order, so the disk also outlives the database that reads through it.
    DiskVFS disk;
    vko::MainDatabase main{false, &disk.vfs, ""};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::TextureCache textures;
    // Held by pointer so that the destructor can end the cache at a chosen moment, between two
    // changes of the delete queue's mode, instead of leaving it to member order.
    std::unique_ptr<vko::MaterialConfigurationCache> cache = std::make_unique<vko::MaterialConfigurationCache>();
    vko::DeleteQueue &collected = vko::GarbageCollector::instance().thread_queue();
    std::unique_ptr<CountingScene> scene = std::make_unique<CountingScene>();

    SceneFiles()
    {
        read_info_text(main, "<database/>");
        for (const char *texture : {"t", "sky"}) {
            const std::string path = std::string("textures/") + texture + ".dds";
            main.add_entry(vko::DatabaseEntry(idstring("texture"), idstring(texture), {}, idstring(""), path), false,
                           true);
            // The content is no image. The tests only look at which texture class comes back for a
            // name, never at pixels.
            disk.dir.write(path, "bytes");
        }
        // The x values tell the files apart: 1 and 2 for the two models called "box", 3 for
        // "barrel", 4 for the model called "lamp". The repeated names are deliberate, since tests
        // read the position to see which file's object a name led to.
        disk.dir.write("scenes/one.vesko", scene_file("box", 1, true));
        disk.dir.write("scenes/two.vesko", scene_file("box", 2, false));
        disk.dir.write("scenes/barrel.vesko", scene_file("barrel", 3, false));
        disk.dir.write("scenes/three.vesko", scene_file("lamp", 4, false));
        // (A child element makes the texture-channel list, which their teardown checks.)
        for (const auto &[file, glossiness] : {std::pair{"m.xml", "50"}, std::pair{"n.xml", "70"}})
            disk.dir.write(file, std::string(R"(<materials><material name="paint" glossiness=")") + glossiness +
                                     R"("><variable type="scalar" name="shine" value="1"/></material></materials>)");
    }
    ~SceneFiles() override
    {
        // The order matters. Configurations go back while both the scene and the cache exist, then
        // the scene goes, then the queue is emptied of what was collected. The cache is destroyed
        // in immediate mode, and the mode is switched off afterwards because the queue belongs to
        // a singleton that outlives this fixture and serves the next test.
        scene->release_material_configurations();
        scene.reset();
        collected.delete_all();
        collected.set_immediate(true);
        cache.reset();
        collected.set_immediate(false);
    }

    // Loads a description of these load_scene elements, checked by xmllint.
    void load(const std::string &elements)
    {
        // Each call overwrites scene.xml at the root of the disk. Descriptions that are meant to
        // be malformed cannot come through here, because the xmllint check would fail the test;
        // those are written to disk and loaded directly.
        const std::string xml = "<scene>" + elements + "</scene>";
        disk.dir.write("scene.xml", xml);
        std::ostringstream out;
        // Standard output and standard error go into one stream, so xmllint's complaint appears in
        // the failure message next to the XML that caused it.
        EXPECT_EQ(vko::run_process_capture(std::vector<std::string>{"xmllint", "--noout", disk.dir / "scene.xml"},
                                           &out, &out),
                  0)
            << xml << "\n" << out.str();
        scene->load("scene.xml");
    }
    // Null both when the name is unknown and when it leads to something other than a model. With
    // scene file "one" loaded, model("lamp") is null because that name leads to a light.
    vko::Model *model(const char *name) const { return dynamic_cast<vko::Model *>(scene->get_object(idstring(name))); }
    // The model of that name among the animatables, wherever the name led.
    vko::Model *animated_model(const char *name) const
    {
        // Searches by type and name instead of using get_object, which gives one object per name.
        // When a light and a model are both called "lamp", this still finds the model.
        for (vko::Animatable *animatable : scene->animatables()) {
            auto *found = dynamic_cast<vko::Model *>(animatable);
            if (found != nullptr && found->name() == idstring(name))
                return found;
        }
        return nullptr;
    }
    vko::Light *lamp() const { return dynamic_cast<vko::Light *>(scene->get_object(idstring("lamp"))); }
};

TEST_F(SceneFiles, DescriptionsAdjustTheObjectsOfTheirSceneFiles)
{
    // The element is left open on purpose: each case adds its child elements and has to close
    // load_scene itself.
    const char *one = R"(<load_scene file="scenes/one.vesko">)";
    using Check = std::function<void(SceneFiles &)>;
    // Warnings and errors default to empty text, and both are compared for every case, so a row
    // that lists none also demands that the load stays silent.
    struct Case {
        const char *what;
        std::string elements;
        Check check;
        std::string warnings = "";
        std::string errors = "";
    } cases[] = {
        {"two files holding one name give the first file's object",
         std::string(one) + R"(</load_scene><load_scene file="scenes/two.vesko"/>)",
         [](SceneFiles &t) {
             // Both files hold a "box", at x 1 and x 2, and the lookup gives the one at 1. The
             // description lies at the root of the disk, so the directory checked below comes from
             // the scene file's path, with its slashes turned to backslashes.
             ASSERT_NE(t.model("box"), nullptr);
             EXPECT_FLOAT_EQ(t.model("box")->position().x, 1);
             EXPECT_EQ(t.scene->directory(), "\\scenes\\");
         }},
        {"hidden false shows an object",
         std::string(one) + R"(<object name="box" hidden="true"/><object name="box" hidden="false"/></load_scene>)",
         [](SceneFiles &t) { EXPECT_TRUE(t.model("box")->visibility()); }},
        {"without hidden the visibility stays",
         std::string(one) + R"(<object name="box" hidden="true"/><object name="box"/></load_scene>)",
         [](SceneFiles &t) { EXPECT_FALSE(t.model("box")->visibility()); }},
        {"has_opacity false still sets the flag, force_sort_depth fixes the depth",
         std::string(one) + R"(<object name="box" has_opacity="false" force_sort_depth="12.5"/></load_scene>)",
         [](SceneFiles &t) {
             EXPECT_EQ(t.model("box")->flags, vko::Model::HAS_OPACITY);
             EXPECT_FLOAT_EQ(t.model("box")->fixed_view_depth, 12.5f);
         }},
        {"a light without type changes nothing",
         std::string(one) + R"(<light name="lamp" texture="t"/></load_scene>)",
         [](SceneFiles &t) {
             EXPECT_EQ(t.lamp()->kind(), vko::Light::SPOT);
             EXPECT_EQ(t.lamp()->flags(), vko::Light::DEFAULT_FLAGS);
         }},
        {"a light with a type takes its kind and flags",
         std::string(one) + R"(<light name="lamp" type="omni|shadow_caster"/></load_scene>)",
         [](SceneFiles &t) {
             EXPECT_EQ(t.lamp()->kind(), vko::Light::OMNI);
             EXPECT_EQ(t.lamp()->flags() & vko::Light::SHADOW_CASTER, vko::Light::SHADOW_CASTER);
         }},
        {"a shadow caster that is no model is dropped",
         std::string(one) +
             R"(<object name="box" shadow_caster="true"/><object name="lamp" shadow_caster="true"/></load_scene>)",
         [](SceneFiles &t) {
             // The request for "lamp" named a light, so it must be forgotten and not kept waiting
             // for a model of that name. File "three" then brings such a model into the same
             // scene, the shadow casters are applied again, and its flags have to stay 0.
             EXPECT_EQ(t.model("box")->flags, vko::Model::CASTS_SHADOWS);
             t.scene->load_scene_file("scenes/three.vesko");
             t.scene->apply_shadow_casters();
             const vko::Model *late = t.animated_model("lamp");
             ASSERT_NE(late, nullptr);
             EXPECT_EQ(late->flags, 0u);
         }},
        {"ghost warns and reads as object",
         std::string(one) + R"(<ghost name="box" hidden="true"/></load_scene>)",
         [](SceneFiles &t) { EXPECT_FALSE(t.model("box")->visibility()); },
         "[SceneManager:xml_node]\"ghost\" tag should not be used. Should be named \"object\"\n"},
        {"default_shadow_light takes a light and warns for anything else",
         std::string(one) + R"(<default_shadow_light name="lamp"/><default_shadow_light name="box"/></load_scene>)",
         [](SceneFiles &t) { EXPECT_EQ(t.scene->global_shadow_caster(), t.lamp()); },
         "[SceneManager] Failed hooking default shadow light. \n"},
        {"an animation group takes known objects and names the unknown",
         std::string(one) +
             R"(<animation_group name="door"><member name="box"/><member name="hinge"/></animation_group></load_scene>)",
         [](SceneFiles &t) {
             // The unknown member "hinge" is reported but does not cancel the group. The box, a
             // member, ends up with a different timer from the lamp, which is not one.
             EXPECT_TRUE(t.scene->has_animation(idstring("door")));
             EXPECT_NE(t.model("box")->timer(), t.lamp()->timer());
         },
         "", "[SceneManager] <animation_group> -- no object named hinge\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Given back before the assignment, because the new scene is constructed while the old one
        // still exists and the old one is destroyed only afterwards.
        scene->release_material_configurations();
        scene = std::make_unique<CountingScene>();
        // Both captures open after the scene has been exchanged and last until the end of the
        // iteration, so they hold what this case's load and check wrote and nothing from the
        // previous case.
        ChannelCapture warnings(vko::WRN);
        ChannelCapture errors(vko::ERR);
        load(c.elements);
        // The checks dereference model("box") without testing it. This assertion ends the whole
        // test on null, whereas an ASSERT inside a check only leaves that lambda.
        ASSERT_NE(model("box"), nullptr);
        c.check(*this);
        EXPECT_EQ(warnings.text(), c.warnings);
        EXPECT_EQ(errors.text(), c.errors);
    }
}

// The file's lights join the scene's set, its models take that set; the
// next load starts from an unloaded scene.
TEST_F(SceneFiles, ASceneFileBringsItsObjectsAndTheNextLoadUnloadsFirst)
{
    // The missing scene file neither raises nor undoes the load: the objects of "one" stay and the
    // scene counts as loaded.
    load(R"(<load_scene file="scenes/one.vesko"/><load_scene file="scenes/missing.vesko"/>)");
    EXPECT_EQ(scene->unloads, 1);
    EXPECT_TRUE(scene->loaded());
    ASSERT_NE(lamp(), nullptr);
    EXPECT_EQ(scene->lights().lights(), std::vector<vko::Light *>{lamp()});
    EXPECT_EQ(scene->lights().version(), 1u);
    // The model points at the scene's own set, not at a set object from the file, so lights that
    // join the scene later reach it as well.
    EXPECT_EQ(model("box")->light_set, &scene->lights());
    EXPECT_EQ(scene->animatables().size(), 2u);

    load(R"(<load_scene file="scenes/barrel.vesko"/>)");
    EXPECT_EQ(scene->unloads, 2);
    EXPECT_NE(model("barrel"), nullptr);

    // Called without the helper, which would write a description first. A description that does
    // not exist still unloads the scene and raises nothing, unlike a damaged one, which raises and
    // leaves the scene alone.
    scene->load("no_such_scene.xml");
    EXPECT_EQ(scene->unloads, 3);
}

// A description or scene file that fails its checks fails the load before
// the unload, naming the file with '/': the scene keeps what it had, and
// nothing of the files read before the damaged one stays.
TEST_F(SceneFiles, ADamagedDescriptionOrSceneFileLeavesTheSceneAsItWas)
{
    load(R"(<load_scene file="scenes/one.vesko"/>)");
    // The address is kept so that the loop can tell the same object from a rebuilt one with equal
    // values.
    vko::Model *box = model("box");
    ASSERT_NE(box, nullptr);
    const std::string one = disk.dir.read("scenes/one.vesko");
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep = "<a>" + deep + "</a>";
    // Both named and error are looked for as parts of the message. The row of non-XML bytes passes
    // its length, 16, explicitly because the literal contains zero bytes that would otherwise end
    // the string early.
    const struct Case {
        const char *what;
        std::string description; // scenes\damaged.xml
        std::string scene_file;  // scenes/damaged.vesko, when not empty
        const char *named;       // the file the error names
        const char *error;
    } cases[] = {
        {"a cut description", "<scene><load_scene file=\"scenes/two.vesko\"", "", "scenes/damaged.xml",
         "Unexpected end of file"},
        {"bytes that are no XML", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "", "scenes/damaged.xml",
         "Expected <"},
        {"elements nested too deeply", "<scene>" + deep + "</scene>", "", "scenes/damaged.xml",
         "Elements nested too deeply"},
        {"a cut scene file after a good one",
         R"(<scene><load_scene file="scenes/two.vesko"/><load_scene file="scenes\damaged.vesko"/></scene>)",
         one.substr(0, one.size() / 2), "scenes/damaged.vesko", "archive"},
        {"a scene file that is no model file", R"(<scene><load_scene file="scenes/damaged.vesko"/></scene>)",
         "notes, not objects", "scenes/damaged.vesko", "objects do not fit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        disk.dir.write("scenes/damaged.xml", c.description);
        if (!c.scene_file.empty())
            disk.dir.write("scenes/damaged.vesko", c.scene_file);
        // Stands in when load returns normally. It contains none of the expected texts, so a
        // missing exception fails the searches below and prints itself as the reason.
        std::string error = "(nothing raised)";
        try {
            scene->load("scenes\\damaged.xml");
        } catch (const vko::DataError &refusal) {
            error = refusal.what();
        }
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Still the single unload of the first load, since a refused load must not reach unload.
        EXPECT_EQ(scene->unloads, 1);
        EXPECT_EQ(model("box"), box);
        EXPECT_FLOAT_EQ(box->position().x, 1); // one's box, not two's
        EXPECT_EQ(scene->animatables().size(), 2u);
        EXPECT_EQ(scene->lights().lights(), std::vector<vko::Light *>{lamp()});
    }
    load(R"(<load_scene file="scenes/two.vesko"/>)"); // and the scene still loads
    EXPECT_EQ(scene->unloads, 2);
    ASSERT_NE(model("box"), nullptr);
    EXPECT_FLOAT_EQ(model("box")->position().x, 2);
}

// A scene file's ambient cube re-typed by its description stays where it
// joined while the scene is loaded, and leaves that set at the unload.
TEST_F(SceneFiles, ARetypedFileLightLeavesItsSetAtTheUnload)
{
    RecordBody set;
    set.text("LightSet:All Lights").bytes(reference_list({LIGHT}));
    disk.dir.write("scenes/cube.vesko",
                   object_file({{vko::Light::TYPE_ID, LIGHT, light_record("glow", 0, 800, vko::Light::AMBIENT_CUBE)},
                                {vko::LightSet::TYPE_ID, ALL_LIGHTS, set.str()}}));
    load(R"(<load_scene file="scenes/cube.vesko"><light name="glow" type="omni"/></load_scene>)");
    const auto *glow = dynamic_cast<vko::Light *>(scene->get_object(idstring("glow")));
    ASSERT_NE(glow, nullptr);
    EXPECT_EQ(glow->kind(), vko::Light::OMNI);
    // By its new kind the light would belong to lights(), yet it still stands in ambient_cubes().
    // An unload that chose the set by kind alone would leave a pointer to the deleted light behind
    // here.
    EXPECT_EQ(scene->ambient_cubes().lights(), std::vector<vko::Light *>{const_cast<vko::Light *>(glow)});
    scene->unload();
    EXPECT_TRUE(scene->ambient_cubes().lights().empty());
    EXPECT_TRUE(scene->lights().lights().empty());
}

// Every configuration retrieved is held until given back; the last is the
// scene's, applied to the models of the file loaded last.
TEST_F(SceneFiles, MaterialsApplyToTheLastFileAndEveryConfigurationIsHeld)
{
    EXPECT_EQ(scene->material(idstring("paint")), nullptr);
    ChannelCapture warnings(vko::WRN);
    // n.xml comes before any scene file, so there is no model to apply it to and a warning
    // follows. It is retrieved all the same, which is why the cache counts two configurations
    // further down.
    load(R"(<load_scene materials="n.xml"/>)"
         R"(<load_scene file="scenes/one.vesko"/><load_scene file="scenes/barrel.vesko" materials="m.xml"/>)");
    EXPECT_EQ(warnings.text(), "[SceneManager] <load_scene> -- no scene file to apply materials n.xml to\n");
    vko::Material *paint = scene->material(idstring("paint"));
    ASSERT_NE(paint, nullptr);
    // The file's glossiness of 50 reads as 0.5, which identifies m.xml; n.xml has 70.
    EXPECT_FLOAT_EQ(paint->glossiness(), 0.5f);
    // Barrel, from the last file, shares the configuration's own material object. Box, from the
    // file before it, keeps a different one.
    EXPECT_EQ(model("barrel")->materials(), std::vector<vko::Material *>{paint});
    EXPECT_NE(model("box")->materials()[0], paint);
    EXPECT_EQ(scene->material(idstring("steel")), nullptr);
    EXPECT_EQ(cache->configurations().size(), 2u);

    scene->release_material_configurations();
    EXPECT_TRUE(cache->configurations().empty());
    EXPECT_EQ(scene->material(idstring("paint")), nullptr);
}

// The scene fixture of the test data (tests/tools/scene_fixture.py), as a
// server's data root holds it.
TEST_F(SceneFiles, TheTestDataSceneLoadsItsBoxWithTheConfiguration)
{
    // With default options this copies the files directly inside the folder and throws if a target
    // exists. The fixture has already filled scenes/, so the test data must not reuse its file
    // names.
    std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/scenes", disk.dir / "scenes");
    scene->load("scenes/box_scene.xml");
    ASSERT_NE(model("box"), nullptr);
    const vko::Material *m = scene->material(idstring("m"));
    ASSERT_NE(m, nullptr);
    EXPECT_FLOAT_EQ(m->glossiness(), 0.35f);
    EXPECT_EQ(model("box")->materials(), std::vector<vko::Material *>{scene->material(idstring("m"))});
    EXPECT_TRUE(model("box")->visibility());
}

// What xxd shows of the file's first bytes.
std::string first_bytes(const std::string &path, int count)
{
    // Reads through an outside program, so the byte order on disk is checked without the engine's
    // own reader. The result is plain hex with a newline, for example "03000000\n" for four bytes.
    std::ostringstream out;
    EXPECT_EQ(vko::run_process_capture(std::vector<std::string>{"xxd", "-p", "-l", std::to_string(count), path}, &out,
                                       &out),
              0);
    return out.str();
}

TEST_F(SceneFiles, LightTypesNameTheirProjectionTextures)
{
    struct Case {
        const char *type;
        const char *texture;
        int32_t kind;
        uint32_t shadow_flag;
        // At most one of the two is true. The "omni" row passes a texture name but has no
        // projection word in its type, so the name is ignored and the light has no projection
        // texture.
        bool plain, cubic; // the projection texture's kind; neither for none
    } cases[] = {
        {"spot|shadow_caster|plane_projection", "t", vko::Light::SPOT, vko::Light::SHADOW_CASTER, true, false},
        {"omni", "t", vko::Light::OMNI, 0, false, false},
        {"omni|cube_projection", "sky", vko::Light::OMNI, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const vko::Light *light = scene->create_light(c.type, c.texture);
        EXPECT_EQ(light->kind(), c.kind);
        EXPECT_EQ(light->flags() & vko::Light::SHADOW_CASTER, c.shadow_flag);
        EXPECT_EQ(dynamic_cast<vko::SimpleTexture *>(light->projection_texture()) != nullptr, c.plain);
        EXPECT_EQ(dynamic_cast<vko::CubicTexture *>(light->projection_texture()) != nullptr, c.cubic);
        EXPECT_EQ(light->projection_texture() == nullptr, !c.plain && !c.cubic);
    }
}

// Saved cubes come back moved by the offset, with their ranges and colours,
// and stand still.
TEST_F(SceneFiles, AmbientCubesSaveAndLoadMovedByTheOffset)
{
    std::vector<vko::Light *> cubes;
    for (int i = 0; i < 3; ++i) {
        vko::Light *cube = scene->create_light("ambient_cube");
        // Position x, far range and the third colour component all depend on i, so records that
        // were swapped or shifted would show. Saving takes the position from the world matrix
        // while this sets the local one, hence update_animation before the cube is saved.
        cube->set_local_position(vko::Vector3(float(i), 2, 3));
        cube->set_far_range(500.0f + float(i));
        // Side 5 is the last of the six, at the very end of a record, so a record written too
        // short would lose it.
        cube->set_ambient_cube_side(5, vko::DIColor(0.5f, 0.25f, float(i), 0.75f));
        cube->update_animation();
        cubes.push_back(cube);
    }
    ChannelCapture information(vko::INF);
    scene->save_ambient_cubes(cubes, "cubes.bin");
    scene->save_ambient_cubes({}, "empty.bin");
    EXPECT_EQ(information.text(), "[SceneManager] Saving 3 ambient cubes to cubes.bin\n"
                                  "[SceneManager] Saving 0 ambient cubes to empty.bin\n");
    // 4 bytes of count and 3 records of 112: 4 + 336 = 340. A record is 4 bytes of far range, 12
    // of position and 6 colours of 16.
    EXPECT_EQ(disk.dir.read("cubes.bin").size(), 340u);
    EXPECT_EQ(first_bytes(disk.dir / "cubes.bin", 4), "03000000\n");
    EXPECT_EQ(disk.dir.read("empty.bin").size(), 4u);
    EXPECT_EQ(first_bytes(disk.dir / "empty.bin", 4), "00000000\n");

    CountingScene loaded;
    loaded.load_ambient_cubes("cubes.bin", vko::Vector3(100, 0, 0));
    ASSERT_EQ(loaded.ambient_cubes().lights().size(), 3u);
    EXPECT_TRUE(loaded.lights().lights().empty());
    // create_light enters each cube among the animatables, so an empty list shows that loading
    // took them out again.
    EXPECT_TRUE(loaded.animatables().empty());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const vko::Light &cube = *loaded.ambient_cubes().lights()[i];
        EXPECT_EQ(cube.kind(), vko::Light::AMBIENT_CUBE);
        EXPECT_FLOAT_EQ(cube.position().x, 100.0f + float(i));
        EXPECT_FLOAT_EQ(cube.position().y, 2);
        EXPECT_FLOAT_EQ(cube.far_range(), 500.0f + float(i));
        EXPECT_EQ(cube.ambient_cube(), cubes[i]->ambient_cube());
    }
}

// Untrusted files: a count the file cannot hold makes no light.
TEST_F(SceneFiles, BrokenAmbientCubeFilesRaiseAndMakeNoLight)
{
    // Zero bytes with the count at the front. The size has to be at least 4, as the copy writes
    // four bytes; the row that is shorter than the count builds its string directly.
    const auto with_count = [](uint32_t count, size_t size) {
        std::string bytes(size, '\0');
        std::memcpy(bytes.data(), &count, sizeof(count));
        return bytes;
    };
    // Bytes needed after the count against bytes there: 336 against 96, 112 against 111, 224
    // against 168. The largest count is multiplied in 64 bits and has nothing behind it. The
    // three-byte file already fails while the count is read.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"a 100-byte file claiming 3 cubes", with_count(3, 100)},
        {"one byte short of one cube", with_count(1, 115)},
        {"a whole cube and half of the second", with_count(2, 4 + 112 + 56)},
        {"the largest count", with_count(0xFFFFFFFF, 4)},
        {"shorter than the count", std::string(3, '\1')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        disk.dir.write("broken.bin", c.bytes);
        CountingScene loaded;
        try {
            loaded.load_ambient_cubes("broken.bin", vko::Vector3());
            ADD_FAILURE() << "no error";
        } catch (const std::range_error &error) {
            EXPECT_NE(std::string(error.what()).find("Attempt to read past end of archive"), std::string::npos)
                << error.what();
        }
        // The row with one whole cube matters most here: a loader that noticed the shortage only
        // at the second record would already have made one light.
        EXPECT_TRUE(loaded.ambient_cubes().lights().empty());
    }
    // A file that cannot be opened raises a different type from one that is too short.
    EXPECT_THROW(scene->load_ambient_cubes("missing.bin", vko::Vector3()), vko::ErrorWithCStack);
    // The list is checked for null before the file is opened for writing, so the refusal leaves no
    // file behind, not even an empty one.
    EXPECT_THROW(scene->save_ambient_cubes({nullptr}, "nothing.bin"), vko::ErrorWithCStack);
    EXPECT_FALSE(disk.dir.exists("nothing.bin"));
}

} // namespace
