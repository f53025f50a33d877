/*
 * Batches a small two-triangle mesh through the real manager and checks the draws that come out.
 * The fixture loads the same records into two databases under different model names, and each test
 * makes model instances from them whose atoms lead to batchers held by the manager. Queued atoms
 * put their batcher on the manager's render list; rendering that list sends merged atoms to a
 * device that only writes them down. Some tests build a batch or a batcher directly to watch
 * capacity, index and vertex data without a frame. Queued atoms are passed by address, so they
 * must stay in place until the frame is rendered.
 */
#include "veskox/render/atombatcher.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/loadedobjects.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/device/texture.h"
#include "veskox/device/vertexstream.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/render/modelinstance.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/referencecounted.h"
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
using vko::RenderAtomRecord;
using vko::atombatcher::AtomBatcher;
using vko::atombatcher::AtomBatcherManager;
using vko::atombatcher::InstanceParameters;
using vko::atombatcher::ModelInstance;

// Object numbers within one file: records refer to each other by them, as GROUP lists STEEL and
// GLASS. Both databases are loaded with the same numbers.
enum Id : uint32_t { STEEL = 1, GLASS, GROUP, MESH, TRIANGLES, VERTICES, INDICES, CRATE };

// Two triangles over four vertices, a steel one and a glass one.
std::vector<ObjectRecord> crate_file(const std::string &model_name)
{
    RecordBody vertices;
    vertices.u32(4).u32(1).u32(vko::CT_FLOAT3).u32(vko::SEM_POSITION);
    // Vertex v gets the position (3v, 3v+1, 3v+2), so vertex 1 is 3, 4, 5. The software test
    // recognises copied vertices by these values.
    for (int i = 0; i < 12; ++i)
        vertices.f32(static_cast<float>(i));
    RecordBody triangles;
    // The glass triangle leaves out vertex 0, so its used vertices do not start at zero and the
    // software test can see them being renumbered.
    const uint16_t indices[] = {0, 1, 2, 1, 2, 3};
    triangles.u32(3).u32(6).bytes(std::string(reinterpret_cast<const char *>(indices), sizeof indices)).u32(0);
    ModelFields fields{.geometry_producer = VERTICES,
                       .index_producer = INDICES,
                       .atoms = {{1, 0, 1, 0, 3, 0}, {2, 1, 1, 3, 3, 1}},
                       .material_group = GROUP};
    return {
        {vko::Material::TYPE_ID, STEEL, material_record("steel")},
        {vko::Material::TYPE_ID, GLASS, material_record("glass")},
        {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({STEEL, GLASS})},
        {vko::Geometry::TYPE_ID, MESH, vertices.text("mesh").str()},
        {vko::Topology::TYPE_ID, TRIANGLES, triangles.text("triangles").str()},
        {vko::PassThroughGP::TYPE_ID, VERTICES, RecordBody().u32(MESH).u32(TRIANGLES).str()},
        {vko::TopologyIP::TYPE_ID, INDICES, RecordBody().u32(TRIANGLES).str()},
        {vko::Model::TYPE_ID, CRATE, model_record(model_name, fields)},
    };
}

// What the device was handed: the draw and its per-instance lists then.
struct Draw {
    // A copy of the record, but its shader_parameters still points at the batch's own object.
    RenderAtomRecord atom;
    // Read while the draw is made, since the parameters behind the atom can hold other values by
    // the time a test looks.
    uint32_t instances;
    size_t world_matrices;
};

struct RecordingDevice : vko::NilRenderDevice {
    void render_atom(const RenderAtomRecord &atom) override
    {
        // There is no null check: every atom that reaches this device must carry shader parameters
        // with custom and instance parts.
        vko::CustomSP *lists = atom.shader_parameters->custom_sp();
        draws.push_back({atom, atom.shader_parameters->instance_sp()->query_0(),
                         lists->matrix4_list(idstring("world_tm")).size()});
    }
    // Grows over all frames of a test and is never cleared, so a second frame's draws follow the
    // first's and are indexed from there.
    std::vector<Draw> draws;
};

