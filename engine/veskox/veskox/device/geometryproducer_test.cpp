/*
 * Runs the stored producers on small meshes made in code and on model files built or read by the
 * tests, and compares the vertices they write with values worked out by hand or by a reference
 * tool. Mesh supplies the stored data and Filled plays the caller: it asks for the declaration,
 * sizes a buffer by it, lets the producer fill it and reads the channels back. Other tests cover
 * type ids, the counting of readers and the messages raised for bad input. A counting device shows
 * which calls the resource interface passes on, including those made by destructors.
 */
#include "veskox/device/geometryproducer.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/referencetool.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryaccessor.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/texture.h"
#include "veskox/device/vertexstream.h"
#include "veskox/math/vector2.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vko::testing;
using vko::ChannelDescriptor;
using vko::Vector3;

constexpr ChannelDescriptor POSITION{vko::CT_FLOAT3, vko::SEM_POSITION};
constexpr ChannelDescriptor NORMAL{vko::CT_FLOAT3, vko::SEM_NORMAL};
constexpr ChannelDescriptor UV0{vko::CT_FLOAT2, vko::SEM_UV0};
// Texture set n has the semantic SEM_UV0 + n; set 1 is the one TextureSpaceGP reads by default.
constexpr ChannelDescriptor UV1{vko::CT_FLOAT2, vko::SEM_UV0 + 1};
constexpr ChannelDescriptor WEIGHTS{vko::CT_FLOAT4, vko::SEM_BONE_WEIGHTS};

// A mesh made in code: the geometry's positions, and uv0 when given.
struct Mesh {
    vko::Geometry geometry;
    vko::Topology topology{3};

    Mesh(const std::vector<Vector3> &positions, const std::vector<uint16_t> &indices,
         const std::vector<uint8_t> &markers, const std::vector<vko::Vector2> &uvs = {})
    {
        std::vector<ChannelDescriptor> declaration = {POSITION};
        // Without uvs the geometry has no channel 1 at all, so the copy further down depends on
        // the same condition.
        if (!uvs.empty())
            declaration.push_back(UV0);
        geometry.convert_to(declaration, static_cast<uint32_t>(positions.size()));
        std::memcpy(geometry.channel_data(0), positions.data(), positions.size() * sizeof(Vector3));
        if (!uvs.empty())
            std::memcpy(geometry.channel_data(1), uvs.data(), uvs.size() * sizeof(vko::Vector2));
        topology.indices = indices;
        // The list may be shorter than the vertices; missing markers read as 0.
        topology.run_markers = markers;
    }
    template <class P> P &attach(P &producer)
    {
        // The producer keeps plain pointers into this mesh, so the mesh must live as long as the
        // producer is used. The return value lets a call be passed straight to Filled.
        producer.set_geometry(&geometry);
        producer.set_topology(&topology);
        return producer;
    }
};

// What a producer fills, as the accessor asks: its declaration's vertices.
struct Filled {
    std::vector<ChannelDescriptor> channels;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    std::unique_ptr<vko::VertexStream> stream;

    explicit Filled(vko::GeometryProducer &producer, uint32_t first = 0, int count_change = 0)
    {
        producer.declaration(channels, count);
        // Worked out in signed numbers because count_change may be negative: 36 vertices from the
        // 7th on with a change of -11 give 18.
        count = static_cast<uint32_t>(static_cast<int>(count) - static_cast<int>(first) + count_change);
        // The pattern makes bytes that the producer leaves out show up as odd values instead of
        // passing as zeros.
        bytes.assign(vko::vertex_size(channels) * count, 0xEE);
        producer.fill(bytes.data(), first, count);
        // The stream points into bytes, which must not be resized from here on.
        stream = std::make_unique<vko::VertexStream>(channels, bytes.data(), count);
    }
    Vector3 vector(uint32_t semantic, size_t vertex) const
    {
        // Vertices are numbered from the first one filled: after a fill from 1, vertex 1 here is
        // vertex 2 of the mesh.
        return vko::ChannelElements<Vector3>(stream->channel(semantic)).get(vertex);
    }
};

