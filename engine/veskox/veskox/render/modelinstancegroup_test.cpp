/*
 * Checks the instance group against a small box model written to an in-memory archive and loaded
 * through the object database. The fixture supplies the root, environment, resource interface and
 * a recording device; each test builds a group over the box and gives it lists of shifted
 * matrices. Between them the tests cover the instance cap with its single warning, the contents of
 * both fills, and the refusal of partial fills.
 */
#include "veskox/render/modelinstancegroup.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/loadedobjects.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/referencecounted.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;
using vko::Matrix4;
using vko::Vector3;

enum Id : uint32_t { STEEL = 1, GROUP, MESH, TRIANGLES, VERTICES, INDICES, BOX };

// 24 vertices at (i, 0, 0) and 36 indices over them.
std::vector<uint16_t> box_indices()
{
    std::vector<uint16_t> indices;
    // 5 and 24 share no factor, so the first 24 values hit every vertex once and none exceeds 23;
    // k = 5 gives 25 % 24 = 1.
    for (uint16_t k = 0; k < 36; ++k)
        indices.push_back(static_cast<uint16_t>(k * 5 % 24));
    return indices;
}

std::string box_file()
{
    RecordBody vertices;
    // Position is the only channel, so a vertex is three floats and the group transforms positions
    // alone.
    vertices.u32(24).u32(1).u32(vko::CT_FLOAT3).u32(vko::SEM_POSITION);
    for (int i = 0; i < 24; ++i)
        vertices.f32(static_cast<float>(i)).f32(0).f32(0);
    RecordBody triangles;
    const std::vector<uint16_t> indices = box_indices();
    // 36 indices of two bytes each make the 72 bytes.
    triangles.u32(3).u32(36).bytes(std::string(reinterpret_cast<const char *>(indices.data()), 72)).u32(0);
    ModelFields fields{.geometry_producer = VERTICES, .index_producer = INDICES, .atoms = {{1, 0, 12, 0, 24, 0}},
                       .material_group = GROUP};
    // The ids tie the records together: the model names the two producers, and these name the mesh
    // and the triangles.
    return object_file({
        {vko::Material::TYPE_ID, STEEL, material_record("steel")},
        {vko::MaterialGroup::TYPE_ID, GROUP, reference_list({STEEL})},
        {vko::Geometry::TYPE_ID, MESH, vertices.text("mesh").str()},
        {vko::Topology::TYPE_ID, TRIANGLES, triangles.text("triangles").str()},
        {vko::PassThroughGP::TYPE_ID, VERTICES, RecordBody().u32(MESH).u32(TRIANGLES).str()},
        {vko::TopologyIP::TYPE_ID, INDICES, RecordBody().u32(TRIANGLES).str()},
        {vko::Model::TYPE_ID, BOX, model_record("box", fields)},
    });
}

// Keeps a copy of each record, so an earlier draw can still be inspected after the group has
// rewritten its atom.
struct CountingDevice : vko::NilRenderDevice {
    void render_atom(const vko::RenderAtomRecord &atom) override { draws.push_back(atom); }
    std::vector<vko::RenderAtomRecord> draws;
};

struct InstanceGroup : ::testing::Test {
    vko::Vesko root;
    // No test calls sync, so they rely on the groups reading the callers' lists directly rather
    // than render copies.
    vko::RenderingEnvironment environment{false};
    vko::RenderDeviceResourceInterface resources;
    CountingDevice device;
    vko::ObjectDatabase database;
    vko::Model *box = nullptr;

    InstanceGroup()
    {
        vko::Archive in = file_archive(box_file(), "box.vesko");
        database.load_content(in);
        box = first_object<vko::Model>(database);
    }
    // The body runs before the members are destroyed, so pending releases are flushed while the
    // database and resources still exist.
    ~InstanceGroup() override { vko::DeferredRelease::flush(); }

    static std::vector<Matrix4> shifted(size_t n)
    {
        std::vector<Matrix4> matrices(n);
        // Matrix k shifts by k along y while box vertex i lies at x = i, so a result (i, k, 0)
        // tells both the vertex and the instance.
        for (size_t k = 0; k < n; ++k)
            matrices[k].set_translation(Vector3(0, static_cast<float>(k), 0));
        return matrices;
    }
};