std::unique_ptr<vko::XMLDocument> parsed(const std::string &text)
{
    auto document = std::make_unique<vko::XMLDocument>();
    document->set_file_name("structs.xml");
    vko::Archive in = file_archive(text, "structs.xml");
    document->parse(in);
    return document;
}

// One usual limit, the smallest limit, a repeated name with another limit, and an element of
// another kind that has the same attributes. Only "S" with 100 and "one" with 1 are kept.
const char *STRUCTS = R"(<instance_structs>
    <instance_struct name="S" instances_per_batch="100">
        <variable type="world_tm"/>
    </instance_struct>
    <instance_struct name="one" instances_per_batch="1"/>
    <instance_struct name="S" instances_per_batch="7"/>
    <other name="ignored" instances_per_batch="3"/>
</instance_structs>)";

// Members are built in this order and destroyed in reverse: the root exists before everything
// else, and the databases go before the manager. Instances local to a test are gone before either.
struct Batching : ::testing::Test {
    vko::Vesko root;
    vko::VirtualFileSystem vfs;
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    RecordingDevice device;
    AtomBatcherManager manager{""};
    vko::ObjectDatabase first, second;

    Batching()
    {
        vfs.set_root(new vko::DiskFileSystem(std::string(VKO_TEST_DATA_DIR) + "/rendertemplates/"), true);
        root.render_template_database().load_config(idstring("techniques.xml"), 1);
        // The parsed document lives only until the end of this statement.
        manager.read_structs(*parsed(STRUCTS));
        // Equal contents in two databases give separate producer objects, so ungrouped batcher
        // keys of the two models differ.
        load(first, "crate");
        load(second, "barrel");
    }
    // The body runs before any member is destroyed, so pending releases are carried out while the
    // manager, device and databases still exist.
    ~Batching() override { vko::DeferredRelease::flush(); }

    void load(vko::ObjectDatabase &database, const std::string &name)
    {
        vko::Archive in = file_archive(object_file(crate_file(name)), name + ".vesko");
        database.load_content(in);
        // Template names are set here, before any instance is made, because the manager refuses to
        // make a batcher for a material without one.
        for (vko::PersistentObject *object : database.objects()) {
            if (auto *material = dynamic_cast<vko::Material *>(object))
                material->set_render_template_name(idstring(material->name() == idstring("glass") ? "Glass" : "VertexColor"));
        }
    }
    static vko::Model &model(vko::ObjectDatabase &database) { return *first_object<vko::Model>(database); }
    // Templates are resolved before the technique atoms are built; once both steps are done the
    // instance has its batchers, unless the struct name is unknown.
    std::unique_ptr<ModelInstance> instance(vko::ObjectDatabase &database, const char *structure, const char *group = "")
    {
        auto made = std::make_unique<ModelInstance>(model(database), idstring(structure), idstring(group));
        made->resolve_render_templates();
        made->build_technique_atoms();
        return made;
    }
    // One frame of the batcher with every atom queued.
    void render_frame(AtomBatcher &batcher, std::vector<RenderAtomRecord> &atoms)
    {
        // By reference, because the batcher is given the address: a loop copy would be gone before
        // the render below.
        for (RenderAtomRecord &atom : atoms)
            batcher.queue(&atom, 0);
        manager.render(&device);
    }
    size_t shaded() const
    {
        // Atoms and batchers are both listed per technique. Looking the index up by name keeps the
        // tests independent of the technique order in the configuration.
        return static_cast<size_t>(root.render_template_database().technique_index(idstring("default")));
    }
};

TEST_F(Batching, StructsOfTheFileByName)
{
    EXPECT_EQ(manager.instance_struct_count(), 2u);
    ASSERT_NE(manager.instance_struct(idstring("S")), nullptr);
    EXPECT_EQ(manager.instance_struct(idstring("S"))->instances_per_batch(), 100) << "the first struct of a name stays";
    EXPECT_EQ(manager.instance_struct(idstring("ignored")), nullptr);
}

