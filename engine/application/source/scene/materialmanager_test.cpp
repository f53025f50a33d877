// Configurations on scene models: materials replaced atom by atom, a unique
// one copied per atom and owned by the scene model, listener variables
// following the light of their own scene model; the model's lookups, its
// distinct materials, switching configurations, and what scripts reach of
// it through the unit.

#include "scene/materialmanager.h"

#include "scene/materialconfigurationcache.h"
#include "scene/scenemodel.h"
#include "scene/texturecache.h"
#include "world/unit.h"

#include "tests/support/databasetesting.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/materialcaches.h"
#include "tests/support/memoryfilesystem.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/shadervariable.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/light.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ps3_name_collision::SceneModel;
using vko::idstring;
using vko::MaterialManager;

// "glow" follows the lamp and is unique for it; "paint" is shared.
const char *LAMPS = R"(<materials>
    <material name="glow"><diffuse_texture file="rock"/><opacity_texture file="moss"/>
        <variable type="listener" name="tint" value="light::color" object="lamp"/></material>
    <material name="paint"><diffuse_texture file="rock"/></material>
    <material name="spare"/>
</materials>)";
// Only "paint" is here. A model that switches from LAMPS to this gets no replacement for its
// "glow" or "spare" atoms, and the switching tests depend on that.
const char *PLAIN = R"(<materials><material name="paint"/></materials>)";

// A scene model of one model whose atoms carry model-file materials of the
// names given, and of the object given under "lamp".
struct Lamp {
    // The body's atoms follow the order of the names, so a test can use the same index for
    // atom_materials, own and body.materials() until a configuration replaces some of them.
    explicit Lamp(const std::vector<const char *> &atom_materials,
                  std::unique_ptr<vko::Object3D> lamp_object = std::make_unique<vko::Light>())
        : lamp(std::move(lamp_object)), model(std::make_unique<SceneModel>())
    {
        std::vector<vko::Material *> materials;
        for (const char *name : atom_materials) {
            // One material is made per atom even when a name repeats, so two "glow" atoms start
            // with two separate materials of the same name.
            own.push_back(std::make_unique<vko::Material>());
            own.back()->set_name(idstring(name));
            materials.push_back(own.back().get());
        }
        body.set_name(idstring("body"));
        // One default atom record is made per material, since the two lists are matched by index.
        body.assign_materials(std::vector<vko::RenderAtomRecord>(materials.size()), materials);
        // This is the name the listener in LAMPS gives as its object. With another name here, the
        // "tint" variable would find nothing to follow.
        lamp->set_name(idstring("lamp"));
        // The scene model gets plain pointers to the body and the lamp, which stay owned by this
        // struct.
        model->add_object(idstring("body"), &body);
        model->add_object(idstring("lamp"), lamp.get());
    }

    // Members are destroyed in reverse order, so the scene model goes first, then the lamp and the
    // body it points to, and last the materials the atoms carry.
    std::vector<std::unique_ptr<vko::Material>> own;
    vko::Model body;
    std::unique_ptr<vko::Object3D> lamp;
    std::unique_ptr<SceneModel> model;
};

// A main database of two configurations and two textures, the null
// device and the caches; configurations are retrieved as a build does.
struct SceneModelMaterials : vko::testing::MathScriptTest {
    // The declaration order matters: the root is made first and destroyed last, and the database,
    // device and texture cache are in place before the configuration cache that is built after
    // them.
    vko::Vesko root;
    vko::testing::MemoryFileSystem files;
    vko::VirtualFileSystem vfs;
    vko::MainDatabase main{false, &vfs, ""};
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::TextureCache textures;
    // Held by pointer so that the destructor can end this cache while the texture cache and the
    // device, which are plain members, still exist.
    std::unique_ptr<vko::MaterialConfigurationCache> cache = std::make_unique<vko::MaterialConfigurationCache>();
    MaterialManager *lamps = nullptr;

