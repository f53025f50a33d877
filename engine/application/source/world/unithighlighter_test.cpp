// The unit highlighter: configurations, the entries it keeps per unit,
// which objects of a unit take part, and the atoms an entry submits.

#include "world/unithighlighter.h"

#include "render/lodrenderable.h"
#include "scene/scenemodel.h"
#include "world/unit.h"

#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/script/garbagecollector.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using vko::idstring;
using vko::UnitHighlighter;

// A unit whose scene model holds the named models, and a level-of-detail
// object over two more.
struct TestUnit {
    // No model here has bones or instancing set up, so a highlight falls to the configuration's
    // first material.
    explicit TestUnit(const std::vector<const char *> &model_names)
    {
        auto scene_model = std::make_unique<ps3_name_collision::SceneModel>();
        scene_model->assign_material(idstring("outline"), &outline);
        scene_model->assign_material(idstring("glow"), &glow);
        for (const char *name : model_names) {
            models.push_back(std::make_unique<vko::Model>());
            models.back()->set_name(idstring(name));
            scene_model->add_object(idstring(name), models.back().get());
        }
        // Kept as a bare pointer before ownership moves to the unit, since add_lod() still adds
        // objects through it.
        model = scene_model.get();
        unit.set_scene_model(std::move(scene_model));
    }

    // The two steps join the scene model before the object that switches between them, so an entry
    // meets them first and must already know them as steps. Call it before the unit is
    // highlighted, because an entry does not look for new objects later.
    void add_lod()
    {
        lod = std::make_unique<vko::LodRenderable>(model);
        lod->set_name(idstring("tree"));
        for (const char *name : {"tree_near", "tree_far"}) {
            models.push_back(std::make_unique<vko::Model>());
            models.back()->set_name(idstring(name));
            model->add_object(idstring(name), models.back().get());
            // Index 5 is the first letter after the underscore: 'n' in tree_near, which gets 20,
            // and 'f' in tree_far, which gets -1.
            lod->add_step(models.back().get(), name[5] == 'n' ? 20.0f : -1.0f, 0, 10, 0);
        }
        model->add_object(idstring("tree"), lod.get());
    }

    vko::Material outline, glow;
    std::vector<std::unique_ptr<vko::Model>> models;
    std::unique_ptr<vko::LodRenderable> lod;
    ps3_name_collision::SceneModel *model;
    // Declared last and so destroyed first, while the models, materials and level-of-detail object
    // that its scene model points to still exist.
    vko::Unit unit;
};

class HighlighterFixture : public ::testing::Test {
protected:
    HighlighterFixture() { highlighter.add_config({idstring("selected"), {idstring("outline"), idstring("glow")}}); }
    // Runs before the members are destroyed: entries removed in a test wait in the queue with a
    // culling group made by culling, and must go while culling exists.
    ~HighlighterFixture() override { vko::GarbageCollector::instance().main_queue().delete_all(); }

    std::vector<vko::Unit *> entry_units() const
    {
        std::vector<vko::Unit *> units;
        for (const UnitHighlighter::Unit *entry : highlighter.entries())
            units.push_back(&entry->unit());
        return units;
    }

    vko::CullingManager culling;
    UnitHighlighter highlighter{culling};
};

// Adding a unit twice must not change its entry. The two configurations differ in their first
// material, so material(0) tells which one the entry was made with.
TEST_F(HighlighterFixture, OneEntryPerUnitAndRemovalMovesTheLastIntoPlace)
{
    TestUnit a({}), b({}), c({});
    highlighter.add_config({idstring("other"), {idstring("glow"), idstring("glow")}});
    highlighter.add_unit(&a.unit, idstring("selected"));
    highlighter.add_unit(&a.unit, idstring("other"));
    ASSERT_EQ(highlighter.entries().size(), 1u);
    EXPECT_EQ(highlighter.entries()[0]->material(0), &a.outline); // made with the first configuration
    highlighter.add_unit(&b.unit, idstring("selected"));
    highlighter.add_unit(&c.unit, idstring("selected"));
    EXPECT_EQ(culling.groups().size(), 3u);

    highlighter.remove_unit(&a.unit);
    EXPECT_EQ(entry_units(), (std::vector<vko::Unit *>{&c.unit, &b.unit}));
    highlighter.remove_unit(&a.unit); // no entry: nothing
    EXPECT_EQ(highlighter.entries().size(), 2u);
    // Until now the removed entry was only queued and its group still counted; emptying the queue
    // runs its destructor.
    vko::GarbageCollector::instance().main_queue().delete_all();
    EXPECT_EQ(culling.groups().size(), 2u); // the deleted entry's group left
}

TEST_F(HighlighterFixture, AnUnknownConfigurationRaisesAndAddsNothing)
{
    TestUnit a({});
    EXPECT_EQ(vko::testing::message_of([&] { highlighter.add_unit(&a.unit, idstring("x-ray")); }),
              "unithighlighter:46 it != end [UnitHighlighter] Could not find config named: x-ray");
    EXPECT_TRUE(highlighter.entries().empty());
}

