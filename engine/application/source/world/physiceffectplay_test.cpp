/*
 * Plays physics effects on units, bodies, movers and positions and checks what reaches them. The
 * fixture loads the effects, starts the game clock at zero and holds back the physics queue, so
 * that the forces an update produces can be counted and read per body. A test starts an effect,
 * advances time through update_effects and inspects the queue, then runs it to empty it before the
 * next stage. Effects count in centimetres, while physics shapes and queued velocities are in
 * metres. The force field tests look at the physics scene instead, with and without fluids.
 */
#include "world/physiceffectactions.h"
#include "world/physiceffectapplied.h"
#include "world/physiceffectforcefield.h"
#include "world/physiceffectmanager.h"

#include "physics/constraintmanager.h"
#include "physics/mover.h"
#include "physics/physicsscene.h"
#include "tests/support/channelcapture.h"
#include "tests/support/unitworld.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"

#include "platform/physx/forcefield.h"
#include "platform/physx/scene.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vko::PhysicsEffects;
using ps3_name_collision::Body;
using vko::idstring;
using vko::PhysicsQueue;
using vko::Vector3;

// The factor in overflow is 1e37, so a mass of 10 or 30 kg gives 1e38 or 3e38 and fits in a float,
// while 40 kg gives 4e38 and does not. The three once pushes differ only in how their delay is
// written.
const char *const EFFECTS = R"xml(<effects>
    <force name="half" force="vector(10,0,0)" share="0.5"/>
    <force name="none" force="vector(10,0,0)" share="0"/>
    <force name="unshared" force="vector(10,0,0)"/>
    <accelerate name="still" acceleration="vector(0,0,0)" share="0.5"/>
    <push name="every2" velocity="vector(100,0,0)" delay="2"/>
    <push name="once" velocity="vector(100,0,0)" delay="0"/>
    <push name="once_float" velocity="vector(100,0,0)" delay="0.0"/>
    <push name="once_negative" velocity="vector(100,0,0)" delay="-1"/>
    <push name="shove" velocity="vector(100,0,0)" mass="10"/>
    <force name="overflow" force="vector(1,0,0) * 10000000000 * 10000000000 * 10000000000 * 10000000 * mass"/>
    <force name="seen" force="vector(t + mass, volume / 1000, area / 1000)"/>
    <sphere name="ball" radius="300"/>
    <effect name="world_push"><world action="every2" shape="ball"/></effect>
    <effect name="world_refresh3"><world action="unshared" shape="ball" refresh_period="3"/></effect>
    <effect name="world_refresh1500"><world action="unshared" shape="ball" refresh_period="1500"/></effect>
    <effect name="world_once"><world action="once" shape="ball"/></effect>
    <effect name="world_nan"><world action="overflow" shape="ball"/></effect>
    <effect name="unit_push"><unit action="every2"/></effect>
    <effect name="lasting"><unit action="unshared" duration="2"/></effect>
    <effect name="seeing"><unit action="seen"/></effect>
    <effect name="each_body"><body action="unshared"/></effect>
    <effect name="staged" duration="1.5">
        <unit action="unshared" at="0"/><unit action="unshared" at="1"/><unit action="unshared" at="2"/>
    </effect>
    <effect name="short"><unit action="once"/></effect>
    <effect name="grow"><force_field duration="2" start_radius="100" end_radius="500" force="1000"/></effect>
    <effect name="shrink"><force_field duration="2" start_radius="500" end_radius="100"/></effect>
    <effect name="tube"><force_field type="capsule" length="2*150" start_radius="50" end_radius="50"/></effect>
</effects>)xml";

