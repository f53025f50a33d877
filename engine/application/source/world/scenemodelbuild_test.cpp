// Building scene models from fixture object files over model files of the
// fixture writer, in a World with a physics scene: placement, which objects
// are cloned and how they are numbered, the parts made from the data, the
// lines for what cannot be found, and what a failed build gives back.

#include "world/scenemodelloader.h"

#include "navigation/scriptsearch.h"
#include "physics/body.h"
#include "physics/cloth.h"
#include "physics/physicsqueue.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/vehicleinterface.h"
#include "scene/cullingmanager.h"
#include "scene/effectsurface.h"
#include "scene/rope.h"
#include "scene/scenemodel.h"
#include "render/customgeometry.h"
#include "render/decalsurface.h"
#include "render/lodrenderable.h"
#include "particlesystem/effectmanager.h"
#include "particlesystem/effectmold.h"
#include "particlesystem/effectspawner.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/render/model.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/random.h"
#include "veskox/vesko.h"
#include "world/dynamicobjectdata.h"

#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"
#include "tests/support/channelcapture.h"
#include "tests/support/materialcaches.h"
#include "tests/support/modelfile.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vko::testing;
using ps3_name_collision::SceneModel;
using vko::idstring;
using vko::Vector3;

// The crate's model file with the box lifted by (0, 0, 50), a lid on it and
// a second root holding a loose part.
ModelFile lifted_crate()
{
    // The handle returned for the box is passed on as the lid's parent, so the lid's offset is
    // relative to the box. In file coordinates the box lies at height 50 and the lid at 50 + 10 =
    // 60. The tests rely on these two numbers to tell whether the loader took the box's own offset
    // out again.
    ModelFile file;
    const uint32_t box = file.mesh({.name = "box", .at = {0, 0, 50}});
    file.mesh({.name = "lid", .parent = box, .at = {0, 0, 10}});
    file.mesh({.name = "g_a", .vertices = 6});
    file.mesh({.name = "g_b"}); // half the first: a good level-of-detail step after it
    file.light("lamp");
    file.node("marker");
    return file;
}

// Each test writes an object file with object_file() or write(), builds from it with build(), and
// then looks at the returned model, at the loader's cached data through data(), or at the captured
// log lines. The models, the loader and its cache live for one test, so reference counts and clone
// set numbers start afresh in the next.
class Build : public WorldPhysics {
protected:
    // start() of the base class runs before world is used for the effect definitions. The crate
    // model is written here because nearly every object file in these tests refers to it.
    void SetUp() override
    {
        vko::ScriptReference<ps3_name_collision::Body>::record_class();
        start();
        for (const char *effect : {"e", "smoke"}) // loaded already: the spawners' descriptions find them
            world->effect_manager().definitions()[idstring(effect)] = std::make_unique<effects_tng::EffectMold>();
        write("models/crate.vesko", lifted_crate().bytes());
        loader = std::make_unique<vko::SceneModelLoader>();
    }
    // The order matters: a model going away lowers the reference count in the loader's cached
    // data, so the models are destroyed while the loader still exists. The physics queue is then
    // run so that work left in it is done before the base class takes its physics down.
    void TearDown() override
    {
        models.clear();
        loader.reset();
        vko::PhysicsQueue::instance()->run();
        WorldPhysics::TearDown();
    }
    // Puts a file on disk and makes the virtual file system see it. Without the refresh calls the
    // tree would not be told about directories or files made after it was set up.
    void write(const std::string &path, const std::string &text)
    {
        physics->dir.write(path, text);
        vko::VirtualFileSystem &tree = *vko::VirtualFileSystem::instance();
        // Refreshes the parent directories from the outside in. For "data/objects/crate.xml" the
        // slashes are found at 4 and 12, so "data" and "data/objects" are refreshed first, and the
        // file itself follows after the loop.
        for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
            tree.refresh(path.substr(0, at));
        tree.refresh(path);
    }
    // An object file over the crate, oriented by the box unless told otherwise.
    void object_file(const std::string &name, const std::string &body,
                     const std::string &orientation = "box", const std::string &model = "models/crate.vesko")
    {
        // The body is pasted in unchecked after the vesko element, so it may hold any mix of
        // elements. Tests pass the bare file name both here and to build(); the "data/objects/"
        // directory is added here.
        write("data/objects/" + name, R"(<dynamic_object><vesko file=")" + model + R"(" orientation_object=")" +
                                          orientation + R"("/>)" + body + "</dynamic_object>");
    }
    // The returned pointer is borrowed: the fixture's list owns the model, and the pointer stays
    // good until models.clear(), also when later builds make the list grow. Null means that the
    // loader gave no model; errors it throws pass through to the test. Without with_scene the
    // loader gets a null physics scene.
    SceneModel *build(const std::string &name, const Vector3 &at = {100, 0, 0}, bool with_scene = true)
    {
        std::unique_ptr<SceneModel> model = loader->get_model(with_scene ? &scene() : nullptr, name, at, {},
                                                              idstring("crate"), idstring("crate"));
        if (model == nullptr)
            return nullptr;
        // Ownership moves into the list first, and the raw pointer is then read back from there,
        // since the local pointer is empty after the move.
        models.push_back(std::move(model));
        return models.back().get();
    }
    // Looks into the loader's cache and does not read the file. A name that was not read before
    // makes at() throw, so a test that gets past this call has also shown that the entry is still
    // cached.
    vko::SceneModelLoader::DynamicObjectData &data(const std::string &name)
    {
        return *loader->object_cache().at(name);
    }

    vko::Vesko root; // model files are read through the engine root's factory
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::ScriptSearch search;
    std::unique_ptr<vko::SceneModelLoader> loader;
    // Declared after the loader, so that models still in the list are destroyed before it even if
    // the explicit order in TearDown did not apply.
    std::vector<std::unique_ptr<SceneModel>> models;
};

