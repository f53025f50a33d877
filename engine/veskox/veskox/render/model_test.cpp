/*
 * Tests models from file to draw call: helpers write object records into byte strings in memory,
 * an ObjectDatabase loads them, and the tests compare the objects, or the bytes they save to, with
 * fixed expectations. Two files recur: the ship, with skeleton, lights and key tracks, and the
 * deck, a mesh of four triangles for reordering, merging and rendering. Merger functions sit in a
 * table shared by the whole process, so tests that depend on them install their own through a
 * Mergers object on the stack. Technique atoms derive from atoms, templates and mergers, so a test
 * puts those in place before it builds the lists.
 */
#include "veskox/render/model.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplate.h"
#include "veskox/device/texture.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/lightsorter.h"
#include "veskox/scene/authortag.h"
#include "veskox/scene/bones.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/light.h"
#include "veskox/scene/lightset.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Records name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;

// Reference ids of the ship's records. They start at 1 because 0 in a reference field stands for
// no object, as in the light list {LAMP, 0}, which loads as the lamp and a null. They need not
// follow the file order: MESH is 12 but is written before HULL, which is 10. Error texts quote
// them, so GROUP has to stay 3 for the message that says "reference id 3".
enum Id : uint32_t {
    STEEL = 1, GLASS, GROUP, ROOT, BONE_A, BONE_B, SKIN, LAMP, LIGHTS, HULL, UNNAMED, MESH, TRIANGLES, VERTICES, INDICES, TAG,
    SWAY, SPIN, MAST
};

// Asks whether two materials set up rendering alike, so two different material objects may pass.
// It goes through the atoms' shader parameters, which therefore have to be linked to their entries
// before a merge is tried.
bool same_material(const vko::RenderAtomRecord &atom, const vko::RenderAtomRecord &other)
{
    return atom.shader_parameters->material()->same_render_setup(*other.shader_parameters->material());
}
// Stricter than same_material: only the very same material object passes, compared by pointer.
// Steel and glass therefore stay apart here even if their render setups should be equal.
bool one_material(const vko::RenderAtomRecord &atom, const vko::RenderAtomRecord &other)
{
    return atom.shader_parameters->material() == other.shader_parameters->material();
}
// Agrees to every pair, so atoms that still stay separate were kept apart by the model's own
// conditions and not by the merger.
bool always(const vko::RenderAtomRecord &, const vko::RenderAtomRecord &) { return true; }
bool never(const vko::RenderAtomRecord &, const vko::RenderAtomRecord &) { return false; }

// Puts the test's mergers in place and the process's back afterwards.
struct Mergers {
    // The member initialisers run before the body, so the functions in force are read before
    // register_merger_function replaces them. Either argument may be null, which leaves the
    // technique without a merger as far as find_merger_function can tell.
    Mergers(vko::MergerFunction shaded, vko::MergerFunction shadow)
        : _default(vko::find_merger_function(vko::idstring("default"))),
          _shadow(vko::find_merger_function(vko::idstring("shadow_caster")))
    {
        vko::register_merger_function(vko::idstring("default"), shaded);
        vko::register_merger_function(vko::idstring("shadow_caster"), shadow);
    }
    // Runs at the end of the scope, also when a failed ASSERT returns early or an exception leaves
    // the test, so one test's mergers do not reach the next. Nested objects unwind in reverse
    // order, each putting back what it found.
    ~Mergers()
    {
        vko::register_merger_function(vko::idstring("default"), _default);
        vko::register_merger_function(vko::idstring("shadow_caster"), _shadow);
    }
    vko::MergerFunction _default, _shadow;
};

// Layout: vertex count, channel count, then type and semantic of the one channel, the vertex data,
// and the name last. The nine floats 0 to 8 make the vertices (0, 1, 2), (3, 4, 5) and (6, 7, 8),
// 12 bytes each.
std::string geometry_record()
{
    RecordBody body;
    body.u32(3).u32(1).u32(vko::CT_FLOAT3).u32(1); // three vertices, positions only
    for (int i = 0; i < 9; ++i)
        body.f32(static_cast<float>(i));
    return body.text("mesh").str();
}

// The one triangle four times, each wound its own way round.
const std::vector<uint16_t> SHIP_INDICES = {0, 1, 2, 1, 2, 0, 2, 0, 1, 0, 2, 1};

// Layout: primitive kind, index count, the indices as two raw bytes each in the machine's byte
// order, a counted run of bytes, and the name last. The count is taken from SHIP_INDICES, so the
// list can grow without a change here; the atoms' ranges in ship() would have to follow.
std::string topology_record()
{
    RecordBody body;
    body.u32(3).u32(static_cast<uint32_t>(SHIP_INDICES.size()));
    for (uint16_t index : SHIP_INDICES)
        body.bytes(std::string(reinterpret_cast<const char *>(&index), 2));
    // The length is passed explicitly because the literal begins with zero bytes; built from the
    // literal alone, the string would end at the first of them and be empty, while the count
    // before it says 3.
    body.u32(3).bytes(std::string("\0\0\1", 3));
    return body.text("triangles").str();
}

// A small ship: two materials in a group, a skeleton of three objects with
// its skin, a lamp in a light set, a named model with four atoms over both
// materials that uses all of them, an unnamed one with a single atom, the
// stored mesh and its producers, an author tag, and a mast swaying on a
// looping key track with a spin track that is switched off. Records are in
// the order an exporter writes them: what a model uses while its record is
// read comes first.
std::vector<ObjectRecord> ship()
{
    // Only the root is moved. Whatever hangs below it without a transform of its own must then
    // show the translation (0, 0, 5) in its world matrix, which is how the tests see that parents
    // are followed.
    vko::Matrix4 lifted;
    lifted.set_translation(vko::Vector3(0, 0, 5));
    // An atom reads tag, first vertex, primitive count, first index, vertex count, material index:
    // {8, 0, 1, 3, 3, 1} is tag 8, one triangle from index 3 over three vertices, in glass. The
    // four atoms start at 0, 3, 6 and 9 and so cover the 12 indices once each, which reordering
    // requires. The flags are 5 so that a test can see loading clear them.
    ModelFields hull{.transform = {.parent = ROOT},
                     .geometry_producer = VERTICES,
                     .index_producer = INDICES,
                     .atoms = {{7, 0, 1, 0, 3, 0}, {8, 0, 1, 3, 3, 1}, {9, 0, 1, 6, 3, 0}, {10, 0, 1, 9, 3, 1}},
                     .material_group = GROUP,
                     .light_set = LIGHTS,
                     .flags = 5,
                     .bones = SKIN};
    // Has no producers, so its atom range has nothing to be measured against at load, and its
    // vertex and triangle counts are 0. The damage cases replace this record to try out bad
    // indices and ranges.
    ModelFields unnamed{.transform = {.parent = ROOT}, .atoms = {{1, 0, 1, 0, 3, 1}}, .material_group = GROUP};
    // Positions in this list matter to the tests. Two of them rotate it on the assumption that
    // steel, glass and group are its first three entries, and the root's children come out in
    // record order (bone_a, lamp, hull, unnamed), which the clone test indexes by number. A new
    // record is best added at the end.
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
        {vko::LinearVector3Controller::TYPE_ID, SWAY,
         RecordBody().text("sway").u32(2).f32(0).f32(4).u32(2).f32(0).f32(0).f32(0).f32(0).f32(4).f32(0).f32(0).f32(1).str()},
        {vko::QuatStepRotationController::TYPE_ID, SPIN,
         RecordBody().text("spin").u32(3).f32(0).f32(2).u32(1).f32(0).f32(0).f32(0).f32(0).f32(1).str()},
        {vko::Object3D::TYPE_ID, MAST, object3d_record("mast", {.channels = {SWAY, SPIN}})},
    };
}

// The root is declared before the database, so it exists when objects are loaded and is destroyed
// after they are gone.
struct ModelFile : ::testing::Test {
    vko::Vesko root;
    vko::ObjectDatabase database;

    // The archive name is part of the expectations: load errors and warnings quote 'ship.vesko'.
    // Errors leave this method as exceptions, which the damage test catches for their text.
    void load(const std::string &bytes)
    {
        vko::Archive in = file_archive(bytes, "ship.vesko");
        database.load_content(in);
    }
    // Matches name and class together, since a name alone is not unique: the skin and the unnamed
    // model both answer to the empty name. The first match in database order wins. A miss throws,
    // so a test ends with a message instead of going on with a null reference.
    template <class T> T &object(const std::string &name)
    {
        for (vko::PersistentObject *object : database.objects()) {
            if (object->name().s() == name && dynamic_cast<T *>(object))
                return dynamic_cast<T &>(*object);
        }
        throw std::runtime_error("no " + name);
    }
    // Returns the first object of the class in database order and does not look for a second, so
    // it suits classes that the file holds once, such as the geometry or the topology.
    template <class T> T &only()
    {
        for (vko::PersistentObject *object : database.objects()) {
            if (auto *typed = dynamic_cast<T *>(object))
                return *typed;
        }
        throw std::runtime_error("none");
    }
    // Static and given the model, so that it also serves clones and models loaded into another
    // database.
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
    // One object for each of the 19 records; nothing is dropped or created on the side.
    ASSERT_EQ(database.objects().size(), 19u);
    auto &steel = object<vko::Material>("steel");
    auto &glass = object<vko::Material>("glass");
    auto &hull = object<vko::Model>("hull");
    auto &unnamed = object<vko::Model>("");
    auto &lamp = object<vko::Light>("lamp");
    auto &lights = object<vko::LightSet>("lights");
    auto &root_object = object<vko::Object3D>("root");

