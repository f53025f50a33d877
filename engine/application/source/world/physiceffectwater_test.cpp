/*
 * Exercises the water tracker, the water action and the damp action against real bodies and units,
 * without stepping the physics except in the floating test. A typical case makes a box, records a
 * sample by hand, runs one tracker update and reads back both the forces left in the physics queue
 * and the events a Lua callback wrote to a table. Reading forces this way depends on the queue's
 * direct mode being off, and the queue has to be run before the next case so that old items are
 * not counted again. An update without a new sample stands for a frame in which no water reached
 * the object.
 */
#include "world/physiceffectwater.h"

#include "world/physiceffectactions.h"
#include "world/physiceffectmanager.h"
#include "world/physiceffects.h"

#include "physics/constraintmanager.h"
#include "physics/mover.h"
#include "tests/support/channelcapture.h"
#include "tests/support/unitworld.h"
#include "scene/watersampler.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vko::PhysicsEffects;
using ps3_name_collision::Body;
using vko::idstring;
using vko::PhysicsQueue;
using vko::Vector3;

// Where a test records a sample by hand, its arguments give the level, flow and normal, and the
// tracker takes other values from the action, such as density, damping and no_drift_slots. The up
// vector of "bad" multiplies out to 10^40, past the largest float of about 3.4 * 10^38, so it is
// not finite.
const char *const EFFECTS = R"xml(<effects>
    <water name="pool"/>
    <water name="calm" level="100"/>
    <water name="high" level="150"/>
    <water name="drifting" level="1000" velocity="vector(100,0,100)" no_drift_slots="3"/>
    <water name="flat" level="1000" normal="vector(0,0,0)"/>
    <damp name="teleport" time="0" position="vector(0,0,500)" up="vector(0,0,1)" forward="vector(1,0,0)"/>
    <damp name="close" time="1" position="vector(600,0,100)"/>
    <damp name="speed" time="0.002" velocity="vector(5,0,0)"/>
    <damp name="shared_speed" time="0.002" velocity="vector(5,0,0)" share="0.5"/>
    <damp name="face_x" time="0" forward="vector(1,0,0)"/>
    <damp name="quarter" time="0.5" up="vector(0,0,1)" forward="vector(-1,0,0)"/>
    <damp name="spin" time="2" angular_velocity="vector(0,0,4)"/>
    <damp name="bad" time="0" up="vector(0,0,1) * 10000000000 * 10000000000 * 10000000000 * 10000000000"/>
    <sphere name="lake" radius="2000"/>
    <effect name="lake"><world action="pool" shape="lake"/></effect>
</effects>)xml";

// Waves: the surface rises 1 cm per metre along x and flows along it.
class Waves final : public vko::WaterSamplerInterface {
public:
    vko::Object3D *water_volume_object() const override { return nullptr; }
    void sample(vko::WaterSample &result, const Vector3 &p) override
    {
        // At x = 1000 this gives 300 + 10 = 310, the level the wave tests expect.
        result.height = 300.0f + p.x * 0.01f;
        result.normal = {0, 0, 1};
        // In cm/s: the action's sample turns it into a flow of 1 m/s.
        result.velocity = {100, 0, 0};
    }
    bool intersect(const Vector3 &, const Vector3 &, float tolerance, Vector3 &result) override
    {
        // Reports a hit for whatever ray it is given and hands the tolerance back as x, so that a
        // test can see which number reached it.
        result = {tolerance, 0, 0};
        return true;
    }
};

// What the tracker queued on one body: the force (N) and its point (cm).
struct QueuedForce {
    // How many force items matched; force and at keep the last of them, so a test asserts a count
    // of 1 before it trusts them.
    int count = 0;
    Vector3 force;
    Vector3 at;
};