// One body named crate around the object box. The constraint and vehicle tests refer to the body
// by that name, so renaming it here breaks their body_a and chassis attributes.
const char *const BOX_BODY = R"(<body name="crate"><object name="box" collision_type="box"/></body>)";

// Compares exactly and not within a tolerance. The tests use small whole numbers, which a float
// holds without rounding, so a placement that goes through inexact steps would show up here.
void expect_at(const vko::Matrix4 &m, const Vector3 &at)
{
    const Vector3 t = m.translation();
    EXPECT_EQ(t.x, at.x);
    EXPECT_EQ(t.y, at.y);
    EXPECT_EQ(t.z, at.z);
}

// In the model file the box is at height 50. Placed at (100, 0, 0) by its orientation object, it
// must end up at exactly that point and not at (100, 0, 50), and the lid 10 above it and not at
// height 60.
TEST_F(Build, TheOrientationObjectAndItsBodyLandExactlyAtThePlacement)
{
    object_file("crate.xml", std::string(R"(<object name="box"/><object name="lid"/>)") + BOX_BODY);
    SceneModel *model = build("crate.xml");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->root(), nullptr);
    EXPECT_EQ(model->root()->name(), idstring("box"));
    expect_at(model->root()->world_matrix(), {100, 0, 0});
    expect_at(model->object(idstring("lid"))->world_matrix(), {100, 0, 10});
    ASSERT_EQ(model->bodies().size(), 1u);
    const ps3_name_collision::Body &body = *model->bodies().front();
    EXPECT_EQ(body.root_object(), model->root());
    // The body was made for the box after placement, so its base transform carries the same
    // position as the root object.
    expect_at(body.base_transform(), {100, 0, 0});
    // A living model counts as one reference on the cached file data. Destroying it brings the
    // count to 0, but the entry itself stays in the cache, or the second data() call would throw.
    EXPECT_EQ(data("crate.xml").reference_count, 1);
    models.clear();
    EXPECT_EQ(data("crate.xml").reference_count, 0);
}

TEST_F(Build, ANonFinitePlacementRaisesAndMakesNothing)
{
    object_file("crate.xml", std::string(R"(<object name="box"/>)") + BOX_BODY);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case spoils one half of the placement and leaves the other at its default, so both the
    // position and the rotation have to be checked by the loader. One uses a NaN and the other an
    // infinity, since either is non-finite.
    const struct {
        const char *what;
        Vector3 at;
        vko::GQuat rotation;
    } cases[] = {{"position", {nan, 0, 0}, {}}, {"rotation", {}, {0, 0, 0, std::numeric_limits<float>::infinity()}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Calls the loader directly, because build() has no parameter for a rotation.
            loader->get_model(&scene(), "crate.xml", c.at, c.rotation, idstring("crate"), idstring("crate"));
            ADD_FAILURE() << "no error";
        } catch (const vko::ArgumentError &error) { // the caller's placement: the script that passed it gets the error
            EXPECT_NE(std::string(error.what()).find("Invalid placement"), std::string::npos) << error.what();
        }
        // An empty cache shows that the placement is refused before the object file is even read,
        // and the missing clone set that nothing was cloned.
        EXPECT_TRUE(loader->object_cache().empty());
        EXPECT_EQ(loader->clone_manager().find_set(0), nullptr);
    }
}

