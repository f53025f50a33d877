#pragma once

// What the physics benchmarks hand the layer's SDK: plain malloc and an
// output that says nothing, so that neither costs time of its own; and the
// timing of a stepped world without its building and teardown.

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

} // namespace vko::bench