// 2000 matrices over 36 indices: 65535 / 36 instances, one warning.
TEST_F(InstanceGroup, SizeIsCappedWithOneWarning)
{
    vko::ModelInstanceGroup group(*box, false);
    group.render(&device);
    EXPECT_TRUE(device.draws.empty()) << "nothing to draw without matrices";
    // Neither list reaches the cap of 1820 alone; only their sum of 2000 does.
    const std::vector<Matrix4> many = shifted(1500), more = shifted(500);
    group.add_instance_list(&many);
    group.add_instance_list(&more);
    // Capturing has to start before the first size() over the cap, because the warning is written
    // once per group.
    ChannelCapture warnings(vko::WRN);
    EXPECT_EQ(group.size(), 1820u);
    group.render(&device);
    group.render(&device);
    EXPECT_EQ(count_of(warnings.text(), "[ModelInstanceGroup] Does not handle more than 0xffff vertices.\n"), 1u);
    // Equality on the whole text also shows that nothing else was written to the channel.
    EXPECT_EQ(warnings.text(), "[ModelInstanceGroup] Does not handle more than 0xffff vertices.\n");
    ASSERT_EQ(device.draws.size(), 2u);
    // 36 indices are 12 triangles, so this is 21840 for the capped group.
    EXPECT_EQ(device.draws[0].primitive_count, 1820u * 12);
    EXPECT_EQ(device.draws[0].vertex_count, 1820u * 24);
    EXPECT_EQ(device.draws[0].name, vko::idstring("ModelInstanceGroup"));
    EXPECT_EQ(device.draws[0].render_template, box->atoms().front().render_template);
}

// Index copies are offset by the source's vertex count; vertices move with
// their instance's matrix.
TEST_F(InstanceGroup, FillsOffsetIndicesAndTransformedVertices)
{
    vko::ModelInstanceGroup group(*box, false);
    const std::vector<Matrix4> three = shifted(3);
    group.add_instance_list(&three);
    uint32_t kind = 0, count = 0;
    group.index_producer().declaration(kind, count);
    ASSERT_EQ(count, 108u);
    std::vector<uint16_t> indices(count);
    group.index_producer().fill(indices.data(), 0, count);
    const std::vector<uint16_t> source = box_indices();
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        for (size_t i = 0; i < 36; ++i)
            EXPECT_EQ(indices[36 * k + i], source[i] + 24 * k);
    }

    std::vector<vko::ChannelDescriptor> channels;
    // Reuses count, which from here on holds vertices instead of indices.
    group.vertex_producer().declaration(channels, count);
    ASSERT_EQ(count, 72u);
    std::vector<float> vertices(3 * count);
    group.vertex_producer().fill(vertices.data(), 0, count);
    // The third copy starts at float 3 * 24 * 2 = 144 and its vertex 5 at 159; x = 5 comes from
    // the mesh and y = 2 from the matrix.
    EXPECT_EQ((std::vector<float>(vertices.begin() + 3 * 24 * 2 + 3 * 5, vertices.begin() + 3 * 24 * 2 + 3 * 6)),
              (std::vector<float>{5, 2, 0}));
}

// Each case breaks a fill precondition and expects the text of that check in the message.
TEST_F(InstanceGroup, FillsOfPartsAreFailedChecks)
{
    vko::ModelInstanceGroup group(*box, false);
    const std::vector<Matrix4> two = shifted(2);
    group.add_instance_list(&two);
    // Sized for the complete fill of two instances: 2 * 36 indices, and below 2 * 24 vertices of
    // three floats.
    std::vector<uint16_t> indices(72);
    std::vector<float> vertices(3 * 48);
    // The two offset cases also pass a short count, 47 of 48 and 69 of 72, so they show that the
    // offset is checked before the count.
    const struct {
        const char *check;
        std::function<void()> call;
    } cases[] = {
        {"vertex_offset == 0", [&] { group.vertex_producer().fill(vertices.data(), 1, 47); }},
        {"vertices == _group->size() * _group->_source_geometry.size()",
         [&] { group.vertex_producer().fill(vertices.data(), 0, 24); }},
        {"index_offset == 0", [&] { group.index_producer().fill(indices.data(), 3, 69); }},
        {"vertices == _group->size() * _group->_indices.size()", [&] { group.index_producer().fill(indices.data(), 0, 36); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.check);
        // A substring search, so whatever else the message carries does not matter.
        EXPECT_NE(message_of(c.call).find(c.check), std::string::npos);
    }
}

} // namespace