TEST_F(Build, OnlyMentionedObjectsAreClonedAndModelsOfAFileShareTheirIndices)
{
    // The pattern g_* stands for both g_a and g_b. Neither lamp nor marker is mentioned or hangs
    // below a mentioned object, so they are left out.
    object_file("crate.xml", R"(<object name="g_*"/><object name="box"/>)");
    SceneModel *first = build("crate.xml");
    SceneModel *second = build("crate.xml", {0, 50, 0});
    ASSERT_TRUE(first && second);
    const vko::SceneModelLoader::DynamicObjectData &shared = data("crate.xml");
    EXPECT_EQ(shared.reference_count, 2);
    // The box's lid comes along as its child; the lamp and the marker do not.
    for (const char *name : {"lamp", "marker"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(first->object(idstring(name)), nullptr);
        // A name that was not cloned gets no entry in the shared index either, so the indices have
        // no holes for objects that no model holds.
        EXPECT_EQ(shared.object_index.count(idstring(name)), 0u);
    }
    EXPECT_EQ(first->lights().size(), 0u);
    for (const char *name : {"box", "lid", "g_a", "g_b"}) {
        SCOPED_TRACE(name);
        // The index belongs to the file and the object to the model: both models answer with the
        // same number for a name, taken from the shared map, while the pointers behind that number
        // differ.
        const int32_t index = first->object_index(idstring(name));
        EXPECT_GE(index, 0);
        EXPECT_EQ(second->object_index(idstring(name)), index);
        EXPECT_EQ(shared.object_index.at(idstring(name)), index);
        EXPECT_NE(first->object(idstring(name)), second->object(idstring(name))) << "each model has its clones";
    }
    // The crate file declares no extra parts such as ropes or cloths here, so the model's object
    // count equals the number of shared names. Such parts would take indices after these.
    EXPECT_EQ(first->object_count(), shared.object_index.size());
}

TEST_F(Build, ADuplicateNameIsLoggedAndKeepsTheFirstClone)
{
    // Two nodes named twin under different parents. The object file mentions both parents, so both
    // children are cloned and compete for one name.
    ModelFile file;
    const uint32_t p = file.node("p");
    file.node("twin", p);
    const uint32_t q = file.node("q");
    file.node("twin", q);
    write("models/twins.vesko", file.bytes());
    object_file("twins.xml", R"(<object name="p"/><object name="q"/>)", "p", "models/twins.vesko");
    ChannelCapture err(vko::ERR);
    SceneModel *model = build("twins.xml");
    ASSERT_NE(model, nullptr);
    // The logged path has a backslash where the file was written with a slash, so the expected
    // text must keep it.
    EXPECT_EQ(count_of(err.text(), "[SceneModel] Duplicate object name twin in model models\\twins.vesko\n"), 1u)
        << err.text();
    // The first twin of the clone set, whose order after the mentioned
    // objects follows the originals' addresses: either twin may be first.
    const vko::PersistentObject *first_twin = nullptr;
    // Walks the model's clone set in its own order and keeps the first clone called twin. The test
    // compares with that one and does not assume which parent it came from.
    for (const vko::CloneManager::ClonedObject &clone : *loader->clone_manager().find_set(uint32_t(model->registry_handle())))
        if (first_twin == nullptr && clone.object->name() == idstring("twin"))
            first_twin = clone.object;
    ASSERT_NE(first_twin, nullptr);
    EXPECT_EQ(model->object(idstring("twin")), first_twin);
    const vko::Object3D *parent = model->object(idstring("twin"))->parent();
    EXPECT_TRUE(parent == model->object(idstring("p")) || parent == model->object(idstring("q")));
    // The capture is still open, so its text covers both builds. The second build finds the names
    // already numbered in the cached data and logs nothing more, which keeps the count at 1.
    build("twins.xml");
    EXPECT_EQ(count_of(err.text(), "Duplicate object name"), 1u) << "only the first build numbers the names";
}

TEST_F(Build, AMissingOrientationObjectIsLoggedAndLeavesThePlacementAlone)
{
    // The marker exists in the model file, but the object file does not mention it. It is
    // therefore not cloned, and as an orientation object it counts as missing.
    object_file("crate.xml", R"(<object name="g_a"/>)", "marker");
    ChannelCapture wrn(vko::WRN);
    SceneModel *model = build("crate.xml");
    ASSERT_NE(model, nullptr);
    EXPECT_NE(wrn.text().find("[Application:Objectloader]Failed finding orientation node in scene_model: crate.xml\n"),
              std::string::npos)
        << wrn.text();
    EXPECT_EQ(model->root(), nullptr);
    // With no orientation object there is no offset to take out. g_a is given no offset in the
    // model file, so it stands at the placement itself.
    expect_at(model->object(idstring("g_a"))->world_matrix(), {100, 0, 0});
}

// Without its orientation object a rope is a root of its own.
TEST_F(Build, RopesHangFromTheirOrientationObjectsAndAreRegisteredUnderTheirNames)
{
    // The lid is cloned as the box's child and can carry the first rope. The marker is not cloned,
    // so the second rope finds nothing to hang from.
    object_file("roped.xml", R"(<object name="box"/>
        <rope name="tow" radius="2" material_object_name="box" orientation_object="lid"/>
        <rope name="loose" radius="1" material_object_name="box" orientation_object="marker"/>)");
    SceneModel *model = build("roped.xml");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->ropes().size(), 2u);
    const vko::Object3D *lid = model->object(idstring("lid"));
    const struct Case {
        const char *name;
        int32_t index;
        const vko::Object3D *parent;
    } cases[] = {{"tow", 0, lid}, {"loose", 1, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Rope *rope = model->ropes()[size_t(c.index)];
        EXPECT_EQ(model->rope_index(idstring(c.name)), c.index);
        EXPECT_EQ(model->object(idstring(c.name)), rope);
        EXPECT_EQ(rope->parent(), c.parent);
        // A rope with a parent follows it, here to the lid's matrix. The loose one stays at the
        // identity: the placement at (100, 0, 0) does not reach it.
        EXPECT_EQ(rope->world_matrix(), c.parent != nullptr ? c.parent->world_matrix() : vko::Matrix4::identity());
        const auto &list = model->update_list();
        EXPECT_NE(std::find(list.begin(), list.end(), rope), list.end());
        const auto &drawn = model->renderables();
        EXPECT_NE(std::find(drawn.begin(), drawn.end(), rope), drawn.end());
    }
    // A known object that is not a rope gives -1, the same kind of answer as for a name without a
    // rope index.
    EXPECT_EQ(model->rope_index(idstring("box")), -1);
    EXPECT_TRUE(model->moving());
}

TEST_F(Build, AGraphicGroupNamingALevelOfDetailObjectHoldsTheRenderable)
{
    // The group names the level-of-detail object and not its steps. The steps g_a and g_b are held
    // through that object, and the lid is a plain member beside it.
    object_file("crate.xml", R"(<object name="box"/>
        <lod_object name="near_far" orientation_object="box"><object name="g_a"/><object name="g_b"/></lod_object>
        <graphic_group name="shown"><lod_object name="near_far"/><object name="lid"/></graphic_group>)");
    SceneModel *model = build("crate.xml");
    ASSERT_NE(model, nullptr);
    std::vector<vko::CullingGroup *> groups;
    model->groups(groups);
    // The group at 0 is the default one, which takes whatever no graphic group claimed; the group
    // from the file follows at 1.
    ASSERT_EQ(groups.size(), 2u);
    const std::vector<vko::Renderable *> &members = groups[1]->renderables();
    // Members keep the order of the file: the level-of-detail renderable first, then the lid.
    ASSERT_EQ(members.size(), 2u);
    auto *lod = dynamic_cast<vko::LodRenderable *>(members[0]);
    ASSERT_NE(lod, nullptr);
    EXPECT_EQ(lod->num_objects(), 2u);
    // The object is cast down to Model and from there up to Renderable, so that the compared
    // pointers point to the same base part. A direct comparison of unrelated base pointers would
    // not compile.
    EXPECT_EQ(members[1], static_cast<vko::Renderable *>(dynamic_cast<vko::Model *>(model->object(idstring("lid")))));
    const std::vector<vko::Renderable *> &rest = groups[0]->renderables();
    // None of these may be left in the default group, or it would be drawn a second time beside
    // the group or the level-of-detail object that holds it.
    for (const char *step : {"g_a", "g_b", "lid"}) {
        SCOPED_TRACE(step);
        auto *renderable = static_cast<vko::Renderable *>(dynamic_cast<vko::Model *>(model->object(idstring(step))));
        EXPECT_EQ(std::count(rest.begin(), rest.end(), renderable), 0);
    }
    auto *box = static_cast<vko::Renderable *>(dynamic_cast<vko::Model *>(model->object(idstring("box"))));
    EXPECT_EQ(std::count(rest.begin(), rest.end(), box), 1) << "the ungrouped box is in the default group";
}

TEST_F(Build, AStepThrownOutAsBadlyOptimizedIsClonedWithoutItsGeometry)
{
    // The steps are given in the wrong order: g_b has about half the vertices of g_a, so going
    // from g_b to g_a makes the later step the heavier one, and g_a is thrown out.
    object_file("bad.xml", R"(<object name="box"/>
        <lod_object name="l" orientation_object="box"><object name="g_b"/><object name="g_a"/></lod_object>)");
    SceneModel *model = build("bad.xml");
    ASSERT_NE(model, nullptr);
    // The object still has to exist under its name, so that lookups and indices hold. What goes is
    // its geometry, hence both counts are 0.
    auto *thrown = dynamic_cast<vko::Model *>(model->object(idstring("g_a")));
    ASSERT_NE(thrown, nullptr) << "it has settings, so it is cloned";
    EXPECT_EQ(thrown->vertex_count(), 0u);
    EXPECT_EQ(thrown->triangle_count(), 0u);
}

TEST_F(Build, RandomStartGroupsTakeTheSharedGeneratorsNextDraws)
{
    // Two of the three groups start at random, spin and sway. The one with a fixed start time must
    // not touch the generator.
    object_file("crate.xml", R"(<object name="box"/>
        <animation_group name="spin" start_time="random"><object name="box"/></animation_group>
        <animation_group name="still" start_time="2"/>
        <animation_group name="sway" start_time="random"/>)");
    // Reading the file beforehand puts it in the cache, so that the draws made by reading happen
    // before the state is set and the build below is left with its own draws.
    ASSERT_NE(loader->read_object_file("crate.xml", true, idstring("crate")), nullptr); // reading draws too
    vko::set_random_state(12345);
    // One step of the generator in 32-bit arithmetic, which wraps: 12345 * 1664525 + 1013904223 is
    // 21562465348, and taken modulo 2^32 that leaves 87628868. The check below applies the same
    // step once more, for the second random group.
    const uint32_t after_one = 12345u * 1664525u + 1013904223u;
    SceneModel *model = build("crate.xml");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(vko::random_state(), after_one * 1664525u + 1013904223u) << "one draw per random-start group";
    // The object file declares three groups, and the model holds one more than that.
    EXPECT_EQ(model->anim_groups().size(), 4u);
}

TEST_F(Build, WhatCannotBeFoundIsLoggedAndSkipped)
{
    // The expected lines contain the file names case1.xml to case4.xml, which come from a case's
    // position in this table. Inserting or moving a case means renumbering the lines.
    const struct Case {
        const char *what;
        const char *body;
        const char *line;
    } cases[] = {
        {"an occluder without its object", R"(<object name="box"/><occluder name="wall"/>)",
         "[SceneModel] Could not find occluder wall in scene model: case1.xml\n"},
        {"a member that is nothing", R"(<object name="box"/><graphic_group name="g"><lod_object name="ghost"/></graphic_group>)",
         "[SceneModelLoader] Could not find object: ghost in model: case2.xml\n"},
        {"a member in two groups", R"(<graphic_group name="a"><object name="box"/></graphic_group>
                                      <graphic_group name="b"><object name="box"/></graphic_group>)",
         "[SceneModelLoader::get_model]box already in graphics group. File: case3.xml\n"},
        {"a member whose clone is missing", R"(<object name="box"/><graphic_group name="g"><object name="nowhere"/></graphic_group>)",
         "[SceneModelLoader] Could not find object: nowhere in model: case4.xml\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(++n) + ".xml"; // a file of its own: reads are compiled once
        object_file(name, c.body);
        ChannelCapture err(vko::ERR);
        // In contrast to a build that throws, these gaps cost no more than the missing part: the
        // model is still made, and the log line tells what was left out.
        EXPECT_NE(build(name), nullptr);
        EXPECT_NE(err.text().find(c.line), std::string::npos) << err.text();
    }
}

TEST_F(Build, LevelOfDetailStepsThatCannotBeFoundAreLogged)
{
    // The second step names an object that is neither in the model file nor cloned. It is left out
    // of the level-of-detail object with a log line, and the build goes on.
    object_file("steps.xml", R"(<object name="box"/><object name="g_*"/>
        <lod_object name="l"><object name="g_a"/><object name="gone"/></lod_object>)");
    ChannelCapture err(vko::ERR);
    SceneModel *model = build("steps.xml");
    ASSERT_NE(model, nullptr);
    EXPECT_NE(err.text().find("Could not find object: gone in object map. Failed adding it to lod object. "
                              "File: steps.xml\n"),
              std::string::npos)
        << err.text();
}

// What the data lacks is a DataError naming the object file; bodies asked
// for before the World has a level are the caller's error.
TEST_F(Build, AFailedBuildGivesBackWhatItMade)
{
    // The first case fails on the data and so names the file in its message. The second fails on
    // the caller's null scene, so its message starts without a file name. As above, case1.xml
    // depends on the order of the table.
    const struct Case {
        const char *what;
        std::string body;
        bool with_scene;
        bool data; // else the caller's ArgumentError
        const char *starts, *text; // the message's start and a part of it
    } cases[] = {
        {"a spawner without its object", R"(<object name="box"/><effect_spawner name="s" object="nowhere" effect="e"/>)",
         true, true, "data/objects/case1.xml: scenemodel:", "Invalid object for effect spawner nowhere"},
        {"bodies without a scene", std::string(R"(<object name="box"/>)") + BOX_BODY, false, false, "scenemodel:",
         "Physics scene is null"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(++n) + ".xml";
        object_file(name, c.body);
        // Taken before the build, so that the later comparison does not depend on how many actors
        // the fixture's own scene holds.
        const uint32_t actors = scene().scene().actor_count();
        try {
            build(name, {}, c.with_scene);
            ADD_FAILURE() << "no error";
        } catch (const vko::ErrorWithCStack &error) {
            const std::string text = error.what();
            // Searching backwards from position 0 can match at the very start and nowhere else, so
            // this tests that the message begins with the text.
            EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
            // Both casts are checked against the same flag, so an error must be of exactly one of
            // the two kinds: DataError for faults in the file, ArgumentError for faults of the
            // caller.
            EXPECT_EQ(dynamic_cast<const vko::DataError *>(&error) != nullptr, c.data) << text;
            EXPECT_EQ(dynamic_cast<const vko::ArgumentError *>(&error) != nullptr, !c.data) << text;
        }
        // The file was read, so its data stays in the cache, but the failed build must have given
        // back its reference. A count left at 1 would outlive the model that never came to be.
        EXPECT_EQ(data(name).reference_count, 0);
        EXPECT_EQ(scene().scene().actor_count(), actors) << "no body stays in the scene";
        // Looks at the clone sets of this and the earlier cases: after the first case set 0, after
        // the second sets 0 and 1. Each has to be gone.
        for (uint32_t set = 0; set < uint32_t(n); ++set)
            EXPECT_EQ(loader->clone_manager().find_set(set), nullptr) << set;
    }
}

TEST_F(Build, AnObjectFileThatCannotBeReadGivesNoModel)
{
    // No such file is written. The caller gets a null model and a log line, not an exception, and
    // the failed read leaves no entry behind in the cache.
    ChannelCapture err(vko::ERR);
    EXPECT_EQ(build("none.xml"), nullptr);
    EXPECT_NE(err.text().find("[SceneModelLoader]Failed loading object withfilename: none.xml\n"), std::string::npos)
        << err.text();
    EXPECT_TRUE(loader->object_cache().empty());
}

TEST_F(Build, ThePartsOfTheDataAreMadeAndRegisteredUnderTheirNames)
{
    // One file with a part of several kinds, all hanging on the two cloned objects box and lid, so
    // that one build shows whether each kind is made and registered.
    object_file("parts.xml", std::string(R"(<object name="box"/><object name="lid"/>)") + BOX_BODY + R"(
        <custom_geometry name="strip" material="paint"/>
        <water_sampler name="sea" water_surface="lid"/>
        <morph_target base="box"><expression name="open" object="lid"/></morph_target>
        <decal_surfaces><object name="box"/></decal_surfaces>
        <map name="items"><object name="lid"/></map>
        <constraints><fixed name="weld" body_a="crate" body_b="@world"/></constraints>)");
    SceneModel *model = build("parts.xml");
    ASSERT_NE(model, nullptr);
    const vko::SceneModelLoader::DynamicObjectData &shared = data("parts.xml");
    auto *strip = dynamic_cast<vko::CustomGeometry *>(model->object(idstring("strip")));
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->material(), nullptr) << "no configuration: no material";
    EXPECT_EQ(strip->parent(), model->root());
    // Parts made from the data are numbered after the shared names and are not in the shared map
    // themselves. If the map holds box and lid, the strip gets index 2 and the water sampler index
    // 3.
    EXPECT_EQ(model->object_index(idstring("strip")), int32_t(shared.object_index.size()));
    vko::Object3D *sea = model->object(idstring("sea"));
    ASSERT_NE(sea, nullptr);
    EXPECT_EQ(sea->parent(), model->object(idstring("lid")));
    EXPECT_EQ(model->object_index(idstring("sea")), int32_t(shared.object_index.size()) + 1);
    EXPECT_NE(model->morph_target(idstring("box")), nullptr);
    ASSERT_NE(model->decal_surface(), nullptr);
    EXPECT_EQ(model->decal_surface()->mesh_object(0), model->object(idstring("box")));
    ASSERT_EQ(model->search_entries().size(), 1u);
    // The map element leads to a search entry for the lid itself. A handle of 0 or more marks the
    // entry as registered with the search.
    EXPECT_EQ(model->search_entries()[0].object, model->object(idstring("lid")));
    EXPECT_GE(model->search_entries()[0].handle, 0) << "registered while enabled";
    ASSERT_EQ(model->num_constraints(), 1u);
    EXPECT_EQ(model->constraint_name(0), idstring("weld"));
    const std::vector<vko::Animatable *> &list = model->update_list();
    // The casts bring the three different types to the common base that the update list holds. A
    // count of exactly 1 matters, since a part listed twice would be updated twice each time.
    for (vko::Animatable *part : {static_cast<vko::Animatable *>(strip), static_cast<vko::Animatable *>(sea),
                                  static_cast<vko::Animatable *>(model->bodies().front().get())}) {
        SCOPED_TRACE(part->name().s());
        EXPECT_EQ(std::count(list.begin(), list.end(), part), 1);
    }
}

// A cloth takes the next index under its name, is updated with the model
// and drawn with it, in its default group.
TEST_F(Build, AClothIsFoundUnderItsNameAndDrawnWithTheModel)
{
    // The cloth is made from the object g_a but has a name of its own, flag.
    object_file("flag.xml", R"(<object name="box"/><object name="g_a"/>
        <cloth name="flag" object="g_a" width="20" height="20" distance="10"/>)");
    SceneModel *model = build("flag.xml");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->cloths().size(), 1u);
    ps3_name_collision::Cloth *cloth = model->cloths().front().get();
    EXPECT_EQ(model->object(idstring("flag")), cloth);
    // The same rule as for other made parts: the first free index after the shared names equals
    // the size of the shared map.
    EXPECT_EQ(model->object_index(idstring("flag")), int32_t(data("flag.xml").object_index.size()));
    EXPECT_NE(model->object(idstring("g_a")), cloth) << "its source keeps its own name";
    const std::vector<vko::Animatable *> &list = model->update_list();
    EXPECT_EQ(std::count(list.begin(), list.end(), cloth), 1);
    const std::vector<vko::Renderable *> &drawn = model->renderables();
    // The cloth is checked in two places, the model's flat list of renderables and the culling
    // group below. It has to be in both, once each.
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), static_cast<vko::Renderable *>(cloth)), 1);
    std::vector<vko::CullingGroup *> groups;
    model->groups(groups);
    ASSERT_FALSE(groups.empty());
    const std::vector<vko::Renderable *> &grouped = groups.front()->renderables();
    EXPECT_EQ(std::count(grouped.begin(), grouped.end(), static_cast<vko::Renderable *>(cloth)), 1);
}

