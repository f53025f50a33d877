// Morph targets over a model file of a face and two expressions: creation,
// the script form through Unit:set_morph_target_expressions, the producers
// and weights each choice gives, what the expression producers fill, and
// the shader variables.

#include "render/morphtarget.h"

#include "scene/scenemodel.h"

#include "tests/support/errortext.h"
#include "tests/support/loadedobjects.h"
#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "tests/support/unitworld.h"
#include "veskox/config/node.h"
#include "veskox/device/geometry.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/vertexstream.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/model.h"
#include "veskox/script/luaerror.h"
#include "veskox/utility/referencecounted.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::idstring;
using vko::MorphTarget;
using vko::Vector3;

// add_model uses five ids counted from its first, so the models take 10 to 14, 20 to 24 and 30 to
// 34, clear of each other and of the two ids before them.
enum Id : uint32_t { SKIN = 1, GROUP, FIRST_MESH = 10 };

// One model of three vertices over its own mesh: position, normal, tangent
// and binormal, and a packed colour when `packed` is given. The binormal of
// vertex 1 points against tangent x normal.
void add_model(std::vector<ObjectRecord> &records, uint32_t first_id, const std::string &name, float lift,
               const uint8_t *packed)
{
    const uint32_t mesh = first_id, triangles = first_id + 1, vertices = first_id + 2, indices = first_id + 3,
                   model = first_id + 4;
    RecordBody body;
    // The channel count has to match the descriptors that follow, so it goes from 4 to 5 with the
    // packed colour.
    body.u32(3).u32(packed ? 5 : 4);
    body.u32(vko::CT_FLOAT3).u32(vko::SEM_POSITION).u32(vko::CT_FLOAT3).u32(vko::SEM_NORMAL);
    body.u32(vko::CT_FLOAT3).u32(vko::SEM_TANGENT).u32(vko::CT_FLOAT3).u32(vko::SEM_BINORMAL);
    if (packed)
        body.u32(5).u32(vko::SEM_MORPH);
    // Values are written channel by channel, in the order of the descriptors above. The triangle
    // lies flat at z = lift, so a filled z shows which model it came from: face 0, smile 1, frown
    // -1.
    for (float v : {0.f, 0.f, lift, 1.f, 0.f, lift, 0.f, 1.f, lift}) // positions
        body.f32(v);
    for (int i = 0; i < 3; ++i)
        body.f32(0).f32(0).f32(1); // normals
    for (int i = 0; i < 3; ++i)
        body.f32(1).f32(0).f32(0); // tangents
    for (float y : {-1.f, 1.f, -1.f})
        body.f32(0).f32(y).f32(0); // binormals: tangent x normal is -y
    // Four bytes for each of the three vertices.
    if (packed)
        body.bytes(std::string(reinterpret_cast<const char *>(packed), 12));
    RecordBody topology;
    const uint16_t index_list[] = {0, 1, 2};
    topology.u32(3).u32(3).bytes(std::string(reinterpret_cast<const char *>(index_list), sizeof index_list)).u32(0);
    ModelFields fields{.geometry_producer = vertices, .index_producer = indices, .atoms = {{1, 0, 1, 0, 3, 0}},
                       .material_group = GROUP};
    // The records are tied together by id: the vertex producer names the mesh and the triangles,
    // the index producer names the triangles, and the model names both producers. Wrong ids here
    // would break the links when the file is loaded.
    records.push_back({vko::Geometry::TYPE_ID, mesh, body.text("mesh").str()});
    records.push_back({vko::Topology::TYPE_ID, triangles, topology.text("triangles").str()});
    records.push_back({vko::PassThroughGP::TYPE_ID, vertices, RecordBody().u32(mesh).u32(triangles).str()});
    records.push_back({vko::TopologyIP::TYPE_ID, indices, RecordBody().u32(triangles).str()});
    records.push_back({vko::Model::TYPE_ID, model, model_record(name, fields)});
}

// One four-byte element per vertex. MorphTarget::Geometry::fill reads only the fourth byte, so the
// three tangent w values are 255 / 255 = 1, 51 / 255 = 0.2 and 0.
const uint8_t SMILE_PACKED[12] = {0, 0, 0, 255, 0, 0, 0, 51, 0, 0, 0, 0};

std::vector<ObjectRecord> face_file()
{
    std::vector<ObjectRecord> records = {{vko::Material::TYPE_ID, SKIN, material_record("skin")},
                                         {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({SKIN})}};
    // Only the smile gets the packed channel, which leaves the frown to cover an expression
    // without one.
    add_model(records, FIRST_MESH, "face", 0, nullptr);
    add_model(records, FIRST_MESH + 10, "smile", 1, SMILE_PACKED);
    add_model(records, FIRST_MESH + 20, "frown", -1, nullptr);
    return records;
}

