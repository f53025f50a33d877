/*
 * Lets a test run bodies through the px layer and through plain Bullet and compare the two.
 * LayerWorld builds an Sdk on its own allocator and message sink, then creates one scene in it;
 * RawWorld wires up a Bullet dynamics world and adds bodies whose sleep settings follow the
 * layer's defaults. Both advance by the shared STEP, so equal step counts cover equal time.
 * Allocation counts and recorded messages stay readable on the LayerWorld between steps.
 */
#pragma once

// Fixtures for tests of the physics layer: an SDK with a counting allocator
// and a message recorder, a scene set up as the engine sets it, and raw
// Bullet worlds built beside it as the reference.

#include "platform/physx/actor.h"
#include "platform/physx/bulletmath.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"
#include "platform/physx/shape.h"

#include <btBulletDynamicsCommon.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace vko::test {

class CountingAllocator : public NxUserAllocator {
public:
    // Blocks not yet freed, against blocks ever requested through malloc: two mallocs and one free
    // leave live at 1 and total at 2.
    long live = 0;
    long total = 0;

    // The overloads with extra arguments forward to the member malloc(size_t), so a block counts
    // once whichever is called.
    void *mallocDEBUG(size_t size, const char *, int) override { return malloc(size); }
    void *mallocDEBUG(size_t size, const char *, int, const char *, NxMemoryType) override { return malloc(size); }
    void *malloc(size_t size, NxMemoryType) override { return malloc(size); }
    void *malloc(size_t size) override
    {
        ++live;
        ++total;
        return std::malloc(size);
    }
    void *realloc(void *memory, size_t size) override { return std::realloc(memory, size); }
    void free(void *memory) override
    {
        if (memory)
            --live;
        std::free(memory);
    }
    void check() override {}
};

class RecordingOutput : public px::OutputStream {
public:
    struct Message {
        px::ErrorCode code;
        std::string text;
        std::string source; // what the check names as its place
        int line = 0;
    };
    std::vector<Message> messages;

    void report_error(px::ErrorCode code, const char *message, const char *source, int line) override
    {
        // A null source becomes an empty string, since a std::string must not be built from null.
        messages.push_back({code, message, source ? source : "", line});
    }
    int report_assert_violation(const char *message, const char *, int) override
    {
        messages.push_back({px::ERROR_ASSERTION, message, {}, 0});
        return 0;
    }
    void print(const char *message) override { messages.push_back({px::ERROR_DEBUG_INFO, message, {}, 0}); }
};

constexpr float STEP = 1.0f / 60.0f;

// The filter settings the engine's physics scene makes.
inline void filter_as_engine(px::Scene &scene)
{
    scene.set_group_collision_flag(1, 1, false);
    scene.set_group_collision_flag(2, 2, false);
    // Groups 4 and 5 are switched off against 0 to 5, themselves and each other included.
    // LayerWorld does not apply these settings itself; a test calls this on its scene.
    for (uint16_t g = 0; g <= 5; ++g) {
        scene.set_group_collision_flag(4, g, false);
        scene.set_group_collision_flag(5, g, false);
    }
    scene.set_filter_ops(px::FILTEROP_OR, px::FILTEROP_OR, px::FILTEROP_SWAP_AND);
    scene.set_filter_bool(true);
}

struct LayerWorld {
    // The allocator and output are declared before sdk, so they are destroyed after the Sdk that
    // refers to them.
    CountingAllocator allocator;
    RecordingOutput output;
    std::unique_ptr<px::Sdk> sdk;
    px::Scene *scene = nullptr;

    explicit LayerWorld(px::Vec3 gravity = {0.0f, 0.0f, -9.81f})
    {
        sdk = std::make_unique<px::Sdk>(allocator, output);
        px::SceneDesc desc;
        desc.gravity = gravity;
        scene = sdk->create_scene(desc);
    }

    void step(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            scene->simulate(STEP);
            scene->fetch_results(px::ALL_FINISHED, true);
        }
    }

    px::Actor *add(const px::ShapeDesc &shape, const px::Pose &pose, const px::BodyDesc *body, float density = 1.0f)
    {
        px::ActorDesc desc;
        desc.global_pose = pose;
        desc.body = body;
        // Without a body the density argument is ignored and 0 is passed.
        desc.density = body ? density : 0.0f;
        desc.shapes.push_back(&shape);
        return scene->create_actor(desc);
    }
};

inline px::Pose at(float x, float y, float z) { return {px::Mat33{}, {x, y, z}}; }

// A raw Bullet world; it owns what is added to it.
struct RawWorld {
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
    std::vector<std::unique_ptr<btCollisionShape>> shapes;
    // Declared last, so the bodies are destroyed before the shapes they point to and before the
    // world.
    std::vector<std::unique_ptr<btCollisionObject>> objects;

    explicit RawWorld(btVector3 gravity = {0.0f, 0.0f, -9.81f}) { world.setGravity(gravity); }

    ~RawWorld()
    {
        // Bodies leave the world while they still exist; otherwise it would be left holding
        // pointers to deleted objects.
        for (auto &object : objects)
            world.removeCollisionObject(object.get());
    }

    btCollisionShape *keep(btCollisionShape *shape)
    {
        shapes.emplace_back(shape);
        return shape;
    }

    // Mass 0 makes a static body. Friction and restitution are per body in
    // Bullet and multiply: sqrt of the layer's averaged values.
    btRigidBody *add(btCollisionShape *shape, const btTransform &place, float mass, float friction = 0.0f)
    {
        btVector3 inertia(0, 0, 0);
        if (mass > 0.0f)
            shape->calculateLocalInertia(mass, inertia);
        btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, keep_if_new(shape), inertia);
        info.m_friction = friction;
        info.m_restitution = 0.0f;
        auto *body = new btRigidBody(info);
        // There is no motion state to supply the start pose, so both transforms are set by hand,
        // before addRigidBody computes the bounds from them.
        body->setWorldTransform(place);
        body->setInterpolationWorldTransform(place);
        body->setSleepingThresholds(0.1f, 0.1f); // the layer's default energy threshold
        body->setDamping(0.0f, 0.05f);
        if (mass > 0.0f) // the layer's default wake counter of 0.4 s
            body->setDeactivationTime(gDeactivationTime - 0.4f);
        objects.emplace_back(body);
        world.addRigidBody(body);
        return body;
    }

    void step(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            world.stepSimulation(STEP, 0, STEP);
    }

private:
    btCollisionShape *keep_if_new(btCollisionShape *shape)
    {
        // Lets several bodies share one shape: a second unique_ptr to the same pointer would
        // delete it twice.
        for (auto &kept : shapes)
            if (kept.get() == shape)
                return shape;
        return keep(shape);
    }
};

} // namespace vko::test
