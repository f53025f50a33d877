/*
 * Tests instance structs from their XML text to the filled lists. The loaded helper parses a
 * struct; the tests then queue atoms whose parameters are either the small Entry stand-alone type
 * or those of a Model, call fill and read the lists back by name. The test values differ from atom
 * to atom, so a wrong order or a wrong source shows. Atoms and materials hold plain pointers to
 * what the tests declare, so those objects have to outlive the fill and the queries after it.
 */
#include "veskox/render/instanceparameters.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/loadedobjects.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/device/shadervariable.h"
#include "veskox/device/texture.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/scene/bones.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"
#include "veskox/xml/xmldocument.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::idstring;
using vko::Matrix4;
using vko::RenderAtomRecord;
using vko::Vector3;
using vko::atombatcher::InstanceParameters;

// A texture variable that answers whatever pointer the test puts in it; setting it from a script
// does nothing.
struct FixedTexture : vko::TextureShaderVariable {
    const vko::Texture *texture = nullptr;
    const vko::Texture *value() override { return texture; }
    void set_from_script(lua_State *, int) override {}
};

// An atom's parameters: a world matrix and a material that is also its
// custom source.
struct Entry : vko::ShaderParameterSource, vko::TransformSP {
    Matrix4 world;
    vko::Material own_material;

    // Gives world_matrix its first choice, so these atoms need no model.
    vko::TransformSP *transform_sp() override { return this; }
    vko::Material *material() override { return &own_material; }
    // Answered directly, so atom_custom_parameters does not have to fall back to the material for
    // these atoms.
    vko::CustomSP *custom_sp() override { return &own_material; }
    const Matrix4 &object_matrix() override { return world; }
    // Only the object matrix is read by fill; view and projection are here because the interface
    // demands them.
    const Matrix4 &view_matrix() override { return Matrix4::identity(); }
    const Matrix4 &projection_matrix() override { return Matrix4::identity(); }
};

// Drops the result of load_xml, so a test that cares about refusal has to parse for itself. The
// document is gone when the parameters are used.
InstanceParameters loaded(const std::string &text)
{
    vko::XMLDocument document;
    document.set_file_name("s.xml");
    vko::Archive in = file_archive(text, "s.xml");
    document.parse(in);
    InstanceParameters parameters;
    parameters.load_xml(document);
    return parameters;
}