void expect_near(const Vector3 &actual, const Vector3 &expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

TEST(StoredMeshClasses, TypeIdsAndKinds)
{
    // The ids are written out instead of taken from the classes, so changing a class's id fails
    // here; records in model files are found by these numbers.
    constexpr uint32_t PERSISTENT = 0x2EB43C77, ROOT = 0x63BE3013, GP = 0x5B504537, UV = 0xE87CA77C, IP = 0x7C0D26DD;
    vko::Geometry geometry;
    vko::Topology topology;
    vko::PassThroughGP pass;
    vko::TextureSpaceGP texture_space;
    vko::NormalManagingGP normals;
    vko::TopologyIP indices;
    const struct {
        const char *name;
        const vko::PersistentObject &object;
        uint32_t type_id;
        std::vector<uint32_t> kinds;
    } cases[] = {
        {"Geometry", geometry, 0x7AB072D3, {PERSISTENT, ROOT}},
        {"Topology", topology, 0x4C507A13, {PERSISTENT, ROOT}},
        {"PassThroughGP", pass, 0xE3A3B1CA, {UV, GP, PERSISTENT, ROOT}},
        {"TextureSpaceGP", texture_space, 0x5ED2532F, {UV, GP, PERSISTENT, ROOT}},
        {"NormalManagingGP", normals, 0x2C1F096F, {UV, GP, PERSISTENT, ROOT}},
        {"TopologyIP", indices, 0x03B634BD, {IP, PERSISTENT, ROOT}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.object.type_id(), c.type_id);
        EXPECT_TRUE(c.object.is_kind_of(c.type_id));
        for (uint32_t kind : c.kinds)
            EXPECT_TRUE(c.object.is_kind_of(kind)) << std::hex << kind;
        for (uint32_t other : {GP, UV, IP, 0x7AB072D3u, 0x4C507A13u}) {
            // A kind missing from an object's list must be refused: PassThroughGP says no to the
            // index producer, Geometry and Topology ids.
            if (other != c.type_id && std::find(c.kinds.begin(), c.kinds.end(), other) == c.kinds.end()) {
                EXPECT_FALSE(c.object.is_kind_of(other)) << std::hex << other;
            }
        }
    }
    EXPECT_EQ(texture_space.uv_set, 1);
    EXPECT_EQ(geometry.vertex_count(), 0u);
    EXPECT_TRUE(geometry.channels().empty());
    EXPECT_EQ(topology.primitive_kind, 0u);
}

TEST(NormalManagingGP, DeclaresItsNormalAfterPositionOrWeights)
{
    // In the second case the position at index 1 puts the normal at index 2. In the last the
    // weights at index 0 end the search, so the normal goes to index 1, ahead of the position.
    struct Case {
        const char *name;
        std::vector<ChannelDescriptor> stored, declared;
    } cases[] = {
        {"position, bone_weights, uv0", {POSITION, WEIGHTS, UV0}, {POSITION, WEIGHTS, NORMAL, UV0}},
        {"uv0, position, uv1", {UV0, POSITION, UV1}, {UV0, POSITION, NORMAL, UV1}},
        {"uv0", {UV0}, {NORMAL, UV0}},
        {"bone_weights, position", {WEIGHTS, POSITION}, {WEIGHTS, NORMAL, POSITION}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::Geometry geometry;
        geometry.convert_to(c.stored, 2);
        vko::NormalManagingGP producer;
        // A declaration reads only the geometry, so no topology is attached.
        producer.set_geometry(&geometry);
        std::vector<ChannelDescriptor> declared;
        uint32_t count = 0;
        producer.declaration(declared, count);
        EXPECT_EQ(declared, c.declared);
        EXPECT_EQ(count, 2u);
    }
}

TEST(PassThroughGP, DuplicatesTextureCoordinates)
{
    Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {0, 0, 0}, {{0.5f, 1}, {2, 3}, {4, 5}});
    vko::PassThroughGP producer;
    mesh.attach(producer);
    // uv1 is new and declared; uv0 onto itself is declared already.
    producer.uv_duplications = {{vko::SEM_UV0, vko::SEM_UV0 + 1}, {vko::SEM_UV0, vko::SEM_UV0}};
    // Starting at vertex 1 leaves two vertices, 1 and 2 of the mesh, so the copy must shift the
    // stored channels as well as the duplicated one.
    const Filled filled(producer, 1);
    // uv1 is appended once; the pair that maps uv0 onto itself adds no channel.
    EXPECT_EQ(filled.channels, (std::vector<ChannelDescriptor>{POSITION, UV0, UV1}));
    ASSERT_EQ(filled.count, 2u);
    const vko::ChannelElements<vko::Vector2> uv0(filled.stream->channel(UV0.semantic)), uv1(filled.stream->channel(UV1.semantic));
    // Element 0 of the new channel is the uv0 of mesh vertex 1, copied from the stored data.
    EXPECT_EQ(uv1.get(0), vko::Vector2(2, 3));
    EXPECT_EQ(uv0.get(1), vko::Vector2(4, 5));
    EXPECT_EQ(filled.vector(vko::SEM_POSITION, 1), Vector3(0, 1, 0));
}

TEST(NormalManagingGP, SmoothsAlongRunsOfEqualMarkerBit)
{
    // A roof: two slopes meeting at a ridge. Vertices 0 to 3 are one run of
    // the left slope and the ridge; 4 and 5 the right slope, split from the
    // left by bit 0. Bit 1 alone does not split a normal run.
    const std::vector<Vector3> positions = {{-1, 0, 0}, {-1, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 0}, {1, 1, 0}};
    // Each left triangle has the face (-1, 0, 1) and each right one (1, 0, 1). Vertices 0 to 3 sum
    // to (-1, 0, 1), (-2, 0, 2), (-1, 0, 3) and (1, 0, 3), together (-3, 0, 9), which normalises
    // to (-0.316, 0, 0.949). Vertices 4 and 5 sum to (3, 0, 3).
    Mesh mesh(positions, {0, 2, 1, 1, 2, 3, 2, 4, 3, 3, 4, 5}, {0, 2, 0, 2, 1, 1});
    vko::NormalManagingGP producer;
    const Filled filled(mesh.attach(producer));
    const float h = 0.70710678f;
    for (size_t v = 0; v < 4; ++v)
        expect_near(filled.vector(vko::SEM_NORMAL, v), Vector3(-0.316227766f, 0, 0.948683298f), 1e-6f);
    for (size_t v = 4; v < 6; ++v)
        expect_near(filled.vector(vko::SEM_NORMAL, v), Vector3(h, 0, h), 1e-6f);

    // Markers missing for the last vertices read as 0: all one run but 4, 5.
    mesh.topology.run_markers = {0, 0, 0, 0};
    // Vertices 4 and 5 now read marker 0 like the rest, so all six share (-3, 0, 9) + (3, 0, 3) =
    // (0, 0, 12), which is straight up.
    const Filled short_markers(producer);
    expect_near(short_markers.vector(vko::SEM_NORMAL, 5), Vector3(0, 0, 1), 1e-6f);
}

TEST(NormalManagingGP, DegenerateAndCancellingTrianglesGiveZero)
{
    // Triangles on a single point have no face, and vertex 2 belongs to no triangle in that case.
    // The opposite windings add (0, 0, 1) and (0, 0, -1). Either way the normal must be exactly
    // zero, not the result of a division by zero length.
    struct Case {
        const char *name;
        std::vector<uint16_t> indices;
    } cases[] = {
        {"degenerate", {0, 0, 0, 1, 1, 1}},
        {"opposite", {0, 1, 2, 0, 2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, c.indices, {0, 0, 0});
        vko::NormalManagingGP producer;
        const Filled filled(mesh.attach(producer));
        for (size_t v = 0; v < 3; ++v)
            EXPECT_EQ(filled.vector(vko::SEM_NORMAL, v), Vector3(0, 0, 0));
    }
}

TEST(TextureSpaceGP, MappingsWithoutAreaFollowAnEdge)
{
    // In the second case the deltas are (2, 0) and (4, 0): the determinant is 0, the tangent
    // becomes e1 / 2 and is normalised to (1, 0, 0), and v moves along no edge, so the binormal is
    // zero. In the third only the second edge moves v, giving e2 / 3 and the binormal (0, 1, 0).
    struct Case {
        const char *name;
        std::vector<vko::Vector2> uvs;
        Vector3 tangent, binormal;
    } cases[] = {
        {"regular", {{0, 0}, {1, 0}, {0, 1}}, {1, 0, 0}, {0, 1, 0}},
        {"u only along the first edge", {{0, 0}, {2, 0}, {4, 0}}, {1, 0, 0}, {0, 0, 0}},
        {"v only along the second edge", {{0, 0}, {0, 0}, {0, 3}}, {0, 0, 0}, {0, 1, 0}},
        {"one point", {{1, 1}, {1, 1}, {1, 1}}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {0, 0, 0}, c.uvs);
        vko::TextureSpaceGP producer;
        // The mesh carries only uv0, so the default set 1 would raise instead of filling.
        producer.uv_set = 0;
        const Filled filled(mesh.attach(producer));
        EXPECT_EQ(filled.channels, (std::vector<ChannelDescriptor>{POSITION, UV0, {vko::CT_FLOAT3, vko::SEM_BINORMAL},
                                                                    {vko::CT_FLOAT3, vko::SEM_TANGENT}, NORMAL}));
        for (size_t v = 0; v < 3; ++v) {
            expect_near(filled.vector(vko::SEM_TANGENT, v), c.tangent, 1e-6f);
            expect_near(filled.vector(vko::SEM_BINORMAL, v), c.binormal, 1e-6f);
        }
        // Without a frame there is no normal either: b x t is zero.
        const bool framed = c.tangent.length_squared() > 0 && c.binormal.length_squared() > 0;
        expect_near(filled.vector(vko::SEM_NORMAL, 0), framed ? Vector3(0, 0, 1) : Vector3(), 1e-6f);
    }
}

TEST(StoredProducers, CannotComputeFromDataFilesLeaveOut)
{
    Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {0, 0, 0}, {{0, 0}, {1, 0}, {0, 1}});
    vko::TextureSpaceGP uv1_producer; // the default set, uv1, is not in the geometry
    mesh.attach(uv1_producer);
    // The number in the message is the semantic of the set that was looked for, SEM_UV0 + 1.
    const std::string missing = message_of<vko::ErrorWithCStack>([&] { Filled filled(uv1_producer); });
    EXPECT_NE(missing.find("[vertexstream::channel_base] failed finding vertexchannel 8"), std::string::npos) << missing;

    // A file's vertex count with no channel data behind it sizes nothing.
    vko::Geometry empty;
    empty.convert_to({}, 45'000'000);
    vko::NormalManagingGP over_nothing;
    // No topology is needed, because the declaration refuses before any index is looked at.
    over_nothing.set_geometry(&empty);
    std::vector<ChannelDescriptor> channels;
    uint32_t count = 0;
    const std::string refused = message_of<vko::ErrorWithCStack>([&] { over_nothing.declaration(channels, count); });
    EXPECT_NE(refused.find("[GeometryProducer] 45000000 vertices without data in geometry ''"), std::string::npos) << refused;
    // The check comes before the channels are assigned, so the caller's list is still empty.
    EXPECT_TRUE(channels.empty());

    // 3 is the smallest index outside three vertices, the edge of the check.
    mesh.topology.indices = {0, 1, 3}; // made in code past the vertices
    vko::NormalManagingGP normals;
    EXPECT_THROW(Filled filled(mesh.attach(normals)), vko::ErrorWithCStack);
}

// The computed channels go straight to the vertices asked for: a fill from
// a later first vertex, short of the end, writes byte for byte what the
// whole fill writes there, across runs that share values.
TEST(StoredProducers, AWindowOfVerticesGetsWhatTheWholeFillGivesThem)
{
    std::vector<Vector3> positions;
    std::vector<vko::Vector2> uvs;
    std::vector<uint8_t> markers;
    constexpr int SIDE = 6;
    for (int v = 0; v < SIDE * SIDE; ++v) {
        const float x = float(v % SIDE), y = float(v / SIDE);
        // The height bends with x and the texture coordinates bend with y, so neighbouring
        // vertices get different frames and a value written to the wrong vertex shows.
        positions.emplace_back(x, y, 0.3f * x * x - 0.2f * y);
        uvs.emplace_back(0.1f * x + 0.03f * y * y, 0.2f * y);
        markers.push_back(uint8_t((v / 3) % 4)); // runs of three, split by either bit
    }
    std::vector<uint16_t> indices;
    for (int y = 0; y + 1 < SIDE; ++y)
        for (int x = 0; x + 1 < SIDE; ++x) {
            // Each of the 25 cells becomes two triangles along its diagonal: for v = 0 these are
            // 0, 1, 7 and 0, 7, 6.
            const auto v = uint16_t(y * SIDE + x);
            indices.insert(indices.end(), {v, uint16_t(v + 1), uint16_t(v + SIDE + 1), v, uint16_t(v + SIDE + 1),
                                           uint16_t(v + SIDE)});
        }
    Mesh mesh(positions, indices, markers, uvs);
    vko::NormalManagingGP normals;
    vko::TextureSpaceGP frames;
    frames.uv_set = 0;
    for (bool texture_space : {false, true}) {
        SCOPED_TRACE(texture_space ? "texture space" : "normals");
        // One branch is cast to the base so that both have a common type and the choice yields a
        // reference to the attached producer.
        vko::GeometryProducer &producer =
            texture_space ? static_cast<vko::GeometryProducer &>(mesh.attach(frames)) : mesh.attach(normals);
        const Filled whole(producer);
        // Vertex 7 lies in the middle of the run 6 to 8, so its shared values depend on vertex 6,
        // outside the window.
        constexpr uint32_t FIRST = 7;
        // 36 - 7 - 11 = 18 vertices, 7 to 24. The window ends after the first vertex of the run 24
        // to 26, so that run is cut as well.
        const Filled window(producer, FIRST, -11);
        const size_t vertex = vko::vertex_size(whole.channels);
        ASSERT_EQ(window.bytes.size(), (whole.count - FIRST - 11) * vertex);
        // Compares bytes, not values within a tolerance: both fills must add the same numbers in
        // the same order.
        EXPECT_EQ(std::memcmp(window.bytes.data(), whole.bytes.data() + FIRST * vertex, window.bytes.size()), 0);
    }
}

// Indices set in code are checked as the fills read them: the first one past
// the vertices in the indices' order is named, also one left over after the
// whole triangles, by either computing producer.
TEST(StoredProducers, TheFirstIndexPastTheVerticesStopsAFill)
{
    // Each list is chosen so that one index must be named: 5 although 4 is outside too, and 7
    // although the larger 9 follows it. In the last case 0, 1, 2 form a whole triangle, the
    // left-over 1 is accepted and 6 raises.
    struct Case {
        const char *name;
        std::vector<uint16_t> indices;
        const char *message;
    } cases[] = {
        {"in the first triangle", {0, 5, 2, 0, 1, 4}, "[GeometryProducer] index 5 past the 3 vertices"},
        {"in a later triangle", {0, 1, 2, 2, 1, 7, 9, 0, 1}, "[GeometryProducer] index 7 past the 3 vertices"},
        {"left over after the triangles", {0, 1, 2, 1, 6}, "[GeometryProducer] index 6 past the 3 vertices"},
    };
    for (const Case &c : cases) {
        for (bool texture_space : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (texture_space ? ", texture space" : ", normals"));
            Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, c.indices, {0, 0, 0}, {{0, 0}, {1, 0}, {0, 1}});
            vko::NormalManagingGP normals;
            vko::TextureSpaceGP frames;
            frames.uv_set = 0;
            vko::GeometryProducer &producer =
                texture_space ? static_cast<vko::GeometryProducer &>(mesh.attach(frames)) : mesh.attach(normals);
            // Filled calls the declaration first, which passes, so the message comes from the
            // fill.
            const std::string raised = message_of<vko::ErrorWithCStack>([&] { Filled filled(producer); });
            EXPECT_NE(raised.find(c.message), std::string::npos) << raised;
        }
    }
    // The second triangle is the first wound the other way, and the single 1 at the end is
    // checked, accepted and otherwise ignored.
    Mesh whole({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 2, 1, 0, 1}, {0, 0, 0}); // a left-over index inside
    vko::NormalManagingGP normals;
    const Filled filled(whole.attach(normals));
    expect_near(filled.vector(vko::SEM_NORMAL, 0), Vector3(), 1e-6f); // the two faces cancel
}