// The World's manager with the water above, boxes of any size and density
// on units of their own; the forces read back from the physics queue.
class Water : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        UnitBodies::SetUp();
        load_effects("water", EFFECTS);
        vko::TimerManager::instance()->game().reset();
        // The same step of 1/60 s that update() passes to the tracker.
        Body::set_frame(0.0f, 1.0f / 60.0f);
        // The queue is a singleton that outlives the test, so its mode is kept here and put back
        // in TearDown.
        was_direct = PhysicsQueue::instance()->direct();
        // With direct mode off the items wait in the queue, where queued() can read them, until
        // run() is called.
        PhysicsQueue::instance()->set_direct(false);
        // Writes the event, the fraction to three decimals and the rounded level, as in "enter
        // 1.000 1000"; the position and normal are left out.
        run(R"(events = {}
            function record(event, object, fraction, position, normal, level)
                events[#events + 1] = string.format("%s %.3f %.0f", event, fraction, level)
            end)");
        // Pushes the function, takes a reference to it from the top of the stack and pops it
        // again, which leaves the stack as it was.
        lua_getglobal(state(), "record");
        callback.set(state(), -1);
        lua_pop(state(), 1);
    }
    void TearDown() override
    {
        // The reference points into the fixture's script state, so it is given up before the base
        // class tears down.
        callback.release();
        PhysicsQueue::instance()->set_direct(was_direct);
        UnitBodies::TearDown();
    }
    EffectManager &manager() { return dynamic_cast<EffectManager &>(world->physic_effects()); }
    WaterTracker &tracker() { return manager().water_tracker(); }
    // The name must be a water of EFFECTS and the manager not yet cleared, since find_action
    // answers null for a name it does not hold. An action of another type makes the cast throw and
    // fails the test.
    const WaterAction &water(const char *name)
    {
        return dynamic_cast<const WaterAction &>(*manager().find_action(idstring(name)));
    }
    // A box of the size (cm) and density (kg/m³) on the unit, or a unit of
    // its own; `adjust` changes its shapes before the body is made.
    Body &box(const Vector3 &at, const Vector3 &size, float density, vko::Unit *owner = nullptr,
              const std::function<void(ps3_name_collision::BodyShapes &)> &adjust = {})
    {
        // With an owner given, `at` places just the body's object, not the unit.
        vko::Unit &on = owner != nullptr ? *owner : managed_unit(at);
        // The shapes hold a plain pointer to this description, so the fixture owns it. Growing the
        // vector moves the unique_ptr and not the description, which keeps earlier pointers good.
        descs.push_back(std::make_unique<vko::px::BoxShapeDesc>());
        // Full size in cm to half extent in m: 100 * 0.005 = 0.5.
        descs.back()->dimensions = {size.x * 0.005f, size.y * 0.005f, size.z * 0.005f}; // half extents, m
        // From cm³ to m³: a box of 100 x 100 x 100 has a volume of 1, so its mass in kg equals its
        // density.
        const float volume = size.x * size.y * size.z * 1e-6f;
        descs.back()->density = density;
        ps3_name_collision::BodyShapes shapes;
        shapes.shapes.push_back({descs.back().get(), idstring("box"), true});
        shapes.total_mass = density * volume;
        shapes.total_volume = volume;
        shapes.bounds_min = size * -0.5f;
        shapes.bounds_max = size * 0.5f;
        // Runs after the totals are filled in, so that a case can override them, for instance with
        // a total volume of 0.
        if (adjust)
            adjust(shapes);
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position(at);
        // Brings the world matrix up to date with the new position before the body is built on
        // this object.
        objects.back()->update_world_transform();
        Body &body = on.scene_model()->add_body(
            std::make_unique<Body>(scene(), shapes, vko::BodyTemplate(), objects.back().get(), false));
        on.adopt(body);
        return body;
    }
    void set_motion(Body &body, const Vector3 &velocity, const Vector3 &spin)
    {
        // Direct mode makes the velocities take effect at once. Left in the queue, they would not
        // yet show when the next update() reads the body. The mode goes off again so that the
        // tracker's forces are kept for reading.
        PhysicsQueue::instance()->set_direct(true);
        body.set_velocity(velocity);
        body.set_angular_velocity(spin);
        PhysicsQueue::instance()->set_direct(false);
    }
    void record(Body &body, const char *name, float level, const Vector3 &flow = {},
                const Vector3 &normal = {0, 0, 1})
    {
        // Goes straight to the tracker, past the action's own sampling, so the level passed here
        // counts and not the one in the XML.
        tracker().record_body_sample(body, level, flow, normal, water(name), callback);
    }
    // Runs the tracker alone: bodies do not move, and dt serves the drag's prediction of the
    // coming step.
    void update() { tracker().update(manager(), 1.0f / 60.0f); }
    QueuedForce queued(const Body &body) const
    {
        QueuedForce found;
        for (const PhysicsQueue::Item &item : PhysicsQueue::instance()->items())
            if (item.actor.get() == body.actor() && item.kind == PhysicsQueue::ADD_FORCE_AT_POS) {
                ++found.count;
                const auto &v = item.with.values;
                found.force = {v.vector_a.x, v.vector_a.y, v.vector_a.z};
                // The queue holds the point in metres, while the tests compare in cm.
                found.at = Vector3(v.vector_b.x, v.vector_b.y, v.vector_b.z) * 100.0f;
            }
        return found;
    }
    // The vectors of the queue's items of that kind on the body's actor.
    std::vector<Vector3> queued(const Body &body, int32_t kind) const
    {
        std::vector<Vector3> found;
        for (const PhysicsQueue::Item &item : PhysicsQueue::instance()->items())
            if (item.actor.get() == body.actor() && item.kind == kind) {
                const auto &v = item.with.values.vector_a;
                found.emplace_back(v.x, v.y, v.z);
            }
        return found;
    }
    std::string events() { return run("return table.concat(events, ', ')"); }
    void clear_events() { run("events = {}"); }

    // These own what the bodies refer to by plain pointer. As members of the fixture they are
    // destroyed after TearDown has run.
    std::vector<std::unique_ptr<vko::px::BoxShapeDesc>> descs;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    vko::ScriptRef callback;
    bool was_direct = false;
};

