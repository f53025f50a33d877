// 100 capsule movers walking in circles for 600 frames over a floor of
// 2,000 triangles with 200 fixed boxes on it, in both tuning sets, against
// 100 of Bullet's btKinematicCharacterController (a capsule of the same
// size on a ghost object, the same shapes) in a raw world, in one run. The
// counter "per_step" is the time of one mover's update, "standing" how many
// of either kind stand on the floor at the end (all of them should).
// Beside them the queries a step is made of, each on the same level: one
// capsule sweep, one overlap query and one penetration test (and the
// controller's own sweep). The aims: normal quality within 1.5x of the
// controller, high quality within 3x.

#include "physics/body.h"
#include "physics/bodytemplate.h"
#include "physics/capsulepenetration.h"
#include "physics/defaultphysxmover.h"
#include "physics/defaultphysxmoverstate.h"
#include "physics/physicsqueue.h"
#include "platform/physx/mesh.h"
#include "platform/physx/scene.h"
#include "platform/physx/shape.h"
#include "veskox/scene/object3d.h"
#include "tests/support/physicsworld.h"

#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletDynamics/Character/btKinematicCharacterController.h>
#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using ps3_name_collision::Body;
using vko::BodyTemplate;
using vko::Vector3;

constexpr float STEP = 1.0f / 60.0f;
constexpr int MOVERS = 100;
// At 5 cm and 0.01 radians a frame, a mover covers 30 m and turns 6 radians, just short of a full
// circle.
constexpr int FRAMES = 600;
constexpr float SPEED = 5.0f;  // cm per frame
constexpr float TURN = 0.01f;  // radians per frame: circles of 5 m
constexpr int QUADS_X = 50, QUADS_Y = 20; // 2,000 triangles of 2 m x 2.5 m

// The level in metres, shared by both sides.
struct Level {
    // Three floats per vertex, x, y and z in turn. Both engines are handed this array directly, so
    // the layout has to stay packed.
    std::vector<float> points;
    std::vector<uint32_t> triangles;
    std::vector<Vector3> boxes; // centres of boxes of half extent 0.5 m

    Level()
    {
        for (int y = 0; y <= QUADS_Y; ++y)
            for (int x = 0; x <= QUADS_X; ++x)
                points.insert(points.end(), {-50.0f + 2.0f * x, -25.0f + 2.5f * y, 0.0f});
        // a is the quad's corner at the lowest x and y, and row is the number of vertices in a
        // row, one more than the quads. The first quad gives 0, 1, 51 and 1, 52, 51. Both
        // triangles run counterclockwise seen from above, so their normals point up.
        for (uint32_t y = 0; y < QUADS_Y; ++y)
            for (uint32_t x = 0; x < QUADS_X; ++x) {
                const uint32_t a = y * (QUADS_X + 1) + x, row = QUADS_X + 1;
                triangles.insert(triangles.end(), {a, a + 1, a + row, a + 1, a + row + 1, a + row});
            }
        // A grid of 4 m spacing. The centre height equals the half extent, so the boxes stand on
        // the floor.
        for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 10; ++j)
                boxes.push_back({-40.0f + 4.0f * i, -20.0f + 4.0f * j, 0.5f});
    }
    // Mover i's start (cm) and its heading in frame f.
    static Vector3 start(int i) { return {-1800.0f + 400.0f * (i % 10), -1200.0f + 300.0f * (i / 10), 91.0f}; }
    static Vector3 step(int i, int frame)
    {
        // Neighbouring movers start 0.6 radians apart in heading. The result is the displacement
        // for one frame, not a velocity.
        const float a = 0.6f * i + TURN * frame;
        return {SPEED * std::cos(a), SPEED * std::sin(a), 0.0f};
    }
};

// Built on the first call and kept until the program ends, which lets the Bullet mesh point
// straight into its arrays.
const Level &level()
{
    static const Level made;
    return made;
}

// The level as engine bodies in a physics scene, the way the movers meet it.
struct EngineLevel {
    // Declared first and therefore destroyed last, after the objects and shape descriptions that
    // follow.
    vko::testing::PhysicsWorld world;
    vko::PhysicsScene &scene = world.make_scene();
    vko::px::TriangleMesh *mesh = nullptr;
    std::vector<std::unique_ptr<vko::px::ShapeDesc>> descriptions;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<std::unique_ptr<Body>> bodies;