// Three atoms in queue order fill every list in that order; a texture
// variable adds no list; other names answer empty lists.
TEST(InstanceParameters, FillsOneEntryPerAtomInQueueOrder)
{
    InstanceParameters parameters = loaded(R"(<instance_struct name="S" instances_per_batch="8">
        <variable type="world_tm"/><variable type="diffuse_color"/><variable type="ambient_cube"/>
        <variable type="scalar" name="heat"/><variable type="texture" name="diffuse_texture"/>
    </instance_struct>)");
    EXPECT_EQ(parameters.instances_per_batch(), 8);
    // Four of the five elements: the texture one is kept among the textures instead.
    ASSERT_EQ(parameters.variables().size(), 4u);
    EXPECT_EQ(parameters.variables()[3].name, idstring("heat"));

    Entry entries[3];
    vko::SimpleTexture first_texture;
    vko::DynamicScalarVariable heat[3];
    for (int i = 0; i < 3; ++i) {
        entries[i].world.set_translation(Vector3(static_cast<float>(i), 0, 0));
        // Each value is derived from i, so it tells which atom it came from: atom 2 has red 0.2,
        // opacity 0.7 and heat 20.
        entries[i].own_material.set_diffuse_color({0.1f * i, 0.2f, 0.3f, 0.5f + 0.1f * i});
        heat[i].set(10.0f * i);
        entries[i].own_material.add_variable(idstring("heat"), &heat[i]);
    }
    FixedTexture named;
    named.texture = &first_texture;
    // Only atom 2 gets the texture. It is queued first below, so finding this texture shows that
    // fill asked the front of the queue and not atom 0.
    entries[2].own_material.add_variable(idstring("diffuse_texture"), &named);
    std::vector<RenderAtomRecord> atoms(3);
    for (int i = 0; i < 3; ++i)
        atoms[i].shader_parameters = &entries[i];
    std::vector<RenderAtomRecord *> queued = {&atoms[2], &atoms[0], &atoms[1]};
    parameters.fill(queued);
    parameters.fill(queued); // a second fill starts from empty lists

    const auto &world = parameters.matrix4_list(idstring("world_tm"));
    // If the second fill did not empty the lists, this size would be 6.
    ASSERT_EQ(world.size(), 3u);
    const auto &colors = parameters.vector3_list(idstring("diffuse_color"));
    const auto &opacity = parameters.scalar_list(idstring("diffuse_opacity"));
    const auto &heats = parameters.scalar_list(idstring("heat"));
    ASSERT_EQ(colors.size(), 3u);
    ASSERT_EQ(opacity.size(), 3u);
    // The atom index expected at each place of the queue: place 0 must show atom 2, with x = 2 and
    // heat 20.
    const int order[] = {2, 0, 1};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(world[k].translation().x, static_cast<float>(order[k]));
        EXPECT_FLOAT_EQ(colors[k].x, 0.1f * order[k]);
        EXPECT_FLOAT_EQ(opacity[k], 0.5f + 0.1f * order[k]);
        EXPECT_FLOAT_EQ(heats[k], 10.0f * order[k]);
    }
    EXPECT_EQ(parameters.vector3_list(idstring("ambient_cube")).size(), 18u) << "six sides per instance";
    // Entry is not a model's parameter type, so add_ambient_cube finds no sorter and writes white.
    EXPECT_EQ(parameters.vector3_list(idstring("ambient_cube"))[0], Vector3(1, 1, 1)) << "white without lights";
    EXPECT_TRUE(parameters.matrix4_list(idstring("bones")).empty());
    EXPECT_TRUE(parameters.scalar_list(idstring("never")).empty());
    EXPECT_EQ(parameters.texture(idstring("diffuse_texture")), &first_texture) << "the first atom's";
    EXPECT_EQ(parameters.kind(idstring("heat")), vko::NO_VARIABLE);
    // Atom 2 leads the queue and its heat is 10 * 2; atom 0 would have answered 0.
    EXPECT_FLOAT_EQ(parameters.scalar(idstring("heat")), 20.0f) << "single values come from the first atom";
}

