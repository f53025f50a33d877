#include "veskox/render/model.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/geometry.h"
#include "veskox/render/geometryproducer.h"
#include "veskox/render/renderingenvironment.h"
#include "veskox/render/renderstatefreezer.h"
#include "veskox/scene/authortag.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Records name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;

enum Id : uint32_t {
    STEEL = 1, GLASS, GROUP, ROOT, BONE_A, BONE_B, SKIN, LAMP, LIGHTS, HULL, UNNAMED, MESH, TRIANGLES, VERTICES, INDICES, TAG
};

std::string geometry_record()
{
    RecordBody body;
    body.u32(3).u32(1).u32(vko::CT_FLOAT3).u32(1); // three vertices, positions only
    for (int i = 0; i < 9; ++i)
        body.f32(static_cast<float>(i));
    return body.text("mesh").str();
}

std::string topology_record()
{
    RecordBody body;
    body.u32(3).u32(3);
    body.bytes(std::string("\0\0\1\0\2\0", 6)).u32(3).bytes(std::string("\0\0\1", 3));
    return body.text("triangles").str();
}

// A small ship: two materials in a group, a skeleton of three objects with
// its skin, a lamp in a light set, a named model with three atoms that uses
// all of them, an unnamed one with a single atom, the stored mesh and its
// producers, and an author tag. Records are in the order an exporter writes
// them: what a model uses while its record is read comes first.
std::vector<ObjectRecord> ship()
{
    vko::Matrix4 lifted;
    lifted.set_translation(vko::Vector3(0, 0, 5));
    ModelFields hull{.transform = {.parent = ROOT},
                     .geometry_producer = VERTICES,
                     .index_producer = INDICES,
                     .atoms = {{7, 0, 1, 0, 3, 0}, {8, 0, 1, 0, 3, 1}, {9, 0, 1, 0, 3, 0}},
                     .material_group = GROUP,
                     .light_set = LIGHTS,
                     .flags = 5,
                     .bones = SKIN};
    ModelFields unnamed{.transform = {.parent = ROOT}, .atoms = {{1, 0, 1, 0, 3, 1}}, .material_group = GROUP};
    return {
        {vko::Material::TYPE_ID, STEEL, material_record("steel")},
        {vko::Material::TYPE_ID, GLASS, material_record("glass")},
        {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({STEEL, GLASS})},
        {vko::Object3D::TYPE_ID, ROOT, object3d_record("root", {.local = lifted})},
        {vko::Object3D::TYPE_ID, BONE_A, object3d_record("bone_a", {.parent = ROOT})},
        {vko::Object3D::TYPE_ID, BONE_B, object3d_record("bone_b", {.parent = BONE_A})},
        {vko::SkinBones::TYPE_ID, SKIN, skin_bones_record({{{0, 1}, {1}}, ROOT, {BONE_A, BONE_B}})},
        {vko::Light::TYPE_ID, LAMP, light_record("lamp", ROOT, 100)},
        {vko::LightSet::TYPE_ID, LIGHTS, RecordBody().text("lights").bytes(reference_list({LAMP, 0})).str()},
        {vko::Geometry::TYPE_ID, MESH, geometry_record()},
        {vko::Topology::TYPE_ID, TRIANGLES, topology_record()},
        {vko::PassThroughGP::TYPE_ID, VERTICES, RecordBody().u32(MESH).u32(TRIANGLES).str()},
        {vko::TopologyIP::TYPE_ID, INDICES, RecordBody().u32(TRIANGLES).str()},
        {vko::Model::TYPE_ID, HULL, model_record("hull", hull)},
        {vko::Model::TYPE_ID, UNNAMED, model_record("", unnamed)},
        {vko::AuthorTag::TYPE_ID, TAG, RecordBody().text("tag").text("someone").text("ship.max").u32(3).str()},
    };
}

struct ModelFile : ::testing::Test {
    vko::Vesko root;
    vko::ObjectDatabase database;

    void load(const std::string &bytes)
    {
        vko::Archive in = file_archive(bytes, "ship.vesko");
        database.load_content(in);
    }
    template <class T> T &object(const std::string &name)
    {
        for (vko::PersistentObject *object : database.objects()) {
            if (object->name().s() == name && dynamic_cast<T *>(object))
                return dynamic_cast<T &>(*object);
        }
        throw std::runtime_error("no " + name);
    }
    template <class T> T &only()
    {
        for (vko::PersistentObject *object : database.objects()) {
            if (auto *typed = dynamic_cast<T *>(object))
                return *typed;
        }
        throw std::runtime_error("none");
    }
    static std::vector<std::string> atom_names(const vko::Model &model)
    {
        std::vector<std::string> names;
        for (const vko::RenderAtomRecord &atom : model.atoms())
            names.push_back(atom.name.s());
        return names;
    }
};