    SceneModelMaterials()
    {
        vfs.set_root(&files, false);
        vko::testing::read_info_text(main, "<database/>");
        add("material_config", "lamps", "config/lamps.material_config", LAMPS);
        add("material_config", "plain", "config/plain.material_config", PLAIN);
        add("texture", "rock", "texture/rock.dds", "bytes");
        add("texture", "moss", "texture/moss.dds", "bytes");
        // This retrieval counts as one use of "lamps" for the whole test. A model that takes the
        // configuration as well brings the count to 2, and "lamps" stays in the cache after that
        // model goes.
        lamps = cache->retrieve(idstring("lamps"));
    }
    ~SceneModelMaterials() override
    {
        // The script host belongs to the base class and would outlive all members of this fixture,
        // so it is dropped by hand first. The unit and its scene model follow, then the
        // program-wide manager, and the configuration cache ends last, once its users are gone.
        host.reset();
        unit.reset();
        MaterialManager::delete_program_wide();
        vko::testing::end_material_cache(cache);
    }
    void add(const char *type, const char *name, const std::string &path, const std::string &bytes)
    {
        vko::testing::add_file_entry(main, files, type, name, path, bytes);
    }
    // The model known to scripts as "u"'s.
    vko::Unit &unit_of(Lamp &lamp)
    {
        unit = std::make_unique<vko::Unit>();
        unit->set_scene_model(std::move(lamp.model));
        unit->push(state());
        host->main().set_global("u");
        return *unit;
    }

    std::unique_ptr<vko::Unit> unit;
};

TEST_F(SceneModelMaterials, UniqueMaterialsAreCopiedPerAtomAndSharedOnesAreNot)
{
    Lamp lamp({"glow", "paint", "glow", "own"});
    // Taken before the configuration is applied, to compare with what atom 3 carries afterwards.
    vko::Material *own = lamp.own[3].get();
    lamps->apply_to_scene_model(*lamp.model, false);

    const std::vector<vko::Material *> &atoms = lamp.body.materials();
    ASSERT_EQ(atoms.size(), 4u);
    EXPECT_NE(atoms[0], lamps->find(idstring("glow")));
    EXPECT_NE(atoms[0], atoms[2]);
    EXPECT_EQ(atoms[0]->name(), idstring("glow"));
    EXPECT_EQ(atoms[1], lamps->find(idstring("paint")));
    EXPECT_EQ(atoms[3], own) << "a name the configuration lacks keeps the model's own";
    // The copies are listed in atom order, so the one on atom 0 comes before the one on atom 2.
    EXPECT_EQ(lamp.model->materials_named(idstring("glow")), (std::vector<vko::Material *>{atoms[0], atoms[2]}));
    EXPECT_EQ(lamp.model->materials_named(idstring("paint")), std::vector<vko::Material *>{atoms[1]});
    // Atom 3 does carry a material of this name, but the configuration did not put it there, and
    // the lookup lists only materials that it did.
    EXPECT_TRUE(lamp.model->materials_named(idstring("own")).empty());
    EXPECT_TRUE(lamps->materials().at(idstring("paint")).used);
    // No atom has the name "spare", so applying the configuration never reaches that entry and its
    // flag keeps the initial false.
    EXPECT_FALSE(lamps->materials().at(idstring("spare")).used);
    EXPECT_EQ(lamp.body.shader_parameters()[2].material(), atoms[2]) << "the atoms take what they carry";
}

// Each model's copies follow that model's lamp, and only a light is followed.
TEST_F(SceneModelMaterials, AListenerFollowsItsOwnModelsLight)
{
    auto light = [](float red) {
        auto made = std::make_unique<vko::Light>();
        made->set_color(vko::Vector3(red, 0, 0));
        return made;
    };
    struct Case {
        const char *name;
        std::unique_ptr<vko::Object3D> lamp;
        bool follows;
    } cases[] = {
        {"a light", light(0.25f), true},
        {"another model's light", light(0.75f), true},
        {"a plain object", std::make_unique<vko::Object3D>(), false},
    };
    std::vector<std::unique_ptr<Lamp>> made;
    // The configuration is applied to all three models before anything is checked. A later model
    // that redirected the listeners of an earlier one would therefore show up in the loop below.
    for (Case &c : cases) {
        made.push_back(std::make_unique<Lamp>(std::vector<const char *>{"glow", "glow"}, std::move(c.lamp)));
        lamps->apply_to_scene_model(*made.back()->model, false);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The lamps were moved out of the cases above, so the object is read from the Lamp that
        // now owns it.
        Lamp &lamp = *made[i];
        ASSERT_EQ(lamp.model->materials_named(idstring("glow")).size(), 2u);
        for (vko::Material *glow : lamp.model->materials_named(idstring("glow"))) {
            // The lookup goes by value type and name and gives the general variable. The cast
            // yields null if the copy holds some other kind of variable than a listener.
            auto *tint = dynamic_cast<vko::ListenerShaderVariable *>(
                glow->find_variable<const vko::Vector3 &>(idstring("tint")));
            ASSERT_NE(tint, nullptr);
            EXPECT_EQ(tint->light(), cases[i].follows ? lamp.lamp.get() : nullptr);
            // The cast to Light is valid only because follows is true just for the two rows that
            // were built with a light. Red is 0.25 for the first, 0.75 for the second and 0 for
            // the plain object.
            const float red = cases[i].follows ? static_cast<vko::Light &>(*lamp.lamp).color().x : 0.0f;
            EXPECT_EQ(glow->vector(idstring("tint")), vko::Vector3(red, 0, 0));
        }
    }
    auto *prototype = dynamic_cast<vko::ListenerShaderVariable *>(
        lamps->find(idstring("glow"))->find_variable<const vko::Vector3 &>(idstring("tint")));
    ASSERT_NE(prototype, nullptr);
    EXPECT_EQ(prototype->light(), nullptr) << "the configuration's own material follows no model's light";
}

