/*
 * Builds small generated meshes, runs TriFinder over them and compares tree shape, hit fractions,
 * normals, debug lines and error texts with values worked out by hand or with a separate search
 * over the same triangles. The strip meshes give trees whose nodes can be predicted, the terrain
 * meshes irregular ones for the randomized comparisons with Bullet and with plain loops. A finder
 * reorders its own copy of the indices, so the mesh keeps its first order for the other search. It
 * holds just a pointer to the positions, so a mesh has to outlive its finder. The material test
 * builds a whole Model instead, as its ranges come from render atoms.
 */
#include "physics/trifinder.h"

#include "physics/collisionmeshdb.h"
#include "platform/thread.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "veskox/device/geometry.h"
#include "veskox/device/geometryproducer.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/referencecounted.h"
#include "veskox/vesko.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>

namespace {

using vko::TriFinder;
using vko::Vector3;

struct Mesh {
    std::vector<Vector3> positions;
    std::vector<uint16_t> indices;
};

// Copies of one triangle, their centres spread along x by `step`.
Mesh strip(size_t count, float step)
{
    Mesh mesh;
    // Each copy gets three vertices of its own, so triangle n uses indices 3n to 3n + 2. Those
    // must fit 16 bits: the largest strip here, 20,000 triangles, ends at index 59,999. A step of
    // 0 puts all centres on one point, which leaves the partition nothing to separate.
    for (size_t n = 0; n < count; ++n) {
        float x = float(n) * step;
        mesh.positions.insert(mesh.positions.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 0, 1}});
        mesh.indices.insert(mesh.indices.end(), {uint16_t(3 * n), uint16_t(3 * n + 1), uint16_t(3 * n + 2)});
    }
    return mesh;
}

// A cells x cells height field over x and z, two triangles per cell.
Mesh terrain(int cells, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> height(-10.0f, 10.0f);
    Mesh mesh;
    // Vertices go row by row, cells + 1 to a row, which is the layout the index formula below
    // relies on. With 16-bit indices the grid can have at most 255 cells a side.
    for (int z = 0; z <= cells; ++z)
        for (int x = 0; x <= cells; ++x)
            mesh.positions.push_back({float(x) * 10.0f, height(random), float(z) * 10.0f});
    auto at = [&](int x, int z) { return uint16_t(z * (cells + 1) + x); };
    // Both triangles of a cell share the diagonal from (x + 1, z) to (x, z + 1), and neighbouring
    // cells share vertices. The surface therefore has no gaps, but a segment through an edge can
    // hit two triangles at once.
    for (int z = 0; z < cells; ++z)
        for (int x = 0; x < cells; ++x)
            mesh.indices.insert(mesh.indices.end(), {at(x, z), at(x + 1, z), at(x, z + 1), at(x + 1, z), at(x + 1, z + 1),
                                                     at(x, z + 1)});
    return mesh;
}

TriFinder finder(const Mesh &mesh)
{
    // One range over all the triangles gives exactly one tree, so the tests can look at
    // trees()[0]. The finder points into mesh.positions; passing a temporary Mesh would leave it
    // dangling after the full expression.
    return TriFinder(mesh.indices.data(), mesh.indices.size(), mesh.positions.data(), mesh.positions.size(),
                     {{0, uint32_t(mesh.indices.size() / 3)}});
}

// Every node holds its subtree's triangles, leaves at most 50, and skips
// land right after the subtree.
void expect_sound_tree(const std::vector<TriFinder::Node> &tree)
{
    for (size_t i = 0; i < tree.size(); ++i) {
        const TriFinder::Node &node = tree[i];
        // A negative skip marks a leaf. The assertions here leave just this helper when they fail,
        // not the test that called it.
        if (node.skip < 0) {
            ASSERT_LE(node.end - node.first, TriFinder::LEAF_TRIANGLES) << i;
            continue;
        }
        ASSERT_LT(i + 1, tree.size());
        // In pre-order the front half follows its parent directly, so both start at the same
        // triangle.
        EXPECT_EQ(tree[i + 1].first, node.first) << i;
        // The node after a subtree is the back half of this node's parent or of a higher one, and
        // starts where this node ends. With 120 identical centres, node 1 holds triangles 0 to 60
        // and skips to node 4, which starts at 60. A skip equal to the tree's size means nothing
        // follows.
        EXPECT_TRUE(size_t(node.skip) == tree.size() || tree[size_t(node.skip)].first >= node.end) << i;
    }
}