TEST_F(Water, TheTrackerFloatsTellsAndForgetsBodies)
{
    const float g = 9.82f;
    {
        SCOPED_TRACE("levels 100 and 150 in one frame use 150, whichever came first");
        // Two separate bodies, one per order, both tracked until the updates below.
        for (bool high_first : {false, true}) {
            Body &b = box({0, 0, 0}, {100, 100, 100}, 500);
            record(b, high_first ? "high" : "calm", high_first ? 150.0f : 100.0f);
            record(b, high_first ? "calm" : "high", high_first ? 100.0f : 150.0f);
            ASSERT_NE(tracker().body_sample(b), nullptr);
            EXPECT_EQ(tracker().body_sample(b)->level, 150.0f);
            // The winner replaces the whole sample, so the water must change together with the
            // level.
            EXPECT_EQ(tracker().body_sample(b)->water, &water("high"));
        }
        // The first update lets both bodies enter; the second finds their samples untouched, sends
        // the exits and drops the entries. Running the queue and clearing the events then gives
        // the next case a clean start.
        update();
        update();
        PhysicsQueue::instance()->run();
        clear_events();
    }
    {
        SCOPED_TRACE("fully under: the buoyancy of the body's own volume, at its centre");
        PhysicsQueue::instance()->run();
        clear_events();
        Body &b = box({0, 0, 0}, {100, 100, 100}, 500);
        record(b, "pool", 1000.0f);
        update();
        const QueuedForce f = queued(b);
        ASSERT_EQ(f.count, 1);
        // 1 m³ of water at 1000 kg/m³ weighs 9820 N, whatever the box's own 500 kg. The drag is
        // zero because a body at rest has no direction of motion, which makes its projected area
        // zero, even though the buoyancy would set it moving within the step.
        EXPECT_NEAR(f.force.z, g * 1000.0f * 1.0f, 1e-2f); // still: no drag
        EXPECT_NEAR(f.force.x, 0.0f, 1e-4f);
        EXPECT_NEAR((f.at - Vector3(0, 0, 0)).length(), 0.0f, 1e-2f);
        EXPECT_FLOAT_EQ(b.in_water(), 1.0f);
        EXPECT_EQ(events(), "enter 1.000 1000");
        SCOPED_TRACE("leaving: one exit, the sample dropped");
        clear_events();
        // Nothing was recorded since the last update, so the body leaves. The exit still carries
        // level 1000, as the last sample is kept until the callback has run.
        update();
        EXPECT_EQ(b.in_water(), 0.0f);
        EXPECT_EQ(events(), "exit 0.000 1000");
        EXPECT_EQ(tracker().body_sample(b), nullptr);
        update();
        EXPECT_EQ(events(), "exit 0.000 1000");
    }
    {
        SCOPED_TRACE("a still stone: no force, its fraction from its bounds; moving, the full computation");
        PhysicsQueue::instance()->run();
        clear_events();
        // Its density of 2500 is 2.5 times that of water, past the limit of 1.1, so at rest it
        // takes the branch without forces.
        Body &stone = box({0, 0, 0}, {100, 100, 100}, 2500);
        record(stone, "pool", 25.0f);
        update();
        EXPECT_EQ(queued(stone).count, 0);
        // The box spans -50 to 50, so a level of 25 covers (25 + 50) / 100 of its height.
        EXPECT_FLOAT_EQ(stone.in_water(), 0.75f);
        EXPECT_EQ(stone.water_point(), Vector3(0, 0, 25));
        // 9 cm/s is 0.09 m/s, still below the limit of 0.1 m/s, so it counts as lying still.
        set_motion(stone, {9, 0, 0}, {});
        record(stone, "pool", 25.0f);
        update();
        EXPECT_EQ(queued(stone).count, 0);
        set_motion(stone, {11, 0, 0}, {}); // past 0.1 m/s; the edge itself is at the mercy of rounding
        record(stone, "pool", 25.0f);
        update();
        const QueuedForce f = queued(stone);
        ASSERT_EQ(f.count, 1);
        // The buoyancy of the part under water, and a little drag against the sinking it predicts.
        EXPECT_GT(f.force.z, g * 1000.0f * 0.75f);
        // The weight of 24550 N less the buoyancy of 7365 N would give 2500 kg about 0.11 m/s
        // downwards in one step. Drag works on that predicted velocity, hence the small upward
        // share on top of the buoyancy.
        EXPECT_LT(f.force.z, g * 1000.0f * 0.75f + 50.0f);
        EXPECT_LT(f.force.x, 0.0f); // drag against the motion
        // The part under water reaches from -50 to 25, so its middle is at -12.5. Without spin the
        // force is not shifted towards the centre of mass.
        EXPECT_NEAR(f.at.z, (25.0f - 50.0f) * 0.5f, 0.1f); // the centre of the part under water
    }
    {
        SCOPED_TRACE("spinning faster than 1 rad/s: the force at the centre of mass");
        PhysicsQueue::instance()->run();
        Body &spinning = box({500, 0, 0}, {100, 100, 100}, 500);
        // The shift towards the centre of mass is the spin capped at 1, so 2 rad/s moves the point
        // all the way. The level of 0 matters too: the part under water then has its centre 25 cm
        // below the centre of mass, and the two points can be told apart.
        set_motion(spinning, {}, {0, 0, 2});
        record(spinning, "pool", 0.0f);
        update();
        const QueuedForce f = queued(spinning);
        ASSERT_EQ(f.count, 1);
        EXPECT_NEAR((f.at - spinning.center_of_mass()).length(), 0.0f, 0.01f);
    }
    {
        SCOPED_TRACE("a zero normal counts every corner above: no water");
        PhysicsQueue::instance()->run();
        Body &b = box({-500, 0, 0}, {100, 100, 100}, 500);
        // A zero normal stays zero instead of being normalised, no volume is found under it, and
        // the body is treated as leaving even with the level far above it.
        tracker().record_body_sample(b, 1000.0f, {}, {}, water("flat"), callback);
        update();
        EXPECT_EQ(queued(b).count, 0);
        EXPECT_EQ(b.in_water(), 0.0f);
    }
}