// Instances of one model share a batcher per atom; another model's get
// their own unless a group name joins them, when the first one's mesh is
// drawn for both.
TEST_F(Batching, InstancesShareBatchersByMeshRangeMaterialAndGroup)
{
    auto a = instance(first, "S"), b = instance(first, "S"), other = instance(second, "S");
    // The outer list has an entry for every technique, including those without atoms, so a
    // technique index can be used on it directly.
    ASSERT_EQ(a->batchers().size(), root.render_template_database().techniques().size());
    const std::vector<AtomBatcher *> &mine = a->batchers()[shaded()];
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_NE(mine[0], mine[1]);
    EXPECT_EQ(b->batchers()[shaded()], mine);
    EXPECT_NE(other->batchers()[shaded()][0], mine[0]);
    EXPECT_EQ(mine[0]->name(), idstring("AtomBatcher::crate::steel"));
    EXPECT_EQ(mine[1]->name(), idstring("AtomBatcher::crate::glass"));

    // Joined by the group name, the two models reach the same batchers although their producers
    // and databases differ.
    auto grouped_a = instance(first, "S", "boxes"), grouped_b = instance(second, "S", "boxes");
    EXPECT_EQ(grouped_a->batchers()[shaded()], grouped_b->batchers()[shaded()]);
    EXPECT_NE(grouped_a->batchers()[shaded()][0], mine[0]);
    EXPECT_EQ(grouped_a->batchers()[shaded()][0]->name(), idstring("AtomBatcher::boxes::steel"));
    // Two materials each for crate, barrel and boxes make six. The second crate instance added
    // none, and the technique is no part of the key.
    EXPECT_EQ(manager.batchers().size(), 6u);
    EXPECT_TRUE(a->is_instanced());
    EXPECT_TRUE(a->is_kind_of(0x62212D88) && a->is_kind_of(0x0024AA91) && a->is_kind_of(vko::RenderableObject3D::TYPE_ID));

    // The second model is queued first on purpose. The drawn mesh is still the first model's,
    // because a batcher keeps the atom it was made with, not the first one queued.
    grouped_b->render(&device);
    grouped_a->render(&device);
    manager.render(&device);
    ASSERT_EQ(device.draws.size(), 2u);
    EXPECT_EQ(device.draws[0].instances, 2u);
    EXPECT_EQ(device.draws[0].atom.geometry_producers.front(), model(first).geometry_producer);

    // The boxes batchers go as well: their key carries the database of the instance that created
    // them, which was the first. Six less two crate and two boxes leaves barrel's two.
    manager.purge({&second});
    EXPECT_EQ(manager.batchers().size(), 2u) << "only the second file's own batchers stay";
}

TEST_F(Batching, AnUnknownStructLeavesTheInstanceWithoutBatchers)
{
    // The capture has to be in place before the instance is made, since the error is written
    // during that call.
    ChannelCapture errors(vko::ERR);
    auto lost = instance(first, "missing");
    EXPECT_EQ(errors.text(), "[AtomBatcherManager::add_instance] Failed finding instance struct: missing\n");
    // Not even empty lists per technique: the manager returns before handing over any lists.
    EXPECT_TRUE(lost->batchers().empty());
    lost->render(&device);
    EXPECT_TRUE(manager.render_list().empty());
}

