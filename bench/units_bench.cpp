// N units spawned into the World and deleted again in spawn order, as a
// level's scripts clear what they made: deleting is the peer of spawning
// in the same run. The aim is that 100,000 units delete in under twice the
// time they take to spawn. The same for units with a dynamic body each, at
// rest on a 100 x 100 grid (1,000 and 10,000), alone and joined in pairs by
// ball joints: the aim is that deleting one costs the same at either count
// (no search of the scene's or the constraints' lists), and no more than
// twice what spawning it costs.

#include "boxunits.h"
#include "physics/constraint.h"
#include "physics/constraintmanager.h"
#include "physics/physics.h"
#include "physics/physicsqueue.h"
#include "physics/physicssettings.h"
#include "world/unit.h"
#include "world/unitdatabase.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include "veskox/config/node.h"
#include "veskox/script/garbagecollector.h"

#include <benchmark/benchmark.h>

#include <memory>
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

// A level with its physics scene and constraint manager, and the box every
// body is made of (20 cm, 1 kg).
struct BodyLevel {
    vko::PhysicsSettings settings;
    vko::Physics physics;
    vko::World world{"textures/world/"};
    vko::px::BoxShapeDesc box;
    ps3_name_collision::BodyShapes shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<vko::Unit *> units;

    BodyLevel()
    {
        world.set_up_level({-100000, -100000, -100000}, {100000, 100000, 100000});
        box.dimensions = {0.1f, 0.1f, 0.1f};
        shapes.shapes.push_back({&box, vko::idstring("box"), true});
        shapes.total_mass = 1.0f;
        shapes.total_volume = 0.008f;
        shapes.bounds_min = {-10, -10, -10};
        shapes.bounds_max = {10, 10, 10};
    }
    ~BodyLevel() { world.unit_manager()->delete_all_units(); }

    // 50 cm apart on a grid of 100 columns; with joints, each even unit
    // joined to the next.
    void spawn(int64_t count, bool joined)
    {
        units.clear();
        std::vector<ps3_name_collision::Body *> bodies;
        for (int64_t i = 0; i < count; ++i) {
            const BoxUnit made =
                add_box_unit(world, shapes, objects, {float(i % 100) * 50.0f, float(i / 100) * 50.0f, 0.0f});
            units.push_back(&made.unit);
            bodies.push_back(&made.body);
        }
        vko::PhysicsQueue::instance()->run();
        if (!joined)
            return;
        for (int64_t i = 0; i + 1 < count; i += 2) {
            const vko::Vector3 pivot{float(i % 100) * 50.0f + 25.0f, float(i / 100) * 50.0f, 0.0f};
            world.constraint_manager()->add(vko::make_ball_and_socket(vko::idstring("pair"), &bodies[i]->constraint_side(),
                                                                      &bodies[i + 1]->constraint_side(), &pivot, &pivot),
                                            true);
        }
    }

    void remove()
    {
        for (vko::Unit *unit : units)
            world.delete_unit(unit);
        vko::PhysicsQueue::instance()->run();
        vko::GarbageCollector::instance().thread_queue().delete_all(); // the models the units left
        objects.clear();
    }
};

void spawn_bodies(benchmark::State &state, bool joined)
{
    BodyLevel level;
    for (auto _ : state) {
        level.spawn(state.range(0), joined);
        state.PauseTiming();
        level.remove();
        level.world.constraint_manager()->clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void delete_bodies(benchmark::State &state, bool joined)
{
    BodyLevel level;
    for (auto _ : state) {
        state.PauseTiming();
        level.spawn(state.range(0), joined);
        state.ResumeTiming();
        level.remove();
        state.PauseTiming();
        level.world.constraint_manager()->clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SpawnBodyUnits(benchmark::State &state) { spawn_bodies(state, false); }
void BM_DeleteBodyUnits(benchmark::State &state) { delete_bodies(state, false); }
void BM_SpawnJoinedBodyUnits(benchmark::State &state) { spawn_bodies(state, true); }
void BM_DeleteJoinedBodyUnits(benchmark::State &state) { delete_bodies(state, true); }

} // namespace

BENCHMARK(BM_SpawnUnits)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteUnits)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnBodyUnits)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteBodyUnits)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnJoinedBodyUnits)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteJoinedBodyUnits)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