TEST_F(SceneModelMaterials, LookupsAnswerTheAssignedMaterialThenTheConfigurations)
{
    vko::Node wide_file;
    vko::Node::parse(wide_file, R"(<materials><material name="wide"/></materials>)");
    // Reading into the program-wide manager also creates it, and a lookup falls back to it only
    // once it exists. The name "wide" is absent from LAMPS, so a match can come only from there.
    MaterialManager::program_wide().read(wide_file, "wide.xml");
    vko::Material *wide = MaterialManager::program_wide().find(idstring("wide"));
    Lamp configured({"glow", "paint"});
    configured.model->set_material_config(idstring("lamps"), false);
    // Its atoms carry materials named "glow" and "paint" too, but no configuration was set, so the
    // lookups by name must still answer null.
    Lamp bare({"glow", "paint"});
    const struct {
        const char *name;
        SceneModel &model;
        vko::Material *expected;
        bool assigned;
    } cases[] = {
        {"glow: the model's copy", *configured.model, configured.body.materials()[0], true},
        {"paint: the shared one", *configured.model, lamps->find(idstring("paint")), true},
        {"spare: the configuration's", *configured.model, lamps->find(idstring("spare")), false},
        {"wide: the program-wide one", *configured.model, wide, false},
        {"none: no material", *configured.model, nullptr, false},
        {"wide: none without a configuration", *bare.model, nullptr, false},
        {"glow: none without a configuration", *bare.model, nullptr, false},
    };
    // Were this null, the "wide" row would expect null and pass even if the program-wide manager
    // were never searched.
    ASSERT_NE(wide, nullptr);
    // The copy must differ from the configuration's own "glow", or the first row could not tell
    // which of the two was answered.
    ASSERT_NE(configured.body.materials()[0], lamps->find(idstring("glow")));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The material name is the text before the colon, so "glow: the model's copy" looks up
        // "glow". Each row needs a colon, since strchr gives null without one.
        const idstring name(std::string(c.name, std::strchr(c.name, ':')));
        EXPECT_EQ(c.model.material(name), c.expected);
        EXPECT_EQ(c.model.has_material_assigned(name), c.assigned);
    }
}

TEST_F(SceneModelMaterials, UsedMaterialsAreDistinctByIdentityInAddressOrder)
{
    Lamp lamp({"glow", "paint", "glow", "glow", "own"});
    vko::Model second;
    // This atom's "paint" is replaced by the same shared material as atom 1 of the body, so one
    // material is now in use in two models.
    second.assign_materials(std::vector<vko::RenderAtomRecord>(1), {lamp.own[1].get()});
    lamp.model->add_object(idstring("second"), &second);
    lamps->apply_to_scene_model(*lamp.model, false);

    // The vector starts with the model's first "glow", which no atom carries after the
    // configuration was applied. It must be gone from the answer.
    std::vector<vko::Material *> used{lamp.own[0].get()}; // dropped by the call
    lamp.model->used_materials(used);
    const std::vector<vko::Material *> &atoms = lamp.body.materials();
    std::vector<vko::Material *> expected{atoms[0], atoms[2], atoms[3], lamps->find(idstring("paint")), atoms[4]};
    // Addresses differ from run to run, so the expected five are sorted as pointers instead of
    // being written in a fixed order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(used, expected) << "the shared paint once, each of three copies of glow, the model's own";

    SceneModel without_models;
    vko::Light light;
    without_models.add_object(idstring("lamp"), &light);
    // The vector still holds the five materials from the call above, so an empty result shows that
    // it is cleared even when the scene model has no models.
    without_models.used_materials(used);
    EXPECT_TRUE(used.empty());
}

