// A navigation graph's physics tests on a level of a floor and 200 fixed
// boxes: the walk test over 1,600 cm (82 downward rays as one run of the
// World's line casts, the filter on each body, the height rules) against the same 82
// rays as raw Bullet closest-hit rayTests, and the clearance test (one
// oriented-box overlap through the World) against one contactTest of an
// equal box. The aim is to stay within 1.2x of raw Bullet.

#include "fixedlevel.h"
#include "navigation/navgraph.h"
#include "world/raycast.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using vko::bench::AnyContact;

using vko::Vector3;

constexpr int BOXES = 200;
constexpr float AREA = 2000.0f; // cm either side of the origin
const Vector3 WALK_FROM{-800.0f, -1500.0f, 0.0f}, WALK_TO{800.0f, -1500.0f, 0.0f}; // a free lane on the floor
const Vector3 BOX_FROM{-100.0f, 0.0f, 0.0f}, BOX_TO{100.0f, 0.0f, 0.0f};

// The level, answering the graph as the World does.
struct Level : vko::bench::FixedLevel, vko::NavigationWorld {
    Level()
    {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> spread(-AREA, AREA), height(0.0f, 300.0f);
        add({AREA * 0.01f + 1.0f, AREA * 0.01f + 1.0f, 0.1f}, {0.0f, 0.0f, -10.0f});
        for (int i = 0; i < BOXES; ++i)
            add({0.5f, 0.5f, 0.5f}, {spread(random), spread(random) * 0.5f + 500.0f, height(random)});
        publish_instance();
    }
    ~Level() override { withdraw_instance(); }

    vko::WeakPointer<vko::Unit> weak_unit(lua_State *, int) override { return {}; }
    void push_unit(lua_State *, const vko::WeakPointer<vko::Unit> &) override {}
    std::optional<Vector3> unit_translation(const vko::WeakPointer<vko::Unit> &) override { return std::nullopt; }
    vko::NavigationHit line_cast(const vko::NavigationQuery &query, const Vector3 &from, const Vector3 &to,
                                 float radius) override
    {
        return vko::navigation_line_cast(&scene.scene(), query, from, to, radius);
    }
    std::unique_ptr<vko::NavigationLineCasts> line_casts(const vko::NavigationQuery &query, float radius) override
    {
        return std::make_unique<vko::NavigationLineCaster>(&scene.scene(), query, radius);
    }
    bool box_overlaps(const vko::NavigationQuery &query, const vko::NavigationBox &box) override
    {
        return vko::navigation_box_overlaps(&scene.scene(), query, box);
    }
};

btVector3 metres(const Vector3 &v) { return {v.x * 0.01f, v.y * 0.01f, v.z * 0.01f}; }

void BM_WalkTest(benchmark::State &state)
{
    Level level;
    vko::NavGraph graph;
    size_t passed = 0;
    for (auto _ : state) {
        vko::NavigationRaycast raycast = graph.make_raycast("NavGraph::script_step_test", true);
        passed += graph.walk_test(raycast, WALK_FROM, WALK_TO) ? 1 : 0;
    }
    if (passed != size_t(state.iterations()))
        state.SkipWithError("the walk should pass");
    state.SetItemsProcessed(state.iterations() * 82);
}
BENCHMARK(BM_WalkTest)->Unit(benchmark::kMicrosecond);

// The walk's own samples, cast by Bullet alone.
void BM_RawBulletWalkRays(benchmark::State &state)
{
    Level level;
    const btCollisionWorld &world = level.scene.scene().bullet_world();
    constexpr int steps = 82;
    std::vector<std::pair<btVector3, btVector3>> rays;
    for (int i = 0; i < steps; ++i) {
        const float t = float(i) / float(steps + 1);
        const Vector3 p = WALK_FROM * (1.0f - t) + WALK_TO * t;
        rays.push_back({metres(p + Vector3(0, 0, 50)), metres(p + Vector3(0, 0, -300))});
    }
    size_t hits = 0;
    for (auto _ : state)
        for (const auto &[a, b] : rays) {
            btCollisionWorld::ClosestRayResultCallback closest(a, b);
            world.rayTest(a, b, closest);
            hits += closest.hasHit() ? 1 : 0;
        }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_RawBulletWalkRays)->Unit(benchmark::kMicrosecond);

void BM_ClearanceTest(benchmark::State &state)
{
    Level level;
    vko::NavGraph graph;
    size_t free = 0;
    for (auto _ : state)
        free += graph.clearance_test(graph.make_shape_query("NavGraph::script_shape_cast"), BOX_FROM, BOX_TO, false);
    benchmark::DoNotOptimize(free);
}
BENCHMARK(BM_ClearanceTest)->Unit(benchmark::kMicrosecond);

// One contactTest of the same box, placed as the clearance test places it.
void BM_RawBulletBoxContact(benchmark::State &state)
{
    Level level;
    vko::NavGraph graph;
    const vko::NavigationBox box = graph.clearance_box(BOX_FROM, BOX_TO, false);
    btCollisionWorld &world = level.scene.scene().bullet_world();
    btBoxShape shape(metres(box.half_extents));
    btCollisionObject probe;
    probe.setCollisionShape(&shape);
    btMatrix3x3 basis(box.axes[0].x, box.axes[1].x, box.axes[2].x, box.axes[0].y, box.axes[1].y, box.axes[2].y,
                      box.axes[0].z, box.axes[1].z, box.axes[2].z);
    probe.setWorldTransform(btTransform(basis, metres(box.centre)));
    size_t touched = 0;
    for (auto _ : state) {
        AnyContact contact;
        world.contactTest(&probe, contact);
        touched += contact.touched ? 1 : 0;
    }
    benchmark::DoNotOptimize(touched);
}
BENCHMARK(BM_RawBulletBoxContact)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
