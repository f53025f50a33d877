// Stepping 100, 1,000 and 10,000 boxes for 30 steps of 1/60 s through the
// physics layer and through raw Bullet with the same parameters: resting
// (on the ground and asleep from the start), falling (apart, in free fall)
// and stacked (columns of ten settling on the ground). Each iteration builds
// its world untimed and times the steps only; after the last iteration both
// sides must have put every box in the same place, to within a millimetre.
// The layer aims to stay within 1.1x of raw Bullet in each case.

#include "bench/physxbench.h"
#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int STEPS = 30;
constexpr float STEP = 1.0f / 60.0f;
constexpr float HALF = 0.25f; // box half extent, metres
constexpr float GROUND_HALF = 100.0f;

enum Case { RESTING, FALLING, STACKED };

// Columns on a square grid 0.7 m apart; stacks of ten in the stacked case.
btVector3 box_position(Case what, int i, int count)
{
    const int per_column = what == STACKED ? 10 : 1;
    const int column = i / per_column, level = i % per_column;
    const int side = int(std::ceil(std::sqrt(double(count / per_column))));
    const float x = float(column % side) * 0.7f - 35.0f, y = float(column / side) * 0.7f - 35.0f;
    switch (what) {
    case RESTING: return {x, y, HALF};
    case FALLING: return {x, y, 50.0f + float(i % 7)};
    default: return {x, y, HALF + float(level) * 2.0f * HALF};
    }
}

// The case's boxes over the ground, through the layer or raw Bullet.
template <class Boxes> struct Scale : Boxes {
    Scale(Case what, int count) : Boxes(GROUND_HALF)
    {
        for (int i = 0; i < count; ++i)
            this->add_box(box_position(what, i, count), HALF, what == RESTING);
    }
    void step() { Boxes::step(STEP); }
};

struct Layer : Scale<vko::bench::LayerBoxes> {
    using Scale::Scale;
    btVector3 position(int i) const
    {
        const vko::px::Vec3 p = boxes[i]->global_position();
        return {p.x, p.y, p.z};
    }
};

struct RawBullet : Scale<vko::bench::BulletBoxes> {
    using Scale::Scale;
    btVector3 position(int i) const { return boxes[i]->getWorldTransform().getOrigin(); }
};

// Each round builds its world untimed, times the steps and keeps the world
// of the last round for the comparison.
template <class World> std::unique_ptr<World> run(benchmark::State &state)
{
    const Case what = Case(state.range(1));
    const int count = int(state.range(0));
    std::unique_ptr<World> world;
    for (auto _ : state) {
        state.PauseTiming();
        world.reset();
        world = std::make_unique<World>(what, count);
        state.ResumeTiming();
        for (int s = 0; s < STEPS; ++s)
            world->step();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(count) * STEPS);
    return world;
}

// The other side, stepped as often, must agree on where the boxes are.
template <class Other, class World> void check_against(const World &world, Case what, int count)
{
    Other other(what, count);
    for (int s = 0; s < STEPS; ++s)
        other.step();
    for (int i = 0; i < count; ++i) {
        if ((world.position(i) - other.position(i)).length() > 0.001f) {
            std::fprintf(stderr, "box %d of %d stands apart on the two sides\n", i, count);
            std::abort();
        }
    }
}

void BM_Layer(benchmark::State &state)
{
    const std::unique_ptr<Layer> world = run<Layer>(state);
    check_against<RawBullet>(*world, Case(state.range(1)), int(state.range(0)));
}

void BM_RawBullet(benchmark::State &state)
{
    const std::unique_ptr<RawBullet> world = run<RawBullet>(state);
    check_against<Layer>(*world, Case(state.range(1)), int(state.range(0)));
}

void cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"boxes", "case"});
    for (int what : {RESTING, FALLING, STACKED})
        for (int count : {100, 1000, 10000})
            b->Args({count, what});
}

BENCHMARK(BM_Layer)->Apply(cases)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawBullet)->Apply(cases)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