TEST_F(Water, NoDriftSlotsStopOnlyTheSidewaysFlow)
{
    for (int32_t slot : {3, 4}) {
        SCOPED_TRACE(slot);
        Body &b = box({0, 0, 0}, {100, 100, 100}, 500);
        // The slot belongs to the unit and is read during update(), so it has to be set before.
        b.unit()->set_slot(slot);
        record(b, "drifting", 1000.0f, {1, 0, 1});
        update();
        ASSERT_NE(tracker().body_sample(b), nullptr);
        // The tracker drops the sideways flow in the stored sample itself, and the update that
        // uses a sample keeps it, so the change can be read here.
        const Vector3 flow = tracker().body_sample(b)->flow;
        EXPECT_EQ(flow, slot == 3 ? Vector3(0, 0, 1) : Vector3(1, 0, 1));
        const QueuedForce f = queued(b);
        ASSERT_EQ(f.count, 1);
        // For a body at rest the relative velocity is the flow reversed, so drag pulls along the
        // flow. Its upward part comes on top of 9820 N of buoyancy.
        EXPECT_GT(f.force.z, 9.82f * 1000.0f); // carried up by the flow's drag either way
        if (slot == 3) {
            EXPECT_NEAR(f.force.x, 0.0f, 1e-3f);
        } else {
            EXPECT_GT(f.force.x, 0.0f);
        }
        PhysicsQueue::instance()->run();
    }
}

// A body without shapes ("has no shape(s)") cannot be made: the layer
// refuses its actor.
TEST_F(Water, UnusableBodiesAreSkippedWithOneLineEach)
{
    struct Case {
        const char *lack;
        Vector3 size;
        float density;
        std::function<void(ps3_name_collision::BodyShapes &)> adjust;
    };
    // Just the first lack found is reported. The flat box also gets a total volume and mass of
    // zero, but its box volume is tested first.
    const Case cases[] = {
        {"has no box volume", {100, 100, 0}, 500, {}},
        {"has no water volume", {100, 100, 100}, 500, [](auto &shapes) { shapes.total_volume = 0; }},
        {"has no mass", {100, 100, 100}, 0, {}},
    };
    float x = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lack);
        Body &body = box({x += 500, 0, 0}, c.size, c.density, nullptr, c.adjust);
        // Begins after the body is made, so that the text holds what the tracker writes and
        // nothing from building the box.
        vko::testing::ChannelCapture err(vko::ERR);
        // The sample is renewed for each update, which keeps the entry and its "reported" flag
        // alive. A frame without one would drop both, and the line could be written again.
        for (int frame = 0; frame < 3; ++frame) {
            record(body, "pool", 1000.0f);
            update();
        }
        EXPECT_EQ(queued(body).count, 0);
        EXPECT_EQ(err.text(), "[PhysicEffects] Body(" + body.name().s() + ") " + c.lack + "\n");
        PhysicsQueue::instance()->run();
    }
}

