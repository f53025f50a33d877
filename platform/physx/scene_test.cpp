/*
 * Runs the physics layer's scene against raw Bullet and against rules written out in the tests,
 * and requires positions, contacts, sleep reports and step counts to agree. The comparison tests
 * build the same bodies twice, once through LayerWorld and once in a RawWorld, advance both by
 * equal numbers of steps and then compare within a small tolerance. The other tests observe the
 * scene through callback objects that record what they are told, covering timing, interrupts, the
 * pair limit, filtering and releases. Simulating and fetching are separate phases, and wake and
 * sleep reports are expected only from the fetch.
 */
#include "platform/physx/scene.h"

#include "platform/physx/joint.h"
#include "tests/support/physxworlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vko::px {
namespace {

using test::at;
using test::LayerWorld;
using test::RawWorld;
using test::STEP;

// Records sleep and contact callbacks for the tests to read later. Entries in touches and
// first_points are added together, so the same index in both describes one report.
struct Notes : UserNotify, UserContactReport {
    // Counts per actor, so a report delivered twice shows as 2. Reading an actor through
    // operator[] inserts a zero, which is why emptiness has to be checked before any such read.
    std::map<Actor *, int> wakes, sleeps;
    std::vector<std::pair<Actor *, Actor *>> touches;
    std::vector<ContactPoint> first_points;
    bool on_joint_break(Joint &) override { return false; }
    void on_wake(Actor **actors, uint32_t count) override
    {
        for (uint32_t i = 0; i < count; ++i)
            ++wakes[actors[i]];
    }
    void on_sleep(Actor **actors, uint32_t count) override
    {
        for (uint32_t i = 0; i < count; ++i)
            ++sleeps[actors[i]];
    }
    void on_contact_notify(ContactPair &pair, uint32_t events) override
    {
        // Exact equality, not a bit test: a notification carrying further event bits would fail
        // here too.
        EXPECT_EQ(events, uint32_t(NOTIFY_ON_START_TOUCH));
        // The assertion returns from this callback alone. A pair without points is therefore a
        // failure and is not recorded, and points[0] below is never read from an empty pair.
        ASSERT_GT(pair.point_count, 0u);
        touches.emplace_back(pair.actors[0], pair.actors[1]);
        first_points.push_back(pair.points[0]);
    }
};

// Keeps the length of each step the scene runs, so a test can check the number of steps and also
// how long they were.
struct StepCounter : StepListener {
    std::vector<float> steps;
    void on_step(Scene &, float length) override { steps.push_back(length); }
};

// Takes half extents, as btBoxShape does: {5, 5, 0.5f} is a slab 10 by 10 and 1 high, whose top
// lies at z 0.5 when it is centred on the origin.
BoxShapeDesc box(Vec3 half)
{
    BoxShapeDesc desc;
    desc.dimensions = half;
    return desc;
}

SphereShapeDesc sphere(float radius)
{
    SphereShapeDesc desc;
    desc.radius = radius;
    return desc;
}

// The ball starts asleep so that its wake comes from an explicit call with a known moment. One
// wake and one sleep are then expected over the whole fall.
TEST(PhysxScene, DroppedSphereRestsWhereBulletsDoesAndReportsWakeAndSleepOnceAtFetch)
{
    LayerWorld layer;
    Notes notes;
    layer.scene->set_user_notify(&notes);
    BoxShapeDesc ground = box({5, 5, 0.5f});
    layer.add(ground, at(0, 0, 0), nullptr);
    SphereShapeDesc ball = sphere(0.5f);
    BodyDesc body;
    body.wake_up_counter = 0.0f; // made asleep, woken below
    Actor *actor = layer.add(ball, at(0.2f, 0, 3), &body);
    ASSERT_NE(actor, nullptr);
    EXPECT_TRUE(actor->is_sleeping());
    actor->wake_up();

    RawWorld raw;
    raw.add(new btBoxShape({5, 5, 0.5f}), btTransform::getIdentity(), 0.0f);
    // Volume of a sphere of radius 0.5 at density 1: 0.125 is the radius cubed, which gives about
    // 0.524. The check on actor->mass() below confirms that the layer derives the same mass from
    // its shape.
    float mass = 4.0f / 3.0f * SIMD_PI * 0.125f;
    btRigidBody *reference = raw.add(new btSphereShape(0.5f), btTransform(btQuaternion::getIdentity(), {0.2f, 0, 3}), mass);
    EXPECT_NEAR(actor->mass(), mass, 1e-5f);

    // Simulate and fetch are called apart here, unlike in the later steps, to show that the wake
    // stays undelivered between them.
    layer.scene->simulate(STEP);
    EXPECT_TRUE(notes.wakes.empty()) << "delivered only during fetch";
    layer.scene->fetch_results(ALL_FINISHED, true);
    EXPECT_EQ(notes.wakes[actor], 1);
    // Catches the reference up with the step the layer has just made. From here on both worlds
    // have always made the same number of steps.
    raw.step();
    // Runs until the layer's ball falls asleep, with 600 steps as a bound so that a ball that
    // never sleeps fails the checks below instead of hanging the test.
    for (int i = 0; i < 600 && actor->is_sleeping() == false; ++i) {
        layer.step();
        raw.step();
    }
    // Extra steps for both worlds, so the result does not hang on the two falling asleep in
    // exactly the same step. They would also expose a second wake or sleep report.
    layer.step(30);
    raw.step(30);
    EXPECT_TRUE(actor->is_sleeping());
    EXPECT_FALSE(reference->isActive());
    EXPECT_NEAR(actor->global_position().z, reference->getWorldTransform().getOrigin().z(), 1e-3f);
    // The slab's top at 0.5 plus the radius 0.5 puts the resting centre at 1.0. This guards
    // against both worlds agreeing on a wrong place.
    EXPECT_NEAR(actor->global_position().z, 1.0f, 0.05f);
    EXPECT_EQ(notes.wakes[actor], 1);
    EXPECT_EQ(notes.sleeps[actor], 1);
}

TEST(PhysxScene, KinematicBoxMovedByPosesPushesARestingBoxAsBulletDoes)
{
    LayerWorld layer;
    MaterialDesc grip;
    // The layer averages the frictions of two touching shapes, so 0.25 against 0.25 stays 0.25,
    // while Bullet multiplies its two values.
    grip.dynamic_friction = grip.static_friction = 0.25f; // Bullet's product of 0.5 and 0.5, exactly
    layer.scene->default_material()->load_from_desc(grip);
    BoxShapeDesc ground = box({20, 20, 0.5f});
    BoxShapeDesc crate = box({0.5f, 0.5f, 0.5f});
    layer.add(ground, at(0, 0, 0), nullptr);
    BodyDesc body;
    Actor *pushed = layer.add(crate, at(0, 0, 1.0f), &body);
    BodyDesc kinematic;
    kinematic.flags |= BODY_KINEMATIC;
    Actor *pusher = layer.add(crate, at(-1.5f, 0, 1.0f), &kinematic);
    ASSERT_TRUE(pusher->read_body_flag(BODY_KINEMATIC));

    RawWorld raw;
    float friction = 0.5f;
    raw.add(new btBoxShape({20, 20, 0.5f}), btTransform::getIdentity(), 0.0f, friction);
    btRigidBody *reference = raw.add(new btBoxShape({0.5f, 0.5f, 0.5f}),
                                     btTransform(btQuaternion::getIdentity(), {0, 0, 1.0f}), 1.0f, friction);
    btRigidBody *raw_pusher = raw.add(new btBoxShape({0.5f, 0.5f, 0.5f}),
                                      btTransform(btQuaternion::getIdentity(), {-1.5f, 0, 1.0f}), 0.0f, friction);
    // Bullet works out a kinematic body's velocity from its change of pose, and needs this flag on
    // a body of mass zero to do so. Without it the pusher would be a static box that jumps from
    // place to place.
    raw_pusher->setCollisionFlags(raw_pusher->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    // A kinematic body has no velocity of its own to keep it active, so deactivation is turned off
    // to let its moves keep counting.
    raw_pusher->setActivationState(DISABLE_DEACTIVATION);

    for (int i = 1; i <= 120; ++i) {
        // The pusher moves from -1.5 to 1.5 in 120 moves of 0.025. The crates are 1 wide, so the
        // faces meet when its centre reaches -1.0, at i = 20, and the remaining 100 moves push.
        float x = -1.5f + 0.025f * i;
        // The target is given before the step, and the raw pusher's pose is likewise set before
        // its own step, so both worlds see the same motion in the same step.
        pusher->move_global_position({x, 0, 1.0f});
        layer.step();
        btTransform place = raw_pusher->getWorldTransform();
        place.setOrigin({x, 0, 1.0f});
        raw_pusher->setWorldTransform(place);
        raw.step();
    }
    EXPECT_NEAR(pusher->global_position().x, 1.5f, 1e-5f);
    // Comparing with Bullet alone would also pass if neither crate had moved, so real movement is
    // required as well.
    EXPECT_GT(pushed->global_position().x, 1.0f) << "the box was pushed along";
    Vec3 expected = from_bt(reference->getWorldTransform().getOrigin());
    EXPECT_NEAR(pushed->global_position().x, expected.x, 1e-3f);
    EXPECT_NEAR(pushed->global_position().y, expected.y, 1e-3f);
    EXPECT_NEAR(pushed->global_position().z, expected.z, 1e-3f);
}

// The layer combines friction by averaging and Bullet by multiplying. The reference is given
// values whose product equals the average, after which the two blocks must slide equally far.
TEST(PhysxScene, TouchingShapesSlideOnTheAverageOfTheirMaterials)
{
    struct Case {
        const char *name;
        float ground, block; // the layer's frictions, averaged
        bool changed_later;  // the block's material changes after creation
        bool two_shapes;     // the block is a compound
    };
    const Case cases[] = {
        {"average of 0.1 and 0.3", 0.1f, 0.3f, false, false}, // not Bullet's 0.5 x 0.5 by chance
        {"average of 0 and 0.6", 0.0f, 0.6f, false, false},
        {"material changed after creation", 0.0f, 0.6f, true, false},
        {"compound block", 0.0f, 0.125f, false, true}, // Bullet gets 0.25 x 0.25, exactly
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayerWorld layer;
        MaterialDesc ground_material, block_material;
        ground_material.dynamic_friction = c.ground;
        // In the changed_later case the block is created with friction 0 and gets its real value
        // once the actor exists. A friction copied at creation and never refreshed would let it
        // slide on too far.
        block_material.dynamic_friction = c.changed_later ? 0.0f : c.block;
        Material *block_surface = layer.scene->create_material(block_material);
        layer.scene->default_material()->load_from_desc(ground_material);
        BoxShapeDesc ground = box({50, 50, 0.5f});
        layer.add(ground, at(0, 0, 0), nullptr);
        BoxShapeDesc half = box({0.5f, 0.5f, 0.5f});
        half.material_index = block_surface->index();
        // Two unit cubes side by side, centred at -0.5 and 0.5, form a block 2 long. Both copies
        // carry the block's material index, which was set before copying.
        BoxShapeDesc left = half, right = half;
        left.local_pose = at(-0.5f, 0, 0);
        right.local_pose = at(0.5f, 0, 0);
        BodyDesc body;
        body.linear_velocity = {4, 0, 0};
        ActorDesc desc;
        desc.global_pose = at(0, 0, 1.0f);
        desc.body = &body;
        desc.density = 1.0f;
        desc.shapes = c.two_shapes ? std::vector<const ShapeDesc *>{&left, &right} : std::vector<const ShapeDesc *>{&half};
        Actor *block = layer.scene->create_actor(desc);
        if (c.changed_later)
            block_surface->set_dynamic_friction(c.block);

        RawWorld raw; // Bullet multiplies: each side the root of the average
        // Both raw bodies get this value, so their product is the average again. For 0.1 and 0.3
        // the average is 0.2, each side gets about 0.447, and 0.447 times 0.447 is 0.2.
        float each = std::sqrt(0.5f * (c.ground + c.block));
        raw.add(new btBoxShape({50, 50, 0.5f}), btTransform::getIdentity(), 0.0f, each);
        btCollisionShape *shape = new btBoxShape({0.5f, 0.5f, 0.5f});
        if (c.two_shapes) {
            // A btCompoundShape does not delete its children, so the child is handed to raw.keep
            // separately. The same child can then be added twice, at two offsets.
            raw.keep(shape);
            auto *compound = new btCompoundShape;
            compound->addChildShape(btTransform(btQuaternion::getIdentity(), {-0.5f, 0, 0}), shape);
            compound->addChildShape(btTransform(btQuaternion::getIdentity(), {0.5f, 0, 0}), shape);
            shape = compound;
        }
        btRigidBody *reference = raw.add(shape, btTransform(btQuaternion::getIdentity(), {0, 0, 1.0f}), block->mass(), each);
        // Mass and inertia are taken from the layer's block, so a difference in the result comes
        // from friction and not from two ways of computing inertia.
        reference->setMassProps(block->mass(), to_bt(block->mass_space_inertia_tensor()));
        reference->setLinearVelocity({4, 0, 0});
        layer.step(90);
        raw.step(90);
        // At its starting speed of 4 the block would cover 6 in the 1.5 seconds of 90 steps.
        // Ending at least 0.1 short shows that friction acted at all, which the comparison with
        // Bullet alone would not prove.
        EXPECT_LT(block->global_position().x, 4.0f * 1.5f - 0.1f) << "friction slowed it";
        EXPECT_NEAR(block->global_position().x, reference->getWorldTransform().getOrigin().x(), 2e-3f);
    }
}

// Hundreds of boxes, some released before the first step and others made
// after them (where the released ones' blocks are free again), end where
// raw Bullet puts them.
TEST(PhysxScene, HundredsOfStackedBoxesSomeReleasedAndRemadeSettleWhereBulletsDo)
{
    constexpr int COLUMNS = 40, LEVELS = 5;
    constexpr float HALF = 0.25f;
    LayerWorld layer;
    RawWorld raw;
    BoxShapeDesc ground = box({40, 40, 0.5f});
    layer.add(ground, at(0, 0, -0.5f), nullptr);
    raw.add(new btBoxShape({40, 40, 0.5f}), btTransform(btQuaternion::getIdentity(), {0, 0, -0.5f}), 0.0f);
    BoxShapeDesc crate = box({HALF, HALF, HALF});
    // One raw shape serves all the raw crates, so it is kept apart from the bodies that use it.
    btCollisionShape *raw_crate = raw.keep(new btBoxShape({HALF, HALF, HALF}));
    BodyDesc body;
    std::vector<Actor *> ours;
    std::vector<btRigidBody *> theirs;
    // Appends to both lists at once, so ours[i] and theirs[i] are the same box in the two worlds.
    // The mass is the cube's volume at density 1: 8 times 0.25 cubed is 0.125.
    auto add = [&](float x, float y, float z) {
        ours.push_back(layer.add(crate, at(x, y, z), &body));
        theirs.push_back(raw.add(raw_crate, btTransform(btQuaternion::getIdentity(), {x, y, z}), 8 * HALF * HALF * HALF));
    };
    // Columns stand 0.7 apart with boxes 0.5 wide, so neighbours do not touch. Levels are 2.1 half
    // extents apart, or 0.525, which leaves a gap of 0.025 under each box above the first.
    for (int column = 0; column < COLUMNS; ++column)
        for (int level = 0; level < LEVELS; ++level) // a little apart: they fall onto each other
            add(float(column % 8) * 0.7f, float(column / 8) * 0.7f, HALF + float(level) * 2.1f * HALF);
    // Every seventh box goes, starting with index 0, in both worlds and in the same order. The
    // null keeps the indices of the two lists aligned and marks the entry to be skipped later.
    for (size_t i = 0; i < ours.size(); i += 7) {
        layer.scene->release_actor(*ours[i]);
        raw.world.removeRigidBody(theirs[i]);
        ours[i] = nullptr;
    }
    // These start at x 10, clear of the stacks, whose centres reach x 4.9. Heights of 2, 3 and 4
    // make them land at different times.
    for (int i = 0; i < 30; ++i) // falling into their own column, beside the others
        add(float(i % 8) * 0.7f + 10.0f, float(i / 8) * 0.7f, 2.0f + float(i % 3));
    layer.step(90);
    raw.step(90);
    int checked = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (!ours[i])
            continue;
        SCOPED_TRACE(i);
        Vec3 expected = from_bt(theirs[i]->getWorldTransform().getOrigin());
        Vec3 got = ours[i]->global_position();
        EXPECT_NEAR(got.x, expected.x, 1e-3f);
        EXPECT_NEAR(got.y, expected.y, 1e-3f);
        EXPECT_NEAR(got.z, expected.z, 1e-3f);
        ++checked;
    }
    // Of 200 stacked boxes, the indices 0, 7, up to 196 were released. That is 29, which (200 + 6)
    // / 7 gives by rounding up. With the 30 late ones, 201 must have been compared, so the loop
    // cannot pass by skipping.
    EXPECT_EQ(checked, COLUMNS * LEVELS - (COLUMNS * LEVELS + 6) / 7 + 30);
    EXPECT_LT(ours.back()->global_position().z, 1.5f) << "the last ones fell";
}

TEST(PhysxScene, FixedTimingRunsWholeStepsUpToTheCap)
{
    struct Case {
        const char *name;
        TimeStepMethod method;
        std::vector<float> frames;
        size_t steps;
    };
    // Time short of a whole step is carried to the next call, but time beyond the cap is lost.
    // With a cap of 4, ten steps' worth runs 4, and the half step that follows adds none. Had the
    // other six been carried over, the second call would have run more.
    const Case cases[] = {
        {"one step", TIMESTEP_FIXED, {STEP}, 1},
        {"three steps given as their sum", TIMESTEP_FIXED, {3 * STEP}, 3},
        {"halves carried", TIMESTEP_FIXED, {0.5f * STEP, 0.5f * STEP}, 1},
        {"capped at max_iter, rest dropped", TIMESTEP_FIXED, {10 * STEP, 0.5f * STEP}, 4},
        {"negative time", TIMESTEP_FIXED, {-STEP}, 0},
        {"variable: one step per call", TIMESTEP_VARIABLE, {0.3f * STEP, 2 * STEP}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayerWorld layer;
        layer.scene->set_timing(STEP, 4, c.method);
        StepCounter counter;
        layer.scene->add_step_listener(counter);
        for (float frame : c.frames) {
            layer.scene->simulate(frame);
            // Also holds for a frame that runs no step, such as the negative one: simulate opens a
            // frame regardless, and exactly one fetch closes it.
            EXPECT_TRUE(layer.scene->is_simulating());
            EXPECT_TRUE(layer.scene->fetch_results(ALL_FINISHED, true));
            EXPECT_FALSE(layer.scene->fetch_results(ALL_FINISHED, true)) << "nothing left to fetch";
        }
        EXPECT_EQ(counter.steps.size(), c.steps);
        // The variable method must pass the caller's length through unchanged, even when it is
        // longer than the fixed step, and not split it.
        if (c.method == TIMESTEP_VARIABLE && c.steps == 2) {
            EXPECT_FLOAT_EQ(counter.steps[1], 2 * STEP);
        }
    }
    // A refused step leaves the scene's earlier step length in place and sends exactly one message
    // to the output.
    LayerWorld layer;
    layer.scene->set_timing(0.0f, 3);
    float step;
    uint32_t iterations;
    TimeStepMethod method;
    layer.scene->get_timing(step, iterations, method);
    EXPECT_FLOAT_EQ(step, 1.0f / 60.0f) << "a step of 0 is refused";
    ASSERT_EQ(layer.output.messages.size(), 1u);
}

// The interrupt is asked before every step; the steps after its first
// true are dropped.
int interrupt_asks = 0;
int interrupt_after = 0;
// Counts the ask before comparing. With interrupt_after at 3, asks 1 to 3 answer false and the
// fourth answers true, so three steps run. At 0 the very first ask stops the frame.
bool interrupt_after_some() { return ++interrupt_asks > interrupt_after; }

TEST(PhysxScene, AStepInterruptDropsTheStepsLeft)
{
    const struct {
        const char *name;
        Sdk::StepInterrupt interrupt;
        int after;
        size_t steps;
    } cases[] = {
        {"none", nullptr, 0, 8},
        {"at once", &interrupt_after_some, 0, 0},
        {"after three steps", &interrupt_after_some, 3, 3},
        {"never in time", &interrupt_after_some, 8, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LayerWorld layer;
        // The cap is raised to 8 so that all eight steps asked for below could run, and a smaller
        // count can come from the interrupt alone.
        layer.scene->set_timing(STEP, 8);
        layer.sdk->set_step_interrupt(c.interrupt);
        // Both counters are globals because the interrupt takes no argument to carry state. They
        // have to be reset for each case, or asks from the case before would count.
        interrupt_asks = 0;
        interrupt_after = c.after;
        StepCounter counter;
        layer.scene->add_step_listener(counter);
        layer.scene->simulate(8 * STEP);
        EXPECT_TRUE(layer.scene->fetch_results(ALL_FINISHED, true));
        EXPECT_EQ(counter.steps.size(), c.steps);
    }
}

bool always_interrupted() { return true; }

// A sink that raises, as the engine's does for "Too many pairs".
struct RaisingOutput : test::RecordingOutput {
    void report_error(ErrorCode code, const char *message, const char *source, int line) override
    {
        // Records before throwing, so a test can still read the message after catching the
        // exception.
        RecordingOutput::report_error(code, message, source, line);
        throw std::runtime_error(message);
    }
};

// All the spheres share one centre, so n of them form n(n - 1) / 2 overlapping pairs. No step is
// needed for that, since the pairs arise as the bodies are added.
void pile(Scene &scene, int bodies)
{
    SphereShapeDesc ball = sphere(0.5f);
    BodyDesc body;
    ActorDesc desc;
    desc.global_pose = at(0, 0, 3);
    desc.body = &body;
    desc.density = 1.0f;
    desc.shapes.push_back(&ball);
    for (int i = 0; i < bodies; ++i)
        ASSERT_NE(scene.create_actor(desc), nullptr);
}

size_t pair_count(Scene &scene)
{
    // Counts broadphase pairs, meaning overlapping bounding boxes, not contacts. That is why the
    // count is already complete before a step has run.
    return size_t(scene.bullet_world().getBroadphase()->getOverlappingPairCache()->getNumOverlappingPairs());
}

// Bodies piled on one spot meet each other pair by pair as they are added.
// Past the bound a new pair is refused and the scene says "Too many pairs"
// once, after the steps when none runs; below it nothing is said.
TEST(PhysxScene, PairsPastTheBoundAreRefusedAndReportedOnce)
{
    // 700 bodies make 244650 pairs, which is below the bound of 262144. 750 would make 280875, so
    // the surplus is refused and the count stops at the bound.
    const struct {
        int bodies;
        size_t pairs;
        bool reported;
    } cases[] = {{700, 700 * 699 / 2, false}, {750, Scene::MAX_PAIRS, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bodies);
        LayerWorld layer;
        layer.sdk->set_step_interrupt(&always_interrupted); // no step of so many pairs is worth its time here
        pile(*layer.scene, c.bodies);
        EXPECT_EQ(pair_count(*layer.scene), c.pairs);
        layer.step();
        ASSERT_EQ(layer.output.messages.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            const auto &message = layer.output.messages[0];
            EXPECT_EQ(message.code, ERROR_INTERNAL);
            EXPECT_EQ(message.text, "Too many pairs: more than 262144 overlapping pairs");
            EXPECT_EQ(message.source, "platform/physx/scene");
        }
        layer.step(); // told once
        EXPECT_EQ(layer.output.messages.size(), c.reported ? 1u : 0u);
    }
}

// Pairs refused as actors were added are told before the first step, which
// a sink that raises then never runs.
TEST(PhysxScene, PairsRefusedBeforeTheStepsAreToldBeforeTheFirst)
{
    // The allocator and output are declared before the Sdk that is given them, so they are
    // destroyed after it.
    test::CountingAllocator allocator;
    RaisingOutput output;
    Sdk sdk(allocator, output);
    Scene &scene = *sdk.create_scene(SceneDesc{});
    StepCounter counter;
    scene.add_step_listener(counter);
    pile(scene, 750);
    // No interrupt is set here, so a step would have run if the report had come later. The zero
    // count below therefore proves the order.
    EXPECT_THROW(scene.simulate(STEP), std::runtime_error);
    EXPECT_EQ(counter.steps.size(), 0u);
    ASSERT_EQ(output.messages.size(), 1u);
    EXPECT_EQ(output.messages[0].text, "Too many pairs: more than 262144 overlapping pairs");
    scene.remove_step_listener(counter);
}

TEST(PhysxScene, FilteringDecidesExactlyWhichPairsTouch)
{
    // Each outcome is told apart by two observations: whether a touch was reported, and whether
    // the balls moved apart. NONE has neither, SOLVED has both, and DETECTED_ONLY has the report
    // without the movement.
    enum Outcome { NONE, SOLVED, DETECTED_ONLY };
    struct Case {
        const char *name;
        GroupsMask a, b;
        uint16_t group_a, group_b;
        bool ignore_pair;
        uint32_t actor_flags_a;
        uint32_t shape_flags_a;
        Outcome outcome;
    };
    const GroupsMask both{1, 0, 1, 0};
    // The mask rows show the rule: words 0 and 1 of one shape are matched against words 2 and 3 of
    // the other, and one common bit is enough. Equal bits in word 0 on both sides do not meet. The
    // group rows keep masks that meet, so the group numbers alone decide there.
    const Case cases[] = {
        {"masks meet", both, both, 0, 0, false, 0, 0, SOLVED},
        {"w0 of A meets w2 of B", {1, 0, 0, 0}, {0, 0, 1, 0}, 0, 0, false, 0, 0, SOLVED},
        {"w1 of A meets w3 of B", {0, 4, 0, 0}, {0, 0, 0, 4}, 0, 0, false, 0, 0, SOLVED},
        {"w3 of A meets w1 of B", {0, 0, 0, 8}, {0, 8, 0, 0}, 0, 0, false, 0, 0, SOLVED},
        {"classes only, no partners", {1, 0, 0, 0}, {1, 0, 0, 0}, 0, 0, false, 0, 0, NONE},
        {"empty mask", {}, both, 0, 0, false, 0, 0, NONE},
        {"groups (1,1) off", both, both, 1, 1, false, 0, 0, NONE},
        {"groups (2,2) off", both, both, 2, 2, false, 0, 0, NONE},
        {"groups (1,2) on", both, both, 1, 2, false, 0, 0, SOLVED},
        {"groups (4,0) off", both, both, 4, 0, false, 0, 0, NONE},
        {"groups (3,5) off", both, both, 3, 5, false, 0, 0, NONE},
        {"groups (0,3) on", both, both, 0, 3, false, 0, 0, SOLVED},
        {"ignored actor pair", both, both, 0, 0, true, 0, 0, NONE},
        {"actor collision off", both, both, 0, 0, false, ACTOR_DISABLE_COLLISION, 0, NONE},
        {"shape collision off", both, both, 0, 0, false, 0, SHAPE_DISABLE_COLLISION, NONE},
        {"response off: detected, not solved", both, both, 0, 0, false, ACTOR_DISABLE_RESPONSE, 0, DETECTED_ONLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without gravity, nothing but a solved contact can move the balls.
        LayerWorld layer({0, 0, 0});
        test::filter_as_engine(*layer.scene);
        Notes notes;
        layer.scene->set_user_contact_report(&notes);
        // Touch reports have to be asked for by pair of actor groups. Both actors stay in group 0,
        // so this pair covers them.
        layer.scene->set_actor_group_pair_flags(0, 0, NOTIFY_ON_START_TOUCH);
        SphereShapeDesc a = sphere(0.5f), b = sphere(0.5f);
        a.groups_mask = c.a;
        b.groups_mask = c.b;
        a.group = c.group_a;
        b.group = c.group_b;
        a.flags |= c.shape_flags_a;
        BodyDesc body;
        Actor *first = layer.add(a, at(0, 0, 0), &body);
        // Two balls of radius 0.5 with centres 0.8 apart overlap by 0.2 from the start, so a pair
        // that is allowed touches at once and a solved one is pushed apart within the three steps.
        Actor *second = layer.add(b, at(0.8f, 0, 0), &body);
        for (ActorFlag flag : {ACTOR_DISABLE_COLLISION, ACTOR_DISABLE_RESPONSE})
            if (c.actor_flags_a & flag)
                first->raise_actor_flag(flag);
        if (c.ignore_pair)
            layer.scene->set_actor_pair_flags(*first, *second, CONTACT_IGNORE_PAIR);
        // The shape query knows masks, groups and shape flags but not the rules set on actors. An
        // ignored pair or an actor flag therefore still passes here, although the step may produce
        // no contact.
        bool shapes_pass = c.outcome != NONE || c.ignore_pair || c.actor_flags_a; // actor rules come on top
        EXPECT_EQ(layer.scene->shapes_may_touch(*first->shape(0), *second->shape(0)), shapes_pass);
        layer.step(3);
        EXPECT_EQ(notes.touches.size(), c.outcome == NONE ? 0u : 1u);
        // The second ball starts at 0.8, and the margin of 0.01 keeps rounding from counting as a
        // push.
        bool pushed_apart = second->global_position().x > 0.81f;
        EXPECT_EQ(pushed_apart, c.outcome == SOLVED);
    }
}

TEST(PhysxScene, StartTouchIsReportedOncePerNewPairOfAnEnabledActorGroupPairNearBulletsPoint)
{
    LayerWorld layer;
    Notes notes;
    layer.scene->set_user_contact_report(&notes);
    // Reporting is switched on between groups 0 and 1 alone. The floor stays in group 0 and one
    // ball is moved to group 1, so the other ball lands just the same but in silence.
    layer.scene->set_actor_group_pair_flags(0, 1, NOTIFY_ON_START_TOUCH);
    BoxShapeDesc ground = box({10, 10, 0.5f});
    Actor *floor = layer.add(ground, at(0, 0, 0), nullptr);
    SphereShapeDesc ball = sphere(0.5f);
    BodyDesc body;
    Actor *listened = layer.add(ball, at(0, 0, 2), &body);
    listened->set_group(1);
    Actor *quiet = layer.add(ball, at(3, 0, 2), &body); // pair (0, 0) reports nothing

    RawWorld raw;
    raw.add(new btBoxShape({10, 10, 0.5f}), btTransform::getIdentity(), 0.0f);
    raw.add(new btSphereShape(0.5f), btTransform(btQuaternion::getIdentity(), {0, 0, 2}), 1.0f);
    btVector3 raw_point;
    bool raw_touched = false;
    for (int i = 0; i < 120; ++i) {
        layer.step();
        raw.step();
        for (int m = 0; !raw_touched && m < raw.dispatcher.getNumManifolds(); ++m) {
            btPersistentManifold *manifold = raw.dispatcher.getManifoldByIndexInternal(m);
            // Bullet keeps a manifold for a pair whose bounding boxes overlap, even before the
            // shapes meet, so the presence of a contact has to be checked separately.
            if (manifold->getNumContacts() > 0) {
                const btManifoldPoint &p = manifold->getContactPoint(0);
                // The midpoint between the contact's positions on the two bodies is the value the
                // layer's point is compared with. It is taken at the first contact and never
                // overwritten, as the layer reports the start of the touch.
                raw_point = (p.getPositionWorldOnA() + p.getPositionWorldOnB()) * 0.5f;
                raw_touched = true;
            }
        }
    }
    ASSERT_TRUE(raw_touched);
    ASSERT_EQ(notes.touches.size(), 1u);
    auto [x, y] = notes.touches[0];
    // The order of the two actors in a pair is not fixed, so both orders are accepted.
    EXPECT_TRUE((x == floor && y == listened) || (x == listened && y == floor));
    EXPECT_NE(x, quiet);
    const ContactPoint &point = notes.first_points[0];
    EXPECT_LT((point.point - from_bt(raw_point)).magnitude(), 1e-3f);
    EXPECT_TRUE(point.shapes[0] && point.shapes[1]);
    // The normal points from the pair's second actor towards its first: up when the ball comes
    // first, down when the floor does. The expected direction follows the order found above.
    Vec3 towards_first = x == listened ? Vec3{0, 0, 1} : Vec3{0, 0, -1};
    EXPECT_GT(point.normal.dot(towards_first), 0.99f);
}

// What fetch reports, in delivery order: true for a wake.
struct SleepLog : UserNotify {
    std::vector<std::pair<Actor *, bool>> events;
    bool on_joint_break(Joint &) override { return false; }
    void on_wake(Actor **actors, uint32_t count) override
    {
        for (uint32_t i = 0; i < count; ++i)
            events.emplace_back(actors[i], true);
    }
    void on_sleep(Actor **actors, uint32_t count) override
    {
        for (uint32_t i = 0; i < count; ++i)
            events.emplace_back(actors[i], false);
    }
};

// The rule the scene keeps: after the steps, each moving actor (dynamic, not
// kinematic) whose sleep differs from what was last reported for it is
// reported, wakes first, each kind in the scene's order.
struct SleepOracle {
    // The state last taken into account for each actor. Entries of released actors stay behind,
    // which does no harm as long as no actor is created later that could reuse the address.
    std::map<Actor *, bool> reported;
    std::vector<std::pair<Actor *, bool>> expect(Scene &scene)
    {
        std::vector<std::pair<Actor *, bool>> wakes, sleeps;
        for (uint32_t i = 0; i < scene.actor_count(); ++i) {
            Actor *actor = scene.actors()[i];
            // Kinematic actors are skipped without touching their entry. On becoming dynamic
            // again, an actor is compared with its state from before the switch.
            if (!actor->is_dynamic() || actor->read_body_flag(BODY_KINEMATIC))
                continue;
            const bool sleeping = actor->is_sleeping();
            // An actor seen for the first time is entered with its present state and reports
            // nothing. The call made before the first step uses this to set the baseline.
            auto [at, added] = reported.try_emplace(actor, sleeping);
            if (!added && at->second != sleeping)
                (sleeping ? sleeps : wakes).emplace_back(actor, !sleeping);
            at->second = sleeping;
        }
        wakes.insert(wakes.end(), sleeps.begin(), sleeps.end());
        return wakes;
    }
};

TEST(PhysxScene, SleepChangesFollowTheRuleThroughCollisionWakesKinematicSwitchesAndReleases)
{
    LayerWorld layer;
    SleepLog log;
    layer.scene->set_user_notify(&log);
    struct Releaser : StepListener {
        Actor *victim = nullptr;
        void on_step(Scene &scene, float) override
        {
            // The pointer is cleared as it is handed over, so the release happens in one step only
            // and later steps find nothing to release.
            if (victim)
                scene.release_actor(*std::exchange(victim, nullptr));
        }
    } releaser;
    layer.scene->add_step_listener(releaser);
    BoxShapeDesc ground = box({10, 10, 0.5f}), crate = box({0.25f, 0.25f, 0.25f});
    layer.add(ground, at(0, 0, -0.5f), nullptr);
    BodyDesc asleep;
    asleep.wake_up_counter = 0.0f;
    BodyDesc awake;
    // Rests exactly on the ground, whose top is at z 0, so it has no reason to wake until the box
    // starting at 2.0 above it lands.
    Actor *struck = layer.add(crate, at(0, 0, 0.25f), &asleep);       // woken by what falls on it
    Actor *falling = layer.add(crate, at(0.1f, 0, 2.0f), &awake);
    Actor *switched = layer.add(crate, at(3, 0, 0.25f), &awake);      // kinematic for a while
    Actor *released = layer.add(crate, at(-3, 0, 0.25f), &awake);    // goes inside a step
    Actor *spinning = layer.add(crate, at(0, 4, 2.0f), &awake);
    Actor *moved = layer.add(crate, at(0, -4, 0.25f), &asleep);       // released with a target pending
    ASSERT_TRUE(struck->is_sleeping());

    SleepOracle oracle;
    oracle.expect(*layer.scene);
    bool struck_woke = false;
    for (int frame = 0; frame < 400; ++frame) {
        SCOPED_TRACE(frame);
        if (frame == 5)
            switched->raise_body_flag(BODY_KINEMATIC);
        if (frame == 6)
            switched->move_global_position({3, 0, 0.5f});
        if (frame == 7)
            releaser.victim = released;
        if (frame == 8) {
            moved->raise_body_flag(BODY_KINEMATIC);
            moved->move_global_position({0, -4, 0.5f});
            // Released before the step that would have applied its target, so the scene must drop
            // the pending move along with the actor.
            layer.scene->release_actor(*moved);
        }
        if (frame == 10) { // a limit set after the scene has stepped still holds
            spinning->set_max_angular_velocity(2.0f);
            // The speed of 50 is far above the limit of 2. From this frame on the speed is checked
            // after every step, so the limit must already hold in the first one.
            spinning->set_angular_velocity({0, 0, 50});
        }
        // Left at z 0.5 by its kinematic target, the box is dynamic again and has to drop to 0.25
        // and fall asleep by the end.
        if (frame == 40)
            switched->clear_body_flag(BODY_KINEMATIC);
        // The log holds one frame at a time, and the oracle must be asked after the step. The
        // comparison covers the order of delivery as well as the content.
        log.events.clear();
        layer.step();
        EXPECT_EQ(log.events, oracle.expect(*layer.scene));
        if (frame >= 10) {
            EXPECT_LE(spinning->angular_velocity().magnitude(), 2.0f + 1e-4f) << "awake bodies are held to their limit";
        }
        struck_woke = struck_woke || !struck->is_sleeping();
        if (frame == 6) {
            EXPECT_NEAR(switched->global_position().z, 0.5f, 1e-5f) << "the kinematic target applies at the step";
        }
    }
    EXPECT_TRUE(struck_woke) << "the falling box woke the one it hit";
    EXPECT_TRUE(struck->is_sleeping() && falling->is_sleeping() && switched->is_sleeping());
    // Seven actors were made, counting the ground. One was released inside a step and one between
    // steps.
    EXPECT_EQ(layer.scene->actor_count(), 5u);
    layer.scene->remove_step_listener(releaser);
}

TEST(PhysxScene, ReleasedActorsAnswerDeadAndTellTheirListenersFirst)
{
    LayerWorld layer;
    struct Listener : ActorReleaseListener {
        std::vector<Actor *> told;
        void on_actor_release(Actor &actor) override
        {
            told.push_back(&actor);
            // Listeners are called while the actor is still whole, so its handle must still
            // resolve at this point and go dead only afterwards.
            EXPECT_TRUE(actor.handle().alive());
        }
    } listener;
    layer.scene->add_actor_release_listener(listener);
    SphereShapeDesc ball = sphere(0.5f);
    BodyDesc body;
    Actor *actor = layer.add(ball, at(0, 0, 0), &body);
    Handle<Actor> handle = actor->handle();
    Handle<Shape> shape = actor->shape(0)->handle();
    Actor *other = layer.add(ball, at(5, 0, 0), &body);
    Handle<Shape> released_shape = other->create_shape(sphere(0.2f))->handle();
    // Releasing a single shape kills that shape's handle and leaves the actor alive. The list of
    // told actors checked below shows that it is not announced as an actor release.
    other->release_shape(*released_shape.get());
    EXPECT_FALSE(released_shape.alive());
    EXPECT_EQ(other->shape_count(), 1u);
    layer.scene->release_actor(*actor);
    EXPECT_EQ(listener.told, std::vector<Actor *>{actor});
    EXPECT_FALSE(handle.alive());
    EXPECT_FALSE(shape.alive());
    EXPECT_EQ(layer.scene->actor_count(), 1u);
    // Made right after the release so that it may take over the freed slot. The old handle must
    // stay dead even then.
    Actor *reused = layer.add(ball, at(0, 0, 0), &body);
    EXPECT_FALSE(handle.alive()) << "a reused slot does not revive the old handle";
    EXPECT_TRUE(reused->handle().alive());
    layer.scene->remove_actor_release_listener(listener);
}

// Many actors released from the middle, in a scattered order: the rest keep
// their order (in the scene's list and in the step listeners' calls), their
// joints and their pair flags; what was attached to a released actor lets
// go of it alone. Under the sanitizers a stale entry of a released actor
// would also show as a use after free.
TEST(PhysxScene, ReleasesAmongManyKeepTheRestInOrderWithTheirJointsAndPairFlags)
{
    LayerWorld layer;
    SphereShapeDesc ball = sphere(0.2f);
    BodyDesc body;
    constexpr int COUNT = 120;
    std::vector<Actor *> made;
    // A grid 12 wide with spacing 1 and radius 0.2, so no balls touch. The width is even, so the
    // joined neighbours i and i + 1 always share a row and the anchor lies midway between them.
    for (int i = 0; i < COUNT; ++i)
        made.push_back(layer.add(ball, at(float(i % 12), float(i / 12), 0), &body));
    // Joints between neighbours 0-1, 2-3, ...; the even ones are to go.
    std::vector<Joint *> joints;
    for (int i = 0; i + 1 < COUNT; i += 2) {
        SphericalJointDesc d;
        d.actor[0] = made[i];
        d.actor[1] = made[i + 1];
        d.set_global_anchor({float(i % 12) + 0.5f, float(i / 12), 0});
        joints.push_back(create_joint(*layer.scene, d));
        ASSERT_NE(joints.back(), nullptr);
    }
    // Listeners in their order, one taking itself off as it is told.
    struct Recorder : StepListener {
        std::vector<int> &calls;
        int number;
        // Serves as a switch: the listener removes itself from the scene passed to on_step, in the
        // middle of the scene's walk over its list.
        Scene *remove_on_step = nullptr;
        Recorder(std::vector<int> &calls, int number) : calls(calls), number(number) {}
        void on_step(Scene &scene, float) override
        {
            calls.push_back(number);
            if (remove_on_step)
                scene.remove_step_listener(*this);
        }
    };
    std::vector<int> calls;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < 100; ++i) {
        recorders.push_back(std::make_unique<Recorder>(calls, i));
        layer.scene->add_step_listener(*recorders.back());
    }
    recorders[7]->remove_on_step = layer.scene;
    for (int i = 10; i < 90; ++i) // more holes than listeners left: the list closes them
        if (i % 4 != 0)
            layer.scene->remove_step_listener(*recorders[i]);
    // Pair flags that outlive the releases, and some that go with them.
    layer.scene->set_actor_pair_flags(*made[1], *made[3], CONTACT_IGNORE_PAIR);
    layer.scene->set_actor_pair_flags(*made[3], *made[3], CONTACT_IGNORE_PAIR);
    layer.scene->set_actor_pair_flags(*made[0], *made[1], CONTACT_IGNORE_PAIR);
    layer.scene->set_actor_pair_flags(*made[2], *made[5], CONTACT_IGNORE_PAIR);
    // Set and then cleared again, so the flags of this pair must read 0 later although both actors
    // survive.
    layer.scene->set_actor_pair_flags(*made[5], *made[7], CONTACT_IGNORE_PAIR);
    layer.scene->set_actor_pair_flags(*made[5], *made[7], 0);

    // Every even actor but the first and last pairs, from the middle outwards.
    std::vector<int> released;
    // The even indices from 2 to 116 are 58 actors, which leaves 62. Actors 0 and 118 survive, so
    // the first and last joints keep both ends.
    for (int i = 2; i < COUNT - 2; i += 2)
        released.push_back(i);
    // Moves the multiples of 3 to the front, so the releases make two passes over the scene's list
    // and leave holes at scattered places instead of sweeping once from front to back.
    std::stable_partition(released.begin(), released.end(), [](int i) { return i % 3 == 0; });
    for (int i : released)
        layer.scene->release_actor(*made[i]);
    std::vector<Actor *> expected;
    for (int i = 0; i < COUNT; ++i)
        if (std::find(released.begin(), released.end(), i) == released.end())
            expected.push_back(made[i]);
    ASSERT_EQ(layer.scene->actor_count(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), layer.scene->actors()));
    // Released twice, or never made here: nothing happens.
    Actor *again = made[2];
    layer.scene->release_actor(*again);
    EXPECT_EQ(layer.scene->actor_count(), expected.size());

    for (size_t j = 0; j < joints.size(); ++j) {
        SCOPED_TRACE(j);
        const int first = int(j) * 2;
        // Joint j was made between actors 2j and 2j + 1, and only even actors have gone so far, so
        // a joint can have lost just its first end. It becomes unbound but still names its second
        // actor.
        const bool lost = std::find(released.begin(), released.end(), first) != released.end();
        Actor *a0, *a1;
        joints[j]->actors(&a0, &a1);
        EXPECT_EQ(joints[j]->state(), lost ? JOINT_UNBOUND : JOINT_SIMULATING);
        EXPECT_EQ(a0, lost ? nullptr : made[first]);
        EXPECT_EQ(a1, made[first + 1]);
    }
    EXPECT_EQ(layer.scene->actor_pair_flags(*made[1], *made[3]), uint32_t(CONTACT_IGNORE_PAIR));
    EXPECT_EQ(layer.scene->actor_pair_flags(*made[3], *made[3]), uint32_t(CONTACT_IGNORE_PAIR));
    EXPECT_EQ(layer.scene->actor_pair_flags(*made[0], *made[1]), uint32_t(CONTACT_IGNORE_PAIR));
    EXPECT_EQ(layer.scene->actor_pair_flags(*made[5], *made[7]), 0u);

    // New actors come after the rest; new listeners after the ones kept.
    Actor *late = layer.add(ball, at(20, 0, 0), &body);
    expected.push_back(late);
    ASSERT_EQ(layer.scene->actor_count(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), layer.scene->actors()));
    recorders.push_back(std::make_unique<Recorder>(calls, 100));
    layer.scene->add_step_listener(*recorders.back());
    layer.step(2);
    std::vector<int> once;
    // Kept are 0 to 9, the multiples of 4 from 12 to 88, 90 to 99 and the late recorder 100, which
    // makes 41 calls in the first step.
    for (int i = 0; i <= 100; ++i)
        if (i < 10 || i >= 90 || i % 4 == 0)
            once.push_back(i);
    std::vector<int> twice = once;
    // Recorder 7 is called in the first step and then gone, so the second step has 40 calls. That
    // 8 and 9 still appear in the first shows that its removal did not make the walk skip its
    // neighbours.
    for (int i : once)
        if (i != 7)
            twice.push_back(i);
    EXPECT_EQ(calls, twice);

    // The joints' other ends and the pairs of actors that go later let go too.
    layer.scene->release_actor(*made[1]);
    layer.scene->release_actor(*made[3]);
    layer.scene->release_actor(*made[0]);
    Actor *a0, *a1;
    joints[0]->actors(&a0, &a1);
    EXPECT_EQ(a0, nullptr);
    EXPECT_EQ(a1, nullptr);
    // Joints outlive their actors and are released separately. By now the first one has lost both
    // ends, and its release has to work all the same.
    for (Joint *joint : joints)
        release_joint(*joint);
    // The loop includes recorders that were taken off earlier, so removing a listener that is no
    // longer listed has to be harmless.
    for (const auto &recorder : recorders)
        layer.scene->remove_step_listener(*recorder);
    layer.step(1);
}

} // namespace
} // namespace vko::px