    EngineLevel()
    {
        const Level &l = level();
        // The mesh and the shape sizes are in metres, whereas body positions are in centimetres,
        // hence the factor of 100 on the box centres below.
        mesh = vko::px::TriangleMesh::create(l.points.data(), uint32_t(l.points.size() / 3), l.triangles.data(),
                                             uint32_t(l.triangles.size() / 3), 0);
        auto floor = std::make_unique<vko::px::TriangleMeshShapeDesc>();
        floor->mesh = mesh;
        add(std::move(floor), {});
        for (const Vector3 &at : l.boxes) {
            auto box = std::make_unique<vko::px::BoxShapeDesc>();
            box->dimensions = {0.5f, 0.5f, 0.5f};
            add(std::move(box), at * 100.0f);
        }
        Body::set_frame(0.0f, STEP);
    }
    // Members are destroyed only after this body has run, so the bodies have to be cleared by hand
    // before the mesh under the floor is released. The queue is run in between, so that work left
    // in it is done while the mesh still exists.
    ~EngineLevel()
    {
        bodies.clear();
        vko::PhysicsQueue::instance()->run();
        vko::px::Mesh::release(mesh);
    }
    // Takes over the description and keeps it for the life of the level, because the shape list
    // holds only a raw pointer. Moving the unique_ptr afterwards leaves that address valid.
    void add(std::unique_ptr<vko::px::ShapeDesc> desc, const Vector3 &at)
    {
        ps3_name_collision::BodyShapes shapes;
        shapes.shapes.push_back({desc.get(), vko::idstring("shape"), true});
        descriptions.push_back(std::move(desc));
        objects.push_back(std::make_unique<vko::Object3D>());
        vko::Matrix4 m;
        m.set_translation(at);
        objects.back()->set_local_matrix(m);
        BodyTemplate t;
        t.motion = BodyTemplate::MOTION_FIXED;
        t.flags |= BodyTemplate::COLLIDES_WITH_MOVER;
        bodies.push_back(std::make_unique<Body>(scene, shapes, t, objects.back().get(), false));
        bodies.back()->update_enabled(Body::OWN_BIT, true, false);
        // Runs the queue for each body, so nothing is left pending when the next one is added or a
        // mover is made.
        vko::PhysicsQueue::instance()->run();
    }
    // The size is 60 wide and 180 high, in centimetres. That is a radius of 30 and a straight part
    // of 120, the numbers used for the overlap query and, in metres, for Bullet's capsule.
    std::unique_ptr<vko::DefaultPhysXMover> mover(const Vector3 &at, bool high_quality) const
    {
        vko::DefaultPhysXMoverData data;
        data.size = {60, 0, 180};
        data.high_quality = high_quality;
        return std::make_unique<vko::DefaultPhysXMover>(nullptr, data, at);
    }
};

// Shared by the engine benchmarks and built on first use. They call it ahead of their state loops,
// so the building is not timed.
EngineLevel &engine_level()
{
    static EngineLevel made;
    return made;
}

