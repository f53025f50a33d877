/*
 * Checks the welding of MeshGeometry::create on a small hand-made mesh, against meshoptimizer on
 * random meshes, and on an index that is out of range. The fixture builds interleaved sources and
 * welds them, and it keeps the arrays, sources and meshes until the test ends, since the sources
 * are given pointers into the arrays. The meshes are made directly, so the cache of
 * CollisionMeshDB plays no part.
 */
#include "physics/collisionmeshdb.h"

#include "tests/support/geometrysource.h"
#include "veskox/device/vertexstream.h"
#include "veskox/utility/autoptr.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <deque>
#include <random>
#include <vector>

namespace {

using vko::Vector3;

// The layout has to match the two channels that make_source declares: three floats of position,
// then three of normal.
struct Vertex {
    Vector3 position, normal;
};

// Reference-counted objects live on the heap until the next flush.
struct MeshGeometry : ::testing::Test {
    ~MeshGeometry() override { vko::DeferredRelease::flush(); }
    // Interleaved positions and normals with a triangle list, as a model's
    // accessor hands them over.
    vko::testing::GeometrySource &make_source(std::vector<Vertex> vertices, std::vector<uint16_t> indices)
    {
        // A deque leaves its elements in place when it grows at the end, so arrays given to
        // earlier sources stay where they are.
        vertex_lists.push_back(std::move(vertices));
        index_lists.push_back(std::move(indices));
        return *kept.emplace_back(new vko::testing::GeometrySource(
            {{vko::CT_FLOAT3, vko::SEM_POSITION}, {vko::CT_FLOAT3, vko::SEM_NORMAL}}, vertex_lists.back().data(),
            uint32_t(vertex_lists.back().size()), index_lists.back()));
    }
    vko::CollisionMeshDB::MeshGeometry &make_mesh(vko::GeometryAccessor &source, const char *model)
    {
        auto *mesh = vko::CollisionMeshDB::MeshGeometry::create(source, model);
        // Reached only when create succeeded; the list then keeps the mesh alive for the returned
        // reference.
        meshes.emplace_back(mesh);
        return *mesh;
    }
    std::deque<std::vector<Vertex>> vertex_lists;
    std::deque<std::vector<uint16_t>> index_lists;
    std::vector<vko::AutoPtr<vko::testing::GeometrySource>> kept;
    std::vector<vko::AutoPtr<vko::CollisionMeshDB::MeshGeometry>> meshes;
};

TEST_F(MeshGeometry, WeldsByExactPosition)
{
    const Vector3 up{0, 1, 0}, side{1, 0, 0};
    // The indices visit vertices 2, 1, 0, 3, 4, 5. The first three become 0, 1, 2. Vertex 3 is the
    // origin with negative zeros and gives 2, vertex 4 repeats vertex 1 and gives 1, and vertex 5
    // is new and gives 3.
    vko::GeometryAccessor &source = make_source({{{0, 0, 0}, up}, {{1, 0, 0}, up}, {{0, 0, 1}, up}, {{-0.0f, 0, -0.0f}, side}, {{1, 0, 0}, side},
                   {{1, 0, 1e-7f}, side}},
                  {2, 1, 0, 3, 4, 5});
    vko::CollisionMeshDB::MeshGeometry &mesh = make_mesh(source, "crate");
    EXPECT_EQ(mesh.positions(), (std::vector<Vector3>{{0, 0, 1}, {1, 0, 0}, {0, 0, 0}, {1, 0, 1e-7f}}))
        << "first use decides the order; other normals and -0 weld, a near position does not";
    EXPECT_EQ(mesh.index_list(), (std::vector<uint16_t>{0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(mesh.indices()->count, 6u);
    // The description must point at the mesh's own list, not at a copy or at the source.
    EXPECT_EQ(mesh.indices()->data, mesh.index_list().data());
    EXPECT_EQ(mesh.indices()->primitive_kind, vko::CollisionMeshDB::TRIANGLE_LIST);
    EXPECT_EQ(mesh.channels(), (std::vector<vko::ChannelDescriptor>{{vko::CT_FLOAT3, vko::SEM_POSITION}}));
    EXPECT_TRUE(mesh.require_channel(vko::SEM_POSITION));
    EXPECT_FALSE(mesh.require_channel(vko::SEM_NORMAL));
    vko::ChannelElements<Vector3> positions(mesh.vertices()->channel(vko::SEM_POSITION));
    ASSERT_EQ(positions.size(), 4u);
    EXPECT_EQ(positions.get(3), (Vector3{1, 0, 1e-7f}));
}

// Generated meshes with many repeats weld to as many positions as a
// positions-only vertex remap finds, and every index keeps its position.
TEST_F(MeshGeometry, AgreesWithAPositionsOnlyRemap)
{
    // A fixed seed, so that a failure can be repeated.
    std::mt19937 random(8);
    for (size_t vertex_count : {3u, 100u, 5000u, 60000u}) {
        SCOPED_TRACE(vertex_count);
        std::uniform_int_distribution<int> coordinate(-20, 20);
        std::vector<Vertex> vertices(vertex_count);
        // x and y have 41 possible values each and z has 5, from -2 to 2, so at most 8405
        // positions exist and the largest mesh must repeat them. The values come from integers and
        // are never -0, which matters because meshoptimizer compares bytes and would keep the two
        // zeros apart.
        for (Vertex &v : vertices)
            v = {{float(coordinate(random)), float(coordinate(random)) * 0.5f, float(coordinate(random) % 3)},
                 {float(coordinate(random)), 0, 0}};
        std::uniform_int_distribution<uint32_t> pick(0, uint32_t(vertex_count - 1));
        // Rounded down to whole triangles: 100 vertices give 200 / 3 * 3 = 198 indices.
        std::vector<uint16_t> indices(vertex_count * 2 / 3 * 3);
        for (uint16_t &i : indices)
            i = uint16_t(pick(random));
        vko::CollisionMeshDB::MeshGeometry &mesh = make_mesh(make_source(vertices, indices), "rocks");

        std::vector<Vector3> positions;
        for (const Vertex &v : vertices)
            positions.push_back(v.position);
        std::vector<unsigned int> remap(vertex_count);
        std::vector<unsigned int> wide(indices.begin(), indices.end());
        // Vertices that no index uses are not counted here, and the welder never sees them either,
        // so the two counts can be compared.
        size_t unique = meshopt_generateVertexRemap(remap.data(), wide.data(), wide.size(), positions.data(),
                                                    vertex_count, sizeof(Vector3));
        EXPECT_EQ(mesh.positions().size(), unique);
        for (size_t n = 0; n < indices.size(); ++n)
            ASSERT_EQ(mesh.positions()[mesh.index_list()[n]], vertices[indices[n]].position) << n;
    }
}

// The source's indices are data: one past its vertices is refused with the
// model's name before any position is read.
TEST_F(MeshGeometry, RefusesAnIndexPastTheVertices)
{
    // Three vertices allow the indices 0 to 2; the last index is 3.
    vko::GeometryAccessor &source = make_source({{{0, 0, 0}, {}}, {{1, 0, 0}, {}}, {{0, 1, 0}, {}}}, {0, 1, 2, 2, 1, 3});
    try {
        make_mesh(source, "hull");
        ADD_FAILURE() << "accepted";
    } catch (const vko::ErrorWithCStack &e) {
        EXPECT_NE(std::string(e.what()).find("Index 3 past the 3 vertices of model hull"), std::string::npos) << e.what();
    }
}

} // namespace