// The World's manager with the effects above; dynamic boxes on units of
// their own, the queue's forces read back per actor; the game clock from 0.
class EffectPlay : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        UnitBodies::SetUp();
        load_effects("play", EFFECTS);
        vko::TimerManager::instance()->game().reset();
        Body::set_frame(0.0f, 1.0f / 60.0f); // bodies take forces in a frame that advanced
        // The queue is shared beyond this fixture, so its mode is saved here for TearDown to put
        // back.
        was_direct = PhysicsQueue::instance()->direct();
        PhysicsQueue::instance()->set_direct(false); // what the effects queue is read back
    }
    void TearDown() override
    {
        PhysicsQueue::instance()->set_direct(was_direct);
        UnitBodies::TearDown();
    }
    EffectManager &manager() { return dynamic_cast<EffectManager &>(world->physic_effects()); }
    void advance(float seconds) { vko::TimerManager::instance()->game().update(seconds); }
    // A box of mass kg, 20 cm wide, on the unit (a new one when none is given).
    Body &box(const Vector3 &at, float mass = 10.0f, vko::Unit *owner = nullptr,
              int32_t motion = vko::BodyTemplate::MOTION_DYNAMIC)
    {
        // A given owner gets the box added to its model, so one unit can hold several bodies; the
        // place is then the box's and does not move the unit.
        vko::Unit &on = owner != nullptr ? *owner : managed_unit(at);
        Body &made = on.scene_model()->add_body(loose_box(at, mass, motion));
        on.adopt(made);
        return made;
    }
    // The same box in no model.
    std::unique_ptr<Body> loose_box(const Vector3 &at, float mass = 10.0f,
                                    int32_t motion = vko::BodyTemplate::MOTION_DYNAMIC)
    {
        // Held through unique_ptr so that the address given to the body stays good when the vector
        // grows; the objects below are kept the same way.
        descs.push_back(std::make_unique<vko::px::BoxShapeDesc>());
        // Half sizes in metres: the box is 0.2 m wide, which gives the volume 0.2 * 0.2 * 0.2 =
        // 0.008 and the area 6 * 0.04 = 0.24 used below. At 10 kg the density is 1250.
        descs.back()->dimensions = {0.1f, 0.1f, 0.1f};
        descs.back()->density = mass / 0.008f;
        ps3_name_collision::BodyShapes shapes;
        shapes.shapes.push_back({descs.back().get(), idstring("box"), true});
        shapes.total_mass = mass;
        shapes.total_volume = 0.008f;
        shapes.total_area = 0.24f;
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position(at);
        objects.back()->update_world_transform();
        vko::BodyTemplate tmpl;
        tmpl.motion = motion;
        return std::make_unique<Body>(scene(), shapes, tmpl, objects.back().get(), false);
    }
    void join(Body &a, Body &b)
    {
        // The joint goes into the World's constraint manager and is noted in the model of a, so a
        // must belong to a unit. The counter keeps the names distinct.
        vko::ConstraintManager &constraints = *world->constraint_manager();
        const idstring name("joint" + std::to_string(joints++));
        const int id = constraints.add(
            vko::make_ball_and_socket(name, &a.constraint_side(), &b.constraint_side(), nullptr, nullptr), true);
        a.unit()->scene_model()->constraints().push_back({name, id});
    }
    // The queue's force items on the body's actor, as (kind, x of the vector).
    std::vector<std::pair<int32_t, float>> queued(const Body &body) const
    {
        // Relies on the force kinds lying together in the enum from ADD_FORCE to ADD_TORQUE; sleep
        // and wake items fall outside that range and are not counted.
        std::vector<std::pair<int32_t, float>> found;
        for (const PhysicsQueue::Item &item : PhysicsQueue::instance()->items())
            if (item.actor.get() == body.actor() && item.kind >= PhysicsQueue::ADD_FORCE &&
                item.kind <= PhysicsQueue::ADD_TORQUE)
                found.emplace_back(item.kind, item.with.values.vector_a.x);
        return found;
    }
    size_t forces_on(const Body &body) const { return queued(body).size(); }
    // Runs the frame's effect update over the playing effects.
    void update_effects(float seconds = 1.0f / 60.0f)
    {
        // The clock goes first, then the bodies' frame, then the effects, so that they see the
        // same time. The queue is not run here, so the forces of several updates pile up until a
        // test runs it.
        advance(seconds);
        Body::set_frame(float(vko::TimerManager::instance()->game().time()), seconds);
        manager().run_frame();
    }
    int32_t play_on(vko::Unit &target, const char *effect)
    {
        EffectTarget on;
        on.unit.assign(&target);
        return manager().play(idstring(effect), on, vko::ScriptRef(), {});
    }
    int32_t play_at(const Vector3 &position, const char *effect)
    {
        EffectTarget on;
        on.position = position;
        on.has_position = true;
        return manager().play(idstring(effect), on, vko::ScriptRef(), {});
    }

    std::vector<std::unique_ptr<vko::px::BoxShapeDesc>> descs;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    int joints = 0;
    bool was_direct = false;
};