TEST_F(ModelFile, LoadsWithItsAtomsNamedAndMaterialsChosen)
{
    load(object_file(ship()));
    ASSERT_EQ(database.objects().size(), 16u);
    auto &steel = object<vko::Material>("steel");
    auto &glass = object<vko::Material>("glass");
    auto &hull = object<vko::Model>("hull");
    auto &unnamed = object<vko::Model>("");
    auto &lamp = object<vko::Light>("lamp");
    auto &lights = object<vko::LightSet>("lights");
    auto &root_object = object<vko::Object3D>("root");

    EXPECT_EQ(hull.materials(), (std::vector<vko::Material *>{&steel, &glass, &steel}));
    EXPECT_EQ(atom_names(hull), (std::vector<std::string>{"hull:steel", "hull:glass", "hull:steel"}));
    EXPECT_EQ(unnamed.materials(), (std::vector<vko::Material *>{&glass}));
    EXPECT_EQ(atom_names(unnamed), (std::vector<std::string>{"MODEL_WITHOUT_NAME:glass"}));

    const vko::RenderAtomRecord &atom = hull.atoms()[1];
    EXPECT_EQ(atom.tag, 8u);
    EXPECT_EQ(atom.primitive_kind, 3u);
    EXPECT_EQ(atom.vertex_count, 3u);
    EXPECT_EQ(atom.geometry_producers, std::vector<vko::GeometryProducer *>{&only<vko::PassThroughGP>()});
    EXPECT_EQ(atom.index_producer, &only<vko::TopologyIP>());
    EXPECT_EQ(only<vko::PassThroughGP>().geometry(), &only<vko::Geometry>());
    EXPECT_EQ(only<vko::PassThroughGP>().database(), &database);
    EXPECT_EQ(only<vko::TopologyIP>().topology()->indices, (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(only<vko::Geometry>().vertex_size(), 12u);

    EXPECT_EQ(hull.light_set, &lights);
    EXPECT_EQ(lights.lights(), (std::vector<vko::Light *>{&lamp, nullptr}));
    EXPECT_EQ(unnamed.light_set, nullptr);
    EXPECT_EQ(unnamed.bones, nullptr);
    // The scene description sets model and light flags after loading.
    EXPECT_EQ(hull.flags, 0u);
    EXPECT_EQ(lamp.flags(), 4u);
    EXPECT_EQ(lamp.kind(), vko::Light::SPOT);
    EXPECT_FLOAT_EQ(lamp.derived().inverse_far_range_squared, 0.0001f);
    EXPECT_EQ(hull.bounding_volume.flags, 6u);

    auto &skin = dynamic_cast<vko::SkinBones &>(*hull.bones);
    EXPECT_EQ(skin.root, &root_object);
    EXPECT_EQ(skin.bones, (std::vector<vko::Object3D *>{&object<vko::Object3D>("bone_a"), &object<vko::Object3D>("bone_b")}));
    EXPECT_EQ(skin.groups, (std::vector<std::vector<uint32_t>>{{0, 1}, {1}}));
    EXPECT_EQ(skin.bind_matrices[1].translation(), vko::Vector3(1, 0, 0));
    EXPECT_EQ(skin.skin_matrices().size(), 2u);
    EXPECT_TRUE(skin.name() == vko::idstring());

    // Children in file order; world transforms follow the parent.
    EXPECT_EQ(root_object.children(),
              (std::vector<vko::Object3D *>{&object<vko::Object3D>("bone_a"), &lamp, &hull, &unnamed}));
    EXPECT_EQ(hull.world_matrix().translation(), vko::Vector3(0, 0, 5));

    auto &tag = only<vko::AuthorTag>();
    EXPECT_EQ(tag.first(), "someone");
    EXPECT_EQ(tag.second(), "ship.max");
    EXPECT_EQ(tag.value(), 3u);
}

// Materials named later in the file than their group reach the atoms once
// every reference is patched.
TEST_F(ModelFile, MaterialsAfterTheirGroupAreFound)
{
    std::vector<ObjectRecord> records = ship();
    std::rotate(records.begin(), records.begin() + 2, records.begin() + 3); // the group first
    load(object_file(records));
    EXPECT_EQ(atom_names(object<vko::Model>("hull")), (std::vector<std::string>{"hull:steel", "hull:glass", "hull:steel"}));
}

TEST_F(ModelFile, SavedAndReadAgainIsTheSameFile)
{
    load(object_file(ship()));
    std::vector<const vko::PersistentObject *> objects(database.objects().begin(), database.objects().end());
    const std::string saved = saved_object_file(objects);
    vko::ObjectDatabase again;
    vko::Archive in = file_archive(saved, "again.vesko");
    again.load_content(in);
    std::vector<const vko::PersistentObject *> reloaded(again.objects().begin(), again.objects().end());
    EXPECT_EQ(saved_object_file(reloaded), saved);
}

TEST_F(ModelFile, ClonesFollowTheirOwnSkeletonAndRenameTheirAtoms)
{
    load(object_file(ship()));
    auto &hull = object<vko::Model>("hull");
    auto &root_object = object<vko::Object3D>("root");
    for (vko::PersistentObject *object : database.objects()) {
        if (auto *model = dynamic_cast<vko::Model *>(object))
            model->set_name_prefix(vko::idstring("ship_01"));
    }
    vko::CloneManager clones;
    const auto &set = *clones.find_set(clones.clone({&root_object}));
    auto &root_copy = dynamic_cast<vko::Object3D &>(*set.front().object);
    ASSERT_NE(&root_copy, &root_object);
    ASSERT_EQ(root_copy.children().size(), 4u);
    auto &hull_copy = dynamic_cast<vko::Model &>(*root_copy.children()[2]);
    EXPECT_NE(&hull_copy, &hull);
    EXPECT_EQ(atom_names(hull_copy), (std::vector<std::string>{"ship_01:hull:steel", "ship_01:hull:glass", "ship_01:hull:steel"}));
    EXPECT_EQ(atom_names(hull), (std::vector<std::string>{"hull:steel", "hull:glass", "hull:steel"}));
    // Materials, the light set and the index producer are shared.
    EXPECT_EQ(hull_copy.materials(), hull.materials());
    EXPECT_EQ(hull_copy.light_set, hull.light_set);
    EXPECT_EQ(hull_copy.atoms()[0].index_producer, hull.atoms()[0].index_producer);
    // The skin is copied and follows the copied bones.
    auto &skin_copy = dynamic_cast<vko::SkinBones &>(*hull_copy.bones);
    EXPECT_NE(&skin_copy, hull.bones);
    EXPECT_EQ(skin_copy.root, &root_copy);
    ASSERT_EQ(skin_copy.bones.size(), 2u);
    EXPECT_EQ(skin_copy.bones[0], root_copy.children()[0]);
    EXPECT_EQ(skin_copy.bones[1]->parent(), skin_copy.bones[0]);
    EXPECT_EQ(dynamic_cast<vko::Light *>(root_copy.children()[1])->kind(), vko::Light::SPOT);
}

// A light set reports its new list when read; in deferred rendering the
// freezer hands it to the render side at the next flush, also for an empty
// set.
TEST_F(ModelFile, LightSetsReportTheirListWhenRead)
{
    vko::RenderStateFreezer freezer(true);
    vko::RenderingEnvironment environment(true);
    std::vector<ObjectRecord> records = ship();
    records.push_back({vko::LightSet::TYPE_ID, 99, RecordBody().text("none").u32(0).str()});
    load(object_file(records));
    auto &lights = object<vko::LightSet>("lights");
    auto &none = object<vko::LightSet>("none");
    EXPECT_TRUE(lights.render_lights().empty());
    freezer.flush(false);
    EXPECT_EQ(lights.render_lights(), lights.lights());
    EXPECT_TRUE(none.render_lights().empty());
    lights.remove_light(nullptr);
    lights.add_light(&object<vko::Light>("lamp"));
    EXPECT_EQ(lights.render_lights().size(), 2u);
    freezer.flush(false);
    EXPECT_EQ(lights.render_lights(), (std::vector<vko::Light *>{lights.lights()[0], lights.lights()[1]}));
    EXPECT_EQ(lights.lights().size(), 2u);
}

// A model's references that name objects of other classes load as none,
// one warning each; the material group too, which leaves the model no
// materials.
TEST_F(ModelFile, ReferencesToOtherClassesLoadAsNone)
{
    std::vector<ObjectRecord> records = ship();
    for (ObjectRecord &record : records) {
        if (record.reference_id == UNNAMED)
            record.body = model_record("", {.geometry_producer = MESH,
                                            .index_producer = TAG,
                                            .atoms = {},
                                            .material_group = STEEL,
                                            .light_set = LAMP,
                                            .bones = ROOT});
    }
    ChannelCapture warnings(vko::WRN);
    load(object_file(records));
    const std::string wrong = "[ReferenceMap] ship.vesko: reference id ";
    const std::string held = ", not of the class its field holds; the field stays null\n";
    const auto names = [&](uint32_t id, uint32_t type_id) {
        std::ostringstream text;
        text << wrong << id << " names an object of type id " << std::hex << type_id << held;
        return text.str();
    };
    // In the order the ids are registered: the tag comes after the model.
    EXPECT_EQ(warnings.text(), names(MESH, vko::Geometry::TYPE_ID) + names(STEEL, vko::Material::TYPE_ID) +
                                   names(LAMP, vko::Light::TYPE_ID) + names(ROOT, vko::Object3D::TYPE_ID) +
                                   names(TAG, vko::AuthorTag::TYPE_ID));
    vko::Model *unnamed = nullptr;
    for (vko::PersistentObject *object : database.objects())
        if (object->name().s().empty() && object->type_id() == vko::Model::TYPE_ID)
            unnamed = dynamic_cast<vko::Model *>(object);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(unnamed->geometry_producer, nullptr);
    EXPECT_EQ(unnamed->index_producer, nullptr);
    EXPECT_EQ(unnamed->light_set, nullptr);
    EXPECT_EQ(unnamed->bones, nullptr);
    EXPECT_TRUE(unnamed->materials().empty());
    EXPECT_EQ(object<vko::Model>("hull").materials().size(), 3u);
}

// Model files are untrusted: every damage is the file's error, and nothing
// of the file stays loaded.
TEST_F(ModelFile, DamagedFilesAreRefused)
{
    auto replace = [](uint32_t id, std::string body) {
        return [id, body](std::vector<ObjectRecord> &records) {
            for (ObjectRecord &record : records)
                if (record.reference_id == id)
                    record.body = body;
        };
    };
    vko::Matrix4 skewed;
    skewed.m[1][0] = 0.001f;
    struct Case {
        const char *what;
        std::function<void(std::vector<ObjectRecord> &)> damage;
        std::string message;
    } cases[] = {
        {"the group after the model",
         [](std::vector<ObjectRecord> &r) { std::rotate(r.begin() + 2, r.begin() + 3, r.end()); },
         "[Model] the material group (reference id 3) comes after the model or is missing of model 'hull' in "
         "'ship.vesko'"},
        {"a material index past the group",
         replace(UNNAMED, model_record("", {.atoms = {{1, 0, 1, 0, 3, 2}}, .material_group = GROUP})),
         "[Model] material index 2 of atom 0 is not below the 2 materials of its group of model '' in 'ship.vesko'"},
        {"atoms without a group",
         replace(UNNAMED, model_record("", {.atoms = {{1, 0, 1, 0, 3, 0}}})),
         "[Model] material index 0 of atom 0 is not below the 0 materials of its group of model '' in 'ship.vesko'"},
        {"a bone group naming a bone the skin lacks",
         replace(SKIN, skin_bones_record({{{0, 2}}, ROOT, {BONE_A, BONE_B}})),
         "[SkinBones] bone index 2 is not below the 2 bones of 'ship.vesko'"},
        {"a texture channel past the last",
         replace(STEEL, material_record("steel", {{4, GLASS}})),
         "[Material] texture channel 4 of 'steel' is not one of the 4 channels in 'ship.vesko'"},
        {"a pivot that is not the identity",
         replace(BONE_B, object3d_record("bone_b", {.pivot = skewed, .parent = BONE_A})),
         "Non-identity pivot in object bone_b"},
        {"an object that is its own ancestor",
         replace(ROOT, object3d_record("root", {.parent = BONE_B})),
         "Object3D: bone_b would become its own ancestor"},
        {"32 channel slots", replace(ROOT, object3d_record("root", {.channels = std::vector<uint32_t>(32, 0)})),
         "engine/veskox/veskox/animation:33 s < 32 "},
        {"a geometry of an unknown channel type",
         replace(MESH, RecordBody().u32(3).u32(1).u32(9).u32(1).str()),
         "[Geometry] unknown channel type 9 in 'ship.vesko'"},
        {"more vertices than the file holds",
         replace(MESH, RecordBody().u32(0x40000000).u32(1).u32(4).u32(1).str()),
         "[Geometry] 17179869184 bytes of vertices do not fit in the 0 bytes left of 'ship.vesko'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ObjectRecord> records = ship();
        c.damage(records);
        const std::string message = message_of([&] { load(object_file(records)); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_TRUE(database.objects().empty());
    }
}

} // namespace