TEST_F(SceneModelMaterials, SwitchingConfigurationsKeepsOnlyTheNewAssignments)
{
    Lamp lamp({"glow", "paint"});
    SceneModel &model = *lamp.model;
    model.set_material_config(idstring("lamps"), false);
    // One use is the fixture's and one is the model's.
    EXPECT_EQ(cache->configurations().at(idstring("lamps")).uses, 2u);

    MaterialManager &plain = model.set_material_config(idstring("plain"), true);
    EXPECT_EQ(model.material_manager(), &plain);
    EXPECT_EQ(model.material_config(), idstring("plain"));
    EXPECT_EQ(model.material(idstring("paint")), plain.find(idstring("paint")));
    EXPECT_FALSE(model.has_material_assigned(idstring("glow"))) << "what the previous one put on is forgotten";
}

TEST_F(SceneModelMaterials, AConfigurationSwitchedAwayFromStaysUntilTheModelGoes)
{
    // "plain" has no "spare": the atom keeps the material of "lamps", which
    // must outlive the switch.
    Lamp lamp({"spare", "paint"});
    lamp.model->set_material_config(idstring("lamps"), false);
    vko::Material *spare = lamps->find(idstring("spare"));
    // "spare" has no listener, so the atom carries the configuration's own material and not a
    // copy. That pointer is valid only as long as the configuration exists.
    ASSERT_EQ(lamp.body.materials()[0], spare);
    lamp.model->set_material_config(idstring("plain"), false);
    EXPECT_EQ(lamp.body.materials()[0], spare);
    // The count is still 2 after the switch: the model keeps its use of "lamps" while also using
    // "plain".
    EXPECT_EQ(cache->configurations().at(idstring("lamps")).uses, 2u);
    lamp.model.reset();
    EXPECT_EQ(cache->configurations().at(idstring("lamps")).uses, 1u) << "given back with the model";
    // The model was the only user of "plain", so its entry leaves the cache, while "lamps" stays
    // through the fixture's use.
    EXPECT_EQ(cache->configurations().count(idstring("plain")), 0u);
}

// A plain TEST without the fixture, so there is a root object but no configuration cache to
// retrieve from.
TEST(SceneModelMaterial, SwitchingWithoutTheCacheRaisesAndKeepsTheModelAsItWas)
{
    vko::Vesko root;
    Lamp lamp({"paint"});
    vko::Material *own = lamp.body.materials()[0];
    EXPECT_EQ(vko::testing::message_of([&] { lamp.model->set_material_config(idstring("plain"), false); }),
              "scenemodel:190 _material_manager Failed settings material configuration: plain");
    // The error has to be raised before anything is changed: no manager, no configuration name,
    // and the atom still with its first material.
    EXPECT_EQ(lamp.model->material_manager(), nullptr);
    EXPECT_EQ(lamp.model->material_config(), idstring());
    EXPECT_EQ(lamp.body.materials()[0], own);
}

TEST_F(SceneModelMaterials, ScriptsReachTheMaterialsThroughTheUnit)
{
    Lamp lamp({"glow", "paint", "glow"});
    vko::Material *paint = lamps->find(idstring("paint"));
    unit_of(lamp);
    // The rows share one unit and run in order. The first two see it without a configuration, the
    // third sets "lamps", and the later ones depend on that.
    const std::pair<const char *, const char *> cases[] = {
        {"return u:material_config()", ""},
        {"return tostring(u:material('paint'))", "nil"},
        {"u:set_material_config('lamps') return u:material_config()", "lamps"},
        {"return u:material('paint'):name()", "paint"},
        {"return tostring(u:has_material_assigned('glow')) .. tostring(u:has_material_assigned('spare'))",
         "truefalse"},
        {"local t = u:used_texture_names() table.sort(t) return table.concat(t, ' ')", "moss rock"},
        {"return #u:used_texture_categories() .. #u:used_texture_checker() .. #u:used_texture_atlases()", "222"},
    };
    // Three atoms use two distinct textures: "glow" has rock and moss, "paint" has rock again. The
    // script sorts the names before joining them, and "222" is the three list lengths, 2 each,
    // joined as text.
    expect_results(cases);
    EXPECT_EQ(unit->scene_model()->material(idstring("paint")), paint);

    const struct {
        const char *script, *error;
    } refused[] = {
        {"u:material()", "bad argument #1 to 'material'"},
        {"u:set_material_config()", "bad argument #1 to 'set_material_config'"},
        {"u:has_material_assigned({})", "bad argument #1 to 'has_material_assigned'"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.script);
        EXPECT_NE(error_of(c.script).find(c.error), std::string::npos);
    }
    // The refused calls, among them a set_material_config without a name, must leave the
    // configuration set earlier in place.
    EXPECT_EQ(run("return u:material_config()"), "lamps");
}

} // namespace