    // The file stores the indices 0, 1, 0, 1 into the group {steel, glass}; loading turns them
    // into one material pointer per atom.
    EXPECT_EQ(hull.materials(), (std::vector<vko::Material *>{&steel, &glass, &steel, &glass}));
    EXPECT_EQ(atom_names(hull), (std::vector<std::string>{"hull:steel", "hull:glass", "hull:steel", "hull:glass"}));
    EXPECT_EQ(unnamed.materials(), (std::vector<vko::Material *>{&glass}));
    EXPECT_EQ(atom_names(unnamed), (std::vector<std::string>{"MODEL_WITHOUT_NAME:glass"}));

    // The second atom was written as {8, 0, 1, 3, 3, 1}. Its primitive kind is not in that row; it
    // comes from the model's atom word, which all its atoms share.
    const vko::RenderAtomRecord &atom = hull.atoms()[1];
    EXPECT_EQ(atom.tag, 8u);
    EXPECT_EQ(atom.primitive_kind, 3u);
    EXPECT_EQ(atom.vertex_count, 3u);
    EXPECT_EQ(atom.geometry_producers, std::vector<vko::GeometryProducer *>{&only<vko::PassThroughGP>()});
    EXPECT_EQ(atom.index_producer, &only<vko::TopologyIP>());
    EXPECT_EQ(only<vko::PassThroughGP>().geometry(), &only<vko::Geometry>());
    EXPECT_EQ(only<vko::PassThroughGP>().database(), &database);
    EXPECT_EQ(only<vko::TopologyIP>().topology()->indices, SHIP_INDICES);
    // Three floats of four bytes: the mesh has positions and no other channel.
    EXPECT_EQ(only<vko::Geometry>().vertex_size(), 12u);

    EXPECT_EQ(hull.light_set, &lights);
    // The 0 in the stored list keeps its place as a null entry; it is not skipped.
    EXPECT_EQ(lights.lights(), (std::vector<vko::Light *>{&lamp, nullptr}));
    EXPECT_EQ(unnamed.light_set, nullptr);
    EXPECT_EQ(unnamed.bones, nullptr);
    // The scene description sets model and light flags after loading.
    EXPECT_EQ(hull.flags, 0u);
    EXPECT_EQ(lamp.flags(), 4u);
    EXPECT_EQ(lamp.kind(), vko::Light::SPOT);
    // The lamp was written with a far range of 100, and 1 / (100 * 100) is 0.0001.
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
    // The hull has no translation of its own; the 5 comes from the root above it.
    EXPECT_EQ(hull.world_matrix().translation(), vko::Vector3(0, 0, 5));

    auto &tag = only<vko::AuthorTag>();
    EXPECT_EQ(tag.first(), "someone");
    EXPECT_EQ(tag.second(), "ship.max");
    EXPECT_EQ(tag.value(), 3u);

    // The mast's tracks: slot 0 sways and loops, slot 1 is switched off.
    auto &mast = object<vko::Object3D>("mast");
    auto &sway = object<vko::LinearVector3Controller>("sway");
    auto &spin = object<vko::QuatStepRotationController>("spin");
    EXPECT_EQ(mast.controller(0), &sway);
    EXPECT_EQ(mast.controller(1), &spin);
    EXPECT_TRUE(sway.keys.loop);
    EXPECT_FALSE(sway.keys.empty);
    EXPECT_TRUE(spin.keys.loop);
    EXPECT_TRUE(spin.keys.empty);
    // Starts with 9 in every component, so one that evaluate failed to write would show. The keys
    // are (0, 0, 0) at time 0 and (0, 0, 1) at time 4; time 6 wraps around the length of 4 to 2,
    // and 2 / 4 of the way gives 0.5 in z.
    vko::Vector3 position(9, 9, 9);
    sway.evaluate(6, position); // 6 wraps to 2, halfway
    EXPECT_EQ(position, vko::Vector3(0, 0, 0.5f));
}

// Materials named later in the file than their group reach the atoms once
// every reference is patched.
TEST_F(ModelFile, MaterialsAfterTheirGroupAreFound)
{
    std::vector<ObjectRecord> records = ship();
    // Turns steel, glass, group into group, steel, glass. When the group is read, its two ids name
    // objects that do not exist yet, yet the group still comes before both models, so only the
    // patching of references is put to the test.
    std::rotate(records.begin(), records.begin() + 2, records.begin() + 3); // the group first
    load(object_file(records));
    EXPECT_EQ(atom_names(object<vko::Model>("hull")),
              (std::vector<std::string>{"hull:steel", "hull:glass", "hull:steel", "hull:glass"}));
}

// What a file loads saves as the same file, read again or not, and also
// after every model reordered its atoms (the skinned hull keeps its order;
// mergers that join nothing leave every model as it was).
TEST_F(ModelFile, SavedAndReadAgainIsTheSameFile)
{
    // Writes every object of a database in its own order, the order of loading, so that two
    // databases with the same content give the same bytes.
    const auto save_all = [](vko::ObjectDatabase &files) {
        return saved_object_file({files.objects().begin(), files.objects().end()});
    };
    // The same lookup as object(), for a database other than the fixture's. The return type is
    // spelled out because a deduced one would drop the reference, and the tests would work on a
    // copy of the model.
    const auto hull_of = [](vko::ObjectDatabase &files) -> vko::Model & {
        for (vko::PersistentObject *object : files.objects()) {
            if (object->name().s() == "hull" && dynamic_cast<vko::Model *>(object))
                return dynamic_cast<vko::Model &>(*object);
        }
        throw std::runtime_error("no hull");
    };
    load(object_file(ship()));
    // The first save is the yardstick, not the bytes that were loaded: saving numbers objects by
    // their place in the file, so the hull, written as id 10, becomes 14, and its flags of 5 were
    // cleared while loading.
    const std::string saved = save_all(database);
    vko::ObjectDatabase again;
    vko::Archive in = file_archive(saved, "again.vesko");
    again.load_content(in);
    EXPECT_EQ(save_all(again), saved);

    for (vko::MergerFunction merger : {&one_material, &never}) {
        SCOPED_TRACE(merger == &never ? "never" : "one material");
        // Lives for one round of the loop, so the second pair of mergers is installed only after
        // the first has been taken out again.
        Mergers mergers(merger, merger);
        for (vko::PersistentObject *object : again.objects()) {
            if (auto *model = dynamic_cast<vko::Model *>(object))
                model->optimize_atom_order();
        }
        EXPECT_EQ(save_all(again), saved);
    }

    // Without its skin the hull's steel atoms move before the glass ones,
    // their triangles with them; the unnamed model's first triangle stays.
    std::vector<ObjectRecord> records = ship();
    // The new hull record differs from the ship's in having no skin, which is what lets its atoms
    // move. Light set, flags and the other records play no part in the order.
    for (ObjectRecord &record : records) {
        if (record.reference_id == HULL)
            record.body = model_record("hull", {.transform = {.parent = ROOT},
                                                .geometry_producer = VERTICES,
                                                .index_producer = INDICES,
                                                .atoms = {{7, 0, 1, 0, 3, 0}, {8, 0, 1, 3, 3, 1}, {9, 0, 1, 6, 3, 0},
                                                          {10, 0, 1, 9, 3, 1}},
                                                .material_group = GROUP});
    }
    vko::ObjectDatabase unskinned;
    vko::Archive plain = file_archive(object_file(records), "unskinned.vesko");
    unskinned.load_content(plain);
    Mergers mergers(&one_material, &one_material);
    for (vko::PersistentObject *object : unskinned.objects()) {
        if (auto *model = dynamic_cast<vko::Model *>(object))
            model->optimize_atom_order();
    }
    vko::Model &hull = hull_of(unskinned);
    std::vector<uint32_t> tags;
    for (const vko::RenderAtomRecord &atom : hull.atoms())
        tags.push_back(atom.tag);
    // Steel is atoms 7 and 9, glass 8 and 10. The group of the first atom comes first, and within
    // a group the atoms keep their old sequence.
    EXPECT_EQ(tags, (std::vector<uint32_t>{7, 9, 8, 10}));
    // Each atom's three indices travel with it: 0 1 2 (tag 7), 2 0 1 (tag 9, before at 6), 1 2 0
    // (tag 8, before at 3), 0 2 1 (tag 10). The corner order inside a triangle stays, since it
    // sets the winding.
    EXPECT_EQ(hull.index_producer->topology()->indices, (std::vector<uint16_t>{0, 1, 2, 2, 0, 1, 1, 2, 0, 0, 2, 1}));
    const std::string reordered = save_all(unskinned);
    vko::ObjectDatabase reread;
    vko::Archive back = file_archive(reordered, "reordered.vesko");
    reread.load_content(back);
    EXPECT_EQ(save_all(reread), reordered);
    // The reread model makes these names from the stored material indices, so they also show that
    // the indices were moved along with the atoms: 0, 0, 1, 1 instead of 0, 1, 0, 1.
    EXPECT_EQ(atom_names(hull_of(reread)),
              (std::vector<std::string>{"hull:steel", "hull:steel", "hull:glass", "hull:glass"}));
}