TEST_F(Build, EffectSurfacesAndSpawnersAreFoundByTheirNames)
{
    // Two effect surfaces and one spawner. The spawner's effect, smoke, is one of those the
    // fixture registered in SetUp.
    object_file("crate.xml", R"(<object name="box"/>
        <effect_surface name="e" effect="dust" object="box"/><effect_surface name="f" effect="mud" object="box"/>
        <effect_spawner name="puff" object="box" effect="smoke"/>)");
    SceneModel *model = build("crate.xml");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->effect_surfaces().size(), 2u);
    // Lookup by name and the list give the same object, with the surfaces in the order of the
    // file: e at 0 and f at 1. An unknown name gives null.
    EXPECT_EQ(model->effect_surface(idstring("f")), model->effect_surfaces()[1]);
    EXPECT_EQ(model->effect_surface(idstring("nope")), nullptr);
    const std::vector<vko::Renderable *> &drawn = model->renderables();
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), &model->effect_surfaces()[0]->renderable()), 1);
    effects_tng::EffectSpawner *spawner = model->effect_spawner(idstring("puff"));
    ASSERT_NE(spawner, nullptr);
    EXPECT_EQ(&spawner->object(), model->object(idstring("box")));
    EXPECT_EQ(spawner->description().effect, idstring("smoke"));
    EXPECT_EQ(model->effect_spawner(idstring("nope")), nullptr);
    // Scripts list them by their kind.
    model->script_objects_by_type(state(), idstring("effect_surface"));
    EXPECT_EQ(lua_objlen(state(), -1), 2u);
    // The call left its result table on the Lua stack. It is popped so that the stack is as it was
    // before.
    lua_pop(state(), 1);
}