TEST_F(Water, AMoverUnitIsToldItsLevelEntersAndExits)
{
    unit_types({{"walker", R"(<unit><mover name="a" size="60 0 180"/></unit>)"}});
    vko::Unit *walker = world->spawn_unit(idstring("walker"), {0, 0, 0}, {});
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(walker->mover(), nullptr);
    // The size of 180 is the capsule's full height: 120 of straight part and a cap of radius 30 at
    // both ends.
    ASSERT_EQ(walker->mover()->radius(), 30.0f);
    ASSERT_EQ(walker->mover()->height(), 120.0f);
    // The height of the capsule's middle, so a surface there covers exactly half of it.
    const float middle = walker->local_position().z + walker->active_mover_offset();
    tracker().record_unit_sample(*walker, middle, {0.5f, 0, 0}, {0, 0, 1}, water("pool"), callback);
    update();
    EXPECT_FLOAT_EQ(walker->water_fraction(), 0.5f);
    EXPECT_EQ(walker->water_flow(), Vector3(0.5f, 0, 0));
    EXPECT_EQ(events(), "enter 0.500 " + std::to_string(int(std::lround(middle))));
    clear_events();
    update();
    EXPECT_EQ(walker->water_fraction(), 0.0f);
    // The unit itself is told the lowest possible level, but the callback gets the level of its
    // last sample, hence the same number as on entering.
    EXPECT_EQ(events(), "exit 0.000 " + std::to_string(int(std::lround(middle))));
    EXPECT_EQ(tracker().unit_sample(*walker), nullptr);
}

// Clearing the manager takes its waters away: what was in one leaves it,
// units first, and hears its exit, as in a frame that touched no water.
TEST_F(Water, ClearingTheManagerGivesEveryObjectInWaterItsExit)
{
    unit_types({{"walker", R"(<unit><mover name="a" size="60 0 180"/></unit>)"}});
    vko::Unit *walker = world->spawn_unit(idstring("walker"), {0, 0, 0}, {});
    ASSERT_NE(walker, nullptr);
    Body &b = box({500, 0, 0}, {100, 100, 100}, 500);
    tracker().record_unit_sample(*walker, 1000.0f, {}, {0, 0, 1}, water("pool"), callback);
    record(b, "pool", 1000.0f);
    update();
    ASSERT_EQ(events(), "enter 1.000 1000, enter 1.000 1000");
    // At the clearing the walker's sample is marked touched and the body's is not. The walker must
    // get its exit all the same, so leave_all has to reset the mark before it updates the unit.
    tracker().record_unit_sample(*walker, 1000.0f, {}, {0, 0, 1}, water("pool"), callback); // touched again
    clear_events();
    manager().clear();
    EXPECT_EQ(events(), "exit 0.000 1000, exit 0.000 1000");
    EXPECT_EQ(walker->water_fraction(), 0.0f);
    EXPECT_EQ(b.in_water(), 0.0f);
    // The actions are gone as well, so water() must not be called after this.
    EXPECT_EQ(manager().find_action(idstring("pool")), nullptr);
    clear_events();
    update(); // a new tracker: nothing left to leave
    EXPECT_EQ(events(), "");
    PhysicsQueue::instance()->run();
}

