// World:raycast_all's cast over random rays through a level of 1,000 fixed
// 1 m boxes above a floor: the engine's Raycast collecting every hit (what
// the script method casts once its arguments are read: the layer's all-hits
// ray, the filter on each body, the sort and the results in centimetres),
// against raw Bullet's all-hits rayTest on the same collision world. Rays
// fall from 10 m onto the floor and meet about two boxes on the way. The aim is
// to stay within 1.1x of raw Bullet.

#include "fixedlevel.h"
#include "world/raycast.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using vko::Vector3;

constexpr int BOXES = 1000;
constexpr int RAYS = 1000;
constexpr float AREA = 1000.0f; // cm either side of the origin

struct Ray {
    Vector3 from, to;
};

// The level: a floor whose top is z = 0 and the boxes, all fixed, with the
// rays that cross it.
struct Level : vko::bench::FixedLevel {
    Level()
    {
        std::mt19937 random(11);
        std::uniform_real_distribution<float> spread(-AREA, AREA), height(50.0f, 800.0f);
        add({AREA * 0.01f + 1.0f, AREA * 0.01f + 1.0f, 0.1f}, {0.0f, 0.0f, -10.0f});
        for (int i = 0; i < BOXES; ++i)
            add({0.5f, 0.5f, 0.5f}, {spread(random), spread(random), height(random)});
        for (int i = 0; i < RAYS; ++i) {
            const float x = spread(random), y = spread(random);
            rays.push_back({{x, y, 1000.0f}, {x + spread(random) * 0.1f, y + spread(random) * 0.1f, -100.0f}});
        }
    }

    std::vector<Ray> rays;
};

void BM_RaycastAll(benchmark::State &state)
{
    Level level;
    size_t hits = 0;
    for (auto _ : state)
        for (const Ray &ray : level.rays) {
            vko::Raycast query(&level.scene.scene()); // the script method makes one per call
            query.collect_all = true;
            query.set_ray(ray.from, ray.to);
            query.cast();
            hits += query.all_results.size();
        }
    benchmark::DoNotOptimize(hits);
    state.counters["hits/ray"] = double(hits) / double(state.iterations() * RAYS);
    state.SetItemsProcessed(state.iterations() * RAYS);
}
BENCHMARK(BM_RaycastAll)->Unit(benchmark::kMicrosecond);

void BM_RawBulletRayTest(benchmark::State &state)
{
    Level level;
    const btCollisionWorld &world = level.scene.scene().bullet_world();
    size_t hits = 0;
    for (auto _ : state)
        for (const Ray &ray : level.rays) {
            const btVector3 a(ray.from.x * 0.01f, ray.from.y * 0.01f, ray.from.z * 0.01f);
            const btVector3 b(ray.to.x * 0.01f, ray.to.y * 0.01f, ray.to.z * 0.01f);
            btCollisionWorld::AllHitsRayResultCallback all(a, b);
            world.rayTest(a, b, all);
            hits += size_t(all.m_hitFractions.size());
        }
    benchmark::DoNotOptimize(hits);
    state.counters["hits/ray"] = double(hits) / double(state.iterations() * RAYS);
    state.SetItemsProcessed(state.iterations() * RAYS);
}
BENCHMARK(BM_RawBulletRayTest)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