// A producer that keeps no stored data: its vertices are made up.
class MadeUpGP : public vko::GeometryProducer {
public:
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &count) override
    {
        channels = {POSITION};
        count = 2;
    }
    void fill(void *destination, uint32_t, uint32_t count) override
    {
        // Matches the declaration of a single float3 channel, where interleaved vertices are just
        // an array of positions. The first vertex is ignored, so values count from 0 in whichever
        // window is asked for.
        auto *out = static_cast<Vector3 *>(destination);
        for (uint32_t i = 0; i < count; ++i)
            out[i] = Vector3(static_cast<float>(i), 0, 0);
    }
};

TEST(GeometryProducer, BaseKeepsNoStoredData)
{
    MadeUpGP producer;
    vko::Geometry geometry;
    vko::Topology topology;
    EXPECT_EQ(producer.stored_geometry(), nullptr);
    EXPECT_EQ(producer.begin_access(), nullptr);
    const struct {
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {[&] { producer.set_geometry(&geometry); }, "[GeometryProducer] Cant set geometry to this type of GeometryProducer."},
        {[&] { producer.set_topology(&topology); }, "[GeometryProducer] Cant set topology to this type of GeometryProducer."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string raised = message_of<vko::ErrorWithCStack>(c.call);
        // The raised text has more in front of the message, so only its end is compared.
        EXPECT_EQ(raised.substr(raised.size() - std::strlen(c.text)), c.text);
    }
    vko::GeometryProducer *second = new MadeUpGP;
    // Ids grow in the order of construction, so the later producer has the greater one.
    EXPECT_GT(second->instance_id(), producer.instance_id());
    delete second;
}

TEST(StoredProducers, LastEndAccessReleasesTheCpuCopy)
{
    Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {0, 0, 0});
    vko::PassThroughGP first, second;
    mesh.attach(first);
    mesh.attach(second);
    // Both producers count on the same geometry: its readers go 1, 2, then 1 after the first end,
    // which keeps the data, and 0 after the second, which drops it.
    EXPECT_EQ(first.begin_access(), &mesh.geometry);
    second.begin_access();
    first.end_access();
    EXPECT_EQ(mesh.geometry.vertex_count(), 3u);
    second.end_access();
    EXPECT_EQ(mesh.geometry.vertex_count(), 0u);
    EXPECT_EQ(mesh.geometry.vertex_size(), 0u);
    EXPECT_EQ(mesh.geometry.channel_data(0), nullptr);

    // With the flag off, even a direct request to release leaves the three indices in place.
    mesh.topology.release_cpu_copy_allowed = false;
    mesh.topology.release_cpu_copy();
    EXPECT_EQ(mesh.topology.index_count(), 3u);
}