// Unit::set_water_level: a capsule's share under the level, else all or nothing.
TEST_F(Water, UnitWaterLevelsAnswerEnteredLeftOrUnchanged)
{
    unit_types({{"walker", R"(<unit><mover name="a" size="60 0 180"/></unit>)"}, {"rock", ""}});
    vko::Unit *walker = world->spawn_unit(idstring("walker"), {0, 0, 100}, {});
    vko::Unit *rock = world->spawn_unit(idstring("rock"), {0, 0, 100}, {});
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(rock, nullptr);
    // Down from the capsule's middle by half of its straight part, 60, and the radius of its cap,
    // 30.
    const float bottom = 100.0f + walker->active_mover_offset() - 60.0f - 30.0f;
    // The steps build on each other, as an answer tells the change since the unit's previous
    // level: 0 for none, 1 for entered, 2 for left. A level 45 above the bottom covers 45 / 180 =
    // 0.25 of the capsule. The depth is measured from the unit's origin at z = 100, so bottom + 45
    // becomes bottom - 55. The rock has no mover and is out at its own height, but fully in 1 cm
    // above it.
    const struct {
        vko::Unit *unit;
        float level;
        int32_t answer;
        float fraction;
        float depth;
    } steps[] = {
        {walker, bottom - 10.0f, 0, 0.0f, 0.0f}, {walker, bottom + 45.0f, 1, 0.25f, bottom - 55.0f},
        {walker, bottom + 500.0f, 0, 1.0f, bottom + 400.0f}, {walker, -3.4028235e38f, 2, 0.0f, 0.0f},
        {rock, 100.0f, 0, 0.0f, 0.0f}, {rock, 101.0f, 1, 1.0f, 1.0f}, {rock, 99.0f, 2, 0.0f, 0.0f},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.level);
        EXPECT_EQ(s.unit->set_water_level(s.level, {}, {0, 0, 1}), s.answer);
        EXPECT_FLOAT_EQ(s.unit->water_fraction(), s.fraction);
        // The table's depth turns negative when the level is below the unit's origin, where the
        // unit reports 0.
        EXPECT_NEAR(s.unit->water_depth(), std::max(s.depth, 0.0f), 1e-3f);
    }
}

TEST_F(Water, TheWaterActionSamplesItsLevelOrTheWavesAndAnswersItsCommands)
{
    std::unique_ptr<ActionInstance> played = manager().find_action(idstring("pool"))->make_instance();
    auto &pool = dynamic_cast<WaterActionInstance &>(*played);
    const EffectTarget flat;
    // The "pool" names no level and lies at 200 here. A point exactly on the surface does not
    // count as in the water.
    EXPECT_TRUE(pool.accepts_point(manager(), flat, {0, 0, 199}));
    EXPECT_FALSE(pool.accepts_point(manager(), flat, {0, 0, 200}));
    EXPECT_TRUE(pool.handles_command(idstring("level")));
    EXPECT_TRUE(pool.handles_command(idstring("raycast")));
    EXPECT_FALSE(pool.handles_command(idstring("depth")));
    lua_State *L = state();
    // A hit needs the ray to cross the height of 200, from either side. The ray at constant height
    // has no crossing, and the one going up shows that x and y are carried over.
    const struct {
        const char *name;
        Vector3 from, to;
        bool hit;
        Vector3 at;
    } rays[] = {
        {"down through the surface", {0, 0, 300}, {0, 0, 100}, true, {0, 0, 200}},
        {"ends above it", {0, 0, 300}, {0, 0, 250}, false, {}},
        {"level", {0, 0, 100}, {500, 0, 100}, false, {}},
        {"up through it", {10, 20, 100}, {10, 20, 300}, true, {10, 20, 200}},
    };
    for (const auto &ray : rays) {
        SCOPED_TRACE(ray.name);
        const int top = lua_gettop(L);
        vko::script::push_vector3(L, ray.from);
        vko::script::push_vector3(L, ray.to);
        // The last two arguments are the stack indices of the command's first and last argument,
        // and the answer is the number of results it pushed.
        const int results = pool.run_command(manager(), flat, idstring("raycast"), L, top + 1, top + 2);
        ASSERT_EQ(results, ray.hit ? 1 : 0);
        if (ray.hit) {
            EXPECT_EQ(vko::script::vector3_at(L, -1), ray.at);
        }
        lua_settop(L, top);
    }
    const int top = lua_gettop(L);
    vko::script::push_vector3(L, {0, 0, 0});
    // With a single argument, the first and last index are the same.
    ASSERT_EQ(pool.run_command(manager(), flat, idstring("level"), L, top + 1, top + 1), 1);
    EXPECT_EQ(lua_tonumber(L, -1), 200.0);
    lua_settop(L, top);

    SCOPED_TRACE("on a water sampler the waves answer");
    Waves waves;
    EffectTarget on_waves;
    on_waves.object.assign(&waves);
    const WaterActionInstance::Surface s = pool.sample(manager(), on_waves, {1000, 0, 0});
    EXPECT_FLOAT_EQ(s.level, 310.0f);
    EXPECT_EQ(s.flow, Vector3(1, 0, 0)); // m/s
    // 305 is under the waves at x = 1000, though above their height of 300 at x = 0, so the
    // point's own x must have been used.
    EXPECT_TRUE(pool.accepts_point(manager(), on_waves, {1000, 0, 305}));
    vko::script::push_vector3(L, {0, 0, 300});
    vko::script::push_vector3(L, {0, 0, 100});
    // The optional third argument is the tolerance, which the test sampler returns as x.
    lua_pushnumber(L, 4);
    ASSERT_EQ(pool.run_command(manager(), on_waves, idstring("raycast"), L, top + 1, top + 3), 1);
    EXPECT_EQ(vko::script::vector3_at(L, -1), Vector3(4, 0, 0)); // x reaches the waves
    lua_settop(L, top);
    Body &b = box({1000, 0, 0}, {100, 100, 100}, 500);
    ASSERT_TRUE(pool.apply_to_body(manager(), b, on_waves, callback));
    ASSERT_NE(tracker().body_sample(b), nullptr);
    EXPECT_FLOAT_EQ(tracker().body_sample(b)->level, 310.0f);
    // No update ran in between, so both samples belong to one frame, and the flat water's 200
    // loses to the 310 already recorded.
    ASSERT_TRUE(pool.apply_to_unit(manager(), *b.unit(), flat, callback)); // no mover: its bodies
    EXPECT_FLOAT_EQ(tracker().body_sample(b)->level, 310.0f);                // the higher one stays
    EXPECT_EQ(tracker().unit_sample(*b.unit()), nullptr);
}

