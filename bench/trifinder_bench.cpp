// Collision-mesh welding against meshoptimizer's positions-only vertex
// remap, and triangle-finder builds and segment queries on a generated
// 100,352-triangle terrain against Bullet's btBvhTriangleMeshShape. Aims:
// welding within 3x of the remap, queries within 2x of Bullet.

#include "physics/collisionmeshdb.h"
#include "physics/trifinder.h"
#include "tests/support/geometrysource.h"
#include "veskox/device/vertexstream.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/autoptr.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <random>
#include <vector>

namespace {

using vko::Vector3;
// The grid has 225 x 225 = 50,625 corners, which 16-bit indices can still number. 255 is the
// largest value that fits: 256 x 256 corners use indices up to 65,535.
constexpr int CELLS = 224; // 2 x 224 x 224 = 100,352 triangles
constexpr int SEGMENTS = 1000;

// One surface in two forms: a triangle soup with repeated corners for the welding, and an indexed
// grid for the builds and segment queries.
struct Terrain {
    std::vector<Vector3> positions; // three per triangle, as a model's unwelded vertices
    std::vector<uint16_t> unwelded_indices;
    std::vector<Vector3> grid;      // shared corners
    std::vector<uint16_t> indices;
    std::vector<std::pair<Vector3, Vector3>> segments;
};

const Terrain &terrain()
{
    static const Terrain t = [] {
        Terrain t;
        std::mt19937 random(4);
        std::uniform_real_distribution<float> height(-10.0f, 10.0f);
        // The bounds are inclusive because 224 cells need 225 corners a side. Corners are stored
        // row by row along x, the order the index formula below relies on.
        for (int z = 0; z <= CELLS; ++z)
            for (int x = 0; x <= CELLS; ++x)
                t.grid.push_back({float(x) * 10.0f, height(random), float(z) * 10.0f});
        auto at = [](int x, int z) { return uint16_t(z * (CELLS + 1) + x); };
        // The two triangles of a cell share the diagonal from (x + 1, z) to (x, z + 1). Cell (0,
        // 0) gives 0, 1, 225 and 1, 226, 225.
        for (int z = 0; z < CELLS; ++z)
            for (int x = 0; x < CELLS; ++x)
                t.indices.insert(t.indices.end(), {at(x, z), at(x + 1, z), at(x, z + 1), at(x + 1, z), at(x + 1, z + 1),
                                                   at(x, z + 1)});
        // 60,000 unwelded vertices (16-bit indices reach no further) over
        // the first 20,000 triangles.
        for (size_t i = 0; i < 60000; ++i) {
            // A corner is copied once for each triangle that uses it, so duplicates are bit-equal,
            // and the index list simply counts 0, 1, 2 and so on.
            t.positions.push_back(t.grid[t.indices[i]]);
            t.unwelded_indices.push_back(uint16_t(i));
        }
        // Segment ends stay 20 inside the terrain's edges, between 20 and 2,220. Their heights
        // reach 40 either way while the ground stays within 10, so a segment may cross the surface
        // or pass wholly above or below it.
        std::uniform_real_distribution<float> across(20.0f, float(CELLS) * 10.0f - 20.0f), up(-40.0f, 40.0f);
        for (int i = 0; i < SEGMENTS; ++i)
            t.segments.push_back({{across(random), up(random), across(random)}, {across(random), up(random), across(random)}});
        return t;
    }();
    return t;
}

void BM_Weld(benchmark::State &state)
{
    const Terrain &t = terrain();
    vko::AutoPtr<vko::testing::GeometrySource> source(new vko::testing::GeometrySource(
        {{vko::CT_FLOAT3, vko::SEM_POSITION}}, const_cast<Vector3 *>(t.positions.data()), uint32_t(t.positions.size()),
        t.unwelded_indices));
    for (auto _ : state) {
        vko::AutoPtr<vko::CollisionMeshDB::MeshGeometry> mesh(vko::CollisionMeshDB::MeshGeometry::create(*source, "terrain"));
        benchmark::DoNotOptimize(mesh->positions().size());
        // Flushed in each pass so that deferred releases do not pile up over the run; its cost is
        // part of the measured time.
        vko::DeferredRelease::flush();
    }
}

void BM_MeshoptRemap(benchmark::State &state)
{
    const Terrain &t = terrain();
    std::vector<unsigned int> remap(t.positions.size());
    // meshoptimizer takes 32-bit indices, so the 16-bit ones are widened here, outside the timed
    // loop.
    std::vector<unsigned int> indices(t.unwelded_indices.begin(), t.unwelded_indices.end());
    // The call returns the number of distinct vertices. It compares them byte for byte, which is
    // enough here because duplicates are exact copies.
    for (auto _ : state)
        benchmark::DoNotOptimize(meshopt_generateVertexRemap(remap.data(), indices.data(), indices.size(),
                                                             t.positions.data(), t.positions.size(), sizeof(Vector3)));
}

// Builds over the shared grid with a single range holding all triangles: 301,056 indices / 3 =
// 100,352.
vko::TriFinder finder()
{
    const Terrain &t = terrain();
    return vko::TriFinder(t.indices.data(), t.indices.size(), t.grid.data(), t.grid.size(),
                          {{0, uint32_t(t.indices.size() / 3)}});
}

// The shape keeps a pointer to the array, so the array is declared first and destroyed last, and
// the object must stay where it was built.
struct BulletMesh {
    btTriangleIndexVertexArray array;
    std::unique_ptr<btBvhTriangleMeshShape> shape;
    BulletMesh()
    {
        const Terrain &t = terrain();
        btIndexedMesh part;
        part.m_numTriangles = int(t.indices.size() / 3);
        // Bullet reads the terrain's own index and vertex memory without copying it; that memory
        // is static and outlives the mesh.
        part.m_triangleIndexBase = reinterpret_cast<const unsigned char *>(t.indices.data());
        // Three 16-bit indices of two bytes make 6 bytes a triangle.
        part.m_triangleIndexStride = 6;
        part.m_numVertices = int(t.grid.size());
        part.m_vertexBase = reinterpret_cast<const unsigned char *>(t.grid.data());
        part.m_vertexStride = sizeof(Vector3);
        // PHY_SHORT must match the index type. Bullet reads such indices as unsigned, which the
        // corners above 32,767 need.
        array.addIndexedMesh(part, PHY_SHORT);
        // The second argument turns on Bullet's quantized, compressed bounding boxes for the tree.
        shape = std::make_unique<btBvhTriangleMeshShape>(&array, true);
    }
};

void BM_FinderBuild(benchmark::State &state)
{
    // The finder is a temporary that dies within the statement, so its destruction is timed along
    // with the build, as the mesh's is in the Bullet benchmark.
    for (auto _ : state)
        benchmark::DoNotOptimize(finder().trees().size());
}

void BM_BulletBuild(benchmark::State &state)
{
    for (auto _ : state) {
        BulletMesh mesh;
        benchmark::DoNotOptimize(mesh.shape.get());
    }
}

void BM_FinderSegments(benchmark::State &state)
{
    // Built once before the loop, so only the queries are timed.
    vko::TriFinder f = finder();
    vko::Object3D object;
    for (auto _ : state) {
        float sum = 0.0f;
        Vector3 normal;
        for (const auto &[from, to] : terrain().segments)
            sum += f.raycast(from, to, object, &normal);
        // The results are summed and the sum is kept, so the compiler cannot drop the queries.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * SEGMENTS);
}

struct Nearest : btTriangleRaycastCallback {
    using btTriangleRaycastCallback::btTriangleRaycastCallback;
    // Bullet takes the returned value as its new hit fraction and ignores triangles beyond it.
    // After a hit at 0.6 a triangle at 0.8 is passed over, while one at 0.3 replaces it, so the
    // nearest hit remains.
    btScalar reportHit(const btVector3 &normal, btScalar fraction, int, int) override
    {
        this->normal = normal;
        return fraction;
    }
    // Set by a hit alone; after a miss it holds no meaningful value.
    btVector3 normal;
};

void BM_BulletSegments(benchmark::State &state)
{
    BulletMesh mesh;
    for (auto _ : state) {
        float sum = 0.0f;
        for (const auto &[from, to] : terrain().segments) {
            // A new callback for each segment, because the hit fraction must start again at 1. One
            // kept from a hit at 0.3 would hide everything farther along the next segment.
            Nearest hit({from.x, from.y, from.z}, {to.x, to.y, to.z});
            mesh.shape->performRaycast(&hit, hit.m_from, hit.m_to);
            // A miss adds 1, the fraction the callback starts with.
            sum += hit.m_hitFraction;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * SEGMENTS);
}

} // namespace

// Each benchmark is followed by its peer, so the results read in pairs.
BENCHMARK(BM_Weld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshoptRemap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinderBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulletBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinderSegments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulletSegments)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