// Loads the face file into a scene model owned by a unit and exposes that unit to scripts as u.
// The morph target itself is left to make(), so that a test can change the definition first.
class MorphFixture : public MathScriptTest {
protected:
    void SetUp() override
    {
        vko::Archive in = file_archive(object_file(face_file()), "face.vesko");
        database.load_content(in);
        auto model = std::make_unique<ps3_name_collision::SceneModel>();
        // Models are found by type among the loaded objects and registered under their own names,
        // the ones the definition below refers to.
        for (vko::PersistentObject *object : database.objects())
            if (auto *found = dynamic_cast<vko::Model *>(object))
                model->add_object(found->name(), found);
        // The plain pointer is taken before the move, after which the unit owns the scene model
        // and the local pointer is empty.
        scene_model = model.get();
        unit = std::make_unique<vko::Unit>(); // records the class
        unit->set_scene_model(std::move(model));
        // The expression "neutral" names the base model itself, which is how MorphTarget
        // recognises its neutral expression.
        definition.base = idstring("face");
        definition.expressions = {{idstring("neutral"), idstring("face")},
                                  {idstring("smile"), idstring("smile")},
                                  {idstring("frown"), idstring("frown")}};
        // Comes after the unit is made, which records the script class, and before the unit is
        // pushed to the state.
        MathScriptTest::SetUp();
        unit->push(state());
        host->main().set_global("u");
    }
    void TearDown() override
    {
        // The script host goes first because it was handed the unit. Destroying the unit takes the
        // scene model and its morph targets along, and the flush then runs the queued releases
        // while the device members of the fixture still exist.
        host.reset();
        unit.reset();
        vko::DeferredRelease::flush();
    }

    // The scene model takes ownership, so the reference lasts only as long as that model. The name
    // "face" is what scripts pass as their first argument.
    MorphTarget &make()
    {
        auto made = std::make_unique<MorphTarget>(definition, *scene_model);
        MorphTarget &target = *made;
        scene_model->add_morph_target(idstring("face"), std::move(made));
        return target;
    }
    // For names in the face file only: neither a missing object nor its kind is checked.
    vko::Model &model(const char *name) { return *static_cast<vko::Model *>(scene_model->object(idstring(name))); }

    vko::Vesko root;
    // The tests look at producers and weights right after a choice, without calling sync, so they
    // depend on apply running at once in this environment.
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::ObjectDatabase database;
    // Owned by the unit; this is only a way to reach it.
    ps3_name_collision::SceneModel *scene_model = nullptr;
    std::unique_ptr<vko::Unit> unit;
    vko::MorphTargetDefinition definition;
};

