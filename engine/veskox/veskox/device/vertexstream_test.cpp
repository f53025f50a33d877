/*
 * Checks vertex channel views against data whose every float has a known number, so that a wrong
 * offset, stride or order shows up as a wrong value. Most tests build a small planar geometry with
 * one helper, lay a stream over it and read elements back, some after copying them into a flat
 * buffer laid out by a declaration. Expected values follow from the numbering: channels are
 * numbered one after another, each vertex by vertex. The remaining checks cover the type and
 * semantic tables, the errors raised for absent channels and short elements, and what a geometry
 * keeps when its layout changes.
 */
#include "veskox/device/vertexstream.h"

#include "tests/support/errortext.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector2.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vko::ChannelDescriptor;
using vko::Vector3;

TEST(ChannelTables, SizesNamesAndSemantics)
{
    // Indexed by the type number itself, so the position in this list is the type under test.
    const size_t sizes[] = {0, 4, 8, 12, 16, 4, 4, 8, 12};
    for (uint32_t type = 0; type < 9; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(vko::channel_type_size(type), sizes[type]);
    }
    // The first number past the table has size 0 and does not raise.
    EXPECT_EQ(vko::channel_type_size(9), 0u);
    // 12 bytes for type 3, 8 for type 2 and 4 for type 5 make 24.
    EXPECT_EQ(vko::vertex_size({{3, 1}, {2, 7}, {5, 5}}), 24u);

    // The last entry, "colour", is expected to give 0, just as "float5" does among the type names
    // below.
    const struct {
        const char *name;
        uint32_t semantic;
    } semantics[] = {{"position", 1},  {"normal", 2},        {"position1", 3},     {"normal1", 4},  {"uv0", 7},
                     {"uv1", 8},       {"uv2", 9},           {"uv3", 10},          {"uv4", 11},     {"uv5", 12},
                     {"uv6", 13},      {"uv7", 14},          {"bone_indices", 15}, {"bone_weights", 17},
                     {"binormal", 20}, {"tangent", 21},      {"position2", 33},    {"normal2", 34}, {"colour", 0}};
    for (const auto &c : semantics) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vko::semantic_by_name(c.name), c.semantic);
    }
    const char *types[] = {"", "float", "float2", "float3", "float4"};
    for (uint32_t type = 1; type < 5; ++type)
        EXPECT_EQ(vko::channel_type_by_name(types[type]), type);
    EXPECT_EQ(vko::channel_type_by_name("float5"), 0u);
}

// A geometry built in code: the declaration, every float of every channel
// numbered in file order.
vko::Geometry numbered_geometry(const std::vector<ChannelDescriptor> &declaration, uint32_t vertices)
{
    vko::Geometry geometry;
    // The layout comes first: channel_data below points into the arrays this call sets up.
    geometry.convert_to(declaration, vertices);
    float value = 0;
    for (size_t c = 0; c < declaration.size(); ++c) {
        auto *floats = reinterpret_cast<float *>(geometry.channel_data(c));
        // Floats per vertex times vertices: a float3 channel of 4 vertices takes 12 / 4 * 4 = 12
        // numbers, so the next channel starts at 12.
        for (size_t i = 0; i < vko::channel_type_size(declaration[c].type) / 4 * vertices; ++i)
            floats[i] = value++;
    }
    return geometry;
}

TEST(VertexStream, LooksChannelsUpInBothLayouts)
{
    vko::Geometry geometry = numbered_geometry({{vko::CT_FLOAT3, 1}, {vko::CT_FLOAT2, 7}}, 4);
    // One interleaved vertex is 12 bytes of position and 8 of uv, 20 together.
    std::vector<uint8_t> buffer(20 * 4);
    const vko::VertexStream planar(geometry);
    const vko::VertexStream interleaved(geometry.channels(), buffer.data(), 4);
    vko::copy_channel(planar.channel(1), interleaved.channel(1), 12, false);
    vko::copy_channel(planar.channel(7), interleaved.channel(7), 8, false);

    const vko::ChannelElements<vko::Vector2> uv(interleaved.channel(7));
    // Positions use up 0 to 11, so the uvs start at 12 and vertex 3 holds 12 + 2 * 3 = 18 and 19.
    EXPECT_EQ(uv.get(3), vko::Vector2(18, 19));
    EXPECT_EQ(interleaved.channel(7).offset, 12u);
    EXPECT_EQ(interleaved.channel(7).stride, 20u);

    // The copy has its own first vertex but lies over the same buffer, so the data copied above is
    // read through it.
    vko::VertexStream moved = interleaved;
    moved.set_first_vertex(1);
    const vko::ChannelView from_second = moved.channel(1);
    // One of four vertices is skipped, and element 0 is now vertex 1, whose position is numbered 3
    // to 5.
    EXPECT_EQ(from_second.count, 3u);
    EXPECT_EQ(vko::ChannelElements<Vector3>(from_second).get(0), Vector3(3, 4, 5));
    // find answers the stream's own view, unmoved.
    EXPECT_EQ(moved.find(1)->count, 4u);

    EXPECT_EQ(moved.find(21), nullptr);
    EXPECT_FALSE(moved.has(21));
    const std::string raised = vko::testing::message_of<vko::ErrorWithCStack>([&] { moved.channel(21); });
    EXPECT_NE(raised.find(" false [vertexstream::channel_base] failed finding vertexchannel 21"), std::string::npos)
        << raised;
}