TEST(TriFinder, TreesSplitAboveFiftyTriangles)
{
    struct Case {
        const char *name;
        size_t triangles;
        float step;
        size_t nodes;
        std::vector<int32_t> first_skips;
    };
    // With 51 triangles the centres lie at x = n + 0.5 and their mean at 25.5. Just the 25 centres
    // above the mean move to the front, the middle one stays behind, and the halves of 25 and 26
    // are both small enough to be leaves: three nodes.
    const Case cases[] = {
        {"fifty", 50, 1.0f, 1, {-1}},
        {"fifty-one", 51, 1.0f, 3, {3, -1, -1}},
        // Nobody moves: the range is halved by count, 60 and then 30.
        {"identical centres", 120, 0.0f, 7, {7, 4, -1, -1, 7, -1, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mesh mesh = strip(c.triangles, c.step);
        TriFinder f = finder(mesh);
        ASSERT_EQ(f.trees().size(), 1u);
        // Has to stop the test on a mismatch, as the loop below indexes the tree by the expected
        // number of skips.
        ASSERT_EQ(f.trees()[0].size(), c.nodes);
        std::vector<int32_t> skips;
        for (size_t i = 0; i < c.first_skips.size(); ++i)
            skips.push_back(f.trees()[0][i].skip);
        EXPECT_EQ(skips, c.first_skips);
        expect_sound_tree(f.trees()[0]);
        EXPECT_EQ(f.trees()[0][0].first, 0u);
        EXPECT_EQ(f.trees()[0][0].end, c.triangles);
        // The last copy reaches furthest along x: 51 triangles at step 1 end at 50 + 1 = 51, while
        // identical ones end at 1. Reordering the triangles does not change the root's bounds.
        EXPECT_EQ(f.trees()[0][0].box.max, (Vector3{float(c.triangles - 1) * c.step + 1, 0, 1}));
    }
}

// The deepest level of a tree, the root's being 0.
size_t depth(const std::vector<TriFinder::Node> &tree)
{
    std::vector<size_t> open; // the skips of the inner nodes above
    size_t deepest = 0;
    for (size_t i = 0; i < tree.size(); ++i) {
        // Several subtrees can end at the same node, hence a loop. For the skips 7, 4, -1, -1, 7,
        // -1, -1 the entry 4 is dropped on reaching node 4, which leaves the root's 7 open and
        // puts node 4 at level 1.
        while (!open.empty() && open.back() <= i)
            open.pop_back();
        deepest = std::max(deepest, open.size());
        if (tree[i].skip >= 0)
            open.push_back(size_t(tree[i].skip));
    }
    return deepest;
}

// 20,000 copies of one triangle: halved by count, the tree stays as shallow
// as a well-spread mesh's, and builds on a thread with a small stack.
TEST(TriFinder, DegenerateMeshStaysShallow)
{
    Mesh mesh = strip(20000, 0.0f);
    // The thread's function is a lambda without captures, so that it converts to a plain function
    // pointer; mesh and result travel through this struct instead. It must stay alive until the
    // thread has been joined.
    struct Run {
        Mesh *mesh;
        std::vector<TriFinder::Node> tree;
    } run{&mesh, {}};
    vko::platform::NativeThread thread;
    ASSERT_TRUE(vko::platform::start_thread(thread, 256 * 1024, [](void *argument) -> void * {
        Run &r = *static_cast<Run *>(argument);
        // Copies the nodes out before the temporary finder dies at the end of the statement. Nodes
        // hold their boxes and ranges by value, so the copy stands on its own.
        r.tree = finder(*r.mesh).trees()[0];
        return nullptr;
    }, &run));
    ASSERT_TRUE(vko::platform::join_thread(thread, 120.0));
    expect_sound_tree(run.tree);
    // Level 8 still has ranges of 78 or 79 triangles, above the limit of 50, so one more halving
    // is needed.
    EXPECT_EQ(depth(run.tree), 9u); // 20,000 / 2^9 is 39 or 40 triangles a leaf
    // A full binary tree with 512 leaves has 511 inner nodes.
    EXPECT_EQ(run.tree.size(), 2u * 512 - 1);
}

// Indices must name vertices and ranges must lie within the triangles; the
// checks stop exactly at the first index and range past the data.
TEST(TriFinder, IndicesAndRangesAreChecked)
{
    const Mesh mesh = strip(3, 1.0f); // 9 vertices, 3 triangles
    const struct {
        const char *name;
        uint16_t last_index;
        size_t extra_indices; // a trailing partial triangle, ignored
        std::pair<uint32_t, uint32_t> range;
        const char *error;
    } cases[] = {
        {"the last vertex and every triangle", 8, 0, {0, 3}, "(nothing raised)"},
        {"an empty range", 8, 0, {1, 1}, "(nothing raised)"},
        {"a partial triangle past the vertices", 8, 1, {0, 3}, "(nothing raised)"},
        {"an index past the vertices", 9, 0, {0, 3}, "[TriFinder] Index 9 past the 9 vertices"},
        {"a range past the triangles", 8, 0, {0, 4}, "[TriFinder] Triangle range 0 to 4 past the 3 triangles"},
        {"a reversed range", 8, 0, {2, 1}, "[TriFinder] Triangle range 2 to 1 past the 3 triangles"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> indices = mesh.indices;
        // Entry 8 is the last corner of the third triangle. Index 8 names the last of the nine
        // vertices, 9 the first one past them.
        indices[8] = c.last_index;
        // One extra entry makes ten indices, which the finder cuts back to nine before it checks
        // them, so the 999 is not looked at.
        indices.insert(indices.end(), c.extra_indices, uint16_t(999));
        const std::string error = vko::testing::message_of<vko::ErrorWithCStack>([&] {
            TriFinder(indices.data(), indices.size(), mesh.positions.data(), mesh.positions.size(), {c.range});
        });
        EXPECT_EQ(error, c.error);
    }
}

TEST(TriFinder, SegmentEdgeCases)
{
    Mesh mesh = strip(1, 1.0f); // the triangle (0,0,0) (1,0,0) (0,0,1) in y = 0
    TriFinder f = finder(mesh);
    vko::Object3D object;
    struct Case {
        const char *name;
        Vector3 from, to;
        float fraction;
        Vector3 normal;
    };
    // No unit normal can equal this, so finding it unchanged shows that raycast wrote nothing.
    const Vector3 untouched{7, 7, 7};
    // The fraction is measured along the segment: from y = -1 to 3 the plane y = 0 lies at 1/4. A
    // hit at exactly 1 does not beat the starting best of 1, so a segment ending on the triangle
    // counts as a miss and leaves the normal alone. One starting there hits at 0, and its normal
    // is turned against the direction of travel: going up gives (0, -1, 0).
    const Case cases[] = {
        {"through", {0.2f, 2, 0.2f}, {0.2f, -2, 0.2f}, 0.5f, {0, 1, 0}},
        {"from below", {0.2f, -1, 0.2f}, {0.2f, 3, 0.2f}, 0.25f, {0, -1, 0}},
        {"ends on it", {0.2f, 2, 0.2f}, {0.2f, 0, 0.2f}, 1.0f, untouched},
        {"starts on it", {0.2f, 0, 0.2f}, {0.2f, 2, 0.2f}, 0.0f, {0, -1, 0}},
        {"parallel in its plane", {-1, 0, 0.2f}, {2, 0, 0.2f}, 1.0f, untouched},
        {"beside it", {0.8f, 2, 0.8f}, {0.8f, -2, 0.8f}, 1.0f, untouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Vector3 normal = untouched;
        EXPECT_FLOAT_EQ(f.raycast(c.from, c.to, object, &normal), c.fraction);
        EXPECT_EQ(normal, c.normal);
    }
    // Without ranges there are no trees to walk, so the initial fraction of 1 comes back exactly.
    TriFinder empty(mesh.indices.data(), 0, mesh.positions.data(), 0, {});
    Vector3 normal = untouched;
    EXPECT_EQ(empty.raycast({0.2f, 2, 0.2f}, {0.2f, -2, 0.2f}, object, &normal), 1.0f);
    EXPECT_EQ(normal, untouched);
}

// Under "show_decals" the queries draw on the engine's debug lines: the
// searched box green, each leaf a box search enters yellow, the triangles
// handed over or hit (best or not) red.
TEST(TriFinder, ShowDecalsDrawsTheQueries)
{
    constexpr uint32_t GREEN = 0xFF00FF00, YELLOW = 0xFFFFFF00, RED = 0xFFFF0000;
    // Must exist before the queries run: they draw through Vesko::instance() and draw nothing
    // without one.
    vko::Vesko root;
    vko::LineObject3D &lines = root.debug_line_object(0);
    Mesh row = strip(4, 2.0f), doubled = strip(2, 0.0f); // triangles at x 0, 2, 4, 6; two on one place
    TriFinder row_finder = finder(row), doubled_finder = finder(doubled);
    vko::Object3D object;
    vko::Matrix4 place;
    place.set_translation({100, 0, 0});
    object.set_local_matrix(place);
    object.update_world_transform();
    struct Case {
        const char *name;
        bool show;
        const TriFinder &f;
        std::function<void()> query;
        std::map<uint32_t, size_t> lines;
    };
    struct Ignore : TriFinder::Receiver {
        void triangle(const float *) override {}
    } receiver;
    auto search = [&](const TriFinder &f, Vector3 min, Vector3 max) {
        // The corners are parameters of the outer lambda and gone by the time the query runs, so
        // they are captured by value. The finder, the object and the receiver live in the test and
        // can be taken by reference.
        return [&, min, max] { f.find_triangles_in_box(TriFinder::Box{max, min}, object, receiver); };
    };
    auto cast = [&](const TriFinder &f, Vector3 from, Vector3 to) {
        return [&, from, to] { f.raycast(from, to, object, nullptr); };
    };
    // A box is 12 lines and a triangle 3. The object stands at x = 100, so the box from 99.5 to
    // 103.2 covers -0.5 to 3.2 in the model and meets the triangles at 0 and 2: 6 red lines. Four
    // triangles make one leaf, hence 12 yellow ones. A raycast draws no leaf boxes, and it draws a
    // hit before comparing it with the best, so both coincident triangles appear.
    const Case cases[] = {
        {"switch off", false, row_finder, search(row_finder, {90, -1, -1}, {110, 1, 2}), {}},
        {"box over two triangles", true, row_finder, search(row_finder, {99.5f, -1, -1}, {103.2f, 1, 2}),
         {{GREEN, 12}, {YELLOW, 12}, {RED, 6}}},
        {"box beside the tree", true, row_finder, search(row_finder, {99.5f, 10, -1}, {103.2f, 20, 2}), {{GREEN, 12}}},
        {"segment through one", true, row_finder, cast(row_finder, {102.2f, 1, 0.2f}, {102.2f, -1, 0.2f}),
         {{GREEN, 12}, {RED, 3}}},
        {"segment through two on one place", true, doubled_finder,
         cast(doubled_finder, {100.2f, 1, 0.2f}, {100.2f, -1, 0.2f}), {{GREEN, 12}, {RED, 6}}},
        {"segment missing", true, row_finder, cast(row_finder, {101.5f, 1, 0.8f}, {101.5f, -1, 0.8f}), {{GREEN, 12}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool show = c.show;
        // The finder keeps the address and reads the flag during each query, so the variable has
        // to live through the query below.
        TriFinder::use_debug_switch_for_tests(&show);
        lines.clear();
        c.query();
        std::map<uint32_t, size_t> drawn;
        const std::vector<vko::LineVertex> vertices = lines.thread_lines();
        // Two vertices make a line, and the first one's colour stands for both.
        for (size_t i = 0; i + 1 < vertices.size(); i += 2)
            ++drawn[vertices[i].color];
        EXPECT_EQ(drawn, c.lines);
    }
    // The stored address belongs to a variable of the loop that no longer exists; a later query
    // would read it if it were not cleared.
    TriFinder::use_debug_switch_for_tests(nullptr);
}

// Every hit Bullet's triangle callback reports, not only the nearest.
struct AllHits : btTriangleRaycastCallback {
    AllHits(const btVector3 &from, const btVector3 &to) : btTriangleRaycastCallback(from, to) {}
    btScalar reportHit(const btVector3 &normal, btScalar fraction, int, int) override
    {
        hits.push_back({fraction, normal});
        // Bullet takes the returned value as its new limit and passes over triangles beyond it.
        // Handing back the unchanged limit keeps the farther hits coming.
        return m_hitFraction;
    }
    std::vector<std::pair<float, btVector3>> hits;
};

// Random segments through a generated terrain agree with Bullet's tree of
// the same triangles: the nearest fraction, and a normal that is one of the
// triangles Bullet hits there (a hit on a shared edge may name either).
TEST(TriFinder, SegmentsAgreeWithBullet)
{
    Mesh mesh = terrain(60, 3);
    TriFinder f = finder(mesh);
    btTriangleIndexVertexArray array;
    btIndexedMesh part;
    part.m_numTriangles = int(mesh.indices.size() / 3);
    // Bullet reads the indices and positions in place, without a copy, so the mesh must outlive
    // the shape.
    part.m_triangleIndexBase = reinterpret_cast<const unsigned char *>(mesh.indices.data());
    // Three 16-bit indices per triangle, matching PHY_SHORT below.
    part.m_triangleIndexStride = 6;
    part.m_numVertices = int(mesh.positions.size());
    part.m_vertexBase = reinterpret_cast<const unsigned char *>(mesh.positions.data());
    part.m_vertexStride = sizeof(Vector3);
    array.addIndexedMesh(part, PHY_SHORT);
    btBvhTriangleMeshShape shape(&array, true);
    vko::Object3D object;

    std::mt19937 random(11);
    // The terrain spans 0 to 600 in x and z with heights within 10 of zero. Ends inside its
    // borders and up to 40 above or below give both hits and misses.
    std::uniform_real_distribution<float> across(20.0f, 580.0f), up(-40.0f, 40.0f);
    int hits = 0;
    for (int n = 0; n < 1000; ++n) {
        SCOPED_TRACE(n);
        Vector3 from{across(random), up(random), across(random)};
        Vector3 to{across(random), up(random), across(random)};
        AllHits bullet({from.x, from.y, from.z}, {to.x, to.y, to.z});
        shape.performRaycast(&bullet, bullet.m_from, bullet.m_to);
        // Bullet reports hits in the order of its own tree, so the nearest has to be picked out.
        float best = 1.0f;
        for (const auto &hit : bullet.hits)
            best = std::min(best, hit.first);
        Vector3 normal{0, 0, 0};
        float fraction = f.raycast(from, to, object, &normal);
        ASSERT_NEAR(fraction, best, 1e-5f);
        if (best == 1.0f)
            continue;
        ++hits;
        bool named = false;
        for (const auto &[at, n3] : bullet.hits)
            named |= std::fabs(at - best) < 1e-5f && (Vector3{n3.x(), n3.y(), n3.z()} - normal).length() < 1e-5f;
        EXPECT_TRUE(named) << normal;
    }
    // Keeps the test from passing on misses alone, for which no normal is compared.
    EXPECT_GT(hits, 200);
}

using Triangle = std::array<float, 9>;

// The nearest point through the tree is the nearest of every triangle's
// own nearest point, for points above, below and far beside a terrain.
TEST(TriFinder, NearestPointsAgreeWithBruteForce)
{
    const Mesh mesh = terrain(30, 81);
    const TriFinder f = finder(mesh);
    // With a single leaf the search would visit every triangle and the passing over of far boxes
    // would go untested.
    ASSERT_GT(f.trees()[0].size(), 1u) << "a tree of more than one leaf";
    std::mt19937 random(93);
    std::uniform_real_distribution<float> across(-100.0f, 400.0f), height(-80.0f, 80.0f);
    for (int i = 0; i < 300; ++i) {
        const Vector3 p{across(random), height(random), across(random)};
        SCOPED_TRACE(p);
        float least = 1e30f;
        for (size_t t = 0; t < mesh.indices.size(); t += 3) {
            const Vector3 q = vko::closest_on_triangle(p, mesh.positions[mesh.indices[t]], mesh.positions[mesh.indices[t + 1]],
                                                       mesh.positions[mesh.indices[t + 2]]);
            least = std::min(least, (q - p).length_squared());
        }
        Vector3 found;
        ASSERT_TRUE(f.nearest_point(p, found));
        // Compares distances, not points, as two points can be equally near. Both sides use
        // closest_on_triangle, so this checks the walk through the tree and not that function's
        // own geometry.
        EXPECT_FLOAT_EQ((found - p).length_squared(), least);
    }
    const Mesh none;
    Vector3 untouched{1, 2, 3};
    // An empty mesh still gets a tree, a lone leaf with no triangles, so the search enters it and
    // finds nothing.
    EXPECT_FALSE(finder(none).nearest_point({}, untouched));
    EXPECT_EQ(untouched, (Vector3{1, 2, 3}));
}

struct Collect : TriFinder::Receiver {
    void triangle(const float vertices[9]) override
    {
        Triangle t;
        // The vertices arrive in an array local to the query, so they are copied during the call.
        std::copy(vertices, vertices + 9, t.begin());
        found.push_back(t);
    }
    std::vector<Triangle> found;
};

// Box searches through a placed model find what testing every triangle's
// box against the model-space query box finds.
TEST(TriFinder, BoxSearchesAgreeWithBruteForce)
{
    Mesh mesh = terrain(40, 5);
    TriFinder f = finder(mesh);
    vko::Object3D object;
    vko::Matrix4 place;
    place.set_euler(0.3f, -1.1f, 0.7f);
    place.set_translation({100, -50, 20});
    object.set_local_matrix(place);
    object.update_world_transform();
    vko::Matrix4 to_model = object.world_matrix();
    // The query box is taken into model space through the inverse of the object's matrix.
    to_model.invert();

    std::mt19937 random(2);
    std::uniform_real_distribution<float> corner(-300.0f, 500.0f), size(1.0f, 80.0f);
    for (int n = 0; n < 200; ++n) {
        SCOPED_TRACE(n);
        TriFinder::Box world;
        world.min = {corner(random), corner(random), corner(random)};
        world.max = world.min + Vector3{size(random), size(random), size(random)};
        Collect collect;
        f.find_triangles_in_box(world, object, collect);

        // Boxes the eight turned corners, as the finder does. The result is larger than the turned
        // box itself, so both sides accept some triangles that lie outside the world box.
        TriFinder::Box query;
        for (int i = 0; i < 8; ++i)
            query.add(Vector3{i & 1 ? world.max.x : world.min.x, i & 2 ? world.max.y : world.min.y,
                              i & 4 ? world.max.z : world.min.z} * to_model);
        std::vector<Triangle> expected;
        for (size_t t = 0; t < mesh.indices.size(); t += 3) {
            TriFinder::Box box;
            Triangle tri;
            for (int c = 0; c < 3; ++c) {
                const Vector3 &p = mesh.positions[mesh.indices[t + c]];
                box.add(p);
                tri[3 * c] = p.x, tri[3 * c + 1] = p.y, tri[3 * c + 2] = p.z;
            }
            if (box.overlaps(query))
                expected.push_back(tri);
        }
        // The finder hands triangles over in tree order, the loop in mesh order. Sorting makes
        // them comparable; the corners within a triangle need none, as the partition moves whole
        // triangles.
        std::sort(expected.begin(), expected.end());
        std::sort(collect.found.begin(), collect.found.end());
        EXPECT_EQ(collect.found, expected);
    }
}

// A model's material list picks its ranges; a missing name is logged and
// ends the list.
struct Deck : ::testing::Test {
    vko::Geometry geometry;
    vko::Topology topology{3, 12};
    vko::TextureSpaceGP vertices;
    vko::TopologyIP indices;
    vko::Material steel, glass;
    vko::Model model;

    Deck()
    {
        Mesh mesh = strip(4, 2.0f);
        geometry.convert_to({{vko::CT_FLOAT3, vko::SEM_POSITION}, {vko::CT_FLOAT2, vko::SEM_UV0}}, 12);
        std::memcpy(geometry.channel_data(0), mesh.positions.data(), 12 * sizeof(Vector3));
        topology.indices = mesh.indices;
        vertices.set_geometry(&geometry);
        vertices.set_topology(&topology);
        indices.set_topology(&topology);
        steel.set_name(vko::idstring("steel"));
        glass.set_name(vko::idstring("glass"));
        model.set_name(vko::idstring("deck"));
        std::vector<vko::RenderAtomRecord> atoms(2);
        // Atom 0 covers triangles 0 and 1, atom 1 starts at index 6 and covers 2 and 3. The finder
        // pairs a material with the atom at the same position, so steel gets the first half and
        // glass the second.
        for (size_t a = 0; a < 2; ++a) {
            atoms[a].geometry_producers = {&vertices};
            atoms[a].index_producer = &indices;
            atoms[a].first_index = uint32_t(6 * a);
            atoms[a].primitive_count = 2;
        }
        model.assign_materials(atoms, {&steel, &glass});
    }
    ~Deck() override
    {
        // This body runs before the members are destroyed, so both calls happen while the model,
        // its geometry and its materials still exist.
        vko::CollisionMeshDB::clear_for_tests();
        vko::DeferredRelease::flush();
    }
};

TEST_F(Deck, MaterialsChooseTheRanges)
{
    struct Case {
        std::vector<const char *> names;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        std::string log;
    };
    // Ranges follow the order of the names, not of the atoms. In the last case steel is kept, rust
    // is logged, and glass is never looked up although the model has it.
    const Case cases[] = {
        {{}, {{0, 4}}, ""},
        {{"glass", "steel"}, {{2, 4}, {0, 2}}, ""},
        {{"steel", "rust", "glass"}, {{0, 2}}, "[TriFinder::make_mesh_mopp] Failed finding material: rust in model: deck\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        std::vector<vko::idstring> names;
        for (const char *name : c.names)
            names.push_back(vko::idstring(name));
        // Set up before the finder, because the constructor is what logs.
        vko::testing::ChannelCapture errors(vko::ERR);
        TriFinder f(model, names);
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        // The root node spans its whole range, so it shows which triangles a name selected.
        for (const auto &tree : f.trees())
            ranges.push_back({tree[0].first, tree[0].end});
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(errors.text(), c.log);
    }
}

} // namespace
