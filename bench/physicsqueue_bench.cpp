// 100,000 velocity changes on 100 actors: queued while the scene simulates
// and run after the fetch, against the same calls made directly on the
// physics layer. The aim is within twice the direct calls.

#include "physics/physicsqueue.h"
#include "tests/support/physicsworld.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int CHANGES = 100000;
constexpr int ACTORS = 100;

struct Actors {
    Actors()
    {
        vko::PhysicsScene &scene = world.make_scene();
        for (int i = 0; i < ACTORS; ++i)
            actors.push_back(vko::testing::add_box(scene.scene(), {float(i) * 3.0f, 0.0f, 0.0f}));
    }
    vko::testing::PhysicsWorld world;
    std::vector<vko::px::Actor *> actors;
};

void BM_QueuedWhileSimulating(benchmark::State &state)
{
    Actors a;
    vko::PhysicsQueue &queue = *vko::PhysicsQueue::instance();
    for (auto _ : state) {
        queue.set_direct(false); // as step() leaves it
        for (int i = 0; i < CHANGES; ++i)
            queue.set_linear_velocity(*a.actors[i % ACTORS], {float(i), 0.0f, 1.0f});
        queue.run();
        queue.set_direct(true);
    }
    benchmark::DoNotOptimize(a.actors[0]->linear_velocity());
    state.SetItemsProcessed(state.iterations() * CHANGES);
}
BENCHMARK(BM_QueuedWhileSimulating)->Unit(benchmark::kMillisecond);

void BM_DirectOnTheLayer(benchmark::State &state)
{
    Actors a;
    for (auto _ : state)
        for (int i = 0; i < CHANGES; ++i)
            a.actors[i % ACTORS]->set_linear_velocity({float(i), 0.0f, 1.0f});
    benchmark::DoNotOptimize(a.actors[0]->linear_velocity());
    state.SetItemsProcessed(state.iterations() * CHANGES);
}
BENCHMARK(BM_DirectOnTheLayer)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
