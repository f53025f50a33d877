// A frame of one 32 by 32 cloth hanging from its two top corners: through
// the engine (the cloth's update with its wind and queue items, the queue
// run, the layer's step writing the mesh data and bounds) and as a raw
// Bullet soft body of the same mesh and values stepped alone. The layer
// aims to stay within 1.3x of raw Bullet. The third case adds 50 frozen
// cloths to the engine's scene, which should cost nothing measurable.
// Take the best of the repetitions (the _min rows).

#include "bench/physxbench.h"
#include "physics/cloth.h"
#include "physics/clothdesc.h"
#include "physics/physicsqueue.h"
#include "platform/physx/bulletmath.h"
#include "platform/physx/cloth.h"
#include "platform/physx/scene.h"
#include "tests/support/physicsworld.h"
#include "tests/support/rawsoftbody.h"
#include "veskox/render/model.h"

#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <memory>
#include <vector>

namespace {

constexpr float STEP = 1.0f / 60.0f;
constexpr int SIDE = 32;
constexpr int FRAMES = 60; // warmed up before timing: the cloth is swinging, not at rest

std::unique_ptr<vko::ClothDesc> grid()
{
    auto desc = std::make_unique<vko::ClothDesc>();
    desc->physx.sleep_linear_velocity = 0.0f; // never sleeps, as the raw body
    desc->bounds_scale = 100.0f;              // no valid bounds: the empty source would hold every node
    desc->physx.solver_iterations = 4;        // one pass lets a sheet this fine fly apart
    desc->physx.flags |= vko::ClothDesc::DAMPING;
    desc->physx.damping_coefficient = 0.1f;
    desc->make_grid_cloth(300.0f, 300.0f, 10.0f, {0.0f, 0.0f, 100.0f}); // 31 cells: 32 vertices a side
    return desc;
}

// The engine's side: a physics world, the hanging cloth and, when asked,
// frozen ones beside it.
struct EngineCloth {
    vko::testing::PhysicsWorld physics;
    vko::PhysicsScene &scene = physics.make_scene();
    vko::Model source;
    std::vector<std::unique_ptr<vko::ClothDesc>> descs;
    std::vector<std::unique_ptr<ps3_name_collision::Cloth>> cloths;

    explicit EngineCloth(int frozen)
    {
        source.update_world_transform();
        for (int i = 0; i <= frozen; ++i) {
            descs.push_back(grid());
            cloths.push_back(descs.back()->create_cloth(&scene, source));
            cloths.back()->set_simulated(true); // frozen until thawed
        }
        vko::PhysicsQueue::instance()->run(); // frozen now: the thaw reads the cloth's flags
        ps3_name_collision::Cloth &hanging = *cloths.front();
        hanging.unfreeze();
        for (int corner : {SIDE * SIDE - SIDE, SIDE * SIDE - 1})
            hanging.attach_vertex(corner);
        vko::PhysicsQueue::instance()->run();
        if (hanging.is_static())
            throw std::logic_error("the hanging cloth did not thaw");
    }
    ~EngineCloth()
    {
        vko::PhysicsQueue::instance()->run();
        cloths.clear();
        descs.clear();
    }
    float lowest_corner() const { return cloths.front()->physics_cloth()->position(0).z; }
    void frame()
    {
        cloths.front()->update_animation();
        vko::PhysicsQueue::instance()->run();
        scene.scene().simulate(STEP);
        scene.scene().fetch_results(vko::px::ALL_FINISHED, true);
    }
};

// Bullet alone: the same nodes, triangles, masses and solver values.
struct RawCloth {
    vko::testing::PhysicsWorld physics; // cooks the grid the two sides share
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
    std::unique_ptr<btSoftBody> body;

    RawCloth()
    {
        const std::unique_ptr<vko::ClothDesc> desc = grid();
        btSoftBodyWorldInfo &info = world.getWorldInfo();
        info.m_gravity = {0.0f, 0.0f, -9.81f};
        info.m_sparsesdf.Initialize();
        std::vector<btScalar> xyz;
        for (const vko::px::Vec3 &p : desc->positions)
            xyz.insert(xyz.end(), {p.x, p.y, p.z});
        const std::vector<int> triangles(desc->indices.begin(), desc->indices.end());
        body.reset(vko::testing::raw_soft_body(info, xyz, triangles, desc->physx.density));
        for (int corner : {SIDE * SIDE - SIDE, SIDE * SIDE - 1})
            body->setMass(corner, 0.0f);
        body->m_cfg.piterations = int(desc->physx.solver_iterations);
        body->m_cfg.kDF = desc->physx.friction;
        body->m_cfg.kDP = desc->physx.damping_coefficient;
        body->getCollisionShape()->setMargin(desc->physx.thickness);
        world.addSoftBody(body.get());
    }
    ~RawCloth() { world.removeSoftBody(body.get()); }
    float lowest_corner() const { return body->m_nodes[0].m_x.z(); }
    void frame() { world.stepSimulation(STEP, 0, STEP); }
};

template <class World> void frames(benchmark::State &state, World &world)
{
    for (int i = 0; i < FRAMES; ++i)
        world.frame();
    for (auto _ : state)
        world.frame();
    state.counters["z0"] = world.lowest_corner(); // both sides must agree: the same cloth swings
    state.SetItemsProcessed(state.iterations() * SIDE * SIDE);
}

void BM_EngineCloth(benchmark::State &state)
{
    EngineCloth world(int(state.range(0)));
    frames(state, world);
}

void BM_RawSoftBody(benchmark::State &state)
{
    RawCloth world;
    frames(state, world);
}

double best(const std::vector<double> &times) { return *std::min_element(times.begin(), times.end()); }

} // namespace

BENCHMARK(BM_EngineCloth)
    ->ArgName("frozen")
    ->Arg(0)
    ->Arg(50)
    ->Repetitions(5)
    ->ComputeStatistics("min", best)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSoftBody)->Repetitions(5)->ComputeStatistics("min", best)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