// The joints form a tree: b and c hang on a, and d on c. A share of 0.5 gives each of them 10 *
// 0.5 = 5, d as well, so the share is taken once and not again at each joint. A zero acceleration,
// as in still, queues nothing at all.
TEST_F(EffectPlay, ForcesReachTheBodyOnceAndItsShareTheJoinedBodies)
{
    const struct {
        const char *action;
        size_t target_items;
        float joined_force; // 0: no joined body touched
    } cases[] = {
        {"half", 1, 5.0f},
        {"none", 1, 0.0f},
        {"unshared", 1, 0.0f},
        {"still", 0, 0.0f},
    };
    Body &a = box({0, 0, 100});
    Body &b = box({50, 0, 100}, 10.0f, a.unit());
    Body &c = box({0, 50, 100}, 10.0f, a.unit());
    Body &d = box({0, 100, 100}, 10.0f, a.unit());
    join(a, b);
    join(a, c);
    join(c, d);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.action);
        // Empties the queue, so the counts below belong to this action alone.
        PhysicsQueue::instance()->run();
        // Goes round effects and scheduling: a lone instance of the action is applied straight to
        // a.
        std::unique_ptr<ActionInstance> played = manager().find_action(idstring(k.action))->make_instance();
        ASSERT_TRUE(played->apply_to_body(manager(), a, EffectTarget(), vko::ScriptRef()));
        ASSERT_EQ(forces_on(a), k.target_items);
        if (k.target_items != 0) {
            EXPECT_FLOAT_EQ(queued(a)[0].second, 10.0f);
        }
        for (Body *joined : {&b, &c, &d}) {
            if (k.joined_force == 0.0f) {
                EXPECT_EQ(forces_on(*joined), 0u);
                continue;
            }
            ASSERT_EQ(forces_on(*joined), 1u);
            EXPECT_EQ(queued(*joined)[0].first, PhysicsQueue::ADD_FORCE); // at the centre of mass
            EXPECT_FLOAT_EQ(queued(*joined)[0].second, k.joined_force);
        }
    }
    world->constraint_manager()->clear();
}

// After firing at 10, every2 is due at 12, 14 and 16, counted along the schedule and not from a
// late firing: 14.1 fires although only 1.6 s have passed since 12.5. Delays of 0, 0.0 and -1 fire
// once each, but only the one written as 0 counts as one-shot.
TEST_F(EffectPlay, PushesFireOnTheirScheduleAndOnlyOncePerUpdate)
{
    const struct {
        const char *action;
        std::vector<float> clock; // game times of successive updates
        std::vector<bool> fires;
        bool one_shot;
    } cases[] = {
        {"every2", {0.0f, 10.0f, 11.0f, 12.5f, 13.0f, 14.1f, 16.2f}, {false, true, false, true, false, true, true}, false},
        {"once", {5.0f, 6.0f}, {true, false}, true},
        {"once_float", {5.0f, 6.0f}, {true, false}, false},
        {"once_negative", {5.0f, 6.0f}, {true, false}, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.action);
        vko::TimerManager::instance()->game().reset();
        std::unique_ptr<ActionInstance> played = manager().find_action(idstring(k.action))->make_instance();
        EXPECT_EQ(played->is_one_shot(), k.one_shot);
        for (size_t i = 0; i < k.clock.size(); ++i) {
            SCOPED_TRACE(k.clock[i]);
            advance(k.clock[i] - float(vko::TimerManager::instance()->game().time()));
            const bool ready = played->is_ready(manager());
            EXPECT_EQ(ready, k.fires[i]);
            if (ready) {
                // Tells the instance that it has fired; from here on is_ready must answer false at
                // this same clock time.
                played->on_applied(manager());
                EXPECT_FALSE(played->is_ready(manager())); // never twice in one update
            }
        }
        EXPECT_EQ(played->is_finished(), std::string(k.action) != "every2");
    }
}

