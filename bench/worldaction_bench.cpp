// A world push over 1,000 resting 20 cm boxes (a 10 x 10 x 10 lattice, 1 m
// apart) with a 2.8 m sphere holding 96 of them: one update of the
// applied action (query every update, "normal(target - source) * 500" per
// target, pushes queued), then the queue run that carries the pushes out,
// and the split: the shape query alone. The peer, in the same run: Bullet's
// broadphase aabbTest on the same lattice, the same sphere test and
// applyCentralImpulse on each body inside. The aim is within 2x of Bullet.

#include "boxunits.h"
#include "physics/body.h"
#include "physics/physics.h"
#include "physics/physicssettings.h"
#include "physics/physicsqueue.h"
#include "scene/scenemodel.h"
#include "world/physiceffectapplied.h"
#include "world/physiceffectmanager.h"
#include "world/physiceffects.h"
#include "world/physiceffectshapes.h"
#include "world/unit.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include "veskox/scene/object3d.h"
#include "veskox/time/timermanager.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <memory>
#include <vector>

namespace {

using namespace vko::PhysicsEffects;

constexpr int BOXES = 1000;
constexpr float HALF = 10.0f;                      // cm
const vko::Vector3 CENTRE{450.0f, 450.0f, 400.0f}; // cm: the sphere holds 96 boxes
constexpr float RADIUS = 280.0f;                   // cm

vko::Vector3 lattice(int i) { return {float(i % 10) * 100.0f, float(i / 10 % 10) * 100.0f, float(i / 100) * 100.0f}; }

bool inside(const vko::Vector3 &p) { return (p - CENTRE).length_squared() <= RADIUS * RADIUS; }

// The World with the boxes as units of one dynamic body each, and a world
// push definition standing at the centre.
struct Lattice {
    vko::PhysicsSettings settings;
    vko::Physics physics;
    vko::World world{"textures/world/"};
    vko::px::BoxShapeDesc box;
    ps3_name_collision::BodyShapes shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    PushAction push;
    SphereShape sphere;
    WorldAction applied;
    EffectTarget at;

    Lattice()
    {
        world.set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
        box.dimensions = {HALF * 0.01f, HALF * 0.01f, HALF * 0.01f};
        box.density = 1000.0f;
        shapes.shapes.push_back({&box, vko::idstring("box"), true});
        shapes.total_mass = 8.0f;
        for (int i = 0; i < BOXES; ++i)
            add_box(lattice(i));
        EffectManager &m = manager();
        m.compile("normal(target - source) * 500", push.velocity);
        m.compile("1", push.mass);
        m.compile("1", push.delay); // fires at every update a second apart
        push.has_delay = true;
        m.compile(std::to_string(RADIUS), sphere.radius);
        sphere.slots = vko::SlotMask::all();
        applied.action = &push;
        applied.shape = &sphere;
        applied.refresh_period = 1;
        at.position = CENTRE;
        at.has_position = true;
        ps3_name_collision::Body::set_frame(1.0f, 1.0f / 60.0f);
    }
    ~Lattice() { world.unit_manager()->delete_all_units(); }
    void add_box(const vko::Vector3 &p)
    {
        // the clock's walk of the units' timers is the frame's, not the action's
        add_box_unit(world, shapes, objects, p).unit.timer().set_parent(nullptr);
    }
    EffectManager &manager() { return dynamic_cast<EffectManager &>(world.physic_effects()); }
};

// One lattice serves every run: each World takes mask groups of the
// process's 64 for good, and repetitions would use them up. It is never
// destroyed, so no queued item outlives its bodies.
Lattice &lattice()
{
    static Lattice *scene = new Lattice();
    return *scene;
}

int expected_inside()
{
    int count = 0;
    for (int i = 0; i < BOXES; ++i)
        count += inside(lattice(i)) ? 1 : 0;
    return count;
}

void BM_WorldActionUpdate(benchmark::State &state)
{
    Lattice &scene = lattice();
    vko::PhysicsQueue &queue = *vko::PhysicsQueue::instance();
    queue.set_direct(false);
    WorldActionInstance instance(scene.applied, scene.at, vko::ScriptRef());
    const bool with_queue = state.range(0) != 0;
    for (auto _ : state) {
        vko::TimerManager::instance()->game().update(1.5f); // the push is due again
        instance.update(scene.manager());
        if (with_queue)
            queue.run();
        else {
            state.PauseTiming();
            queue.run();
            state.ResumeTiming();
        }
    }
    if (int(instance.target_bodies.size()) != expected_inside())
        state.SkipWithError("the action reached other boxes than the sphere holds");
    state.counters["targets"] = double(instance.target_bodies.size());
}
// 0: the update alone (query, expressions, queuing); 1: with the queue run.
BENCHMARK(BM_WorldActionUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WorldActionQuery(benchmark::State &state)
{
    Lattice &scene = lattice();
    std::vector<ps3_name_collision::Body *> bodies;
    for (auto _ : state) {
        bodies.clear();
        scene.sphere.find_bodies(scene.manager(), scene.at, bodies);
        benchmark::DoNotOptimize(bodies.data());
    }
    state.counters["found"] = double(bodies.size());
}
BENCHMARK(BM_WorldActionQuery)->Unit(benchmark::kMicrosecond);

struct Leaves : btBroadphaseAabbCallback {
    std::vector<btRigidBody *> *out;
    bool process(const btBroadphaseProxy *proxy) override
    {
        out->push_back(static_cast<btRigidBody *>(proxy->m_clientObject));
        return true;
    }
};

void BM_BulletAabbTestImpulse(benchmark::State &state)
{
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    btBoxShape box(btVector3(HALF, HALF, HALF) * 0.01f);
    btVector3 inertia;
    box.calculateLocalInertia(8.0f, inertia);
    std::vector<std::unique_ptr<btDefaultMotionState>> motions;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    for (int i = 0; i < BOXES; ++i) {
        const vko::Vector3 p = lattice(i);
        motions.push_back(std::make_unique<btDefaultMotionState>(
            btTransform(btQuaternion::getIdentity(), btVector3(p.x, p.y, p.z) * 0.01f)));
        bodies.push_back(std::make_unique<btRigidBody>(8.0f, motions.back().get(), &box, inertia));
        world.addRigidBody(bodies.back().get());
    }
    world.updateAabbs();
    const btVector3 centre(CENTRE.x * 0.01f, CENTRE.y * 0.01f, CENTRE.z * 0.01f);
    const btVector3 r(RADIUS * 0.01f, RADIUS * 0.01f, RADIUS * 0.01f);
    std::vector<btRigidBody *> leaves;
    Leaves callback;
    callback.out = &leaves;
    int reached = 0;
    for (auto _ : state) {
        leaves.clear();
        reached = 0;
        broadphase.aabbTest(centre - r, centre + r, callback);
        for (btRigidBody *body : leaves) {
            const btVector3 d = body->getCenterOfMassPosition() - centre;
            if (d.length2() > (RADIUS * 0.01f) * (RADIUS * 0.01f))
                continue;
            body->applyCentralImpulse(d.normalized() * 5.0f * (2.0f * 8.0f / 9.0f)); // 500 cm/s of 1 kg
            ++reached;
        }
    }
    if (reached != expected_inside())
        state.SkipWithError("Bullet reached other boxes than the sphere holds");
    state.counters["targets"] = double(reached);
    for (auto &body : bodies)
        world.removeRigidBody(body.get());
}
BENCHMARK(BM_BulletAabbTestImpulse)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
