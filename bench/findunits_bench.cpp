// find_units with a sphere over 1,000 units of one body each (10 cm cubes
// on a 100 cm lattice), nearest first, as World:find_units answers it: by
// the slot walk (the default) and through the physics overlap
// ("force_physics"). Against Bullet's broadphase aabbTest on the same scene
// and FCL's dynamic AABB tree, each followed by the same point test and
// sort. The aim is to stay within 1.1x of Bullet.

#include "physics/body.h"
#include "physics/physics.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "scene/cullingmanager.h"
#include "scene/scenemodel.h"
#include "world/unit.h"
#include "world/unitmanager.h"
#include "world/volumequery.h"

#include "veskox/scene/object3d.h"
#include "veskox/script/garbagecollector.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>
#include <fcl/broadphase/broadphase_dynamic_AABB_tree.h>
#include <fcl/geometry/shape/box.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int UNITS = 1000;
constexpr float HALF = 10.0f;                      // cm
const vko::Vector3 CENTRE{450.0f, 450.0f, 450.0f}; // cm: the lattice's middle
constexpr float RADIUS = 250.0f;                   // cm: about 65 units inside

vko::Vector3 lattice(int i) { return {float(i % 10) * 100.0f, float(i / 10 % 10) * 100.0f, float(i / 100) * 100.0f}; }

bool inside(const vko::Vector3 &p) { return (p - CENTRE).length_squared() <= RADIUS * RADIUS; }

// Nearest first, as the sorted finds hand them over.
void sort_by_distance(std::vector<std::pair<float, int>> &found) { std::stable_sort(found.begin(), found.end()); }

// Every side must find the units whose centres lie in the sphere.
void check_found(benchmark::State &state, size_t found)
{
    size_t expected = 0;
    for (int i = 0; i < UNITS; ++i)
        expected += inside(lattice(i)) ? 1 : 0;
    if (found != expected)
        state.SkipWithError("found other units than the sphere holds");
    state.counters["found"] = double(found);
}

void BM_FindUnits(benchmark::State &state)
{
    using ps3_name_collision::Body;
    vko::PhysicsSettings settings;
    vko::Physics physics;
    vko::PhysicsScene scene({1e5f, 1e5f, 1e5f}, {-1e5f, -1e5f, -1e5f});
    vko::CullingManager culling;
    vko::UnitManager manager(culling);
    ps3_name_collision::BodyShapes shapes;
    vko::px::BoxShapeDesc box;
    box.dimensions = {HALF * 0.01f, HALF * 0.01f, HALF * 0.01f};
    shapes.shapes.push_back({&box, vko::idstring("box"), true});
    shapes.bounds_min = {-HALF, -HALF, -HALF};
    shapes.bounds_max = {HALF, HALF, HALF};
    vko::BodyTemplate fixed;
    fixed.motion = vko::BodyTemplate::MOTION_FIXED;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    for (int i = 0; i < UNITS; ++i) {
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position(lattice(i));
        auto unit = std::make_unique<vko::Unit>();
        unit->set_slot(1 + i % 3);
        vko::Matrix4 at;
        at.set_translation(lattice(i));
        unit->set_transform(at);
        unit->set_scene_model(std::make_unique<ps3_name_collision::SceneModel>());
        vko::Unit &added = manager.add_unit(std::move(unit));
        added.adopt(added.scene_model()->add_body(
            std::make_unique<Body>(scene, shapes, fixed, objects.back().get(), false)));
    }
    vko::VolumeQuery query(&scene, &manager);
    query.set_sphere(CENTRE, RADIUS);
    query.force_physics = state.range(0) != 0;
    std::vector<vko::Unit *> found;
    vko::VectorCollector<vko::Unit *> out(found);
    for (auto _ : state) {
        found.clear();
        query.sorted_find_units(out);
        benchmark::DoNotOptimize(found.data());
    }
    check_found(state, found.size());
    manager.delete_all_units(); // their bodies go before the scene
    vko::GarbageCollector::instance().main_queue().delete_all();
}
// 0: the slot walk; 1: "force_physics", through the scene's overlap.
BENCHMARK(BM_FindUnits)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Hands each broadphase leaf's index to a list.
struct Leaves : btBroadphaseAabbCallback {
    std::vector<int> *out;
    bool process(const btBroadphaseProxy *proxy) override
    {
        out->push_back(static_cast<const btCollisionObject *>(proxy->m_clientObject)->getUserIndex());
        return true;
    }
};

