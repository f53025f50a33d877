// The frame update of 1,000 awake dynamic bodies: each body writes its
// actor's pose back into its object, checks its speed limit and asks the
// wind, against Bullet's own motion-state synchronisation of the same
// scene (1,000 awake boxes, each handing its transform to a motion state
// that keeps a matrix). Only the update is timed; neither side steps.
// The aim is to stay within 1.5x of Bullet for bodies at rest; moving
// bodies also pay for the drag force that the wind queues on each.

#include "physics/body.h"
#include "physics/physics.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "veskox/scene/object3d.h"
#include "physics/wind.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <memory>
#include <vector>

namespace {

constexpr int BODIES = 1000;

vko::Vector3 lattice(int i) { return {float(i % 10) * 100.0f, float(i / 10 % 10) * 100.0f, float(i / 100) * 100.0f}; }

void BM_BodyFrameUpdate(benchmark::State &state)
{
    using ps3_name_collision::Body;
    vko::PhysicsSettings settings;
    vko::Physics physics;
    vko::PhysicsScene scene({1e5f, 1e5f, 1e5f}, {-1e5f, -1e5f, -1e5f});
    scene.set_gravity({});
    vko::Wind::instance()->set_enabled(true);
    Body::set_frame(1.0f, 1.0f / 60.0f);
    ps3_name_collision::BodyShapes shapes;
    auto box = std::make_unique<vko::px::BoxShapeDesc>();
    box->dimensions = {0.25f, 0.25f, 0.25f};
    shapes.shapes.push_back({box.get(), vko::idstring("box"), true});
    shapes.total_mass = 10.0f;
    box->density = 10.0f / 0.125f;
    shapes.total_area = 1.5f;
    vko::BodyTemplate tmpl;
    tmpl.max_velocity = 10000.0f; // checked, never reached
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<std::unique_ptr<Body>> bodies;
    for (int i = 0; i < BODIES; ++i) {
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position(lattice(i));
        bodies.push_back(std::make_unique<Body>(scene, shapes, tmpl, objects.back().get(), false));
        bodies.back()->update_enabled(Body::OWN_BIT, true, false);
        if (state.range(0) != 0) // moving through still air: the wind's drag is queued on every body
            bodies.back()->set_velocity({10.0f, 0.0f, 0.0f});
    }
    scene.update(1.0f / 60.0f);
    scene.step();
    for (auto _ : state)
        for (auto &body : bodies)
            body->update_animation();
    benchmark::DoNotOptimize(objects.back()->world_matrix());
    bodies.clear();
    vko::Wind::instance()->set_enabled(false);
}
// 0: awake bodies at rest (the wind is asked, no force follows); 1: moving, with drag.
BENCHMARK(BM_BodyFrameUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A motion state that keeps the object's matrix, as an engine would.
class MatrixMotionState : public btMotionState {
public:
    explicit MatrixMotionState(const btTransform &start) : _transform(start) {}
    void getWorldTransform(btTransform &out) const override { out = _transform; }
    void setWorldTransform(const btTransform &transform) override
    {
        _transform = transform;
        transform.getOpenGLMatrix(matrix);
    }
    btScalar matrix[16] = {};

private:
    btTransform _transform;
};

void BM_BulletMotionStateSync(benchmark::State &state)
{
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity({0, 0, 0});
    btBoxShape box({0.25f, 0.25f, 0.25f});
    btVector3 inertia;
    box.calculateLocalInertia(10.0f, inertia);
    std::vector<std::unique_ptr<MatrixMotionState>> states;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    for (int i = 0; i < BODIES; ++i) {
        const vko::Vector3 at = lattice(i);
        btTransform start(btQuaternion::getIdentity(), btVector3(at.x, at.y, at.z) * 0.01f);
        states.push_back(std::make_unique<MatrixMotionState>(start));
        bodies.push_back(std::make_unique<btRigidBody>(10.0f, states.back().get(), &box, inertia));
        bodies.back()->setLinearVelocity({0.1f, 0, 0});
        bodies.back()->setActivationState(DISABLE_DEACTIVATION);
        world.addRigidBody(bodies.back().get());
    }
    world.stepSimulation(1.0f / 60.0f, 1, 1.0f / 60.0f);
    for (auto _ : state)
        world.synchronizeMotionStates();
    benchmark::DoNotOptimize(states.back()->matrix[12]);
    for (auto &body : bodies)
        world.removeRigidBody(body.get());
}
BENCHMARK(BM_BulletMotionStateSync)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