// An iteration makes 100 * 600 = 60,000 updates. The flags multiply this by the iterations, divide
// by the time and invert the rate, which leaves seconds per update: an iteration of 600 ms reads
// as 10 microseconds.
void report_per_step(benchmark::State &state)
{
    state.counters["per_step"] = benchmark::Counter(double(MOVERS) * FRAMES,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_CapsuleMovers(benchmark::State &state)
{
    EngineLevel &l = engine_level();
    const bool high = state.range(0) != 0;
    for (auto _ : state) {
        // Each iteration needs fresh movers at their start positions; making them is kept out of
        // the time.
        state.PauseTiming();
        std::vector<std::unique_ptr<vko::DefaultPhysXMover>> movers;
        for (int i = 0; i < MOVERS; ++i)
            movers.push_back(l.mover(Level::start(i), high));
        state.ResumeTiming();
        // All movers advance one frame before any goes on to the next, the same order as in the
        // Bullet run.
        for (int f = 0; f < FRAMES; ++f)
            for (int i = 0; i < MOVERS; ++i)
                movers[i]->update(STEP, Level::step(i, f), vko::GQuat());
        state.PauseTiming();
        int standing = 0;
        for (const auto &m : movers)
            standing += m->standing();
        // The counter is assigned, not added to, so it reports the last iteration. Anything below
        // MOVERS means that some mover lost the floor.
        state.counters["standing"] = standing;
        state.ResumeTiming();
    }
    report_per_step(state);
}
BENCHMARK(BM_CapsuleMovers)->ArgName("high_quality")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3);

// The peer: the same level in a raw Bullet world, each controller on a ghost
// object that its own sweeps and overlap recovery move.
struct BulletLevel {
    // The world keeps pointers to the dispatcher, broadphase, solver and configuration, so they
    // are declared before it and outlive it.
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btGhostPairCallback ghost_pairs;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
    btTriangleIndexVertexArray triangles;
    std::unique_ptr<btBvhTriangleMeshShape> floor;
    btBoxShape box{btVector3(0.5f, 0.5f, 0.5f)};
    // Bullet's height is the distance between the centres of the two end spheres, so the whole
    // capsule is 1.2 + 2 * 0.3 = 1.8 m high.
    btCapsuleShapeZ capsule{0.3f, 1.2f};
    std::vector<std::unique_ptr<btCollisionObject>> statics;
    std::vector<std::unique_ptr<btPairCachingGhostObject>> ghosts;
    std::vector<std::unique_ptr<btKinematicCharacterController>> controllers;

    BulletLevel()
    {
        // Without this callback the ghosts' pair caches would stay empty, and the controllers,
        // which sweep against those pairs, would find neither floor nor boxes.
        broadphase.getOverlappingPairCache()->setInternalGhostPairCallback(&ghost_pairs);
        world.setGravity({0, 0, -9.82f});
        const Level &l = level();
        btIndexedMesh indexed;
        indexed.m_numTriangles = int(l.triangles.size() / 3);
        // Bullet copies neither indices nor vertices, it only keeps these pointers. The arrays
        // belong to level(), which outlives every BulletLevel. Strides are in bytes.
        indexed.m_triangleIndexBase = reinterpret_cast<const unsigned char *>(l.triangles.data());
        indexed.m_triangleIndexStride = 3 * sizeof(uint32_t);
        indexed.m_numVertices = int(l.points.size() / 3);
        indexed.m_vertexBase = reinterpret_cast<const unsigned char *>(l.points.data());
        indexed.m_vertexStride = 3 * sizeof(float);
        indexed.m_indexType = PHY_INTEGER;
        indexed.m_vertexType = PHY_FLOAT;
        triangles.addIndexedMesh(indexed, PHY_INTEGER);
        // The shape refers to the vertex array, so triangles has to stay in place beside it. The
        // flag asks for a quantized tree.
        floor = std::make_unique<btBvhTriangleMeshShape>(&triangles, true);
        add_static(floor.get(), {0, 0, 0});
        for (const Vector3 &at : l.boxes)
            add_static(&box, {at.x, at.y, at.z});
    }
    // The controllers, ghosts and static objects are declared after the world and so are destroyed
    // before it. They are taken out first, or the world would be left with pointers to dead
    // objects.
    ~BulletLevel()
    {
        for (auto &c : controllers)
            world.removeAction(c.get());
        for (auto &g : ghosts)
            world.removeCollisionObject(g.get());
        for (auto &s : statics)
            world.removeCollisionObject(s.get());
    }
    // A new btCollisionObject is static by default, so no mass or flag is set. The shape is only
    // borrowed, which lets all boxes share one.
    void add_static(btCollisionShape *shape, const btVector3 &at)
    {
        statics.push_back(std::make_unique<btCollisionObject>());
        statics.back()->setCollisionShape(shape);
        btTransform t;
        t.setIdentity();
        t.setOrigin(at);
        statics.back()->setWorldTransform(t);
        // The mask leaves out the static group, so the floor and the boxes form no pairs among
        // themselves.
        world.addCollisionObject(statics.back().get(), btBroadphaseProxy::StaticFilter,
                                 btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter);
    }
    // Takes centimetres, like the movers, and converts to metres. A start height of 91 puts the
    // centre at 0.91 m, and with a half height of 0.9 m the capsule begins 1 cm above the floor.
    btKinematicCharacterController &add_controller(const Vector3 &at_cm)
    {
        ghosts.push_back(std::make_unique<btPairCachingGhostObject>());
        btPairCachingGhostObject &ghost = *ghosts.back();
        btTransform t;
        t.setIdentity();
        t.setOrigin(btVector3(at_cm.x, at_cm.y, at_cm.z) * 0.01f);
        ghost.setWorldTransform(t);
        ghost.setCollisionShape(&capsule);
        ghost.setCollisionFlags(btCollisionObject::CF_CHARACTER_OBJECT);
        // The character group is missing from the mask, so controllers pass through one another
        // and meet only the level.
        world.addCollisionObject(&ghost, btBroadphaseProxy::CharacterFilter,
                                 btBroadphaseProxy::StaticFilter | btBroadphaseProxy::DefaultFilter);
        // 0.35 is the step height in metres. The boxes are 1 m high, so they block the controller
        // rather than being climbed.
        controllers.push_back(std::make_unique<btKinematicCharacterController>(&ghost, &capsule, 0.35f,
                                                                               btVector3(0, 0, 1)));
        controllers.back()->setGravity({0, 0, -9.82f});
        // As an action, the controller is updated by the world inside stepSimulation(); nothing
        // else here moves it.
        world.addAction(controllers.back().get());
        return *controllers.back();
    }
};

void BM_BulletCharacterControllers(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // The whole world is rebuilt for every iteration, outside the timing, so no controller
        // state or cached pair carries over.
        auto l = std::make_unique<BulletLevel>();
        for (int i = 0; i < MOVERS; ++i)
            l->add_controller(Level::start(i));
        state.ResumeTiming();
        for (int f = 0; f < FRAMES; ++f) {
            for (int i = 0; i < MOVERS; ++i) {
                const Vector3 d = Level::step(i, f) * 0.01f;
                // Bullet takes the walk direction as the displacement per simulation step, not as
                // a speed, so the step only needs converting to metres.
                l->controllers[i]->setWalkDirection({d.x, d.y, d.z});
            }
            // With 0 as the maximum of substeps, Bullet makes exactly one step of the given length
            // per call and accumulates no time, so a frame is one controller update.
            l->world.stepSimulation(STEP, 0, STEP);
        }
        state.PauseTiming();
        int standing = 0;
        for (const auto &c : l->controllers)
            standing += c->onGround();
        state.counters["standing"] = standing;
        // Tears the world down while the timer is still paused.
        l.reset();
        state.ResumeTiming();
    }
    report_per_step(state);
}
BENCHMARK(BM_BulletCharacterControllers)->Unit(benchmark::kMillisecond)->Repetitions(3);