TEST_F(Water, AScriptArgumentThatIsNoVectorIsAScriptError)
{
    std::unique_ptr<ActionInstance> played = manager().find_action(idstring("pool"))->make_instance();
    lua_State *L = state();
    const int top = lua_gettop(L);
    lua_pushnumber(L, 5);
    // The command runs inside a protected call, so that its script error comes out as a C++
    // exception the macro can catch.
    EXPECT_ANY_THROW(vko::script::protected_call(L, [&](lua_State *s) {
        played->run_command(manager(), EffectTarget(), idstring("level"), s, lua_gettop(s), lua_gettop(s));
    }));
    lua_settop(L, top);
}

// Played through the World: a light box floats at the level, a stone sinks
// to the floor; each enters once, and leaves once the water stops.
TEST_F(Water, ALightBoxFloatsAtTheLevelAndAStoneRestsOnTheBottom)
{
    floor_unit();
    // Both boxes start with their undersides at 250, above the water at 200, so they have to fall
    // in and enter.
    Body &cube = box({0, 0, 300}, {100, 100, 100}, 500);
    Body &stone = box({300, 0, 300}, {100, 100, 100}, 2500);
    EffectTarget at;
    at.position = {0, 0, 0};
    at.has_position = true;
    const int32_t id = manager().play(idstring("lake"), at, callback, {});
    for (int frame = 0; frame < 600; ++frame) {
        frames(1);
        // Direct mode is off, so the forces queued by the frame are passed on to the bodies here.
        PhysicsQueue::instance()->run();
    }
    // At half the density of water the cube floats with half its volume under, which puts its
    // centre at the level.
    EXPECT_NEAR(cube.world_position().z, 200.0f, 2.0f);
    EXPECT_LT(cube.velocity().length(), 1.0f);
    EXPECT_NEAR(stone.world_position().z, 60.0f, 2.0f); // on the floor, its top under water
    EXPECT_LT(stone.velocity().length(), 1.0f);
    EXPECT_NEAR(cube.in_water(), 0.5f, 0.03f);
    // The resting stone's top is near 110, well below 200, so its fraction is clamped to 1.
    EXPECT_FLOAT_EQ(stone.in_water(), 1.0f);
    const std::string entered = events();
    EXPECT_EQ(vko::testing::count_of(entered, "enter"), 2u) << entered;
    EXPECT_EQ(vko::testing::count_of(entered, "exit"), 0u) << entered;
    clear_events();
    manager().stop(id);
    frames(2);
    // The stopped water records no more samples, so the next tracker update sends both exits, with
    // the last level of 200.
    EXPECT_EQ(events(), "exit 0.000 200, exit 0.000 200");
    EXPECT_EQ(cube.in_water(), 0.0f);
}