// Each unit gets its own copy of the ship: copies share materials, light
// set and index producer with the file's models, follow their own skeleton
// and have shader parameters of their own, bound to them.
TEST_F(ModelFile, ClonesFollowTheirOwnSkeletonAndRenameTheirAtoms)
{
    load(object_file(ship()));
    auto &hull = object<vko::Model>("hull");
    auto &root_object = object<vko::Object3D>("root");
    vko::CloneManager clones;
    std::vector<vko::Model *> copies;
    for (const char *unit : {"unit_1", "unit_2"}) {
        SCOPED_TRACE(unit);
        for (vko::PersistentObject *object : database.objects()) {
            // The prefix goes onto the file's models before the clone call: a copy takes it over
            // and names its atoms with it. The originals' atoms were named at load and are not
            // renamed by this, which the end of the test checks.
            if (auto *model = dynamic_cast<vko::Model *>(object))
                model->set_name_prefix(vko::idstring(unit));
        }
        // Only the root is asked for, and the copy still comes with its children, skeleton and
        // skin. The first entry of the set is the copy of the root itself.
        const auto &set = *clones.find_set(clones.clone({&root_object}));
        auto &root_copy = dynamic_cast<vko::Object3D &>(*set.front().object);
        ASSERT_NE(&root_copy, &root_object);
        // Checked before the children are indexed. Their order is the file's: 0 is bone_a, 1 the
        // lamp, 2 the hull, 3 the unnamed model.
        ASSERT_EQ(root_copy.children().size(), 4u);
        auto &hull_copy = dynamic_cast<vko::Model &>(*root_copy.children()[2]);
        auto &unnamed_copy = dynamic_cast<vko::Model &>(*root_copy.children()[3]);
        copies.push_back(&hull_copy);
        const std::string prefix = std::string(unit) + ":";
        EXPECT_EQ(atom_names(hull_copy), (std::vector<std::string>{prefix + "hull:steel", prefix + "hull:glass",
                                                                   prefix + "hull:steel", prefix + "hull:glass"}));
        EXPECT_EQ(atom_names(unnamed_copy), std::vector<std::string>{prefix + "MODEL_WITHOUT_NAME:glass"});
        EXPECT_EQ(hull_copy.materials(), hull.materials());
        EXPECT_EQ(hull_copy.light_set, hull.light_set);
        EXPECT_EQ(hull_copy.atoms()[0].index_producer, hull.atoms()[0].index_producer);
        ASSERT_EQ(hull_copy.shader_parameters().size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            // Three links have to agree in a copy: the entry names the copy as its model, it
            // carries its atom's index, and the atom points to that entry. An atom still pointing
            // at the original's entry would be drawn with the original's matrix and bones.
            vko::Model::ShaderParameters &entry = hull_copy.shader_parameters()[i];
            EXPECT_EQ(entry.model, &hull_copy);
            EXPECT_EQ(entry.atom_index, i);
            EXPECT_EQ(entry.material(), hull.materials()[i]);
            EXPECT_EQ(hull_copy.atoms()[i].shader_parameters, &entry);
            EXPECT_EQ(hull.atoms()[i].shader_parameters, &hull.shader_parameters()[i]);
        }
        // The skin is copied and follows the copied bones.
        auto &skin_copy = dynamic_cast<vko::SkinBones &>(*hull_copy.bones);
        EXPECT_NE(&skin_copy, hull.bones);
        EXPECT_EQ(skin_copy.root, &root_copy);
        ASSERT_EQ(skin_copy.bones.size(), 2u);
        EXPECT_EQ(skin_copy.bones[0], root_copy.children()[0]);
        // The copied chain hangs together by itself: the second copied bone has the first copied
        // bone as its parent, not the bone of the file.
        EXPECT_EQ(skin_copy.bones[1]->parent(), skin_copy.bones[0]);
        EXPECT_EQ(dynamic_cast<vko::Light *>(root_copy.children()[1])->kind(), vko::Light::SPOT);
    }
    EXPECT_NE(copies[0]->bones, copies[1]->bones);
    EXPECT_NE(&copies[0]->shader_parameters()[0], &copies[1]->shader_parameters()[0]);
    EXPECT_EQ(copies[0]->atoms()[0].index_producer, copies[1]->atoms()[0].index_producer);
    EXPECT_EQ(atom_names(hull), (std::vector<std::string>{"hull:steel", "hull:glass", "hull:steel", "hull:glass"}))
        << "the file's model keeps its names";
}

// A light set reports its new list when read; in deferred rendering the
// freezer hands it to the render side at the next flush, also for an empty
// set.
TEST_F(ModelFile, LightSetsReportTheirListWhenRead)
{
    // Made before the load, since the light sets report their lists while they are read and the
    // report must find deferred rendering switched on.
    vko::RenderStateFreezer freezer(true);
    vko::RenderingEnvironment environment(true);
    std::vector<ObjectRecord> records = ship();
    // Id 99 lies outside the enum, so it clashes with no record of the ship. The body is a name
    // and a count of 0.
    records.push_back({vko::LightSet::TYPE_ID, 99, RecordBody().text("none").u32(0).str()});
    load(object_file(records));
    auto &lights = object<vko::LightSet>("lights");
    auto &none = object<vko::LightSet>("none");
    EXPECT_TRUE(lights.render_lights().empty());
    freezer.flush(false);
    EXPECT_EQ(lights.render_lights(), lights.lights());
    EXPECT_TRUE(none.render_lights().empty());
    // Changes between two flushes stay on the scene side: render_lights goes on returning the list
    // handed over by the last flush, and the next flush brings the two into line.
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
        // Every reference of this record names an existing object of the wrong class: a geometry
        // for the geometry producer, an author tag for the index producer, a material for the
        // group, a light for the light set, a plain object for the bones. It has no atoms because
        // an atom without a usable group makes the load fail instead of warn.
        if (record.reference_id == UNNAMED)
            record.body = model_record("", {.geometry_producer = MESH,
                                            .index_producer = TAG,
                                            .atoms = {},
                                            .material_group = STEEL,
                                            .light_set = LAMP,
                                            .bones = ROOT});
    }
    // Opened before the load and compared as one text, so an extra warning or another order fails
    // the test as well.
    ChannelCapture warnings(vko::WRN);
    load(object_file(records));
    const std::string wrong = "[ReferenceMap] ship.vesko: reference id ";
    const std::string held = ", not of the class its field holds; the field stays null\n";
    const auto names = [&](uint32_t id, uint32_t type_id) {
        std::ostringstream text;
        // The reference id has to go out before std::hex: the manipulator stays in force on the
        // stream, and the id is expected in decimal while the type id is in hexadecimal.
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
    // A wrong reference costs the one field only; the rest of the file loads as usual.
    EXPECT_EQ(object<vko::Model>("hull").materials().size(), 4u);
}