// The configuration the object file names replaces the models' materials
// as the model is built, and the model records what it put on its atoms.
TEST_F(Build, TheMaterialConfigurationIsPutOnTheModelsAtoms)
{
    // The cache has to exist before the build that reads the configuration, and it is ended by
    // hand at the bottom of the test.
    auto cache = std::make_unique<vko::MaterialConfigurationCache>();
    write("materials/crate.xml", R"(<materials><material name="paint" glossiness="40"/></materials>)");
    // Written out in full, because object_file() has no way to add the materials attribute to the
    // vesko element.
    write("data/objects/painted.xml", R"(<dynamic_object>
        <vesko file="models/crate.vesko" orientation_object="box" materials="materials/crate.xml"/>
        <object name="g_a"/></dynamic_object>)");
    SceneModel *model = build("painted.xml");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->material_manager(), nullptr);
    vko::Material *configured = model->material_manager()->find(idstring("paint"));
    ASSERT_NE(configured, nullptr);
    EXPECT_TRUE(model->has_material_assigned(idstring("paint")));
    const auto assigned = model->assigned_materials().find(idstring("paint"));
    ASSERT_NE(assigned, model->assigned_materials().end());
    // The recorded materials must be the very object that the model's manager returns for the
    // name, not an equal copy.
    for (vko::Material *material : assigned->second)
        EXPECT_EQ(material, configured);
    // The models use materials of the configuration, so they are destroyed before the cache is
    // ended.
    models.clear();
    end_material_cache(cache);
}

