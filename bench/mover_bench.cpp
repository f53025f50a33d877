// The movers' geometry against FCL in one run: the capsule's penetration
// into a box, a 60-point hull and a 20-triangle mesh shape (FCL's
// penetration depth of the same pair beside each), and the mesh crawler's
// nearest point over 100 and 5,000 triangles (FCL's distance to a BVH of
// the same triangles beside it). The aims: penetration no slower than FCL;
// the crawl at 5,000 triangles within 3x of FCL.

#include "physics/capsulepenetration.h"
#include "physics/collisionmeshdb.h"
#include "physics/meshcrawlermover.h"
#include "platform/physx/mesh.h"
#include "platform/physx/scene.h"
#include "tests/support/meshmodel.h"
#include "tests/support/physxworlds.h"

#include <benchmark/benchmark.h>
#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/capsule.h>
#include <fcl/geometry/shape/convex.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using vko::Vector3;

// Sets up matching pairs of collision problems and times the project's answer and FCL's on each.
// The capsule stands at the origin for the box and the hull and is moved above the floor for the
// mesh, while the crawl replaces it with a single point. Shapes are built before the timed loops,
// and small structs produce the vertex data that both sides of a pair share. Lengths are
// centimetres except in the physics scene's mesh, which is in metres.
const vko::MoverCapsule MOVER = vko::mover_capsule({0, 0, 0}, 30, 120);
const std::shared_ptr<fcl::CollisionGeometryd> FCL_MOVER = std::make_shared<fcl::Capsuled>(30.0, 120.0);

fcl::Transform3d at(const Vector3 &p)
{
    fcl::Transform3d t = fcl::Transform3d::Identity();
    t.translation() = Eigen::Vector3d(p.x, p.y, p.z);
    return t;
}

// Returns 0 when the shapes are apart. The two collision objects are built on each call, so their
// setup counts towards the FCL times of the box and the hull.
double fcl_depth(const std::shared_ptr<fcl::CollisionGeometryd> &other, const Vector3 &where)
{
    fcl::CollisionObjectd mover(FCL_MOVER, at({})), shape(other, at(where));
    // One contact is enough, but contact details must be requested, because without them the
    // result carries no penetration depth.
    fcl::CollisionRequestd request(1, true);
    // Selects FCL's own GJK solver in place of libccd.
    request.gjk_solver_type = fcl::GST_INDEP;
    fcl::CollisionResultd result;
    fcl::collide(&mover, &shape, request, result);
    return result.isCollision() ? result.getContact(0).penetration_depth : 0.0;
}

// ---- a box sunk 5 cm into the lower end

const Vector3 BOX_AT{10, -5, -90 - 50 + 5};

void BM_CapsuleBox(benchmark::State &state)
{
    const Vector3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // The last argument holds half extents. The capsule's low end is at -(60 + 30) = -90 and the
    // box's top at -135 + 50 = -85, which gives the 5 cm overlap.
    for (auto _ : state)
        benchmark::DoNotOptimize(vko::capsule_box_penetration(MOVER, BOX_AT, axes, {100, 100, 50}));
}
BENCHMARK(BM_CapsuleBox);

void BM_CapsuleBox_Fcl(benchmark::State &state)
{
    // FCL takes full side lengths, hence twice the half extents used above.
    const auto box = std::make_shared<fcl::Boxd>(200, 200, 100);
    for (auto _ : state)
        benchmark::DoNotOptimize(fcl_depth(box, BOX_AT));
}
BENCHMARK(BM_CapsuleBox_Fcl);

// ---- a hull of 60 points: 6 rings of 10 about a 60 cm ball, its sides
// between neighbouring rings and a fan at each end

struct Hull {
    std::vector<Vector3> points;
    std::vector<int> triangles; // outward winding
    Hull()
    {
        // Half steps put the rings at 15, 45 and so on up to 165 degrees, so no point lies on a
        // pole and each end is a flat ten-sided face. Each ring is also turned by 0.3 radians
        // against the one before.
        for (int ring = 0; ring < 6; ++ring) {
            const double polar = (ring + 0.5) * M_PI / 6;
            for (int k = 0; k < 10; ++k) {
                const double around = 2 * M_PI * k / 10 + ring * 0.3;
                points.push_back({float(60 * std::sin(polar) * std::cos(around)),
                                  float(60 * std::sin(polar) * std::sin(around)), float(60 * std::cos(polar))});
            }
        }
        for (int ring = 0; ring < 5; ++ring)
            for (int k = 0; k < 10; ++k) {
                // The remainder joins the last point of a ring to its first: for ring 0 and k = 9,
                // a is 9, b is 0, c is 19 and d is 10.
                const int a = ring * 10 + k, b = ring * 10 + (k + 1) % 10, c = a + 10, d = b + 10;
                triangles.insert(triangles.end(), {a, c, b, b, c, d});
            }
        // A fan from one corner covers a ten-sided end with 8 triangles. With the 100 on the sides
        // that makes 116, the number a closed triangulated surface of 60 points must have (2 × 60
        // - 4). The second fan swaps its last two corners so that it faces the other way.
        for (int k = 1; k < 9; ++k) {
            triangles.insert(triangles.end(), {0, k, k + 1});
            triangles.insert(triangles.end(), {50, 50 + k + 1, 50 + k});
        }
    }
};