// The damp action against bodies and units, read back from the queue
// (accelerations in m/s², angular ones in rad/s²).
TEST_F(Water, DampDrivesTowardsItsTargetsUnderTheLimit)
{
    Body &a = box({0, 0, 100}, {20, 20, 20}, 1000);
    // On the same unit as the first box and jointed to it below, so that a shared action has a
    // neighbour to reach.
    Body &joined = box({30, 0, 100}, {20, 20, 20}, 1000, a.unit());
    vko::ConstraintManager &constraints = *world->constraint_manager();
    const int joint = constraints.add(
        vko::make_ball_and_socket(idstring("j"), &a.constraint_side(), &joined.constraint_side(), nullptr, nullptr),
        true);
    a.unit()->scene_model()->constraints().push_back({idstring("j"), joint});
    Body &lone = box({500, 0, 100}, {20, 20, 20}, 1000);
    // The last column also picks the target: a zero there means the lone box, anything else the
    // jointed one. For "spin", 4 rad/s wanted over 2 s makes 2 rad/s².
    const struct {
        const char *action;
        bool on_unit;
        int32_t kind;
        Vector3 own;
        Vector3 shared; // zero: nothing on the joined body
    } cases[] = {
        {"close", false, PhysicsQueue::ADD_FORCE, {4, 0, 0}, {}}, // 100 cm/s wanted over a quarter second
        {"speed", true, PhysicsQueue::ADD_FORCE, {20, 0, 0}, {}}, // 5000 cm/s² cut to 2000
        {"shared_speed", false, PhysicsQueue::ADD_FORCE, {30, 0, 0}, {20, 0, 0}},
        {"quarter", false, PhysicsQueue::ADD_TORQUE, {0, 0, 1.5f * 3.1415927f * 7.4999995f}, {}},
        {"spin", false, PhysicsQueue::ADD_TORQUE, {0, 0, 2}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        // Empties the queue, so that the counts below cover this case alone.
        PhysicsQueue::instance()->run();
        std::unique_ptr<ActionInstance> played = manager().find_action(idstring(c.action))->make_instance();
        Body &target = c.shared == Vector3() ? lone : a;
        if (c.on_unit)
            ASSERT_TRUE(played->apply_to_unit(manager(), *target.unit(), EffectTarget(), callback));
        else
            ASSERT_TRUE(played->apply_to_body(manager(), target, EffectTarget(), callback));
        const std::vector<Vector3> own = queued(target, c.kind);
        ASSERT_EQ(own.size(), 1u);
        EXPECT_NEAR((own[0] - c.own).length(), 0.0f, 1e-3f) << own[0];
        const std::vector<Vector3> shared = queued(joined, c.kind);
        ASSERT_EQ(shared.size(), c.shared == Vector3() ? 0u : 1u);
        if (!shared.empty()) {
            EXPECT_NEAR((shared[0] - c.shared).length(), 0.0f, 1e-3f) << shared[0];
        }
    }
    SCOPED_TRACE("a value that is not finite skips the application");
    // Its infinite up vector must be caught before anything is queued: the application answers
    // false and no orientation is set.
    std::unique_ptr<ActionInstance> bad = manager().find_action(idstring("bad"))->make_instance();
    EXPECT_FALSE(bad->apply_to_body(manager(), lone, EffectTarget(), callback));
    EXPECT_TRUE(queued(lone, PhysicsQueue::SET_GLOBAL_ORIENTATION_QUAT).empty());
    PhysicsQueue::instance()->run();
    // Removes the joint while the two bodies it connects still exist.
    world->constraint_manager()->clear();
}

TEST_F(Water, DampWithTimeZeroSetsAtOnce)
{
    Body &b = box({0, 0, 100}, {20, 20, 20}, 1000);
    // With direct mode on, the new pose can be read back straight after the action.
    PhysicsQueue::instance()->set_direct(true);
    std::unique_ptr<ActionInstance> teleport = manager().find_action(idstring("teleport"))->make_instance();
    ASSERT_TRUE(teleport->apply_to_body(manager(), b, EffectTarget(), callback));
    EXPECT_EQ(b.world_position(), Vector3(0, 0, 500));
    SCOPED_TRACE("only forward given: the unit's up is kept, made orthogonal to it");
    vko::Unit &u = unit("tilted", {0, 0, 0});
    vko::Matrix4 rows = vko::Matrix4::identity();
    // Row 1 is forward and row 2 is up. Both have length 1 and their dot product is -0.48 + 0.48 =
    // 0, as the conversion to a quaternion requires.
    rows.set_row(1, {0, 0.8f, -0.6f});
    rows.set_row(2, {0, 0.6f, 0.8f});
    vko::GQuat tilted;
    tilted.from_orthonormal_matrix(rows);
    u.set_local_rotation(tilted);
    std::unique_ptr<ActionInstance> face = manager().find_action(idstring("face_x"))->make_instance();
    ASSERT_TRUE(face->apply_to_unit(manager(), u, EffectTarget(), callback));
    vko::Matrix4 now = vko::Matrix4::identity();
    u.local_rotation().to_matrix(now);
    // The new forward (1, 0, 0) is already at right angles to the old up, so up stays (0, 0.6,
    // 0.8). The first row is forward cross up, which is (0, -0.8, 0.6).
    const Vector3 expected[3] = {{0, -0.8f, 0.6f}, {1, 0, 0}, {0, 0.6f, 0.8f}};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_NEAR((now.row(r) - expected[r]).length(), 0.0f, 1e-5f) << now.row(r);
    }
    PhysicsQueue::instance()->set_direct(false);
}

} // namespace
