// 1,000 boxes falling onto a ground slab for 600 steps of 1/60 s: through
// the physics layer, through raw Bullet with the same parameters, and
// through ODE beside them. Each iteration builds its world untimed and
// times the steps only. The layer aims to stay within 1.1x of raw Bullet.

#include "bench/physxbench.h"
#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/sdk.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>
#include <ode/ode.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int BOXES = 1000;
constexpr int STEPS = 600;
constexpr float STEP = 1.0f / 60.0f;
constexpr float HALF = 0.25f; // box half extent, metres
constexpr float GROUND_HALF = 50.0f;

// A 10 x 10 x 10 lattice, slightly shifted per layer so that stacks topple.
btVector3 box_position(int i)
{
    int x = i % 10, y = i / 10 % 10, z = i / 100;
    float shift = 0.1f * float(z % 3);
    return {float(x) * 0.7f + shift, float(y) * 0.7f + shift, 1.0f + float(z) * 0.8f};
}

// The boxes over the ground, built untimed in each round.
template <class World> struct Falling : World {
    Falling() : World(GROUND_HALF)
    {
        for (int i = 0; i < BOXES; ++i)
            this->add_box(box_position(i), HALF);
    }
};

void BM_Layer(benchmark::State &state)
{
    using Layer = Falling<vko::bench::LayerBoxes>;
    vko::bench::time_steps<Layer>(state, STEPS, [](Layer &layer) { layer.step(STEP); });
}

void BM_RawBullet(benchmark::State &state)
{
    using Raw = Falling<vko::bench::BulletBoxes>;
    vko::bench::time_steps<Raw>(state, STEPS, [](Raw &raw) { raw.step(STEP); });
}

struct Ode {
    dWorldID world = dWorldCreate();
    dSpaceID space = dHashSpaceCreate(nullptr);
    dJointGroupID contacts = dJointGroupCreate(0);

    Ode()
    {
        dWorldSetGravity(world, 0, 0, -9.81);
        dWorldSetQuickStepNumIterations(world, 10);
        dWorldSetAutoDisableFlag(world, 1);
        dWorldSetAutoDisableLinearThreshold(world, 0.1);
        dWorldSetAutoDisableAngularThreshold(world, 0.1);
        dWorldSetAutoDisableTime(world, 2.0);
        dGeomID ground = dCreateBox(space, 2 * GROUND_HALF, 2 * GROUND_HALF, 1.0);
        dGeomSetPosition(ground, 0, 0, -0.5);
        for (int i = 0; i < BOXES; ++i) {
            dBodyID body = dBodyCreate(world);
            dMass mass;
            dMassSetBox(&mass, 1.0, 2 * HALF, 2 * HALF, 2 * HALF);
            dBodySetMass(body, &mass);
            btVector3 p = box_position(i);
            dBodySetPosition(body, p.x(), p.y(), p.z());
            dGeomID geom = dCreateBox(space, 2 * HALF, 2 * HALF, 2 * HALF);
            dGeomSetBody(geom, body);
        }
    }

    static void near(void *data, dGeomID a, dGeomID b)
    {
        auto *ode = static_cast<Ode *>(data);
        dBodyID ba = dGeomGetBody(a), bb = dGeomGetBody(b);
        if ((!ba || !dBodyIsEnabled(ba)) && (!bb || !dBodyIsEnabled(bb)))
            return;
        dContact contact[4];
        int n = dCollide(a, b, 4, &contact[0].geom, sizeof(dContact));
        for (int i = 0; i < n; ++i) {
            contact[i].surface.mode = 0;
            contact[i].surface.mu = 0.0;
            dJointID joint = dJointCreateContact(ode->world, ode->contacts, &contact[i]);
            dJointAttach(joint, ba, bb);
        }
    }

    void step()
    {
        dSpaceCollide(space, this, &Ode::near);
        dWorldQuickStep(world, STEP);
        dJointGroupEmpty(contacts);
    }

    ~Ode()
    {
        dJointGroupDestroy(contacts);
        dSpaceDestroy(space);
        dWorldDestroy(world);
    }
};

void BM_Ode(benchmark::State &state)
{
    dInitODE2(0);
    vko::bench::time_steps<Ode>(state, STEPS, [](Ode &ode) { ode.step(); });
    dCloseODE();
}

} // namespace

BENCHMARK(BM_Layer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawBullet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Ode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