// ---- a step's queries alone, 5 cm before a box's face at x = 3,550 cm

const Vector3 BESIDE_BOX{3515.0f, 0.0f, 91.0f};

void BM_CapsuleSweep(benchmark::State &state)
{
    EngineLevel &l = engine_level();
    // The box ahead is the one centred at (3600, 0). The capsule's side is at 3515 + 30 = 3545, so
    // the 10 cm sweep closes the 5 cm gap and has to report a contact.
    auto m = l.mover(BESIDE_BOX, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(vko::capsule_sweep(*m, BESIDE_BOX, BESIDE_BOX + Vector3{10, 3, 0}, true));
}
BENCHMARK(BM_CapsuleSweep);

void BM_CapsuleOverlap(benchmark::State &state)
{
    EngineLevel &l = engine_level();
    const vko::px::GroupsMask mask{2, 0, 0, 0};
    // Moved 10 cm on, the capsule reaches x = 3555, which is 5 cm inside the box. It is built
    // once, so only the query is timed.
    const vko::px::Capsule capsule = vko::scene_capsule(vko::mover_capsule(BESIDE_BOX + Vector3{10, 0, -1}, 30, 120));
    // The size must match the limit of 100 passed to the query.
    vko::px::Shape *shapes[100];
    for (auto _ : state)
        benchmark::DoNotOptimize(l.scene.scene().overlap_capsule_shapes(capsule, vko::px::ALL_SHAPES, 100, shapes,
                                                                         nullptr, 0xffffffffu, &mask, true));
}
BENCHMARK(BM_CapsuleOverlap);

// The capsule sunk 5 cm into the box and 1 cm into the floor.
void BM_CapsulePenetrationTest(benchmark::State &state)
{
    EngineLevel &l = engine_level();
    const Vector3 sunk = BESIDE_BOX + Vector3{10, 0, -1};
    auto m = l.mover(sunk, false);
    for (auto _ : state) {
        // Both points are set anew in every iteration, so each test starts from the same pose.
        Vector3 start = sunk, target = sunk + Vector3{5, 0, 0};
        benchmark::DoNotOptimize(m->penetration_test(start, target));
    }
}
BENCHMARK(BM_CapsulePenetrationTest);

// The controller's sweep of the same motion through its world.
void BM_BulletCapsuleSweep(benchmark::State &state)
{
    BulletLevel l;
    l.add_controller(BESIDE_BOX);
    l.world.performDiscreteCollisionDetection(); // the ghost learns what it overlaps
    btPairCachingGhostObject &ghost = *l.ghosts.back();
    btTransform from, to;
    from.setIdentity();
    to.setIdentity();
    from.setOrigin(btVector3(BESIDE_BOX.x, BESIDE_BOX.y, BESIDE_BOX.z) * 0.01f);
    // The same 10 cm and 3 cm as in BM_CapsuleSweep, in metres.
    to.setOrigin(from.getOrigin() + btVector3(0.1f, 0.03f, 0));
    for (auto _ : state) {
        // A callback keeps the closest hit found so far and ignores those farther away, so reusing
        // one would spoil later sweeps.
        btCollisionWorld::ClosestConvexResultCallback result(from.getOrigin(), to.getOrigin());
        // Takes the group and mask from the ghost's own proxy, so the sweep filters as the
        // controller does instead of using the callback's defaults.
        result.m_collisionFilterGroup = ghost.getBroadphaseHandle()->m_collisionFilterGroup;
        result.m_collisionFilterMask = ghost.getBroadphaseHandle()->m_collisionFilterMask;
        ghost.convexSweepTest(&l.capsule, from, to, result, 0.0f);
        benchmark::DoNotOptimize(result.m_closestHitFraction);
    }
}
BENCHMARK(BM_BulletCapsuleSweep);

} // namespace

BENCHMARK_MAIN();