// The cases run in turn on one target, so each also has to clear what the one before left: after
// smile at 0.5, a call without pairs must bring back the neutral expression at 1. In the third
// case 0.5 and -0.5 sum to 0 and give the same result.
TEST_F(MorphFixture, ScriptPairsChooseTheActiveExpressionsAndWeights)
{
    MorphTarget &target = make();
    const vko::Expressions neutral = {{idstring("neutral"), 1.0f}};
    const struct Case {
        const char *code;
        vko::Expressions active;
        std::vector<float> weights;
    } cases[] = {
        {"u:set_morph_target_expressions('face', 'smile', 0.5)", {{idstring("smile"), 0.5f}}, {0.5f, 0, 0}},
        {"u:set_morph_target_expressions('face')", neutral, {1, 0, 0}},
        {"u:set_morph_target_expressions('face', 'smile', 0.5, 'frown', -0.5)", neutral, {1, 0, 0}},
        {"u:set_morph_target_expressions('face', 'smile', 0.25, 'frown', 0.75)",
         {{idstring("smile"), 0.25f}, {idstring("frown"), 0.75f}},
         {0.25f, 0.75f, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        run(c.code);
        EXPECT_EQ(target.active_expressions(), c.active);
        // Exact comparison works because 0.25, 0.5 and 0.75 have exact float values.
        EXPECT_EQ(target.weights(), c.weights);
    }
}

TEST_F(MorphFixture, FourPairsRaiseAndChangeNothing)
{
    MorphTarget &target = make();
    // Starts from smile rather than neutral, so that a wrongful return to neutral would show in
    // the last check.
    run("u:set_morph_target_expressions('face', 'smile', 1)");
    EXPECT_EQ(script_error_message(message_of<vko::LuaRuntimeError>([&] {
                  // The weights sum to 4, so the call does not turn into the neutral expression
                  // and reaches the limit. It is the number of pairs that counts, even with smile
                  // named twice.
                  run("u:set_morph_target_expressions('face', 'smile', 1, 'frown', 1, 'neutral', 1, 'smile', 1)");
              })),
              "morph_target:0 expressions.size() <= MAX_SIMULTANEOUS_BLENDS Exceeding max number of simultaneous "
              "expressions supported (3)");
    EXPECT_EQ(target.active_expressions(), (vko::Expressions{{idstring("smile"), 1.0f}}));
}

// The first argument names the morph target; a name the model lacks raises
// the engine's check as a script error and no morph target changes.
TEST_F(MorphFixture, AnUnknownMorphTargetNameRaises)
{
    MorphTarget &target = make();
    run("u:set_morph_target_expressions('face', 'smile', 1)");
    // In the second case the target name is left out, so "smile" is taken for it: an expression's
    // name does not find a morph target.
    const struct {
        const char *script, *error;
    } cases[] = {
        {"u:set_morph_target_expressions('nope', 'smile', 0.5)",
         "scenemodel:198 mit != _morph_targets.end() Could not find morph target interface for: nope"},
        {"u:set_morph_target_expressions('smile', 0.5)",
         "scenemodel:198 mit != _morph_targets.end() Could not find morph target interface for: smile"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(script_error_message(message_of<vko::LuaRuntimeError>([&] { run(c.script); })), c.error);
        EXPECT_EQ(target.active_expressions(), (vko::Expressions{{idstring("smile"), 1.0f}}));
    }
    // With no arguments the failure is Lua's own argument error, of which only the stable part is
    // compared.
    EXPECT_NE(message_of<vko::LuaRuntimeError>([&] { run("u:set_morph_target_expressions()"); })
                  .find("bad argument #1 to 'set_morph_target_expressions'"),
              std::string::npos);
}

TEST_F(MorphFixture, OneExpressionTakesSlotZeroAndTheFallbacksTheRest)
{
    MorphTarget &target = make();
    target.set_expressions({{idstring("smile"), 0.5f}});
    MorphTarget::Geometry *smile = target.expression_geometry(idstring("smile"));
    // The order matters: the base comes first, then the active expression in slot 0, then the
    // fallbacks for slots 1 and 2.
    const std::vector<vko::GeometryProducer *> expected = {&target.base_geometry(), smile, target.fallback_geometry(1),
                                                           target.fallback_geometry(2)};
    EXPECT_EQ(model("face").geometry_producers(), expected);
    EXPECT_EQ(smile->slot(), 0);
    EXPECT_EQ(target.fallback_geometry(2)->slot(), 2);
    EXPECT_EQ(target.weights(), (std::vector<float>{0.5f, 0, 0}));
    const vko::Expressions before = target.active_expressions();
    // Called directly instead of from a script, so the engine's ArgumentError arrives itself, not
    // a Lua error.
    EXPECT_EQ(message_of<vko::ArgumentError>([&] { target.set_expressions({{idstring("yawn"), 1.0f}}); }),
              "morph_target:0 eit != _expressions_db.end() Could not find expression: yawn in expression db. ");
    EXPECT_EQ(target.active_expressions(), before);  // refused before anything changed
}

TEST_F(MorphFixture, MissingObjectsRaiseWithTheirNames)
{
    // Each copy of the definition has a single mistake, so the message can only come from that
    // one.
    vko::MorphTargetDefinition no_base = definition;
    no_base.base = idstring("nose");
    vko::MorphTargetDefinition no_object = definition;
    // The three expressions before it resolve, so construction gets as far as "mouth", and the
    // message must name both the object and its expression.
    no_object.expressions.push_back({idstring("yawn"), idstring("mouth")});
    EXPECT_EQ(message_of([&] { MorphTarget target(no_base, *scene_model); }),
              "morph_target:0 o3d && o3d->is_type(vko::Model::TYPE_ID) Could not find base model to use for morph "
              "target: nose");
    EXPECT_EQ(message_of([&] { MorphTarget target(no_object, *scene_model); }),
              "morph_target:0 o3d && o3d->is_type(vko::Model::TYPE_ID) Could not find object: mouth for expression: "
              "yawn");
}

// The three vertices an expression producer fills, as (position, tangent,
// normal) with four floats for the last two.
std::vector<float> filled(MorphTarget::Geometry &geometry)
{
    std::vector<vko::ChannelDescriptor> declared;
    uint32_t count = 0;
    geometry.declaration(declared, count);
    EXPECT_EQ(count, 3u);
    // Each vertex takes 3 + 4 + 4 = 11 floats, interleaved: the position starts at 0, the tangent
    // at 3 and the normal at 7. The tangent's w is therefore at 6 and the frame sign at 10.
    std::vector<float> out(11 * count);
    geometry.fill(out.data(), 0, count);
    return out;
}

TEST_F(MorphFixture, ExpressionsFillPositionsTangentsWithPackedWAndNormalsWithTheFrameSign)
{
    MorphTarget &target = make();
    const std::vector<float> smile = filled(*target.expression_geometry(idstring("smile")));
    // Vertex 0 of the smile: position (0, 0, 1), tangent (1, 0, 0) with w 1 from byte 255, and
    // normal (0, 0, 1) with sign 1, as its binormal (0, -1, 0) agrees with tangent x normal.
    EXPECT_EQ(std::vector<float>(smile.begin(), smile.begin() + 11),
              (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1}));
    EXPECT_FLOAT_EQ(smile[11 + 6], 0.2f); // byte 51 of 255
    EXPECT_EQ(smile[11 + 10], -1.0f);     // binormal against tangent x normal
    const std::vector<float> frown = filled(*target.expression_geometry(idstring("frown")));
    EXPECT_EQ(frown[6], 0.0f); // no packed channel: w 0
    // The z of the first position is the frown's lift, so the data comes from its own mesh and not
    // from the base.
    EXPECT_EQ(frown[2], -1.0f);

    std::vector<vko::ChannelDescriptor> declared;
    uint32_t count = 0;
    // The fallback keeps the slot given at construction, so it declares slot 1's semantics
    // whichever expressions are active.
    target.fallback_geometry(1)->declaration(declared, count);
    EXPECT_EQ(declared, (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT3, 3}, {vko::CT_FLOAT4, 36}, {vko::CT_FLOAT4, 4}}));
    // declaration appends, so without this the channels of the fallback would still be in the
    // list.
    declared.clear();
    // The face mesh has only position, normal, tangent and binormal, all of which base mode leaves
    // out.
    target.base_geometry().declaration(declared, count);
    EXPECT_TRUE(declared.empty()); // the base keeps only what the slots do not replace
}