// The filter counts at the moment a unit is added: other went in while it was empty and stays
// without objects although its model's name fits the later pattern. The tank's objects come in
// scene model order, gun_barrel, gun_mount, then the tree, whose name does not fit; its two steps
// are not listed by themselves.
TEST_F(HighlighterFixture, TheNameFilterChoosesModelsWhileLevelOfDetailObjectsAlwaysTakePart)
{
    TestUnit tank({"gun_barrel", "body", "gun_mount"});
    tank.add_lod();
    TestUnit other({"gun_barrel"});
    highlighter.add_unit(&other.unit, idstring("selected")); // empty filter: no plain model
    highlighter.set_name_filter({idstring("gun_*")});
    highlighter.add_unit(&tank.unit, idstring("selected"));
    ASSERT_EQ(highlighter.entries().size(), 2u);
    EXPECT_EQ(highlighter.entries()[0]->objects(), (std::vector<vko::RenderableObject3D *>{}));
    EXPECT_EQ(highlighter.entries()[1]->objects(),
              (std::vector<vko::RenderableObject3D *>{tank.models[0].get(), tank.models[2].get(), tank.lod.get()}));
}

// Keeps the records by value, but their shader parameters still belong to the entry, so look at
// them while it lives.
struct RecordingDevice : vko::NilRenderDevice {
    void render_atom(const vko::RenderAtomRecord &atom) override { drawn.push_back(atom); }
    std::vector<vko::RenderAtomRecord> drawn;
};

TEST_F(HighlighterFixture, AnEntrySubmitsCopiesOfItsModelsAtomsWithTheHighlightMaterial)
{
    vko::RenderDeviceResourceInterface resources;
    TestUnit tank({"gun_barrel"});
    vko::Material paint;
    paint.set_name(idstring("paint"));
    vko::RenderAtomRecord atom;
    tank.models[0]->assign_materials({atom}, {&paint});
    highlighter.set_name_filter({idstring("gun_*")});
    highlighter.add_unit(&tank.unit, idstring("selected"));
    RecordingDevice device;
    UnitHighlighter::Unit &entry = *highlighter.entries()[0];
    // One model with one atom drawn twice makes two records; equal parameter pointers in them show
    // that the second pass reused the first one's copies.
    entry.render(&device);
    entry.render(&device);
    ASSERT_EQ(device.drawn.size(), 2u);
    const vko::RenderAtomRecord &drawn = device.drawn[0];
    EXPECT_EQ(drawn.name.s(), "Highlight::" + tank.models[0]->atoms()[0].name.s());
    EXPECT_EQ(drawn.shader_parameters->material(), &tank.outline);
    EXPECT_EQ(tank.models[0]->atoms()[0].shader_parameters->material(), &paint); // the model keeps its own
    EXPECT_EQ(device.drawn[1].shader_parameters, drawn.shader_parameters);       // built once

    // Visibility is asked at every render, so hiding the model takes effect on the existing entry
    // and the count stays at 2.
    tank.models[0]->set_visibility(false);
    entry.render(&device);
    EXPECT_EQ(device.drawn.size(), 2u);
}

class HighlighterScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        highlighter = std::make_unique<UnitHighlighter>(culling); // records the class
        MathScriptTest::SetUp();
        highlighter->push(state());
        host->main().set_global("h");
    }
    // Ends the script host while the highlighter it was given still exists; members of this class
    // would otherwise be destroyed before those of its base.
    void TearDown() override { host.reset(); }

    vko::CullingManager culling;
    std::unique_ptr<UnitHighlighter> highlighter;
};

// The nil in the first call still counts as an argument, so 'm4' lands in the fourth place and the
// third stays empty. The third call leaves out even the second material, which is read all the
// same and comes out as the empty name. The second filter call leaves 'hull' alone in the list.
TEST_F(HighlighterScripts, AddConfigReadsMaterialsByTheArgumentCountAndSetNameFilterReplaces)
{
    run("h:add_config('a', 'm1', 'm2', nil, 'm4')\n"
        "h:add_config('b', 'm1', 'm2', 'm3', 'm4', 'm5')\n"
        "h:add_config('c', 'm1')\n"
        "h:set_name_filter('gun_*', 'turret*')\n"
        "h:set_name_filter('hull')");
    const auto &configs = highlighter->configs();
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].materials[2], idstring());
    EXPECT_EQ(configs[0].materials[3], idstring("m4"));
    EXPECT_EQ(configs[0].materials[4], idstring());
    EXPECT_EQ(configs[1].materials[4], idstring("m5"));
    EXPECT_EQ(configs[2].materials[1], idstring());
    EXPECT_EQ(highlighter->name_filter(), (std::vector<idstring>{idstring("hull")}));
    EXPECT_EQ(run("return h.type_name"), "UnitHighlighter");
    EXPECT_EQ(run("return h.type_id == UnitHighlighter.type_id"), "true");
}

} // namespace