// A bad type is skipped with its line; a struct no batch could use is
// refused with one line naming it.
TEST(InstanceParameters, BadStructsAreReportedOnTheErrorChannel)
{
    // The first struct is accepted although one of its variables is unknown. The other two cover
    // both halves of the refusal: no instances_per_batch at all, and one that is present but 0.
    const struct {
        const char *text;
        bool accepted;
        std::string errors;
    } cases[] = {
        {R"(<instance_struct name="S" instances_per_batch="4"><variable type="foo"/><variable type="bones" value="3"/></instance_struct>)",
         true, "[InstanceParameter::load_xml] Unknown variable type: foo found in instance_struct: S\n"},
        {R"(<instance_struct name="T"><variable type="world_tm"/></instance_struct>)", false,
         "[InstanceParameter::load_xml] instances_per_batch missing or below 1 in instance_struct: T\n"},
        {R"(<instance_struct name="U" instances_per_batch="0"/>)", false,
         "[InstanceParameter::load_xml] instances_per_batch missing or below 1 in instance_struct: U\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vko::XMLDocument document;
        vko::Archive in = file_archive(c.text, "s.xml");
        document.parse(in);
        // Set up after the parse, so that the comparison covers what load_xml writes. The whole
        // text must be equal: an additional line fails the case too.
        ChannelCapture errors(vko::ERR);
        InstanceParameters parameters;
        EXPECT_EQ(parameters.load_xml(document), c.accepted);
        EXPECT_EQ(errors.text(), c.errors);
    }
}

// Bones need a skinned model: an atom of a model without them fails.
TEST(InstanceParameters, BonesOfAModelWithoutThemFail)
{
    InstanceParameters parameters = loaded(R"(<instance_struct name="S" instances_per_batch="2"><variable type="bones" value="4"/></instance_struct>)");
    vko::Model model;
    vko::Model::ShaderParameters entry(&model);
    vko::Material own_material;
    // Needed to reach the bones at all: fill first asks the front atom for custom parameters,
    // which come from the material here, and would otherwise raise a different error.
    entry.set_material(&own_material);
    RenderAtomRecord atom;
    atom.shader_parameters = &entry;
    std::vector<RenderAtomRecord *> queued = {&atom};
    EXPECT_NE(message_of([&] { parameters.fill(queued); }).find("has no bones!"), std::string::npos);
}

// A skin of three bones in two groups: each atom's instances carry the
// bones of its own group, at most the struct's count of them.
TEST(InstanceParameters, BonesOfTheAtomsOwnSetUpToTheCountPerInstance)
{
    // The ids by which the records refer to one another: the hull names ROOT, GROUP and SKIN, and
    // the skin names ROOT and its three bones.
    enum : uint32_t { STEEL = 1, GROUP, ROOT, BONE_A, BONE_B, BONE_C, SKIN, HULL };
    vko::Vesko root;
    vko::ObjectDatabase database;
    ModelFields hull{.transform = {.parent = ROOT},
                     .atoms = {{1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0}},
                     .material_group = GROUP,
                     .bones = SKIN};
    // The skin's two sets are {0, 1, 2} and {2, 0}. They differ in length and in order, so atom 1
    // would fail if it were given the other set or all bones of the skin.
    vko::Archive in = file_archive(
        object_file({{vko::Material::TYPE_ID, STEEL, material_record("steel")},
                     {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({STEEL})},
                     {vko::Object3D::TYPE_ID, ROOT, object3d_record("root")},
                     {vko::Object3D::TYPE_ID, BONE_A, object3d_record("a", {.parent = ROOT})},
                     {vko::Object3D::TYPE_ID, BONE_B, object3d_record("b", {.parent = ROOT})},
                     {vko::Object3D::TYPE_ID, BONE_C, object3d_record("c", {.parent = ROOT})},
                     {vko::SkinBones::TYPE_ID, SKIN,
                      skin_bones_record({{{0, 1, 2}, {2, 0}}, ROOT, {BONE_A, BONE_B, BONE_C}})},
                     {vko::Model::TYPE_ID, HULL, model_record("hull", hull)}}),
        "hull.vesko");
    database.load_content(in);
    vko::Model *model = first_object<vko::Model>(database);
    ASSERT_TRUE(model && model->bones);
    ASSERT_EQ(model->bones->bone_count(), 3u);
    ASSERT_EQ(model->atoms().size(), 2u);
    const vko::Bones &skin = *model->bones;
    // Atom 1 starts with bone 2 where atom 0 starts with bone 0. Were these two matrices equal, a
    // mix-up of the sets could pass unseen.
    ASSERT_FALSE(skin.skin_matrix(0) == skin.skin_matrix(2)) << "the bind matrices tell the bones apart";
    // Counts above the set's size, below it and zero. Atom 0 with 4 is cut to its three bones;
    // atom 1 with 1 carries bone 2, the first of its own set.
    const struct {
        size_t atom;
        int count;
        std::vector<size_t> bones;  // the skin's bones one instance carries
    } cases[] = {
        {0, 4, {0, 1, 2}}, {0, 2, {0, 1}}, {0, 0, {}},
        {1, 4, {2, 0}},    {1, 1, {2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "atom " << c.atom << ", count " << c.count);
        // The count travels through the XML text, so the reading of the `value` attribute is
        // tested as well.
        InstanceParameters parameters = loaded(R"(<instance_struct name="S" instances_per_batch="2"><variable type="bones" value=")" +
                                               std::to_string(c.count) + R"("/></instance_struct>)");
        RenderAtomRecord atom = model->atoms()[c.atom];
        // The same atom twice gives two instances in a row: for atom 1 with count 4 the list must
        // hold bones 2, 0, 2, 0.
        std::vector<RenderAtomRecord *> queued = {&atom, &atom};
        parameters.fill(queued);
        const std::vector<Matrix4> &list = parameters.matrix4_list(idstring("bones"));
        ASSERT_EQ(list.size(), 2 * c.bones.size());
        // The remainder starts the expected set again for the second instance. With no bones
        // expected the list is empty, so the loop never divides by zero.
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_TRUE(list[i] == skin.skin_matrix(c.bones[i % c.bones.size()])) << i;
    }
}

} // namespace
