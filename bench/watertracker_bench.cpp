// The water tracker over 1,000 floating 20 cm boxes of density 500, each
// half under a flat surface (the box clipping by five tetrahedra, the
// implicit drag, the force queued at the centre of buoyancy): the samples
// recorded as the water action does, then the update, without and with the
// queue run that hands the forces to the scene. The peer, in the same run:
// raw Bullet reading each box's state and applying the same forces at the
// same points with applyForce. The aim is within 2x of Bullet.

#include "boxunits.h"
#include "physics/body.h"
#include "physics/physics.h"
#include "physics/physicsqueue.h"
#include "physics/physicssettings.h"
#include "scene/scenemodel.h"
#include "world/physiceffectmanager.h"
#include "world/physiceffects.h"
#include "world/physiceffectwater.h"
#include "world/unit.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include "veskox/scene/object3d.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <map>
#include <memory>
#include <vector>

namespace {

using namespace vko::PhysicsEffects;
using ps3_name_collision::Body;

constexpr int BOXES = 1000;
constexpr float HALF = 10.0f; // cm
constexpr float DENSITY = 500.0f;
constexpr float MASS = DENSITY * 0.008f;

// A 40 x 25 grid, 1 m apart, the centres on the surface.
vko::Vector3 grid(int i) { return {float(i % 40) * 100.0f, float(i / 40) * 100.0f, 0.0f}; }

// A force and where it acts, metres, as the queue carries them.
struct Applied {
    btVector3 force;
    btVector3 at;
};

struct Pool {
    vko::PhysicsSettings settings;
    vko::Physics physics;
    vko::World world{"textures/world/"};
    vko::px::BoxShapeDesc box;
    ps3_name_collision::BodyShapes shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<Body *> bodies;
    WaterAction water;

    Pool()
    {
        world.set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
        box.dimensions = {HALF * 0.01f, HALF * 0.01f, HALF * 0.01f};
        box.density = DENSITY;
        shapes.shapes.push_back({&box, vko::idstring("box"), true});
        shapes.total_mass = MASS;
        shapes.total_volume = 0.008f;
        shapes.bounds_min = {-HALF, -HALF, -HALF};
        shapes.bounds_max = {HALF, HALF, HALF};
        for (int i = 0; i < BOXES; ++i)
            add_box(grid(i));
        EffectManager &m = manager();
        m.compile("1000", water.density);
        m.compile("vector(0,0,-9.82)", water.gravity);
        m.compile("1", water.velocity_damp);
        m.compile("1", water.rotation_damp);
        Body::set_frame(1.0f, 1.0f / 60.0f);
    }
    ~Pool() { world.unit_manager()->delete_all_units(); }
    void add_box(const vko::Vector3 &p) { bodies.push_back(&add_box_unit(world, shapes, objects, p).body); }
    EffectManager &manager() { return dynamic_cast<EffectManager &>(world.physic_effects()); }
    // What the water action does for every box, then the frame's update.
    void float_all()
    {
        WaterTracker &tracker = manager().water_tracker();
        for (Body *body : bodies)
            tracker.record_body_sample(*body, 0.0f, {}, {0, 0, 1}, water, vko::ScriptRef());
        tracker.update(manager(), 1.0f / 60.0f);
    }
    // The forces one update queues, by box.
    std::vector<Applied> forces()
    {
        vko::PhysicsQueue &queue = *vko::PhysicsQueue::instance();
        queue.set_direct(false);
        queue.run();
        float_all();
        std::map<const vko::px::Actor *, Applied> by_actor;
        for (const vko::PhysicsQueue::Item &item : queue.items())
            if (item.kind == vko::PhysicsQueue::ADD_FORCE_AT_POS) {
                const auto &v = item.with.values;
                by_actor[item.actor.get()] = {{v.vector_a.x, v.vector_a.y, v.vector_a.z},
                                              {v.vector_b.x, v.vector_b.y, v.vector_b.z}};
            }
        queue.run();
        std::vector<Applied> out;
        for (Body *body : bodies)
            out.push_back(by_actor[body->actor()]);
        return out;
    }
};

void BM_WaterTrackerUpdate(benchmark::State &state)
{
    Pool pool;
    vko::PhysicsQueue &queue = *vko::PhysicsQueue::instance();
    queue.set_direct(false);
    const bool with_queue = state.range(0) != 0;
    for (auto _ : state) {
        pool.float_all();
        if (with_queue) {
            queue.run();
        } else {
            state.PauseTiming();
            queue.run();
            state.ResumeTiming();
        }
    }
    const WaterTracker::Sample *kept = pool.manager().water_tracker().body_sample(*pool.bodies.front());
    if (kept == nullptr || pool.bodies.front()->in_water() < 0.49f || pool.bodies.front()->in_water() > 0.51f)
        state.SkipWithError("the boxes are not half under water");
}
// 0: recording and the update (clipping, drag, queuing); 1: with the queue run.
BENCHMARK(BM_WaterTrackerUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BulletApplyForce(benchmark::State &state)
{
    std::vector<Applied> applied;
    {
        Pool pool;
        applied = pool.forces();
    }
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    btBoxShape box(btVector3(HALF, HALF, HALF) * 0.01f);
    btVector3 inertia;
    box.calculateLocalInertia(MASS, inertia);
    std::vector<std::unique_ptr<btDefaultMotionState>> motions;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    for (int i = 0; i < BOXES; ++i) {
        const vko::Vector3 p = grid(i);
        motions.push_back(std::make_unique<btDefaultMotionState>(
            btTransform(btQuaternion::getIdentity(), btVector3(p.x, p.y, p.z) * 0.01f)));
        bodies.push_back(std::make_unique<btRigidBody>(MASS, motions.back().get(), &box, inertia));
        world.addRigidBody(bodies.back().get());
    }
    btScalar lift = 0;
    for (auto _ : state) {
        for (int i = 0; i < BOXES; ++i) {
            btRigidBody &body = *bodies[size_t(i)];
            benchmark::DoNotOptimize(body.getLinearVelocity());
            benchmark::DoNotOptimize(body.getAngularVelocity());
            const Applied &a = applied[size_t(i)];
            body.applyForce(a.force, a.at - body.getCenterOfMassPosition());
        }
        lift = bodies.front()->getTotalForce().z();
        for (auto &body : bodies)
            body->clearForces();
    }
    if (lift < 0.49f * 9.82f * 1000.0f * 0.008f || lift > 0.51f * 9.82f * 1000.0f * 0.008f)
        state.SkipWithError("Bullet did not get the half box's buoyancy");
    for (auto &body : bodies)
        world.removeRigidBody(body.get());
}
BENCHMARK(BM_BulletApplyForce)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