// Model files are untrusted: every damage is the file's error, and nothing
// of the file stays loaded.
TEST_F(ModelFile, DamagedFilesAreRefused)
{
    // Yields a damage step that swaps the body of one record. Id and body are captured by value
    // because the step runs long after this call and its arguments are gone.
    auto replace = [](uint32_t id, std::string body) {
        return [id, body](std::vector<ObjectRecord> &records) {
            for (ObjectRecord &record : records)
                if (record.reference_id == id)
                    record.body = body;
        };
    };
    vko::Matrix4 skewed;
    // One element of 0.001 off the diagonal is enough: the pivot test does not let small
    // deviations pass.
    skewed.m[1][0] = 0.001f;
    // Many cases sit exactly on a limit: material index 2 of 2, bone 2 of 2, texture channel 4 of
    // 4, 32 channel slots where fewer than 32 are allowed. An atom from index 10 with 3 indices
    // reaches 13 of 12; one from vertex 1 with 3 vertices reaches 4 of 3. The huge geometry claims
    // 0x40000000 vertices of 16 bytes, 17179869184 in all, a product that would wrap to 0 in 32
    // bits. The ancestor case closes a ring: root under bone_b, under bone_a, under root.
    struct Case {
        const char *what;
        // Gets a freshly built ship each time, so the damage of one case does not carry over to
        // the next.
        std::function<void(std::vector<ObjectRecord> &)> damage;
        // The beginning of the expected error text; what follows it in the real message is left
        // open.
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
        {"an atom past the index producer",
         replace(UNNAMED, model_record("", {.geometry_producer = VERTICES, .index_producer = INDICES,
                                            .atoms = {{1, 0, 1, 10, 3, 0}}, .material_group = GROUP})),
         "[Model] indices up to 13 of atom 0 leave the 12 of its index producer of model '' in 'ship.vesko'"},
        {"an atom past the geometry producer",
         replace(UNNAMED, model_record("", {.geometry_producer = VERTICES, .index_producer = INDICES,
                                            .atoms = {{1, 1, 1, 0, 3, 0}}, .material_group = GROUP})),
         "[Model] vertices up to 4 of atom 0 leave the 3 of its geometry producer of model '' in 'ship.vesko'"},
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
        // Cuts the message to the expected length before comparing. A message shorter than that
        // stays shorter and so still fails.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        // Also what allows the cases to share the fixture's database: each load has to start from
        // an empty one.
        EXPECT_TRUE(database.objects().empty());
    }
}

} // namespace

namespace {

// Numbered in file order, as saving numbers them.
enum DeckId : uint32_t { D_STEEL = 1, D_GLASS, D_GROUP, D_MESH, D_TRIANGLES, D_VERTICES, D_INDICES, D_DECK };

// Everything the deck variants have in common; only the atoms differ. There are no bones, which
// leaves the atoms free to be reordered.
ModelFields deck_fields(std::vector<AtomFields> atoms)
{
    return {.geometry_producer = D_VERTICES, .index_producer = D_INDICES, .atoms = atoms, .material_group = D_GROUP};
}

// Four triangles over six vertices; atoms alternate steel and glass.
std::vector<float> counting(int n)
{
    // Three values make a vertex, so counting(18) gives six vertices, (0, 1, 2) to (15, 16, 17),
    // and counting(12) gives four. No two vertices coincide.
    std::vector<float> values;
    for (int i = 0; i < n; ++i)
        values.push_back(static_cast<float>(i));
    return values;
}

// The vertex count is the number of positions divided by three. Another semantic turns the same
// floats into a channel of another kind, which is how tests get a mesh without positions. The
// model is the last record, and tests rely on that when they take objects().back().
std::vector<ObjectRecord> deck(const std::vector<uint16_t> &indices, const ModelFields &fields,
                               const std::vector<float> &positions = counting(18), uint32_t semantic = vko::SEM_POSITION)
{
    RecordBody vertices;
    vertices.u32(static_cast<uint32_t>(positions.size() / 3)).u32(1).u32(vko::CT_FLOAT3).u32(semantic);
    for (float value : positions)
        vertices.f32(value);
    RecordBody triangles;
    triangles.u32(3).u32(static_cast<uint32_t>(indices.size()));
    for (uint16_t index : indices)
        triangles.bytes(std::string(reinterpret_cast<const char *>(&index), 2));
    // The counted run of bytes that topology_record also writes, here with a count of 0 and so
    // nothing after it.
    triangles.u32(0);
    return {
        {vko::Material::TYPE_ID, D_STEEL, material_record("steel")},
        {vko::Material::TYPE_ID, D_GLASS, material_record("glass")},
        {vko::MaterialGroup::TYPE_ID, D_GROUP, reference_list({D_STEEL, D_GLASS})},
        {vko::Geometry::TYPE_ID, D_MESH, vertices.text("mesh").str()},
        {vko::Topology::TYPE_ID, D_TRIANGLES, triangles.text("triangles").str()},
        {vko::PassThroughGP::TYPE_ID, D_VERTICES, RecordBody().u32(D_MESH).u32(D_TRIANGLES).str()},
        {vko::TopologyIP::TYPE_ID, D_INDICES, RecordBody().u32(D_TRIANGLES).str()},
        {vko::Model::TYPE_ID, D_DECK, model_record("deck", fields)},
    };
}

// Triangle i has the corners i, i + 1 and i + 2. All four differ, so a lost, doubled or misread
// triangle shows up when the sorted lists are compared.
const std::vector<uint16_t> DECK_INDICES = {0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5};


// A deck loaded with the technique and template definitions of the test data in place. The
// templates are resolved but the technique atoms are not built: a test first chooses its mergers
// and then calls for the build.
struct ModelMerging : ModelFile {
    ModelMerging()
    {
        vfs.set_root(new vko::DiskFileSystem(std::string(VKO_TEST_DATA_DIR) + "/rendertemplates/"), true);
        root.render_template_database().load_config(vko::idstring("techniques.xml"), 1);
        // Each atom draws one triangle but declares all six vertices, so a merged atom still has 6
        // vertices while its triangles add up.
        load(object_file(deck(DECK_INDICES, deck_fields({{1, 0, 1, 0, 6, 0}, {2, 0, 1, 3, 6, 1}, {3, 0, 1, 6, 6, 0},
                                                          {4, 0, 1, 9, 6, 1}}))));
        object<vko::Material>("glass").set_render_template_name(vko::idstring("Glass"));
        // Has to follow the renaming one line up, since resolving reads the material's template
        // name; resolved earlier, the glass atoms would keep the template they had before.
        model().resolve_render_templates();
    }
    vko::Model &model() { return object<vko::Model>("deck"); }
    // The result is used to index technique_atoms(), so the name has to be one that the loaded
    // configuration lists.
    size_t technique(const char *name) const
    {
        return static_cast<size_t>(root.render_template_database().technique_index(vko::idstring(name)));
    }
    // The triangles a list of atoms draws, sorted.
    std::vector<std::vector<uint16_t>> triangles(const std::vector<vko::RenderAtomRecord> &atoms)
    {
        // Reads the one index list of the fixture's own file, so the atoms passed in have to
        // belong to the deck in that database.
        const std::vector<uint16_t> &indices = only<vko::Topology>().indices;
        std::vector<std::vector<uint16_t>> found;
        for (const vko::RenderAtomRecord &atom : atoms)
            for (uint32_t p = 0; p < atom.primitive_count; ++p)
                found.push_back({indices.begin() + atom.first_index + 3 * p, indices.begin() + atom.first_index + 3 * p + 3});
        // Sorts the triangles but not the corners inside them. Two lists are equal when the same
        // triangles are drawn with the same winding, whatever the order of the atoms or their
        // grouping into draws.
        std::sort(found.begin(), found.end());
        return found;
    }
    // A tag comes from the file and stays with its atom through reordering, so a list of tags
    // tells which atoms are meant and in what order.
    std::vector<uint32_t> tags(const std::vector<vko::RenderAtomRecord> &atoms)
    {
        std::vector<uint32_t> found;
        for (const vko::RenderAtomRecord &atom : atoms)
            found.push_back(atom.tag);
        return found;
    }
    vko::VirtualFileSystem vfs;
};

// Atoms of one material end next to each other with consecutive indices,
// and each technique draws them as one atom; the file saved afterwards
// holds the new order.
TEST_F(ModelMerging, AtomsOfOneSetupBecomeOneDrawPerTechnique)
{
    Mergers mergers(&same_material, &same_material);
    // Taken before the indices are rewritten, as the yardstick for both the reordered atoms and
    // the merged ones.
    const auto before = triangles(model().atoms());
    model().optimize_atom_order();
    EXPECT_EQ(tags(model().atoms()), (std::vector<uint32_t>{1, 3, 2, 4}));
    EXPECT_EQ(atom_names(model()), (std::vector<std::string>{"deck:steel", "deck:steel", "deck:glass", "deck:glass"}));
    // Steel's triangles 0 1 2 and 2 3 4, once at 0 and 6, now fill indices 0 to 5; glass's 1 2 3
    // and 3 4 5, once at 3 and 9, fill 6 to 11.
    EXPECT_EQ(only<vko::Topology>().indices, (std::vector<uint16_t>{0, 1, 2, 2, 3, 4, 1, 2, 3, 3, 4, 5}));
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model().atoms()[i].first_index, 3 * i);
        // The entries have to be bound anew after the move: each atom points to the entry at its
        // own position, and that entry knows the position and holds the atom's material.
        EXPECT_EQ(model().atoms()[i].shader_parameters, &model().shader_parameters()[i]);
        EXPECT_EQ(model().shader_parameters()[i].atom_index, i);
        EXPECT_EQ(model().shader_parameters()[i].material(), model().materials()[i]);
    }
    EXPECT_EQ(triangles(model().atoms()), before);

    // Templates come before the build, because the build looks at each atom's template to see
    // whether it has a method for the technique.
    model().resolve_render_templates();
    model().build_technique_atoms();
    ASSERT_EQ(model().technique_atoms().size(), root.render_template_database().techniques().size() + 1);
    const auto &shaded = model().technique_atoms()[technique("default")];
    // Steel draws indices 0 to 5 and glass 6 to 11, two triangles each. Without the reordering the
    // ranges of one material would not adjoin and there would be four draws.
    ASSERT_EQ(shaded.size(), 2u);
    EXPECT_EQ(shaded[0].primitive_count, 2u);
    EXPECT_EQ(shaded[1].primitive_count, 2u);
    EXPECT_EQ(triangles(shaded), before);
    // Glass has no shadow method: only the steel triangles cast.
    const auto &shadow = model().technique_atoms()[technique("shadow_caster")];
    ASSERT_EQ(shadow.size(), 1u);
    EXPECT_EQ(shadow[0].primitive_count, 2u);
    // The one list beyond the database's techniques takes no atoms.
    EXPECT_TRUE(model().technique_atoms().back().empty());

    // Atoms all of one material and template draw as one atom per technique.
    vko::ObjectDatabase steel_deck;
    vko::Archive in = file_archive(object_file(deck(DECK_INDICES, deck_fields({{1, 0, 1, 0, 6, 0}, {2, 0, 1, 3, 6, 0},
                                                                                {3, 0, 1, 6, 6, 0}, {4, 0, 1, 9, 6, 0}}))),
                                   "steel.vesko");
    steel_deck.load_content(in);
    // The deck writes its model last, and the objects keep the file's order.
    auto &steel = dynamic_cast<vko::Model &>(*steel_deck.objects().back());
    steel.optimize_atom_order();
    steel.resolve_render_templates();
    steel.build_technique_atoms();
    for (const char *name : {"default", "shadow_caster"}) {
        SCOPED_TRACE(name);
        const auto &merged = steel.technique_atoms()[technique(name)];
        ASSERT_EQ(merged.size(), 1u);
        // Four atoms of one triangle add up to 4 triangles, while the vertex count stays 6,
        // because all four name the same six vertices and the range is not counted twice.
        EXPECT_EQ(merged[0].primitive_count, 4u);
        EXPECT_EQ(merged[0].vertex_count, 6u);
    }

    // Spells out what saving must produce: the atoms by tag 1, 3, 2, 4, with first indices 0, 3,
    // 6, 9 and material indices 0, 0, 1, 1. The deck's ids already follow the file order, so the
    // saved numbering matches and the bytes can be compared as a whole.
    const auto expected = deck({0, 1, 2, 2, 3, 4, 1, 2, 3, 3, 4, 5},
                               deck_fields({{1, 0, 1, 0, 6, 0}, {3, 0, 1, 3, 6, 0}, {2, 0, 1, 6, 6, 1}, {4, 0, 1, 9, 6, 1}}));
    std::vector<const vko::PersistentObject *> objects(database.objects().begin(), database.objects().end());
    EXPECT_EQ(saved_object_file(objects), object_file(expected));
}