TEST(VertexStream, SetChannelReplacesOrAppends)
{
    vko::Geometry geometry = numbered_geometry({{vko::CT_FLOAT3, 1}, {vko::CT_FLOAT2, 7}}, 2);
    vko::VertexStream stream(geometry);
    // Three values against the geometry's two vertices: the replaced view must take its count from
    // the list.
    std::vector<Vector3> positions = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    std::vector<Vector3> normals = {{0, 0, 1}};
    stream.set_channel({vko::CT_FLOAT3, 1}, positions);
    stream.set_channel({vko::CT_FLOAT3, 2}, normals);
    // The position is replaced in its place at index 0, and the normal, which the geometry lacks,
    // is appended at index 2.
    ASSERT_EQ(stream.views().size(), 3u);
    EXPECT_EQ(stream.views()[0].count, 3u);
    EXPECT_EQ(vko::ChannelElements<Vector3>(stream.channel(1)).get(2), Vector3(3, 3, 3));
    EXPECT_EQ(stream.views()[2].descriptor, (ChannelDescriptor{vko::CT_FLOAT3, 2}));
    // Assigning an element keeps the list's storage. Growing the list could move it and leave the
    // view pointing at freed memory.
    positions[0] = {9, 9, 9}; // the stream reads the caller's list
    EXPECT_EQ(vko::ChannelElements<Vector3>(stream.channel(1)).get(0), Vector3(9, 9, 9));
}

