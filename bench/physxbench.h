#pragma once

// What the physics benchmarks hand the layer's SDK: plain malloc and an
// output that says nothing, so that neither costs time of its own; the
// timing of a stepped world without its building and teardown; and boxes
// over a ground slab built alike through the layer and raw Bullet.

#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace vko::bench {

class PlainAllocator : public NxUserAllocator {
public:
    void *mallocDEBUG(size_t size, const char *, int) override { return std::malloc(size); }
    void *mallocDEBUG(size_t size, const char *, int, const char *, NxMemoryType) override { return std::malloc(size); }
    void *malloc(size_t size) override { return std::malloc(size); }
    void *malloc(size_t size, NxMemoryType) override { return std::malloc(size); }
    void *realloc(void *memory, size_t size) override { return std::realloc(memory, size); }
    void free(void *memory) override { std::free(memory); }
    void check() override {}
};

class QuietOutput : public vko::px::OutputStream {
public:
    void report_error(vko::px::ErrorCode, const char *, const char *, int) override {}
    int report_assert_violation(const char *, const char *, int) override { return 0; }
    void print(const char *) override {}
};

// Each round builds a World and tears it down untimed and times `steps`
// calls of step on it.
template <class World, class Step> void time_steps(benchmark::State &state, int steps, Step step)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<World>();
        state.ResumeTiming();
        for (int s = 0; s < steps; ++s)
            step(*world);
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
}

// The peer of the layer's scenes: a Bullet world whose bodies carry the
// layer's defaults (its sleep threshold, damping and wake counter), so that
// both sides do the same work. It owns the shapes its callers make, so
// they outlive the bodies; constraints are removed before the bodies.
struct BulletWorld {
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
    std::vector<std::unique_ptr<btCollisionShape>> shapes;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btTypedConstraint>> constraints;

    btCollisionShape *add_shape(std::unique_ptr<btCollisionShape> shape)
    {
        shapes.push_back(std::move(shape));
        return shapes.back().get();
    }

    btRigidBody *add_body(btCollisionShape *shape, const btVector3 &at, float mass)
    {
        btVector3 inertia(0, 0, 0);
        if (mass > 0.0f)
            shape->calculateLocalInertia(mass, inertia);
        btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape, inertia);
        info.m_friction = 0.0f;
        info.m_startWorldTransform.setOrigin(at);
        bodies.push_back(std::make_unique<btRigidBody>(info));
        btRigidBody *body = bodies.back().get();
        body->setSleepingThresholds(0.1f, 0.1f);
        body->setDamping(0.0f, 0.05f);
        if (mass > 0.0f)
            body->setDeactivationTime(gDeactivationTime - 0.4f);
        world.addRigidBody(body);
        return body;
    }
    void add_constraint(std::unique_ptr<btTypedConstraint> constraint)
    {
        constraints.push_back(std::move(constraint));
        world.addConstraint(constraints.back().get(), true);
    }
    ~BulletWorld()
    {
        for (auto &constraint : constraints)
            world.removeConstraint(constraint.get());
        for (auto &body : bodies)
            world.removeRigidBody(body.get());
    }
};

// A layer scene under gravity along -z with a ground slab 1 m thick whose
// top is z = 0, and boxes of density 1 added to it.
struct LayerBoxes {
    PlainAllocator allocator;
    QuietOutput output;
    std::unique_ptr<px::Sdk> sdk = std::make_unique<px::Sdk>(allocator, output);
    px::Scene *scene = nullptr;
    std::vector<px::Actor *> boxes;

    explicit LayerBoxes(float ground_half)
    {
        px::SceneDesc desc;
        desc.gravity = {0, 0, -9.81f};
        scene = sdk->create_scene(desc);
        px::BoxShapeDesc ground;
        ground.dimensions = {ground_half, ground_half, 0.5f};
        px::ActorDesc slab;
        slab.global_pose.t = {0, 0, -0.5f};
        slab.shapes.push_back(&ground);
        scene->create_actor(slab);
    }
    // Asleep from the start, or awake as a new body is.
    px::Actor *add_box(const btVector3 &at, float half, bool asleep = false)
    {
        px::BoxShapeDesc box;
        box.dimensions = {half, half, half};
        px::BodyDesc body;
        if (asleep)
            body.wake_up_counter = 0.0f;
        px::ActorDesc actor;
        actor.body = &body;
        actor.density = 1.0f;
        actor.shapes.push_back(&box);
        actor.global_pose.t = {at.x(), at.y(), at.z()};
        boxes.push_back(scene->create_actor(actor));
        return boxes.back();
    }
    void step(float dt)
    {
        scene->simulate(dt);
        scene->fetch_results(px::ALL_FINISHED, true);
    }
};

// The same through raw Bullet: each box a shape of its own, as the layer's actors have.
struct BulletBoxes : BulletWorld {
    std::vector<btRigidBody *> boxes;

    explicit BulletBoxes(float ground_half)
    {
        world.setGravity({0, 0, -9.81f});
        add_body(add_shape(std::make_unique<btBoxShape>(btVector3(ground_half, ground_half, 0.5f))), {0, 0, -0.5f},
                 0.0f);
    }
    btRigidBody *add_box(const btVector3 &at, float half, bool asleep = false)
    {
        boxes.push_back(add_body(add_shape(std::make_unique<btBoxShape>(btVector3(half, half, half))), at,
                                 8.0f * half * half * half));
        if (asleep)
            boxes.back()->setActivationState(ISLAND_SLEEPING);
        return boxes.back();
    }
    void step(float dt) { world.stepSimulation(dt, 0, dt); }
};

} // namespace vko::bench