// Mergers that never join keep the order; each technique lists every atom
// whose template has a method for it. Without a "default" merger nothing
// is touched.
TEST_F(ModelMerging, WithoutMergingEveryAtomIsItsOwnDraw)
{
    {
        // The block ends before the next Mergers is made, so the second pair saves the process's
        // functions and not these.
        Mergers mergers(&never, &never);
        model().optimize_atom_order();
        EXPECT_EQ(tags(model().atoms()), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(only<vko::Topology>().indices, DECK_INDICES);
        model().build_technique_atoms();
        EXPECT_EQ(tags(model().technique_atoms()[technique("default")]), (std::vector<uint32_t>{1, 2, 3, 4}));
        // Tags 2 and 4 are glass, whose template has no method for shadows; this drops them even
        // though no merging takes place.
        EXPECT_EQ(tags(model().technique_atoms()[technique("shadow_caster")]), (std::vector<uint32_t>{1, 3}));
    }
    {
        // The null default stands in for a technique nobody registered a merger for. Reordering
        // goes by "default" alone, so a willing shadow merger does not make it start.
        Mergers mergers(nullptr, &always);
        ChannelCapture errors(vko::ERR);
        model().optimize_atom_order();
        EXPECT_EQ(errors.text(),
                  "[Model::optimize_atom_order] No merger function provided for 'default' render technique. \n");
        EXPECT_EQ(tags(model().atoms()), (std::vector<uint32_t>{1, 2, 3, 4}));
        // The lists from the block above are replaced, not added to: "default" held four atoms
        // before and is empty now.
        model().build_technique_atoms();
        EXPECT_TRUE(model().technique_atoms()[technique("default")].empty()) << "a technique without a merger draws nothing";
    }
}

// Only atoms that cover the index list once each are reordered: a list
// rewritten otherwise would change size under whatever else draws from it.
// Unordered atoms of one setup stay separate draws.
TEST_F(ModelMerging, AtomsThatDoNotTileTheIndexListAreNotReordered)
{
    Mergers mergers(&same_material, &same_material);
    const struct Case {
        const char *what;
        std::vector<uint16_t> indices;
    } cases[] = {
        {"a range past the list", {0, 1, 2, 1, 2, 3, 2, 3, 4}},
        {"indices no atom uses", {0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 5, 0, 1, 2}},
    };
    // With 9 indices the fourth atom, which wants 9 to 11, runs past the end; with 15 the last
    // three belong to no atom. In both cases the first three atoms are in order, so the whole list
    // has to be looked at before anything is moved.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written straight into the loaded topology, because a file whose atom leaves its index
        // list is refused when it is loaded.
        only<vko::Topology>().indices = c.indices;
        model().optimize_atom_order();
        EXPECT_EQ(tags(model().atoms()), (std::vector<uint32_t>{1, 2, 3, 4}));
        EXPECT_EQ(only<vko::Topology>().indices, c.indices);
        model().build_technique_atoms();
        // The merger would accept atoms 1 and 3, both steel, but their ranges, 0 to 2 and 6 to 8,
        // have glass between them, so all four draws remain.
        EXPECT_EQ(tags(model().technique_atoms()[technique("default")]), (std::vector<uint32_t>{1, 2, 3, 4}));
    }
    // Two steel atoms whose indices do not follow each other: one draw
    // would read the wrong triangles.
    vko::ObjectDatabase files;
    // The first atom starts at index 6 and the second at 0. One draw of six indices from 6 would
    // read 6 to 11, so the triangle at 9 would appear and the one at 0 would be lost.
    vko::Archive in = file_archive(object_file(deck(DECK_INDICES, deck_fields({{1, 0, 1, 6, 6, 0}, {2, 0, 1, 0, 6, 0}}))),
                                   "apart.vesko");
    files.load_content(in);
    auto &apart = dynamic_cast<vko::Model &>(*files.objects().back());
    apart.resolve_render_templates();
    // Installed on top of the outer pair. At the end of the test this one goes first and puts the
    // outer pair back, which in turn restores the process's own.
    Mergers joining(&always, &always);
    apart.build_technique_atoms();
    EXPECT_EQ(tags(apart.technique_atoms()[technique("default")]), (std::vector<uint32_t>{1, 2}));
}

} // namespace

namespace {

// The ship's models as script globals "hull" and "unnamed".
class ModelScripts : public MathScriptTest {
protected:
    // The base goes first: it prepares the script state and host used below.
    void SetUp() override
    {
        MathScriptTest::SetUp();
        vko::Archive in = file_archive(object_file(ship()), "ship.vesko");
        database.load_content(in);
        for (vko::PersistentObject *object : database.objects()) {
            if (auto *model = dynamic_cast<vko::Model *>(object)) {
                (model->name().s().empty() ? unnamed : hull) = model;
                // Puts the model on the script stack, from where the next line gives it its global
                // name, so nothing may be pushed between the two.
                model->push(state());
                host->main().set_global(model->name().s().empty() ? "unnamed" : "hull");
            }
        }
        // Set here because loading clears a model's flags. The unnamed model keeps 0, so each flag
        // question has one model to answer true and one to answer false.
        hull->flags = vko::Model::CASTS_SHADOWS | vko::Model::HAS_OPACITY;
    }