TEST_F(EffectPlay, SetVelocityBlendsTowardsTheTarget)
{
    Body &a = box({0, 0, 100});
    for (const auto &[e, expected] : {std::pair{1.0f, 300.0f}, std::pair{0.0f, 300.0f}}) { // then kept
        SCOPED_TRACE(e);
        // In the second turn this carries out the first turn's item, so the body already moves at
        // 300 and a blend of 0 keeps that speed. The queue holds metres per second, hence the
        // factor 100 below.
        PhysicsQueue::instance()->run();
        SetVelocityCollector blend(Vector3(300, 0, 0), e);
        blend.collect(&a);
        ASSERT_EQ(PhysicsQueue::instance()->size(), 1u); // queued either way
        EXPECT_EQ(PhysicsQueue::instance()->items()[0].kind, PhysicsQueue::SET_LINEAR_VELOCITY);
        EXPECT_FLOAT_EQ(PhysicsQueue::instance()->items()[0].with.values.vector_a.x * 100.0f, expected);
    }
}

// One world push over boxes in and out of a 3 m sphere at the origin.
TEST_F(EffectPlay, WorldActionsCullFreezeAndReachOnlyLooseBodiesInTheirShape)
{
    Body &inside = box({50, 0, 0});
    Body &outside = box({1000, 0, 0});
    Body &fixed = box({0, 100, 0}, 10.0f, nullptr, vko::BodyTemplate::MOTION_FIXED);
    Body &keyframed = box({0, -100, 0}, 10.0f, nullptr, vko::BodyTemplate::MOTION_KEYFRAMED);
    Body &own = box({0, 0, 50}, 10.0f, nullptr);
    play_on(*own.unit(), "world_push");
    // The push has a delay of 2 s and each step in this test is longer, so it is due in every
    // update. A missing force then comes from culling or from the target, not from the schedule.
    update_effects(10.0f);
    EXPECT_EQ(forces_on(inside), 1u);
    for (const Body *none : {&outside, &fixed, &keyframed, &own}) // nor the unit it was played on
        EXPECT_EQ(forces_on(*none), 0u);

    // Far from a point of culling a script set: nothing applied, shape bodies sleep once.
    PhysicsQueue::instance()->run();
    manager().set_point_of_culling({2500, 0, 0});
    update_effects(3.0f);
    update_effects(3.0f);
    size_t sleeps = 0;
    // Adds one for each sleep item on the inside box; two culled updates in a row may send only
    // one.
    for (const PhysicsQueue::Item &item : PhysicsQueue::instance()->items())
        sleeps += item.kind == PhysicsQueue::PUT_TO_SLEEP && item.actor.get() == inside.actor();
    EXPECT_EQ(sleeps, 1u);
    EXPECT_EQ(forces_on(inside), 0u);

    // Back in range: woken with 1.0, then pushed again.
    PhysicsQueue::instance()->run();
    manager().set_point_of_culling({100, 0, 0});
    update_effects(3.0f);
    bool woken = false;
    for (const PhysicsQueue::Item &item : PhysicsQueue::instance()->items())
        woken |= item.kind == PhysicsQueue::WAKE_UP && item.actor.get() == inside.actor() &&
                 item.with.values.float_a == 1.0f;
    EXPECT_TRUE(woken);
    EXPECT_EQ(forces_on(inside), 1u);
}

