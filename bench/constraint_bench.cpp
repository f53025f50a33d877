// 100 chains of 10 boxes joined by ball joints, the first to the world,
// swinging for 600 steps of 1/60 s: through the constraint manager and the
// physics layer, and through raw Bullet's point-to-point constraints with
// the same parameters. Each iteration builds its world untimed and times the
// steps only. The layer aims to stay within 1.1x of raw Bullet.

#include "physics/constraint.h"
#include "physics/constraintmanager.h"
#include "bench/physxbench.h"
#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"
#include "platform/physx/shape.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int CHAINS = 100;
constexpr int LINKS = 10;
constexpr int STEPS = 600;
constexpr float STEP = 1.0f / 60.0f;
constexpr float HALF = 0.1f;    // box half extent, metres
constexpr float SPACING = 0.3f; // between the centres of two links

// Chains lie along x, 1 m apart in z, and swing down under gravity.
btVector3 link_position(int chain, int link) { return {float(link + 1) * SPACING, 10.0f, float(chain)}; }
btVector3 joint_position(int chain, int link) { return link_position(chain, link) - btVector3(SPACING / 2, 0, 0); }

using vko::bench::PlainAllocator;
using vko::bench::QuietOutput;

// A link: its actor, and the pose it was made at (the joints are made then).
struct Link : vko::ConstraintBody {
    vko::px::Actor *actor = nullptr;
    vko::Matrix4 pose;
    vko::px::Actor *constraint_actor() const override { return actor; }
    bool is_dynamic() const override { return true; }
    bool joins_world() const override { return false; }
    bool hardware() const override { return false; }
    vko::Matrix4 world_matrix() const override { return pose; }
    vko::idstring body_name() const override { return vko::idstring("link"); }
};

vko::Vector3 centimetres(const btVector3 &v) { return {v.x() * 100, v.y() * 100, v.z() * 100}; }

void BM_Layer(benchmark::State &state)
{
    using namespace vko::px;
    PlainAllocator allocator;
    QuietOutput output;
    for (auto _ : state) {
        state.PauseTiming();
        auto sdk = std::make_unique<Sdk>(allocator, output);
        SceneDesc desc;
        desc.gravity = {0, -9.81f, 0};
        Scene *scene = sdk->create_scene(desc);
        auto manager = std::make_unique<vko::ConstraintManager>(*scene);
        BoxShapeDesc box;
        box.dimensions = {HALF, HALF, HALF};
        BodyDesc body;
        body.mass = 1.0f;
        ActorDesc actor;
        actor.body = &body;
        actor.shapes.push_back(&box);
        std::vector<Link> links(CHAINS * LINKS);
        for (int c = 0; c < CHAINS; ++c)
            for (int l = 0; l < LINKS; ++l) {
                Link &link = links[c * LINKS + l];
                const btVector3 p = link_position(c, l);
                actor.global_pose.t = {p.x(), p.y(), p.z()};
                link.actor = scene->create_actor(actor);
                link.pose.set_translation(centimetres(p));
                const vko::Vector3 pivot = centimetres(joint_position(c, l));
                manager->add(vko::make_ball_and_socket(vko::idstring("ball"), l ? &links[c * LINKS + l - 1] : nullptr,
                                                       &link, &pivot, nullptr),
                             true);
            }
        state.ResumeTiming();
        for (int s = 0; s < STEPS; ++s) {
            scene->simulate(STEP);
            scene->fetch_results(ALL_FINISHED, true);
        }
        state.PauseTiming();
        manager.reset();
        sdk.reset();
        state.ResumeTiming();
    }
}

struct RawBullet : vko::bench::BulletWorld {
    RawBullet()
    {
        world.setGravity({0, -9.81f, 0});
        btCollisionShape *box = add_shape(std::make_unique<btBoxShape>(btVector3(HALF, HALF, HALF)));
        for (int c = 0; c < CHAINS; ++c)
            for (int l = 0; l < LINKS; ++l) {
                btRigidBody *b = add_body(box, link_position(c, l), 1.0f);
                const btVector3 half(SPACING / 2, 0, 0);
                if (l == 0)
                    add_constraint(std::make_unique<btPoint2PointConstraint>(*b, -half));
                else
                    add_constraint(
                        std::make_unique<btPoint2PointConstraint>(*bodies[bodies.size() - 2], *b, half, -half));
            }
    }
};

void BM_RawBullet(benchmark::State &state)
{
    vko::bench::time_steps<RawBullet>(state, STEPS, [](RawBullet &raw) { raw.world.stepSimulation(STEP, 0, STEP); });
}

} // namespace

BENCHMARK(BM_Layer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawBullet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