// A rope takes the configuration's material of its name; an empty name or
// one the configuration lacks gives it none, and the model is still built.
TEST_F(Build, ARopeWhoseMaterialTheConfigurationLacksHasNone)
{
    auto cache = std::make_unique<vko::MaterialConfigurationCache>();
    write("materials/crate.xml", R"(<materials><material name="paint" glossiness="40"/></materials>)");
    const struct Case {
        const char *what;
        const char *material; // the attribute, or none
        bool configured;      // whether the rope gets the configuration's paint
    } cases[] = {
        {"the configuration's material", R"(material="paint")", true},
        {"an empty name", R"(material="")", false},
        {"no material", "", false},
        {"a material the configuration lacks", R"(material="missing")", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The position in the table gives each case its own file, roped0.xml to roped3.xml. With
        // one shared name, the cached data of the first case would answer for the rest.
        const std::string name = std::string("roped") + std::to_string(&c - cases) + ".xml";
        // The raw text leaves the rope element open after the space, so that the case's material
        // attribute, which may be nothing at all, can be added before the closing "/>".
        write("data/objects/" + name, std::string(R"(<dynamic_object>
            <vesko file="models/crate.vesko" orientation_object="box" materials="materials/crate.xml"/>
            <rope name="tow" radius="2" material_object_name="box" )") + c.material + "/></dynamic_object>");
        SceneModel *model = build(name);
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->ropes().size(), 1u);
        vko::Material *paint = model->material_manager()->find(idstring("paint"));
        ASSERT_NE(paint, nullptr);
        // The atom's material must be the configured object itself or null. Paint exists in every
        // case, so a null here comes from the rope's own attribute and not from a missing
        // configuration.
        EXPECT_EQ(model->ropes()[0]->atom().shader_parameters->material(), c.configured ? paint : nullptr);
    }
    models.clear();
    end_material_cache(cache);
}

// ---- vehicles
// The vehicle comes after the bodies, in the update list between the
// physics results and the wheel objects it places.
TEST_F(Build, AVehicleDescriptionMakesTheModelsVehicle)
{
    // The chassis names the body crate from BOX_BODY, and the only wheel places the object lid.
    object_file("car.xml", std::string(R"(<object name="box"/><object name="lid"/>)") + BOX_BODY +
                               R"(<vehicle><chassis body="crate"/><wheels><wheel object="lid"/></wheels></vehicle>)");
    SceneModel *model = build("car.xml");
    ASSERT_NE(model, nullptr);
    vko::VehicleInterface *vehicle = model->vehicle();
    ASSERT_NE(vehicle, nullptr);
    const std::vector<vko::Animatable *> &list = model->update_list();
    // Gives a position in the update list. An entry that is absent gives the list's size, which is
    // why the next line compares the vehicle's position with the size to prove it is there.
    const auto at = [&](const vko::Animatable *a) { return std::find(list.begin(), list.end(), a) - list.begin(); };
    ASSERT_LT(at(vehicle), std::ptrdiff_t(list.size()));
    // The vehicle reads the physics results of the step, so it comes after their marker in the
    // list, and the wheel object it moves comes after the vehicle, so that it is updated with the
    // new placement.
    EXPECT_LT(at(vko::PhysicsDummyAnimatable::instance()), at(vehicle));
    EXPECT_LT(at(vehicle), at(model->object(idstring("lid"))));
}

TEST_F(Build, ADescriptionThatCannotMakeAVehicleFailsTheBuild)
{
    // Eleven wheels, one above the limit of 10 named in the expected reason.
    std::string wheels;
    for (int i = 0; i < 11; ++i)
        wheels += "<wheel/>";
    // Each case breaks one rule. The two engine cases set one limit to 5500 and leave the rest
    // out, so the expected reasons rest on an optimal rpm of 5500 when none is given. The last
    // names a body, keel, that the file does not declare; the others use the existing body, so the
    // chassis is not what fails.
    const struct Case {
        std::string vehicle;
        const char *reason;
    } cases[] = {
        {"<chassis body=\"crate\"/><wheels>" + wheels + "</wheels>", "more than 10 wheels"},
        {R"(<chassis body="crate"/><wheels><wheel suspension_length="0"/></wheels>)",
         "a wheel's suspension length is not above 0"},
        {R"(<chassis body="crate"/><wheels><wheel mass="0"/></wheels>)", "a wheel's mass is not above 0"},
        {R"(<chassis body="crate"/><engine min_rpm="5500"/>)", "the minimum rpm equals the optimal rpm"},
        {R"(<chassis body="crate"/><engine max_rpm="5500"/>)", "the optimal rpm equals the maximum rpm"},
        {R"(<chassis body="keel"/>)", "[Vehicle] Could not find chassis body."},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string name = "wreck" + std::to_string(++n) + ".xml";
        object_file(name, std::string(R"(<object name="box"/>)") + BOX_BODY + "<vehicle>" + c.vehicle + "</vehicle>");
        ChannelCapture err(vko::ERR);
        // An impossible vehicle gives no model at all, unlike an unknown occluder or group member,
        // which is skipped. It is reported in the log and not thrown.
        EXPECT_EQ(build(name), nullptr);
        EXPECT_NE(err.text().find("[SceneModelLoader] No vehicle for " + name + ": "), std::string::npos) << err.text();
        EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
        // The vehicle is made after the model has taken its reference to the file's data, so
        // giving up at that point has to release it again.
        EXPECT_EQ(data(name).reference_count, 0);
    }
}

} // namespace