// Capacity doubles up to half the limit, then grows by one; the atom past
// the limit goes to a second batch, and a limit of 1 stays 1.
TEST_F(Batching, CapacityGrowsGeometricallyThenByOne)
{
    auto crate = instance(first, "S");
    AtomBatcher &batcher = *crate->batchers()[shaded()][0];
    // Copies of one atom share material and range, so only the limit can split them into batches.
    std::vector<RenderAtomRecord> atoms(101, crate->technique_atoms()[shaded()][0]);
    // The batch stands outside the batcher's own list, yet adding to it raises the capacity, which
    // belongs to the batcher.
    AtomBatcher::Batch batch(batcher);
    std::vector<int32_t> seen;
    for (size_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(batch.add(&atoms[i], 0));
        // Only changes are noted: atoms 5 to 8 all see capacity 8 and leave one entry.
        if (seen.empty() || seen.back() != batcher.capacity())
            seen.push_back(batcher.capacity());
    }
    // With a limit of 100, half is 50: 32 is below it and doubles to 64, while 64 is above it, so
    // the 65th atom raises the capacity to 65 and each later one adds one more.
    std::vector<int32_t> expected = {1, 2, 4, 8, 16, 32, 64};
    for (int32_t c = 65; c <= 100; ++c)
        expected.push_back(c);
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(batch.add(&atoms[100], 0));
    EXPECT_EQ(batcher.capacity(), 100);

    render_frame(batcher, atoms);
    ASSERT_EQ(device.draws.size(), 2u);
    EXPECT_EQ(device.draws[0].instances, 100u);
    EXPECT_EQ(device.draws[0].world_matrices, 100u);
    EXPECT_EQ(device.draws[1].instances, 1u);
    EXPECT_EQ(batcher.batches().size(), 2u);
    EXPECT_EQ(device.draws[0].atom.primitive_count, 1u) << "hardware mode draws one instance's triangles";
    EXPECT_EQ(device.draws[0].atom.geometry_producers.size(), 2u);
    std::vector<vko::ChannelDescriptor> channels;
    uint32_t count = 0;
    batcher.instance_stream().declaration(channels, count);
    EXPECT_EQ(channels, (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT1, vko::SEM_POSITION1}}));
    ASSERT_EQ(count, 100u);
    std::vector<float> numbers(3);
    // The stream holds one float per instance, its number. Starting at 97 shows that a partial
    // fill counts from the requested offset and not from zero.
    batcher.instance_stream().fill(numbers.data(), 97, 3);
    EXPECT_EQ(numbers, (std::vector<float>{97, 98, 99}));

    // Without a group of its own this instance would find the existing steel batcher, with its
    // limit of 100.
    auto single = instance(first, "one", "singles"); // the struct is no part of the key
    AtomBatcher &small = *single->batchers()[shaded()][0];
    for (size_t i = 0; i < 3; ++i)
        small.queue(&atoms[i], 0);
    manager.render(&device);
    EXPECT_EQ(small.capacity(), 1);
    EXPECT_EQ(small.batches().size(), 3u);
}

// Nearest first, equal depths by address; a material that differs in a
// texture starts another batch.
TEST_F(Batching, AtomsArePlacedByDepthAndSplitByMaterial)
{
    auto crate = instance(first, "S");
    AtomBatcher &batcher = *crate->batchers()[shaded()][0];
    std::vector<RenderAtomRecord> atoms(3, crate->technique_atoms()[shaded()][0]);
    atoms[0].view_depth = 5;
    atoms[1].view_depth = 1;
    atoms[2].view_depth = 1;
    for (RenderAtomRecord &atom : atoms)
        batcher.queue(&atom, 0);
    EXPECT_EQ(manager.render_list().size(), 1u) << "a batcher is listed once per frame";
    manager.render(&device);
    ASSERT_EQ(device.draws.size(), 1u);
    // The merged atom carries the mean depth of its instances: (5 + 1 + 1) / 3.
    EXPECT_FLOAT_EQ(device.draws[0].atom.view_depth, 7.0f / 3);
    auto *scope = dynamic_cast<AtomBatcher::Batch::RenderScope::ShaderParameters *>(device.draws[0].atom.shader_parameters);
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->first_atom, &atoms[1]) << "nearest first, the lower address of equal depths";

    vko::Model &source = model(first);
    // Copies of one material that differ only in the texture set below, so the split cannot come
    // from anything else.
    vko::Material polished(*source.materials()[0]), rusty(*source.materials()[0]);
    vko::SimpleTexture shine, rust;
    polished.textures[0] = &shine;
    rusty.textures[0] = &rust;
    vko::Model::ShaderParameters shiny_entry(&source), rusty_entry(&source);
    shiny_entry.set_material(&polished);
    rusty_entry.set_material(&rusty);
    // Depth order is atoms 1, 2, 0, which puts the rusty atom between the two shiny ones. Two
    // draws of 2 and 1 instances show that atom 0 still joins the earlier shiny batch instead of
    // opening a third.
    atoms[0].shader_parameters = atoms[1].shader_parameters = &shiny_entry;
    atoms[2].shader_parameters = &rusty_entry;
    render_frame(batcher, atoms);
    ASSERT_EQ(device.draws.size(), 3u);
    EXPECT_EQ(device.draws[1].instances, 2u);
    EXPECT_EQ(device.draws[2].instances, 1u);
    EXPECT_EQ(device.draws[2].atom.shader_parameters->material(), &rusty);
}

