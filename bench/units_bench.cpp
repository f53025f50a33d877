// N units spawned into the World and deleted again in spawn order, as a
// level's scripts clear what they made: deleting is the peer of spawning
// in the same run. The aim is that 100,000 units delete in under twice the
// time they take to spawn.

#include "world/unit.h"
#include "world/unitdatabase.h"
#include "world/world.h"

#include "veskox/config/node.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const vko::idstring TYPE("crate");

// The type spawned, of a unit file with nothing but its root.
struct CrateType {
    vko::UnitDatabase database;
    CrateType()
    {
        vko::Node root;
        vko::Node::parse(root, "<unit/>");
        std::string refusal;
        database.add_type(TYPE, root, refusal);
    }
};

void spawn(vko::World &world, int64_t count, std::vector<vko::Unit *> &units)
{
    units.clear();
    for (int64_t i = 0; i < count; ++i)
        units.push_back(world.spawn_unit(TYPE, {float(i), 0.0f, 0.0f}, {}));
}

void remove(vko::World &world, const std::vector<vko::Unit *> &units)
{
    for (vko::Unit *unit : units)
        world.delete_unit(unit);
}

void BM_SpawnUnits(benchmark::State &state)
{
    CrateType crate;
    vko::World world("textures/world/");
    std::vector<vko::Unit *> units;
    for (auto _ : state) {
        spawn(world, state.range(0), units);
        state.PauseTiming();
        remove(world, units);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DeleteUnits(benchmark::State &state)
{
    CrateType crate;
    vko::World world("textures/world/");
    std::vector<vko::Unit *> units;
    for (auto _ : state) {
        state.PauseTiming();
        spawn(world, state.range(0), units);
        state.ResumeTiming();
        remove(world, units);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_SpawnUnits)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteUnits)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