void BM_BulletAabbTest(benchmark::State &state)
{
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btCollisionWorld world(&dispatcher, &broadphase, &configuration);
    btBoxShape box(btVector3(HALF, HALF, HALF) * 0.01f);
    std::vector<std::unique_ptr<btCollisionObject>> objects;
    for (int i = 0; i < UNITS; ++i) {
        const vko::Vector3 at = lattice(i);
        objects.push_back(std::make_unique<btCollisionObject>());
        objects.back()->setCollisionShape(&box);
        objects.back()->setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(at.x, at.y, at.z) * 0.01f));
        objects.back()->setUserIndex(i);
        world.addCollisionObject(objects.back().get());
    }
    world.updateAabbs();
    const btVector3 centre(CENTRE.x * 0.01f, CENTRE.y * 0.01f, CENTRE.z * 0.01f), r(RADIUS * 0.01f, RADIUS * 0.01f, RADIUS * 0.01f);
    std::vector<int> leaves;
    std::vector<std::pair<float, int>> found;
    Leaves callback;
    callback.out = &leaves;
    for (auto _ : state) {
        leaves.clear();
        found.clear();
        broadphase.aabbTest(centre - r, centre + r, callback);
        for (int i : leaves)
            if (inside(lattice(i)))
                found.emplace_back((lattice(i) - CENTRE).length_squared(), i);
        sort_by_distance(found);
        benchmark::DoNotOptimize(found.data());
    }
    check_found(state, found.size());
    for (auto &object : objects)
        world.removeCollisionObject(object.get());
}
BENCHMARK(BM_BulletAabbTest)->Unit(benchmark::kMicrosecond);

void BM_FclDynamicAabbTree(benchmark::State &state)
{
    auto box = std::make_shared<fcl::Boxd>(HALF * 0.02, HALF * 0.02, HALF * 0.02);
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
    fcl::DynamicAABBTreeCollisionManagerd tree;
    for (int i = 0; i < UNITS; ++i) {
        const vko::Vector3 at = lattice(i);
        objects.push_back(std::make_unique<fcl::CollisionObjectd>(box));
        objects.back()->setTranslation(fcl::Vector3d(at.x, at.y, at.z) * 0.01);
        objects.back()->computeAABB();
        objects.back()->setUserData(reinterpret_cast<void *>(intptr_t(i + 1))); // 0 is the query's
        tree.registerObject(objects.back().get());
    }
    tree.setup();
    // The region's box as an object of its own; only boxes are compared, as the broadphases do.
    auto region = std::make_shared<fcl::Boxd>(RADIUS * 0.02, RADIUS * 0.02, RADIUS * 0.02);
    fcl::CollisionObjectd query(region);
    query.setUserData(nullptr); // FCL leaves it unset, and the callback adds both objects' numbers
    query.setTranslation(fcl::Vector3d(CENTRE.x, CENTRE.y, CENTRE.z) * 0.01);
    query.computeAABB();
    std::vector<std::pair<float, int>> found;
    auto collect = [](fcl::CollisionObjectd *a, fcl::CollisionObjectd *b, void *data) {
        auto &list = *static_cast<std::vector<std::pair<float, int>> *>(data);
        const int i = int(reinterpret_cast<intptr_t>(a->getUserData()) + reinterpret_cast<intptr_t>(b->getUserData())) - 1;
        if (inside(lattice(i)))
            list.emplace_back((lattice(i) - CENTRE).length_squared(), i);
        return false;
    };
    for (auto _ : state) {
        found.clear();
        tree.collide(&query, &found, collect);
        sort_by_distance(found);
        benchmark::DoNotOptimize(found.data());
    }
    check_found(state, found.size());
}
BENCHMARK(BM_FclDynamicAabbTree)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