// One template for one frame; a missing one is a failed check naming it.
TEST_F(Batching, TemplateOverridesLastOneFrame)
{
    auto crate = instance(first, "S");
    AtomBatcher &batcher = *crate->batchers()[shaded()][0];
    EXPECT_NE(message_of([&] { batcher.set_render_template_override(nullptr); }).find("rt NULL render template override"),
              std::string::npos);
    vko::RenderTemplate *glass = root.render_template_database().render_template(idstring("Glass"));
    // Both batchers of the crate take the override, so the steel atom is drawn with the glass
    // template too.
    crate->render_with_template(&device, glass);
    manager.render(&device);
    ASSERT_EQ(device.draws.size(), 2u);
    EXPECT_EQ(device.draws[0].atom.render_template, glass);
    EXPECT_EQ(device.draws[1].atom.render_template, glass);
    crate->render(&device);
    manager.render(&device);
    ASSERT_EQ(device.draws.size(), 4u);
    // The steel draw tells whether the override has gone; the glass one would use this template
    // either way.
    EXPECT_EQ(device.draws[2].atom.render_template, root.render_template_database().render_template(idstring("VertexColor")));
}

// Software mode renumbers the vertices one instance uses, replicates them
// with the instance number in w, and offsets each copy's indices.
TEST_F(Batching, SoftwareModeReplicatesTheMesh)
{
    auto crate = instance(first, "S");
    const RenderAtomRecord &glass = crate->technique_atoms()[shaded()][1];
    // The last argument selects software mode. This batcher is made directly, so it is not in the
    // manager's map and lives only as long as the test.
    AtomBatcher batcher(manager, glass, *manager.instance_struct(idstring("S")), idstring("Glass"), false);
    // The glass triangle's indices 1, 2, 3 become 0, 1, 2, positions in this list of used
    // vertices.
    EXPECT_EQ(batcher.distinct_vertices(), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(batcher.instance_indices(), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(batcher.instances_per_batch(), 100u);
    std::vector<RenderAtomRecord> atoms(3, glass);
    AtomBatcher::Batch batch(batcher);
    for (RenderAtomRecord &atom : atoms)
        batch.add(&atom, 0);
    // The third atom doubles the capacity from 2 to 4. The streams cover the capacity, not the
    // three atoms: 4 copies of 3 indices and of 3 vertices, 12 each.
    ASSERT_EQ(batcher.capacity(), 4);
    std::vector<uint16_t> indices(12);
    batcher.indices().fill(indices.data(), 0, 12);
    // Copy k adds 3k to each index, so the last copy uses 9, 10 and 11.
    EXPECT_EQ(indices, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    std::vector<vko::ChannelDescriptor> channels;
    uint32_t count = 0;
    batcher.instance_stream().declaration(channels, count);
    EXPECT_EQ(channels, (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT4, vko::SEM_POSITION}}));
    ASSERT_EQ(count, 12u);
    std::vector<float> vertices(4 * count);
    batcher.instance_stream().fill(vertices.data(), 0, count);
    EXPECT_EQ(std::vector<float>(vertices.begin(), vertices.begin() + 4), (std::vector<float>{3, 4, 5, 0}));
    // Float 16 begins output vertex 4, which is the second vertex of copy 1: mesh vertex 2 at 6,
    // 7, 8, with instance number 1 in w.
    EXPECT_EQ(std::vector<float>(vertices.begin() + 16, vertices.begin() + 20), (std::vector<float>{6, 7, 8, 1}));

    auto structs = parsed(R"(<r><instance_struct name="wide" instances_per_batch="100000"/></r>)");
    manager.read_structs(*structs);
    AtomBatcher capped(manager, glass, *manager.instance_struct(idstring("wide")), idstring("Glass"), false);
    // The struct asks for 100000 and gets 16383. At three vertices a copy the highest index is
    // 49148, which a 16-bit index can hold.
    EXPECT_EQ(capped.instances_per_batch(), 65535u / 4) << "one 16-bit index list per batch";
}

} // namespace