// With a period of 3 the queries fall on updates 1 and 4, so a box that enters at 2 is first
// pushed at 4 and in each update after. With 1500 the newcomer is already found at update 500,
// well before the written period is over.
TEST_F(EffectPlay, OneShotPushesIgnoreCullingAndRefreshPeriodsSpaceTheQueries)
{
    Body &inside = box({50, 0, 0});
    manager().set_point_of_culling({5000, 0, 0});
    play_at({0, 0, 0}, "world_once");
    update_effects(1.0f);
    EXPECT_EQ(forces_on(inside), 1u); // a fresh query, culled or not
    // The effects below are not one-shot and would be culled at that distance.
    manager().unset_point_of_culling();

    const struct {
        const char *effect;
        int updates;
        std::vector<int> reached; // updates (from 1) at which the newcomer is pushed
    } cases[] = {
        {"world_refresh3", 7, {4, 5, 6, 7}},
        {"world_refresh1500", 501, {500, 501}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.effect);
        // The effect of the case before would otherwise push this case's newcomer too.
        manager().stop_all();
        PhysicsQueue::instance()->run();
        play_at({0, 0, 0}, k.effect);
        Body *newcomer = nullptr;
        std::vector<int> reached;
        for (int i = 1; i <= k.updates; ++i) {
            if (i == 2)
                newcomer = &box({0, 150, 0}); // enters after the first query
            update_effects();
            if (newcomer != nullptr && forces_on(*newcomer) != 0)
                reached.push_back(i);
            // Run after each update, so a force found on the newcomer belongs to that update.
            PhysicsQueue::instance()->run();
        }
        EXPECT_EQ(reached, k.reached);
    }
}

TEST_F(EffectPlay, UnitAndBodyActionsServeTheirTargets)
{
    Body &a = box({0, 0, 0});
    Body &second = box({30, 0, 0}, 10.0f, a.unit());
    vko::Unit &owner = *a.unit();

    // A disabled unit gets nothing and keeps the push's schedule.
    owner.set_enabled(false);
    const int32_t pushing = play_on(owner, "unit_push");
    update_effects(1.0f);
    EXPECT_EQ(forces_on(a), 0u);
    owner.set_enabled(true);
    update_effects(0.1f);
    EXPECT_EQ(forces_on(a), 1u); // fires at once: nothing was scheduled while disabled
    manager().stop(pushing);

    PhysicsQueue::instance()->run();
    // The target is the unit, and the body action serves each body of its model.
    play_on(owner, "each_body");
    update_effects();
    EXPECT_EQ(forces_on(a), 1u);
    EXPECT_EQ(forces_on(second), 1u);
}

TEST_F(EffectPlay, ExpressionsSeeEachTargetAndBadValuesSkipOnlyThatTarget)
{
    Body &light = box({100, 0, 0}, 10.0f);
    Body &heavy = box({-100, 0, 0}, 40.0f); // 4e38 N: beyond a float
    Body &other = box({0, 100, 0}, 30.0f);
    play_at({0, 0, 0}, "world_nan");
    vko::testing::ChannelCapture err(vko::ERR);
    // Two updates queue two forces each on light and other, though other was made after heavy, and
    // the bad value is reported once rather than per update.
    update_effects();
    update_effects();
    EXPECT_EQ(err.text(), "[PhysicEffects] Bad value in action overflow of effect world_nan\n");
    EXPECT_EQ(forces_on(heavy), 0u);
    EXPECT_EQ(forces_on(light), 2u);
    EXPECT_EQ(forces_on(other), 2u);

    manager().stop_all();
    PhysicsQueue::instance()->run();
    vko::Unit &seen = *box({500, 0, 0}, 15.0f).unit();
    play_on(seen, "seeing");
    // The action starts in the first of these updates, so t is 0.25 in the second, not 0.75.
    update_effects(0.5f);
    update_effects(0.25f);
    ASSERT_EQ(forces_on(*seen.scene_model()->bodies()[0]), 2u);
    const PhysicsQueue::Item &last = PhysicsQueue::instance()->items().back();
    EXPECT_NEAR(last.with.values.vector_a.x, 0.25f + 15.0f, 1e-3f); // t + mass
    EXPECT_NEAR(last.with.values.vector_a.y, 8.0f, 1e-3f);           // 8000 cm³
    EXPECT_NEAR(last.with.values.vector_a.z, 2.4f, 1e-3f);           // 2400 cm²
}