// The resource interface forwards to the device that registered, and
// without one releases nothing and says so, since destructors call it.
class CountingDevice : public vko::NilRenderDevice {
public:
    // Calls are counted under the method's own name, so comparing the whole map also shows that no
    // other counted method ran.
    void prepare_index_producer(vko::IndexProducer *) override { ++calls["prepare_index_producer"]; }
    void prepare_geometry_producer(vko::GeometryProducer *) override { ++calls["prepare_geometry_producer"]; }
    void prepare_texture(vko::Texture *) override { ++calls["prepare_texture"]; }
    void release_index_producer(vko::IndexProducer *) override { ++calls["release_index_producer"]; }
    void release_geometry_producer(vko::GeometryProducer *) override { ++calls["release_geometry_producer"]; }
    void release_texture(vko::Texture *) override { ++calls["release_texture"]; }
    std::map<std::string, int> calls;
};

TEST(RenderDeviceResourceInterface, ForwardsOrLogsReleasesWithoutADevice)
{
    vko::SimpleTexture texture;
    vko::TopologyIP indices;
    MadeUpGP vertices;
    vko::RenderDeviceResourceInterface resources; // gone before the resources are
    const struct {
        const char *name;
        std::function<void()> call;
        // Tells which calls must log when no device is registered; the prepare calls are expected
        // to do nothing and stay silent.
        bool release;
    } cases[] = {
        {"prepare_index_producer", [&] { resources.prepare_index_producer(&indices); }, false},
        {"prepare_geometry_producer", [&] { resources.prepare_geometry_producer(&vertices); }, false},
        {"prepare_texture", [&] { resources.prepare_texture(&texture); }, false},
        {"release_index_producer", [&] { resources.release_index_producer(&indices); }, true},
        {"release_geometry_producer", [&] { resources.release_geometry_producer(&vertices); }, true},
        {"release_texture", [&] { resources.release_texture(&texture); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The capture ends with its block, before a device exists, so it holds only what the
            // call without a device wrote.
            ChannelCapture errors(vko::ERR);
            c.call();
            EXPECT_EQ(errors.text(), c.release ? "[RenderDevice] destruction might cause memory leak\n" : "");
        }
        // Constructing the device registers it, and it goes at the end of each round. The next
        // round relies on that, since its first call expects no device again.
        CountingDevice device;
        c.call();
        EXPECT_EQ(device.calls, (std::map<std::string, int>{{c.name, 1}}));
    }
    // The loop's devices are gone by now, and without one there is nobody to make an accessor, so
    // the result is null.
    EXPECT_EQ(resources.create_geometry_accessor(&vertices, &indices), nullptr);

    // Destructors release through the interface: with a device, it hears.
    CountingDevice device;
    delete new vko::SimpleTexture;
    delete new vko::TopologyIP;
    delete new MadeUpGP;
    // The whole map is compared: one release for each deleted object and no call of another kind.
    EXPECT_EQ(device.calls, (std::map<std::string, int>{{"release_geometry_producer", 1},
                                                         {"release_index_producer", 1},
                                                         {"release_texture", 1}}));
}

std::string file_bytes(const std::string &path)
{
    // Binary mode keeps every byte as stored, which the comparison with the saved file needs. A
    // file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct StoredModelFile : ::testing::Test {
    // The interface comes before the device because the device registers with it, and both are
    // destroyed after the database declared below them.
    vko::RenderDeviceResourceInterface resources;
    vko::NilRenderDevice device;
    vko::Vesko root;
    vko::ObjectDatabase database;

    template <class T> T &only()
    {
        for (vko::PersistentObject *object : database.objects()) {
            // Takes the first object of the type and does not look for a second, so it suits files
            // that hold one of each.
            if (auto *typed = dynamic_cast<T *>(object))
                return *typed;
        }
        // Throwing ends the test at once, as there is no object to return a reference to.
        throw std::runtime_error("none");
    }
};

// The fixture and its expected frames come from tests/tools/tangent_reference.py.
TEST_F(StoredModelFile, CubeFramesMatchTheReference)
{
    const std::string path = std::string(VKO_TEST_DATA_DIR) + "/models/cube.vesko";
    const std::string bytes = file_bytes(path);
    vko::Archive in = file_archive(bytes, "cube.vesko");
    database.load_content(in);
    ASSERT_EQ(database.objects().size(), 4u);
    auto &producer = only<vko::TextureSpaceGP>();
    // Differs from the default of 1, so it shows that the byte was read from the file.
    EXPECT_EQ(producer.uv_set, 0);

    vko::GeometryAccessor *accessor = resources.create_geometry_accessor(&producer, &only<vko::TopologyIP>());
    ASSERT_NE(accessor, nullptr);
    // Asking for the tangent makes the accessor fill its own copy, which brings binormals and
    // normals along; the channels read below exist only there.
    ASSERT_TRUE(accessor->require_channel(vko::SEM_TANGENT));
    ASSERT_TRUE(accessor->has_indices());
    // Six faces of two triangles with three indices each make 36. The 24 vertices checked at the
    // end are four per face.
    EXPECT_EQ(accessor->indices()->count, 36u);
    const vko::VertexStream &frames = *accessor->vertices();
    const vko::ChannelElements<Vector3> normals(frames.channel(vko::SEM_NORMAL)),
        tangents(frames.channel(vko::SEM_TANGENT)), binormals(frames.channel(vko::SEM_BINORMAL));
    // A second producer over the same geometry and topology, so one reference run can check both
    // ways of computing normals.
    vko::NormalManagingGP managing;
    managing.set_geometry(producer.geometry());
    managing.set_topology(producer.topology());
    const Filled managed(managing);

    // The tool writes one line of twelve numbers per vertex, in vertex order: normal, tangent,
    // binormal, then the normal expected of NormalManagingGP.
    std::istringstream reference(reference_tool_output("tangent_reference.py", {path}));
    size_t vertex = 0;
    for (std::string line; std::getline(reference, line); ++vertex) {
        SCOPED_TRACE(line);
        std::istringstream numbers(line);
        Vector3 n, t, b, m;
        numbers >> n.x >> n.y >> n.z >> t.x >> t.y >> t.z >> b.x >> b.y >> b.z >> m.x >> m.y >> m.z;
        expect_near(normals.get(vertex), n, 1e-5f);
        expect_near(tangents.get(vertex), t, 1e-5f);
        expect_near(binormals.get(vertex), b, 1e-5f);
        expect_near(managed.vector(vko::SEM_NORMAL, vertex), m, 1e-5f);
    }
    // Without this count, a tool that printed nothing would let the loop pass unchecked.
    EXPECT_EQ(vertex, 24u);
    vko::DeferredRelease::flush();

    // Saving the loaded objects must give back the file byte for byte, so each save has to write
    // its fields in the order its load reads them.
    EXPECT_EQ(saved_object_file(std::vector<const vko::PersistentObject *>(database.objects().begin(),
                                                                           database.objects().end())),
              bytes);
}

TEST_F(StoredModelFile, IndicesPastTheGeometryFailTheFile)
{
    // The 36 zero bytes are room for three positions of 12 bytes each, so the indices 0 to 2 would
    // be valid.
    const std::string geometry = RecordBody().u32(3).u32(1).u32(3).u32(1).bytes(std::string(36, '\0')).text("mesh").str();
    // The length 6 is given because the text holds zero bytes and would otherwise end at the
    // first. Read as 16-bit numbers, low byte first, it holds the indices 0, 1 and 3.
    const std::string topology = RecordBody().u32(3).u32(3).bytes(std::string("\0\0\1\0\3\0", 6)).u32(0).text("tri").str();
    // The second value of each entry is the object's id in the file; the producer's record names
    // geometry 1 and topology 2 by these.
    vko::Archive in = file_archive(object_file({{vko::Geometry::TYPE_ID, 1, geometry},
                                                {vko::Topology::TYPE_ID, 2, topology},
                                                {vko::NormalManagingGP::TYPE_ID, 3, RecordBody().u32(1).u32(2).str()}}),
                                   "roof.vesko");
    // The indices are compared once the references can be followed, so the error comes out of the
    // load itself and no fill is needed.
    const std::string raised = message_of([&] { database.load_content(in); });
    EXPECT_EQ(raised, "[GeometryProducer] index 3 of topology 'tri' is not below the 3 vertices of geometry 'mesh' "
                      "in 'roof.vesko'");
    // A failed load keeps nothing, not even the geometry and topology, whose own records were in
    // order.
    EXPECT_TRUE(database.objects().empty());
}

TEST_F(StoredModelFile, RecordsWithoutNameEndAtTheirData)
{
    // One vertex of two floats, after which the record stops where a name would follow.
    const std::string geometry = RecordBody().u32(1).u32(1).u32(2).u32(7).f32(0.25f).f32(0.5f).str();
    // No indices but two run markers, so the markers must be found directly after the empty index
    // list.
    const std::string topology = RecordBody().u32(3).u32(0).u32(2).bytes(std::string("\1\2", 2)).str();
    // The third record holds two references and one byte for the texture set; the fourth holds a
    // single reference, to topology 2.
    vko::Archive in = file_archive(object_file({{vko::Geometry::TYPE_ID, 1, geometry},
                                                {vko::Topology::TYPE_ID, 2, topology},
                                                {vko::TextureSpaceGP::TYPE_ID, 3, RecordBody().u32(1).u32(2).bytes("\3").str()},
                                                {vko::TopologyIP::TYPE_ID, 4, RecordBody().u32(2).str()}}),
                                   "unnamed.vesko");
    database.load_content(in);
    EXPECT_EQ(only<vko::Geometry>().name().s(), "");
    EXPECT_EQ(only<vko::Topology>().run_markers, (std::vector<uint8_t>{1, 2}));
    // The value 3 is neither the default nor a set this geometry has; loading accepts it, since
    // only a fill looks the channel up.
    EXPECT_EQ(only<vko::TextureSpaceGP>().uv_set, 3);
    EXPECT_EQ(only<vko::TextureSpaceGP>().geometry(), &only<vko::Geometry>());
    // Both start at values other than the expected 3 and 0, so the checks pass only if the
    // declaration writes them.
    uint32_t kind = 0, count = 9;
    only<vko::TopologyIP>().declaration(kind, count);
    EXPECT_EQ(kind, 3u);
    EXPECT_EQ(count, 0u);
}

} // namespace