TEST_F(MorphFixture, TheShaderVariablesAreTheWeights)
{
    MorphTarget &target = make();
    target.set_expressions({{idstring("smile"), 0.25f}, {idstring("frown"), 0.5f}});
    vko::CustomSP &sp = target.custom_shader_parameters();
    const struct Case {
        const char *name;
        // 7 stands for a list of scalars, 0 for a scalar and 8 for no variable. "weight3" gets 8
        // because there are only three slots.
        uint32_t kind;
    } cases[] = {{"weights", 7}, {"weight0", 0}, {"weight1", 0}, {"weight2", 0}, {"weight3", 8}, {"time", 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sp.kind(idstring(c.name)), c.kind);
    }
    // Two expressions fill the first two places in the order given; the third is 0 because a
    // fallback holds slot 2.
    EXPECT_EQ(sp.scalar_list(idstring("weights")), (std::vector<float>{0.25f, 0.5f, 0}));
    EXPECT_EQ(sp.scalar(idstring("weight1")), 0.5f);
    EXPECT_TRUE(sp.is_kind_of(0x65956DF7)); // answers as the custom-source base
}

TEST_F(MorphFixture, WithoutANeutralExpressionTheFallbacksStillFillTheFreeSlots)
{
    // Set before make(), since the constructor reads the definition. No expression names the base
    // model now, so there is no neutral one.
    definition.expressions = {{idstring("smile"), idstring("smile")}};
    MorphTarget &target = make();
    EXPECT_EQ(target.neutral_expression(), idstring());
    EXPECT_EQ(model("face").geometry_producers().size(), 3u); // base and the two fallbacks
    // A call without pairs has no neutral expression to return to and leaves the active list
    // empty.
    run("u:set_morph_target_expressions('face')");
    EXPECT_TRUE(target.active_expressions().empty());
    run("u:set_morph_target_expressions('face', 'smile', 1)");
    // The smile is added in slot 0 and both fallbacks stay: base, smile and two fallbacks make 4.
    EXPECT_EQ(model("face").geometry_producers().size(), 4u);
}

TEST(MorphTargetDefinition, ReadsTheBaseAndTheExpressionsInOrder)
{
    vko::Node element(idstring("morph_target"), false);
    element.set_parameter(idstring("base"), std::string("face"));
    vko::Node &first = element.make_child(idstring("expression"));
    first.set_parameter(idstring("name"), std::string("smile"));
    first.set_parameter(idstring("object"), std::string("face_smile"));
    // A child of another name between the two expressions must be skipped without disturbing their
    // order.
    element.make_child(idstring("comment"));
    // This expression has no "object", which reads as an empty name instead of raising; only
    // building a MorphTarget looks objects up.
    element.make_child(idstring("expression")).set_parameter(idstring("name"), std::string("blink"));
    vko::MorphTargetDefinition definition;
    definition.read(element);
    EXPECT_EQ(definition.base, idstring("face"));
    EXPECT_EQ(definition.expressions,
              (std::vector<std::pair<idstring, idstring>>{{idstring("smile"), idstring("face_smile")},
                                                          {idstring("blink"), idstring()}}));
}

} // namespace