// The steps bring the time to 0, 0.5, 1.1, 1.4 and 1.6 s. The action at 1 joins at 1.1, and the
// duration of 1.5 ends the effect at 1.6, so the action at 2 never starts.
TEST_F(EffectPlay, TheFrameStartsEndsAndRemovesOnTime)
{
    vko::Unit &target = *box({0, 0, 0}).unit();
    const int32_t staged = play_on(target, "staged");
    const struct {
        float step;
        size_t running;
        bool playing;
    } frames[] = {{0.0f, 1, true}, {0.5f, 1, true}, {0.6f, 2, true}, {0.3f, 2, true}, {0.2f, 0, false}};
    for (const auto &f : frames) {
        SCOPED_TRACE(f.step);
        update_effects(f.step);
        EXPECT_EQ(manager().is_playing(staged), f.playing);
        if (f.playing) {
            EXPECT_EQ(manager().instance(staged)->running.size(), f.running);
        }
    }

    // Duration 0: its push finishes in the first frame, leaves in the
    // second, and the effect ends in the frame after.
    const int32_t once = play_on(target, "short");
    for (const bool playing : {true, true, false}) {
        update_effects(0.1f);
        EXPECT_EQ(manager().is_playing(once), playing);
    }

    // An applied action of duration 2 ends after 2 s of game time.
    const int32_t lasting = play_on(target, "lasting");
    // The first step starts the action, so its age is 0, then 1.5, then 2.1 s, and it ends in the
    // third. The effect's instance is still there in that frame, with nothing running.
    for (const auto &[step, running] : {std::pair{1.0f, 1u}, std::pair{1.5f, 1u}, std::pair{0.6f, 0u}}) {
        update_effects(step);
        EXPECT_EQ(manager().instance(lasting)->running.size(), running);
    }
    manager().stop_all();

    // A position only leaves the unit variables as they were.
    manager().set_variable(EffectManager::UNIT, Vector3(7, 8, 9));
    play_at({1, 2, 3}, "seeing");
    update_effects();
    vko::ExpressionProgram program;
    manager().compile("unit", program);
    EXPECT_EQ(manager().evaluator().evaluate_vector3(program), Vector3(7, 8, 9));
}

TEST_F(EffectPlay, QueriesWithNothingRunningAnswerNothing)
{
    // Played but not yet updated, so no action has started that could answer.
    const int32_t id = play_at({0, 0, 0}, "staged");
    EXPECT_FALSE(manager().in_effect(id, Vector3(0, 0, 0)));
    EXPECT_EQ(manager().command(id, idstring("anything"), state(), 1, 0), 0);
    update_effects();
    EXPECT_EQ(manager().command(id, idstring("anything"), state(), 1, 0), 0); // a unit action takes none
}

// Played on a body and its unit: while the unit lives its model's bodies
// are served (it has none), once it is gone the body itself.
TEST_F(EffectPlay, ABodyActionWhoseUnitDiedReachesTheLiveBody)
{
    // The body is in no model, so the unit owns it without listing it among its model's bodies.
    // This is what keeps reaching it through the unit and reaching it directly apart below.
    std::unique_ptr<Body> body = loose_box({0, 0, 0});
    auto unit = std::make_unique<vko::Unit>();
    unit->adopt(*body);
    EffectTarget on;
    on.unit.assign(unit.get());
    on.body.assign(body.get());
    const int32_t id = manager().play(idstring("each_body"), on, vko::ScriptRef(), {});
    update_effects();
    EXPECT_EQ(forces_on(*body), 0u);

    body->set_owner(nullptr); // a unit lets go of no body outside its model
    unit.reset();
    update_effects();
    EXPECT_TRUE(manager().is_playing(id));
    const auto forces = queued(*body);
    ASSERT_EQ(forces.size(), 1u);
    EXPECT_FLOAT_EQ(forces[0].second, 10.0f);
}