// The top ring lies 60 × cos 15° = 57.96 above the centre, so the flat top is at about -87. That
// is 3 cm above the capsule's low end at -90.
const Vector3 HULL_AT{0, 0, -90 - 55};

void BM_CapsuleHull(benchmark::State &state)
{
    const Hull hull;
    std::vector<std::array<Vector3, 3>> placed;
    // The hull's offset is added to the corners up front, so the timed call receives triangles
    // already in place, whereas FCL applies a transform.
    for (size_t i = 0; i < hull.triangles.size(); i += 3)
        placed.push_back({hull.points[hull.triangles[i]] + HULL_AT, hull.points[hull.triangles[i + 1]] + HULL_AT,
                          hull.points[hull.triangles[i + 2]] + HULL_AT});
    // Relies on std::array being laid out as its three vectors with nothing between one triangle
    // and the next.
    const auto *triangles = reinterpret_cast<const Vector3(*)[3]>(placed.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(vko::capsule_convex_penetration(MOVER, triangles, uint32_t(placed.size())));
}
BENCHMARK(BM_CapsuleHull);

void BM_CapsuleHull_Fcl(benchmark::State &state)
{
    const Hull hull;
    auto vertices = std::make_shared<std::vector<fcl::Vector3d>>();
    for (const Vector3 &p : hull.points)
        vertices->emplace_back(p.x, p.y, p.z);
    auto faces = std::make_shared<std::vector<int>>();
    // FCL wants one flat list in which each face starts with its corner count, so a triangle takes
    // four entries.
    for (size_t i = 0; i < hull.triangles.size(); i += 3)
        faces->insert(faces->end(), {3, hull.triangles[i], hull.triangles[i + 1], hull.triangles[i + 2]});
    const auto convex = std::make_shared<fcl::Convexd>(vertices, int(hull.triangles.size() / 3), faces);
    for (auto _ : state)
        benchmark::DoNotOptimize(fcl_depth(convex, HULL_AT));
}
BENCHMARK(BM_CapsuleHull_Fcl);

// ---- a floor of 20 triangles (5 x 2 cells of 400 cm), the capsule sunk
// 5 cm into one of them

struct Floor {
    std::vector<float> points; // metres, for the scene
    std::vector<uint32_t> triangles;
    Floor()
    {
        for (int y = 0; y <= 2; ++y)
            for (int x = 0; x <= 5; ++x)
                points.insert(points.end(), {4.0f * x, 4.0f * y, 0});
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 5; ++x) {
                // A row holds 6 points, so a + 6 is the point one row further on. The cell x = 2,
                // y = 1 has a = 8 and yields the triangles 8, 14, 9 and 9, 14, 15.
                const uint32_t a = y * 6 + x;
                triangles.insert(triangles.end(), {a, a + 6, a + 1, a + 1, a + 6, a + 7});
            }
    }
};

// In x and y this is the incentre of the first triangle, whose legs are 400: 400 × (2 - √2) / 2 =
// 117.16 from each edge. The capsule's radius of 30 thus stays clear of the edges, and its low end
// is at 85 - 90 = -5.
const Vector3 ON_FLOOR{117.16f, 117.16f, 85};

void BM_CapsuleMesh(benchmark::State &state)
{
    const Floor floor;
    vko::px::TriangleMesh *mesh = vko::px::TriangleMesh::create(floor.points.data(), 18, floor.triangles.data(), 20, 0);
    {
        // The inner block destroys the world, and with it the shape that uses the mesh, before the
        // mesh is released below.
        vko::test::LayerWorld layer{{0, 0, 0}};
        vko::px::TriangleMeshShapeDesc desc;
        desc.mesh = mesh;
        const vko::px::Shape &shape = *layer.add(desc, vko::test::at(0, 0, 0), nullptr)->shape(0);
        const vko::MoverCapsule capsule = vko::mover_capsule(ON_FLOOR, 30, 120);
        for (auto _ : state)
            benchmark::DoNotOptimize(vko::capsule_penetration(shape, capsule, false));
    }
    vko::px::Mesh::release(mesh);
}
BENCHMARK(BM_CapsuleMesh);