    vko::Vesko root;
    vko::ObjectDatabase database;
    vko::Model *hull = nullptr, *unnamed = nullptr;
};

TEST_F(ModelScripts, FlagsMaterialsAndTheClassTable)
{
    // Lua counts from 1, so m[1] and m[3] are atoms 0 and 2, both steel. That they compare equal
    // means the same material reaches the script as the same value each time it is pushed.
    expect_results({
        {"return tostring(hull:has_bones()) .. ' ' .. tostring(unnamed:has_bones())", "true false"},
        {"return tostring(hull:has_opacity()) .. ' ' .. tostring(unnamed:has_opacity())", "true false"},
        {"return tostring(hull:cast_shadows()) .. ' ' .. tostring(unnamed:cast_shadows())", "true false"},
        {"return tostring(hull:is_instanced())", "false"},
        {"local m = hull:materials() return #m .. tostring(m[1] == m[3]) .. tostring(m[1] == m[2])", "4truefalse"},
        {"return hull.type_name .. ' ' .. type(Model.set_material) .. ' ' .. type(Model.print_tree)",
         "Model function function"},
    });
    lua_getglobal(state(), "Model");
    lua_getfield(state(), -1, "type_id");
    // The class table holds its type id as a pointer value and not as a number, hence the cast.
    // The class table and the field are both still on the stack and are popped together below.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lua_touserdata(state(), -1)), 0x62212D88u);
    lua_pop(state(), 2);
}

// The first atom with the name changes, and only it; an unknown name
// changes none but still rebuilds the technique atoms.
TEST_F(ModelScripts, SetMaterialChangesAtMostOneAtom)
{
    // Taken before any script runs: afterwards materials()[0] is glass, and steel would have to be
    // looked for at another place.
    vko::Material *steel = hull->materials()[0], *glass = hull->materials()[1];
    // Atoms 0 and 2 are both steel. The change stops at atom 0, whose entry has to follow with the
    // new material.
    run("local m = hull:materials() hull:set_material('steel', m[2])");
    EXPECT_EQ(hull->materials(), (std::vector<vko::Material *>{glass, glass, steel, glass}));
    EXPECT_EQ(hull->shader_parameters()[0].material(), glass);
    run("local m = hull:materials() hull:set_material('rust', m[3]) hull:set_material(nil, m[3])");
    EXPECT_EQ(hull->materials(), (std::vector<vko::Material *>{glass, glass, steel, glass}));
    EXPECT_EQ(hull->technique_atoms().size(), root.render_template_database().techniques().size() + 1);
}

TEST_F(ModelScripts, AmbientCubeNeedsALightSorter)
{
    // The script call and the shaders differ when there is no light sorter: the script gets nil
    // and an error is logged, while the shader query returns a usable white cube.
    ChannelCapture errors(vko::ERR);
    EXPECT_EQ(run("return tostring(hull:ambient_cube())"), "nil");
    EXPECT_EQ(errors.text(), "[Model] Failed getting ambient_cube, model: hull lacks light sorter.\n");
    // The shaders meanwhile light it white from every side.
    const vko::DIColor *shaded = hull->shader_parameters()[0].light_sp()->query_7();
    for (size_t side = 0; side < 6; ++side) {
        SCOPED_TRACE(side);
        EXPECT_EQ(std::vector<float>({shaded[side].r, shaded[side].g, shaded[side].b, shaded[side].a}),
                  std::vector<float>({1, 1, 1, 1}));
    }
    // A sorter that has not worked yet has an ambient cube of zeros, so the result now differs
    // from the white used without one.
    vko::LightSorter sorter(hull);
    hull->set_light_sorter(&sorter);
    EXPECT_EQ(run("local c = hull:ambient_cube() return #c .. ' ' .. near(c[1]) .. ' ' .. near(c[6])"),
              "6 0.0000 0.0000 0.0000 0.0000 0.0000 0.0000");
    // Compares addresses: the query hands out the sorter's own array and makes no copy, so the
    // pointer is good only as long as the sorter is.
    EXPECT_EQ(hull->shader_parameters()[0].light_sp()->query_7(), sorter.ambient_cube().data());
    // The sorter is a local of the test and the model outlives it, so the model must let go of it
    // before the scope ends.
    hull->set_light_sorter(nullptr);
}

} // namespace