TEST(VertexStream, CopiesRepeatOrStopAtTheDestination)
{
    vko::Geometry source = numbered_geometry({{vko::CT_FLOAT1, 1}}, 3);
    struct Case {
        bool repeat;
        uint32_t destination_count;
        std::vector<float> expected;
    } cases[] = {
        {false, 3, {0, 1, 2}},
        {true, 3, {0, 1, 2}},
        {true, 7, {0, 1, 2, 0, 1, 2, 0}},
        {false, 5, {0, 1, 2, -1, -1}},
        {false, 2, {0, 1}}, // never past the destination
    };
    for (const Case &c : cases) {
        // The trace number joins both inputs: 17 is the repeating copy into 7 elements, 5 the
        // single copy into 5.
        SCOPED_TRACE(c.destination_count + 10 * c.repeat);
        // The source holds 0, 1 and 2, so a -1 left over marks an element the copy did not write.
        std::vector<float> out(c.destination_count, -1);
        vko::copy_channel(vko::VertexStream(source).channel(1),
                          vko::VertexStream({{vko::CT_FLOAT1, 1}}, out.data(), c.destination_count).channel(1), 4,
                          c.repeat);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(VertexStream, ShortElementsAreRefused)
{
    // A file may declare a position of one float; reading three would run
    // past the channel.
    vko::Geometry geometry = numbered_geometry({{vko::CT_FLOAT1, 1}, {vko::CT_FLOAT1, 7}}, 2);
    const vko::VertexStream stream(geometry);
    EXPECT_THROW(vko::ChannelElements<Vector3>(stream.channel(1)), vko::ErrorWithCStack);
    // Both channels hold 4-byte elements, so asking for 8 raises before anything is copied.
    EXPECT_THROW(vko::copy_channel(stream.channel(1), stream.channel(7), 8, false), vko::ErrorWithCStack);
}

TEST(VertexStream, InstanceCopyTransformsChosenChannelsAndRepeatsTheRest)
{
    vko::Geometry source = numbered_geometry({{vko::CT_FLOAT3, 1}, {vko::CT_FLOAT3, 2}, {vko::CT_FLOAT2, 7}}, 2);
    const std::vector<ChannelDescriptor> declaration = source.channels();
    vko::Matrix4 moved, turned;
    moved.set_translation(Vector3(10, 20, 30));
    // These rows turn x into y and y into -x. Position (0, 1, 2) becomes (-1, 0, 2), and the
    // translation by 1 makes it (0, 0, 2).
    turned.set_row(0, Vector3(0, 1, 0));
    turned.set_row(1, Vector3(-1, 0, 0));
    turned.set_translation(Vector3(1, 0, 0));
    const Vector3 expected_positions[] = {{10, 21, 32}, {13, 24, 35}, {0, 0, 2}, {-3, 3, 5}};
    // The second block is turned without the translation: (6, 7, 8) gives (-7, 6, 8). The first
    // matrix only translates, so its block keeps the source's normals.
    const Vector3 turned_normals[] = {{6, 7, 8}, {9, 10, 11}, {-7, 6, 8}, {-10, 9, 11}};
    const Vector3 kept_normals[] = {{6, 7, 8}, {9, 10, 11}, {6, 7, 8}, {9, 10, 11}};
    const vko::Vector2 expected_uvs[] = {{12, 13}, {14, 15}, {12, 13}, {14, 15}};
    // Flag word 4 alone transforms the position too: it is not copied again
    // over the transformed one.
    const struct {
        // 3 and 5 combine the position flag with a wider one, and the wider set wins. The source
        // has no tangent or binormal, so the tangent frame flag comes down to position and normal
        // here.
        uint32_t flags;
        const Vector3 *normals;
    } cases[] = {{3, turned_normals}, {5, turned_normals}, {4, turned_normals}, {1, kept_normals}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        std::vector<uint8_t> out(vko::vertex_size(declaration) * 4);
        const vko::VertexStream destination(declaration, out.data(), 4);
        vko::copy_instance_transforms(vko::VertexStream(source), destination, {moved, turned}, c.flags);
        const vko::ChannelElements<Vector3> positions(destination.channel(1)), normals(destination.channel(2));
        const vko::ChannelElements<vko::Vector2> uvs(destination.channel(7));
        for (size_t v = 0; v < 4; ++v) {
            SCOPED_TRACE(v);
            EXPECT_EQ(positions.get(v), expected_positions[v]);
            EXPECT_EQ(normals.get(v), c.normals[v]);
            EXPECT_EQ(uvs.get(v), expected_uvs[v]);
        }
    }
}

TEST(Geometry, ConvertToKeepsTheDataOfChannelsItKeeps)
{
    vko::Geometry geometry = numbered_geometry({{vko::CT_FLOAT3, 1}, {vko::CT_FLOAT2, 7}}, 3);
    const uint8_t *before = geometry.channel_data(0);
    geometry.convert_to(geometry.channels(), 3);
    EXPECT_EQ(geometry.channel_data(0), before); // the same layout is left alone

    // Reorders the kept channels, adds a normal and grows from 3 vertices to 4, so data must be
    // matched by semantic and not by index.
    geometry.convert_to({{vko::CT_FLOAT2, 7}, {vko::CT_FLOAT3, 2}, {vko::CT_FLOAT3, 1}}, 4);
    EXPECT_EQ(geometry.vertex_count(), 4u);
    EXPECT_EQ(geometry.vertex_size(), 32u);
    // Made after the conversion, because a stream stores the channel pointers when it is built.
    const vko::VertexStream stream(geometry);
    const vko::ChannelElements<Vector3> positions(stream.channel(1));
    const vko::ChannelElements<vko::Vector2> uvs(stream.channel(7));
    // Only the three vertices that existed before are compared; the fourth and the new normals are
    // left unchecked.
    for (size_t v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        // Three positions take 0 to 8, so the uvs begin at 9: vertex 2 has its position from 6 and
        // its uv from 13.
        const float p = static_cast<float>(3 * v), uv = static_cast<float>(9 + 2 * v);
        EXPECT_EQ(positions.get(v), Vector3(p, p + 1, p + 2));
        EXPECT_EQ(uvs.get(v), vko::Vector2(uv, uv + 1));
    }

    geometry.convert_to({{vko::CT_FLOAT2, 7}}, 1);
    EXPECT_EQ(vko::ChannelElements<vko::Vector2>(vko::VertexStream(geometry).channel(7)).get(0), vko::Vector2(9, 10));
}

} // namespace