TEST_F(EffectPlay, AWorldActionAnswersPointsAndEndsWhenItsTargetDies)
{
    auto object = std::make_unique<vko::Object3D>();
    object->set_local_position({1000, 0, 0});
    object->update_world_transform();
    EffectTarget on;
    on.object.assign(object.get());
    const int32_t id = manager().play(idstring("world_push"), on, vko::ScriptRef(), {});
    // A point query is answered by a running action, so one update has to come first.
    update_effects();
    const struct {
        Vector3 point;
        bool inside;
    } points[] = {{{1000, 0, 290}, true}, {{1000, 0, 310}, false}, {{0, 0, 0}, false}};
    // The 300 cm sphere is centred on the object: 290 away is inside, 310 is outside, and so is
    // the origin, 1000 away.
    for (const auto &p : points) {
        SCOPED_TRACE(p.point.z);
        EXPECT_EQ(manager().in_effect(id, p.point), p.inside);
    }
    object.reset();
    vko::testing::ChannelCapture err(vko::ERR);
    update_effects();
    EXPECT_EQ(err.text(), "[PhysicEffects] World action has no position (probably a destroyed unit/body) in action "
                          "every2 in effect world_push\n");
    // The update before this one reports the lost position; after this one the instance is gone.
    update_effects();
    EXPECT_FALSE(manager().is_playing(id));
}

// A mover unit with two bodies in the shape is one target: its mover is
// pushed (1 kg at 100 cm/s on 80 kg) and its bodies only through the unit,
// once each, never directly as well.
TEST_F(EffectPlay, AMoverUnitInTheShapeIsOneTargetAndItsBodiesAreNot)
{
    unit_types({{"walker", R"(<unit><mover name="a" type="mesh" size="60 0 180"/></unit>)"}});
    vko::Unit *walker = world->spawn_unit(idstring("walker"), {0, 0, 0}, {});
    ASSERT_NE(walker, nullptr);
    ASSERT_NE(walker->mover(), nullptr);
    Body &left = box({50, 0, 0}, 10.0f, walker);
    Body &right = box({-50, 0, 0}, 10.0f, walker);
    const int32_t id = play_at({0, 0, 0}, "world_push");
    update_effects(10.0f);
    EXPECT_EQ(forces_on(left), 1u);
    EXPECT_EQ(forces_on(right), 1u);
    auto *applied = dynamic_cast<WorldActionInstance *>(manager().instance(id)->running.at(0).get());
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->target_units.size(), 1u);
    // 100 * 2 / 81 is about 2.47 cm/s, the speed an 80 kg mass at rest takes from 1 kg at 100 cm/s
    // in an elastic collision.
    EXPECT_NEAR(walker->mover()->velocity().x, 100.0f * 2.0f / 81.0f, 1e-3f);
}

// A unit's forces reach its bodies but those that ignore unit physics;
// nothing reaches a disabled unit (its mover's share: unitmovers_test).
TEST_F(EffectPlay, UnitForcesSkipIgnoredBodiesAndDisabledUnits)
{
    Body &plain = box({0, 0, 0});
    vko::Unit &owner = *plain.unit();
    Body &ignoring = box({30, 0, 0}, 10.0f, &owner);
    ignoring.body_template().flags |= vko::BodyTemplate::IGNORE_UNIT_PHYSICS;
    const struct {
        const char *what;
        bool enabled;
        size_t items;
    } cases[] = {{"enabled", true, 1}, {"disabled", false, 0}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        PhysicsQueue::instance()->run();
        owner.set_enabled(k.enabled);
        // One item for each of the three calls. The angular acceleration counts too, because
        // queued takes in kinds up to ADD_TORQUE.
        owner.add_force({1, 0, 0});
        owner.push(1.0f, {1, 0, 0});
        owner.rot_accelerate({1, 0, 0});
        EXPECT_EQ(forces_on(plain), 3 * k.items);
        EXPECT_EQ(forces_on(ignoring), 0u);
    }
    owner.set_enabled(true);
}

} // namespace