namespace {

// Box and sphere about the box's centre; the expected values are numpy's
// (float32: min and max per axis, centre min + (max - min) * 0.5, the
// largest norm of a position less the centre) for the mesh at negative x.
// A mesh without positions or a model without atoms gives flags 0.
TEST_F(ModelFile, BoundingVolumesOfTheStoredPositions)
{
    // Box (-7.5, -2, -1) to (-3, 2, 2), centre (-5.25, 0, 0.5). The vertex (-3, -2, 0) lies (2.25,
    // -2, -0.5) from it, and the root of 5.0625 + 4 + 0.25 is 3.0516. All x values are negative,
    // so a maximum that began at 0 instead of at a vertex would wrongly end as 0.
    const std::vector<float> west = {-5, 1, 2, -3, -2, 0, -4, 0, -1, -7.5f, 2, 1};
    const struct Case {
        const char *name;
        std::vector<AtomFields> atoms;
        uint32_t semantic;
        uint32_t flags;
        vko::Vector3 min, max;
        float radius;
    } cases[] = {
        {"west", {{1, 0, 2, 0, 4, 0}}, vko::SEM_POSITION, 6, {-7.5f, -2, -1}, {-3, 2, 2}, 3.0516388f},
        {"no positions", {{1, 0, 2, 0, 4, 0}}, 7, 0},
        {"no atoms", {}, vko::SEM_POSITION, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::ObjectDatabase files;
        vko::Archive in = file_archive(object_file(deck({0, 1, 2, 1, 2, 3}, deck_fields(c.atoms), west, c.semantic)),
                                       "west.vesko");
        files.load_content(in);
        auto &model = dynamic_cast<vko::Model &>(*files.objects().back());
        vko::BoundingVolume volume;
        // A value the method does not produce, so the check also shows that flags are written when
        // there is nothing to measure.
        volume.flags = 99;
        model.compute_bounding_volume(volume);
        EXPECT_EQ(volume.flags, c.flags);
        // Without positions only the flags are defined; box and radius may hold anything and are
        // not compared.
        if (c.flags == 0)
            continue;
        EXPECT_EQ(volume.min, c.min);
        EXPECT_EQ(volume.max, c.max);
        EXPECT_NEAR(volume.radius, c.radius, 1e-6f);
    }
}

} // namespace

namespace {

// Counts come from the first atom's producers; the whole-mesh atom spans
// them all, and a skinned model keeps its atoms instead.
TEST_F(ModelMerging, CountsAndTheWholeMeshAtom)
{
    // Six vertices come from the 18 stored floats and four triangles from the 12 indices; the
    // atoms' own counts are not summed.
    EXPECT_EQ(model().vertex_count(), 6u);
    EXPECT_EQ(model().triangle_count(), 4u);
    // Present right after loading: the fixture has not built anything but the templates.
    ASSERT_EQ(model().whole_atoms().size(), 1u);
    const vko::RenderAtomRecord &whole = model().whole_atoms()[0];
    // What cannot be taken from the whole mesh, such as the tag and the shader parameters, is the
    // first atom's. The whole mesh is thus drawn with the first atom's material data.
    EXPECT_EQ(whole.tag, 1u);
    EXPECT_EQ(whole.first_index, 0u);
    EXPECT_EQ(whole.primitive_count, 4u);
    EXPECT_EQ(whole.vertex_count, 6u);
    EXPECT_EQ(whole.shader_parameters, model().atoms()[0].shader_parameters);
    EXPECT_EQ(whole.index_producer, model().atoms()[0].index_producer);
}

TEST_F(ModelFile, CountsOfModelsWithoutProducersOrAtomsAreZero)
{
    std::vector<ObjectRecord> records = ship();
    // Ids 40 and 41 lie beyond the ship's. "empty" has neither producers nor atoms; "bare" names
    // producers but has no atom that could hold them.
    records.push_back({vko::Model::TYPE_ID, 40, model_record("empty", {})});
    records.push_back({vko::Model::TYPE_ID, 41, model_record("bare", {.geometry_producer = VERTICES,
                                                                      .index_producer = INDICES})});
    load(object_file(records));
    // Without atoms there is no first atom to take the producers from.
    EXPECT_EQ(saved_object_file({&object<vko::Model>("bare")}),
              object_file({{vko::Model::TYPE_ID, 1, model_record("bare", {})}}));
    // Two ways to reach 0: the unnamed model has an atom without producers, and "empty" has no
    // atom at all.
    for (const char *name : {"", "empty"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(object<vko::Model>(name).vertex_count(), 0u);
        EXPECT_EQ(object<vko::Model>(name).triangle_count(), 0u);
    }
    EXPECT_TRUE(object<vko::Model>("empty").whole_atoms().empty());
    auto &hull = object<vko::Model>("hull");
    ASSERT_EQ(hull.whole_atoms().size(), 4u) << "skinned: a copy of every atom";
    EXPECT_EQ(hull.whole_atoms()[1].tag, 8u);
}

} // namespace

namespace {

// Each entry answers for its atom: the model's world matrix, lights, bones
// and volume, its material's parts; the rasterizer's second value follows
// the model's flag 4 and the template name its override.
TEST_F(ModelFile, ShaderParametersAnswerForTheirAtom)
{
    load(object_file(ship()));
    auto &hull = object<vko::Model>("hull");
    auto &glass = object<vko::Material>("glass");
    auto &lamp = object<vko::Light>("lamp");
    // The entry of the second atom, index 1. The index matters below, since it picks the atom's
    // bone group in the skin.
    vko::Model::ShaderParameters &entry = hull.shader_parameters()[1];
    EXPECT_EQ(entry.material(), &glass);
    EXPECT_EQ(entry.custom_sp(), &glass);
    EXPECT_EQ(entry.instance_sp(), nullptr);
    EXPECT_EQ(entry.transform_sp()->object_matrix().translation(), vko::Vector3(0, 0, 5));
    EXPECT_EQ(entry.light_sp()->query_0(), hull.light_set->lights());
    EXPECT_EQ(entry.bounding_volume_sp()->bounding_volume().radius, 4.0f);
    auto &skin = dynamic_cast<vko::SkinBones &>(*hull.bones);
    // Atom index 1 selects the skin's second group. The hull has four atoms and the skin two
    // groups, so for atoms 2 and 3 the entry answers with an empty list instead of reading past
    // the end.
    EXPECT_EQ(entry.matrix_blending_sp()->bone_matrices(), skin.group_matrices()[1]);
    EXPECT_TRUE(hull.shader_parameters()[3].matrix_blending_sp()->bone_matrices().empty()) << "the skin has two groups";

    vko::RasterizerSP &rasterizer = *entry.rasterizer_sp();
    EXPECT_EQ(rasterizer.query_2(), 2);
    // The entry reads the model's flags at each query, so the change shows without any rebuild.
    hull.flags = vko::Model::NO_RASTERIZER_2;
    EXPECT_EQ(rasterizer.query_2(), 0);
    EXPECT_EQ(rasterizer.query_1(), 2) << "the material shader's own values";
    // Asks again at every call, so each expectation sees the material and the override as they are
    // at that moment.
    const auto template_name = [&] {
        vko::idstring name;
        rasterizer.render_template_name(name);
        return name.s();
    };
    glass.set_render_template_name(vko::idstring("Glass"));
    EXPECT_EQ(template_name(), "Glass");
    entry.template_override = vko::idstring("Frosted");
    EXPECT_EQ(template_name(), "Frosted");

    // The selected lights come from the light sorter's two lists.
    vko::LightSP &lights = *entry.light_sp();
    EXPECT_EQ(lights.query_6(0, false), nullptr) << "no light sorter";
    vko::LightSorter sorter(&hull);
    sorter.lights[0] = &lamp;
    sorter.light_count = 1;
    // The second list may hold a null within its count, so a null answer can mean an empty slot as
    // well as an index out of range.
    sorter.linked_lights = {nullptr, &lamp};
    sorter.linked_light_count = 2;
    hull.set_light_sorter(&sorter);
    // Index 1 of the first list and 2 of the second are just past their counts of 1 and 2, and -1
    // is below both. Each gives null instead of a read outside the list.
    const struct {
        int32_t index;
        bool second;
        vko::Light *expected;
    } picks[] = {{0, false, &lamp}, {1, false, nullptr}, {0, true, nullptr}, {1, true, &lamp}, {2, true, nullptr},
                 {-1, false, nullptr}};
    for (const auto &pick : picks) {
        SCOPED_TRACE(::testing::Message() << pick.index << (pick.second ? " second" : " first"));
        EXPECT_EQ(lights.query_6(pick.index, pick.second), pick.expected);
    }
    hull.set_light_sorter(nullptr);

    // Asking a model without bones for its blending names it.
    auto &dinghy = object<vko::Model>("");
    // Given a name after loading, so that the error text can be checked to carry the current one.
    dinghy.set_name(vko::idstring("dinghy"));
    const std::string message = message_of([&] { dinghy.shader_parameters()[0].matrix_blending_sp(); });
    EXPECT_NE(message.find("engine/veskox/veskox/model:172 model->bones() [Vesko:Model] Model: dinghy has no bones!"),
              std::string::npos)
        << message;
}

// Custom sources join the atoms of one material or of all through a
// combiner seeded with the atom's material; a material change reseeds it,
// and removing the last added source leaves the material alone again.
TEST_F(ModelMerging, CustomSourcesJoinThroughACombiner)
{
    // Materials serve as the added sources here, since a material is itself a CustomSP.
    vko::Material lightmap, radiosity, rust;
    rust.set_name(vko::idstring("rust"));
    vko::Model &deck = model();
    // An empty list means there is no combiner. An existing one holds at least the atom's
    // material, so the two cases cannot be confused.
    const auto sources = [&](size_t atom) {
        const vko::CustomSPCombiner *combiner = deck.shader_parameters()[atom].combiner();
        return combiner ? combiner->sources() : std::vector<vko::CustomSP *>{};
    };
    vko::Material *steel = deck.materials()[0], *glass = deck.materials()[1];
    EXPECT_EQ(deck.shader_parameters()[0].custom_sp(), steel);

    // The empty name addresses all four atoms, the next call only 1 and 3. Sources keep the order
    // in which they were added, behind the material.
    deck.add_custom_sp(&lightmap, vko::idstring());
    deck.add_custom_sp(&radiosity, vko::idstring("glass"));
    EXPECT_EQ(sources(0), (std::vector<vko::CustomSP *>{steel, &lightmap}));
    EXPECT_EQ(sources(3), (std::vector<vko::CustomSP *>{glass, &lightmap, &radiosity}));
    EXPECT_EQ(deck.shader_parameters()[3].custom_sp(), deck.shader_parameters()[3].combiner());
    std::vector<vko::Model::ShaderParameters *> found;
    deck.collect_shader_parameters(found, vko::idstring("glass"));
    EXPECT_EQ(found, (std::vector<vko::Model::ShaderParameters *>{&deck.shader_parameters()[1], &deck.shader_parameters()[3]}));

    // Changes atom 0 and leaves atom 2, the other steel one. In atom 0's combiner only the first
    // place is exchanged; the lightmap stays behind it.
    deck.set_material(vko::idstring("steel"), &rust);
    EXPECT_EQ(sources(0), (std::vector<vko::CustomSP *>{&rust, &lightmap}));
    EXPECT_EQ(sources(2), (std::vector<vko::CustomSP *>{steel, &lightmap}));

    // Atoms 0 and 2 are down to their material and lose the combiner, while 1 and 3 still hold the
    // radiosity source and keep theirs.
    deck.remove_custom_sp(&lightmap, vko::idstring());
    EXPECT_EQ(deck.shader_parameters()[0].combiner(), nullptr);
    EXPECT_EQ(deck.shader_parameters()[0].custom_sp(), &rust);
    EXPECT_EQ(sources(1), (std::vector<vko::CustomSP *>{glass, &radiosity}));
    deck.remove_custom_sp(&radiosity, vko::idstring("glass"));
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deck.shader_parameters()[i].combiner(), nullptr);
        EXPECT_EQ(deck.shader_parameters()[i].custom_sp(), deck.materials()[i]);
    }
}

// Stores copies, because the model writes the view depth into its own lists at each render and
// would overwrite what a stored pointer showed.
struct RecordingDevice : vko::NilRenderDevice {
    void render_atom(const vko::RenderAtomRecord &atom) override { drawn.push_back(atom); }
    std::vector<vko::RenderAtomRecord> drawn;
};

// What the device is handed: the atoms of the current technique, each with
// the view depth, from a model that is visible and inside the frustum.
TEST_F(ModelMerging, RenderingHandsTheCurrentTechniquesAtomsOver)
{
    // With no merging each atom arrives as a draw of its own, so the tags show exactly which atoms
    // were handed over.
    Mergers mergers(&never, &never);
    vko::RenderDeviceResourceInterface resources;
    vko::RenderingEnvironment environment(false);
    vko::Camera camera; // at the origin, looking along +y
    camera.update_animation();
    environment.current().camera = &camera;
    // Loading leaves the technique lists unbuilt; without this call every case would draw nothing,
    // and the cases that expect nothing would pass for the wrong reason.
    model().build_technique_atoms();

    // The camera looks along +y, so the depth is the y of the position: (3, 80, -2) gives 80 and x
    // and z do not count. A fixed depth of 0 is kept as a depth; only COMPUTED_VIEW_DEPTH asks for
    // a computed one. Skipping the test draws a model behind the camera, with the negative depth
    // -50.
    const struct Case {
        const char *what;
        vko::Vector3 position;
        const char *technique;
        bool visible, skip_test;
        float fixed_depth;
        // Empty when the model should hand nothing over; the depth beside it is then not looked
        // at.
        std::vector<uint32_t> tags;
        float depth;
    } cases[] = {
        {"ahead", {0, 50, 0}, "default", true, false, vko::Model::COMPUTED_VIEW_DEPTH, {1, 2, 3, 4}, 50},
        {"ahead, casting shadows", {3, 80, -2}, "shadow_caster", true, false, vko::Model::COMPUTED_VIEW_DEPTH, {1, 3}, 80},
        {"a fixed depth of 0", {0, 50, 0}, "default", true, false, 0, {1, 2, 3, 4}, 0},
        {"behind the camera", {0, -50, 0}, "default", true, false, vko::Model::COMPUTED_VIEW_DEPTH, {}, 0},
        {"short of the near plane by the radius", {0, 6, 0}, "default", true, false, 7.5f, {1, 2, 3, 4}, 7.5f},
        {"behind, the test skipped", {0, -50, 0}, "default", true, true, vko::Model::COMPUTED_VIEW_DEPTH, {1, 2, 3, 4}, -50},
        {"hidden", {0, 50, 0}, "default", false, false, vko::Model::COMPUTED_VIEW_DEPTH, {}, 0},
        {"a technique the database lacks", {0, 50, 0}, "unknown", true, false, vko::Model::COMPUTED_VIEW_DEPTH, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One model serves all cases, so every setting is written in each round. The position
        // takes effect only with update_animation, which brings the world matrix up to date for
        // both the frustum test and the depth.
        model().set_local_position(c.position);
        model().update_animation();
        model().set_visibility(c.visible);
        model().skip_visibility_test = c.skip_test;
        model().fixed_view_depth = c.fixed_depth;
        environment.set_current_template(vko::idstring(c.technique));
        RecordingDevice device;
        model().render(&device);
        EXPECT_EQ(tags(device.drawn), c.tags);
        for (const vko::RenderAtomRecord &atom : device.drawn)
            EXPECT_FLOAT_EQ(atom.view_depth, c.depth);
    }

    // One template for the whole mesh.
    model().set_local_position({0, 20, 0});
    model().update_animation();
    model().set_visibility(true);
    model().skip_visibility_test = false;
    model().fixed_view_depth = vko::Model::COMPUTED_VIEW_DEPTH;
    vko::RenderTemplate *glass = root.render_template_database().render_template(vko::idstring("Glass"));
    ASSERT_NE(glass, nullptr);
    RecordingDevice device;
    // Goes through the whole atoms and not the technique lists, so one draw of all 4 triangles
    // arrives, with the template passed in and a computed depth of 20.
    model().render_with_template(&device, glass);
    ASSERT_EQ(device.drawn.size(), 1u);
    EXPECT_EQ(device.drawn[0].render_template, glass);
    EXPECT_EQ(device.drawn[0].primitive_count, 4u);
    EXPECT_FLOAT_EQ(device.drawn[0].view_depth, 20);
}

// Keeps the codes in the order they arrive, so a second or an unexpected event shows in the
// comparison.
struct EventLog : vko::EventSubscriber {
    void on_event(vko::EventPublisher *, uint32_t code) override { codes.push_back(code); }
    std::vector<uint32_t> codes;
};

// A new volume tells the culling; new producers reach every atom list;
// atoms assigned in code must come with one material each.
TEST_F(ModelMerging, VolumesProducersAndAssignedAtoms)
{
    EventLog log;
    model().subscribe(&log);
    vko::BoundingVolume volume;
    volume.radius = 9;
    volume.flags = vko::BoundingVolume::SPHERE_VALID;
    model().set_bounding_volume(volume);
    EXPECT_EQ(log.codes, std::vector<uint32_t>{vko::EventPublisher::BOUNDING_VOLUME_CHANGED});
    EXPECT_EQ(model().local_bounding_volume().radius, 9.0f);
    // The log is a local of the test and the model outlives it, so it is taken off the list of
    // subscribers once it has seen its event.
    model().unsubscribe(&log);

    Mergers mergers(&never, &never);
    // Fills the technique lists first; they hold copies of the atoms, so they need the new
    // producers just as the atoms and the whole atoms do.
    model().build_technique_atoms();
    // A second producer over the same geometry: only its address tells it from the first, and that
    // is what the lists are compared by.
    vko::PassThroughGP morphed;
    morphed.set_geometry(&only<vko::Geometry>());
    const std::vector<vko::GeometryProducer *> producers = {&morphed};
    model().set_geometry_producers(producers);
    EXPECT_EQ(model().geometry_producers(), producers);
    for (const auto *list : {&model().atoms(), &model().whole_atoms(), &model().technique_atoms()[technique("default")]}) {
        // An empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(list->empty());
        for (const vko::RenderAtomRecord &atom : *list)
            EXPECT_EQ(atom.geometry_producers, producers);
    }

    // Copies, so the argument does not refer to the very list that assign_materials replaces.
    std::vector<vko::RenderAtomRecord> atoms(model().atoms().begin(), model().atoms().begin() + 2);
    vko::Material *glass = model().materials()[1];
    // Two atoms with one material. The counts are compared before anything is written, so the
    // model still has its four atoms afterwards.
    const std::string message = message_of([&] { model().assign_materials(atoms, {glass}); });
    EXPECT_NE(message.find(" atoms.size() == materials.size() atoms.size() != materials.size()"), std::string::npos)
        << message;
    EXPECT_EQ(model().atoms().size(), 4u) << "nothing changed";
    // The first atom was steel and now gets glass: materials go by position in the list, and the
    // names, entries and whole atom are made anew from them.
    model().assign_materials(atoms, {glass, glass});
    EXPECT_EQ(atom_names(model()), (std::vector<std::string>{"deck:glass", "deck:glass"}));
    ASSERT_EQ(model().shader_parameters().size(), 2u);
    EXPECT_EQ(model().atoms()[1].shader_parameters, &model().shader_parameters()[1]);
    EXPECT_EQ(model().shader_parameters()[1].atom_index, 1u);
    EXPECT_EQ(model().shader_parameters()[1].material(), glass);
    ASSERT_EQ(model().whole_atoms().size(), 1u);
    EXPECT_EQ(model().whole_atoms()[0].name, vko::idstring("deck:glass"));
}

// Texture channels whose uv set the mesh lacks read uv0 instead, when a
// material has a texture there; the diffuse channel reads uv0 itself.
TEST_F(ModelFile, UvSetsTexturedChannelsLackCopyUvZero)
{
    // One texture object serves all channels, since the method asks only whether a channel has a
    // texture.
    vko::SimpleTexture texture;
    // A pair reads source, target: 7 is uv0, and channels 1, 2 and 3 read the sets 8, 10 and 11.
    // The textures of all materials count together: with channel 1 on steel and 3 on glass the
    // result is (7, 8) and (7, 11). A mesh without uv0 has nothing to copy, so textures change
    // nothing.
    const struct Case {
        const char *what;
        uint32_t semantic; // of the mesh's one channel
        std::vector<size_t> steel_channels, glass_channels;
        std::vector<std::pair<uint32_t, uint32_t>> expected;
    } cases[] = {
        {"no textures", vko::SEM_UV0, {}, {}, {}},
        {"a diffuse texture", vko::SEM_UV0, {0}, {0}, {}},
        {"bump and opacity", vko::SEM_UV0, {1}, {3}, {{7, 8}, {7, 11}}},
        {"every channel", vko::SEM_UV0, {0, 1, 2, 3}, {}, {{7, 8}, {7, 10}, {7, 11}}},
        {"a mesh without uv0", vko::SEM_POSITION, {1, 2, 3}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, because textures and duplications stay on the loaded objects.
        vko::ObjectDatabase files;
        vko::Archive in = file_archive(
            object_file(deck({0, 1, 2, 1, 2, 3}, deck_fields({{1, 0, 1, 0, 4, 0}, {2, 0, 1, 3, 4, 1}}), counting(12),
                             c.semantic)),
            "uv.vesko");
        files.load_content(in);
        vko::Model *model = nullptr;
        vko::PassThroughGP *producer = nullptr;
        for (vko::PersistentObject *object : files.objects()) {
            if (auto *found = dynamic_cast<vko::Model *>(object))
                model = found;
            if (auto *found = dynamic_cast<vko::PassThroughGP *>(object))
                producer = found;
        }
        ASSERT_TRUE(model && producer);
        // The two atoms use steel and glass in that order, so materials()[0] and [1] are the two
        // materials of the group.
        for (size_t channel : c.steel_channels)
            model->materials()[0]->textures[channel] = &texture;
        for (size_t channel : c.glass_channels)
            model->materials()[1]->textures[channel] = &texture;
        // The second round must leave the list as it is: a set that is already copied is not added
        // again, so the method may be called repeatedly.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            model->add_uv_duplications();
            EXPECT_EQ(producer->uv_duplications, c.expected);
        }
    }
}

} // namespace