// Triangles may only be added between beginModel and endModel, and endModel builds the tree that
// queries need. Corners are passed by value, so the model does not depend on the vectors
// afterwards.
std::shared_ptr<fcl::BVHModel<fcl::OBBRSSd>> bvh_of(const std::vector<Vector3> &points, const std::vector<uint32_t> &triangles)
{
    auto model = std::make_shared<fcl::BVHModel<fcl::OBBRSSd>>();
    model->beginModel();
    for (size_t i = 0; i < triangles.size(); i += 3) {
        const Vector3 &a = points[triangles[i]], &b = points[triangles[i + 1]], &c = points[triangles[i + 2]];
        model->addTriangle({a.x, a.y, a.z}, {b.x, b.y, b.z}, {c.x, c.y, c.z});
    }
    model->endModel();
    return model;
}

void BM_CapsuleMesh_Fcl(benchmark::State &state)
{
    const Floor floor;
    std::vector<Vector3> points;
    // The floor is stored in metres, and the factor of 100 brings it to the capsule's centimetres.
    for (size_t i = 0; i < floor.points.size(); i += 3)
        points.push_back({floor.points[i] * 100, floor.points[i + 1] * 100, floor.points[i + 2] * 100});
    const auto model = bvh_of(points, floor.triangles);
    fcl::CollisionObjectd mover(FCL_MOVER, at(ON_FLOOR)), ground(model, at({}));
    fcl::CollisionRequestd request(1, true);
    for (auto _ : state) {
        // A result kept from the last pass would already hold the one contact requested, and the
        // search could stop at once.
        fcl::CollisionResultd result;
        fcl::collide(&mover, &ground, request, result);
        benchmark::DoNotOptimize(result.numContacts());
    }
}
BENCHMARK(BM_CapsuleMesh_Fcl);

// ---- the crawl over a grid of triangles, 1 m cells, as a model

struct Grid {
    std::vector<Vector3> points;
    std::vector<uint32_t> triangles;
    explicit Grid(int count)
    {
        // Picks the smallest square of cells that holds enough triangles at two per cell. For 100
        // that is 8 × 8 with room for 128, and for 5,000 exactly 50 × 50.
        const int side = int(std::ceil(std::sqrt(count / 2.0)));
        for (int y = 0; y <= side; ++y)
            for (int x = 0; x <= side; ++x)
                points.push_back({100.0f * x, 100.0f * y, float((x * 7 + y * 3) % 5)});
        // Both this loop's inner condition and the check between the two halves of a cell stop at
        // the requested count, so the last cells may stay empty and an odd count ends on half a
        // cell.
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side && int(triangles.size()) < 3 * count; ++x) {
                const uint32_t a = uint32_t(y * (side + 1) + x);
                triangles.insert(triangles.end(), {a, a + 1, a + uint32_t(side) + 1});
                if (int(triangles.size()) < 3 * count)
                    triangles.insert(triangles.end(), {a + 1, a + uint32_t(side) + 2, a + uint32_t(side) + 1});
            }
    }
    // With an even side the middle index is the centre point: for 81 points, index 40 is row 4,
    // column 4, at (400, 400, 0). The offset moves the target off the vertex, to 200 cm above a
    // face.
    Vector3 middle() const { return points[points.size() / 2] + Vector3{30, 20, 200}; }
};

void BM_Crawl(benchmark::State &state)
{
    const Grid grid(int(state.range(0)));
    // Indices are narrowed to 16 bits, so a grid may have at most 65,536 points. The larger case
    // has 51 × 51 = 2,601.
    vko::testing::MeshModel shape(grid.points, std::vector<uint16_t>(grid.triangles.begin(), grid.triangles.end()));
    vko::MeshCrawlerMoverData data;
    vko::MeshCrawlerMover mover(nullptr, data, {});
    mover.make_mesh_mopp(&shape.model);
    for (auto _ : state) {
        mover.crawl(grid.middle());
        benchmark::DoNotOptimize(mover.position());
    }
    // The mover lets go of the model first, and then the database is cleared, so the run with the
    // other size starts without this grid's entries.
    mover.make_mesh_mopp(nullptr);
    vko::CollisionMeshDB::clear_for_tests();
}
BENCHMARK(BM_Crawl)->Arg(100)->Arg(5000);

void BM_Crawl_Fcl(benchmark::State &state)
{
    const Grid grid(int(state.range(0)));
    const auto model = bvh_of(grid.points, grid.triangles);
    // FCL measures between shapes, so a sphere of negligible radius serves as the query point.
    const auto point = std::make_shared<fcl::Sphered>(1e-6);
    fcl::CollisionObjectd probe(point, at(grid.middle())), ground(model, at({}));
    // Nearest points are computed only when requested here; otherwise just the distance would be
    // filled in.
    fcl::DistanceRequestd request(true);
    for (auto _ : state) {
        // The result keeps the smallest distance found so far, so reusing it would let the next
        // search prune almost everything.
        fcl::DistanceResultd result;
        fcl::distance(&probe, &ground, request, result);
        // Index 1 is the point on the second object passed, the ground.
        benchmark::DoNotOptimize(result.nearest_points[1]);
    }
}
BENCHMARK(BM_Crawl_Fcl)->Arg(100)->Arg(5000);

} // namespace

BENCHMARK_MAIN();