namespace {

// The force field the effect's one running action holds, if any.
ForceFieldActionInstance *field_of(EffectManager &manager, int32_t id)
{
    // The answer is also null when several actions run or when the single one is no force field,
    // so null alone does not say that the effect has ended.
    EffectInstance *playing = manager.instance(id);
    if (playing == nullptr || playing->running.size() != 1)
        return nullptr;
    return dynamic_cast<ForceFieldActionInstance *>(playing->running.front().get());
}

TEST_F(EffectPlay, WithoutFluidsAForceFieldLastsItsDurationAndMakesNothing)
{
    // The clock reaches 0, 1 and 2.1 s against a duration of 2. The action lives out its time as
    // usual, though no field ever appears in the scene.
    const int32_t id = play_at({0, 0, 0}, "grow");
    for (const auto &[step, running] : {std::pair{0.0f, true}, std::pair{1.0f, true}, std::pair{1.1f, false}}) {
        SCOPED_TRACE(step);
        update_effects(step);
        ForceFieldActionInstance *field = field_of(manager(), id);
        EXPECT_EQ(field != nullptr, running);
        if (field != nullptr) {
            EXPECT_FALSE(field->force_field.alive());
        }
        EXPECT_EQ(scene().scene().force_field_count(), 0u);
    }
}

// Switches fluids on for the force fields. gtest constructs a fixture before it calls SetUp, so
// the attribute is already in place when SetUp runs.
class ForceFieldPlay : public EffectPlay {
protected:
    ForceFieldPlay() { physics_attributes = "physx_fluids=\"true\""; }
};

// The radius moves evenly from start to end over the 2 s duration and is read in metres: grow
// after 0.5 s is 100 + 400 * 0.25 = 200 cm, so 2, and shrink is 500 - 400 * 0.25 = 400 cm, so 4.
// The tube starts and ends at 50 cm and stays at 0.5.
TEST_F(ForceFieldPlay, TheFieldIsMadeOnceItsRadiusFollowsTheTimeAndStoppingReleasesIt)
{
    const struct {
        const char *effect;
        float after;
        vko::px::ForceFieldShapeType type;
        float radius;
    } cases[] = {
        {"grow", 1.0f, vko::px::FF_SHAPE_SPHERE, 3.0f},
        {"grow", 0.5f, vko::px::FF_SHAPE_SPHERE, 2.0f},
        {"shrink", 0.5f, vko::px::FF_SHAPE_SPHERE, 4.0f},
        {"tube", 0.5f, vko::px::FF_SHAPE_CAPSULE, 0.5f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.effect) + " after " + std::to_string(c.after));
        const int32_t id = play_at({100, 200, 300}, c.effect);
        // A step of zero starts the action without ageing it, so the later step alone decides the
        // radius.
        update_effects(0.0f);
        ForceFieldActionInstance *field = field_of(manager(), id);
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(field->force_field.alive());
        EXPECT_EQ(scene().scene().force_field_count(), 1u);
        EXPECT_FLOAT_EQ(field->force_field->pose().t.z, 3.0f);
        ASSERT_NE(field->inclusion_shape, nullptr);
        EXPECT_EQ(field->inclusion_shape->type(), c.type);
        if (c.type == vko::px::FF_SHAPE_CAPSULE) {
            EXPECT_FLOAT_EQ(field->inclusion_shape->height(), 3.0f);
        }
        update_effects(c.after);
        EXPECT_NEAR(field->inclusion_shape->radius(), c.radius, 1e-4f);
        manager().stop(id);
        // A field left behind here would break the count of 1 in the next case.
        EXPECT_EQ(scene().scene().force_field_count(), 0u);
    }
}

TEST_F(ForceFieldPlay, ABoxInsideIsDrivenOutwardAndOneOutsideIsNot)
{
    // The field's radius runs from 100 to 500 cm, so the first box begins within it and the second
    // lies beyond even its largest size.
    Body &inside = box({50, 0, 0});
    Body &outside = box({0, 800, 0});
    for (Body *body : {&inside, &outside}) // the mask group of the bodies the fields reach
        body->actor()->shape(0)->set_groups_mask({0x100, 0, 0, 0});
    play_at({0, 0, 0}, "grow");
    update_effects(0.0f);
    scene().update(0.1f);
    scene().step();
    // For a box at (50, 0, 0) outward from the origin is along x alone, so its y velocity stays at
    // zero.
    EXPECT_GT(inside.velocity().x, 1.0f);
    EXPECT_NEAR(inside.velocity().y, 0.0f, 1e-3f);
    EXPECT_NEAR(outside.velocity().x, 0.0f, 1e-3f);
    EXPECT_NEAR(outside.velocity().y, 0.0f, 1e-3f);
}

} // namespace
