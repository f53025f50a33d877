// The World's level physics: stepping through its update, the physics
// clock, its script methods for timing and quality, and the fluid managers
// scripts get from it; its units: spawned by type, deleted, and updated
// around the physics step.

#include "world/world.h"

#include "physics/body.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "physics/physxfluidmanager.h"
#include "scene/scenemodel.h"
#include "veskox/config/node.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/occlusionmanager.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/scene/animatable.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/script/luaerror.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/scene/object3d.h"
#include "world/unit.h"
#include "world/unithighlighter.h"
#include "world/unitmanager.h"

#include "tests/support/channelcapture.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/errortext.h"
#include "tests/support/mathscripts.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include "lua.h"

#include <iterator>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using vko::PhysicsScene;
using vko::World;

using WorldPhysics = vko::testing::WorldPhysics;

// Each case gets a new level, so its expectations can be read on their own. With the default step
// of 1/60 s and at most 3 steps a frame, 0.1 s would fill six steps but is cut to three, moving
// the clock by 3/60 = 0.05 s. A frame of 0.02 s makes one step, and a negative one makes none.
TEST_F(WorldPhysics, FramesStepTheSceneAndThePhysicsClock)
{
    start();
    struct Case {
        float dt;
        int32_t steps;
        double clock;
    } cases[] = {{0.1f, 3, 0.05}, {0.02f, 1, 1.0 / 60.0}, {-0.01f, 0, 0.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dt);
        // The new level brings a new scene, so neither the step count nor leftover time passes
        // from case to case. Without it the 0.02 s case would start from whatever the 0.1 s case
        // left behind.
        world->set_up_level({-100, -100, -100}, {100, 100, 100});
        vko::Timer &clock = vko::TimerManager::instance()->physics();
        // The physics clock belongs to the TimerManager and not to the scene, so setting up a
        // level gives no zero to measure from. Only the difference across the update is compared.
        const double before = clock.time();
        world->update(c.dt);
        EXPECT_EQ(scene().steps(), c.steps);
        EXPECT_NEAR(clock.time() - before, c.clock, 1e-6);
        // The current step is the frame time as it was passed in: 0.1 although only 0.05 s were
        // simulated, and -0.01 although nothing was.
        EXPECT_FLOAT_EQ(world->current_step(), c.dt);
        // When update returns, no simulation is in progress and the physics queue is in direct
        // mode, in frames that stepped and in the one that did not. Code that runs between frames
        // can count on both.
        EXPECT_FALSE(scene().simulating());
        EXPECT_TRUE(vko::PhysicsQueue::instance()->direct());
    }
    // The last case passed -0.01 s, and the accumulator must not keep it as a debt. Otherwise the
    // next frame would hold 0.02 - 0.01 = 0.01 s, less than a step, and leave 0.01 s over instead
    // of 0.02 - 1/60, about 0.0033 s.
    EXPECT_NEAR(scene().accumulator(), 0.0f, 1e-6f);
    world->update(0.02f);
    EXPECT_NEAR(world->physics_remainder(), 0.02f - 1.0f / 60.0f, 1e-6f);
    EXPECT_FLOAT_EQ(world->box_max().x, 100.0f);
    // The level's box reads back in the cm it was given, while the inner scene's gravity has the
    // size used with metres. Take care not to mix the two scales when comparing values from both.
    EXPECT_FLOAT_EQ(scene().scene().gravity().z, -9.82f);
}

TEST_F(WorldPhysics, TimingAndQualityFromScripts)
{
    start();
    // The type id reaches scripts as a userdata whose address is the id, so tostring prints
    // World::TYPE_ID in hex. Quality starts at 0 and reads back as it was set.
    expect_results({
        {"return World.type_name .. ' ' .. tostring(World.type_id)", "World userdata: 0xf5a7924e"},
        {"return World:physics_quality()", "0"},
        {"World:set_physics_quality(2) return World:physics_quality()", "2"},
    });
    const struct {
        const char *call, *error;
    } errors[] = {
        {"World:set_physics_timing(0, 3)", "[PhysicsScene::set_timings]: step_length must be greater than 0"},
        {"World:set_physics_timing(1/60, 0)", "[PhysicsScene::set_timings]: max_steps must be greater than 0"},
        {"World:set_physics_timing(1e-9, 1e9)", "[PhysicsScene::set_timings]: max_steps must be at most 100"},
    };
    // A rejected call has to leave both timings alone. The third case shows why both arguments are
    // checked before either is stored: its step_length of 1e-9 is positive and would pass, but
    // max_steps is over 100, and the step must still be 1/60 afterwards.
    for (const auto &e : errors) {
        SCOPED_TRACE(e.call);
        const std::string error = vko::testing::message_of<vko::LuaRuntimeError>([&] { run(e.call); });
        EXPECT_NE(error.find(e.error), std::string::npos) << error;
        EXPECT_FLOAT_EQ(scene().step_length(), 1.0f / 60.0f);
        EXPECT_EQ(scene().max_substeps(), 3);
    }
    // Both values change together in a call that passes the checks. From here a frame could
    // simulate at most 2 * 0.05 = 0.1 s.
    run("World:set_physics_timing(0.05, 2)");
    EXPECT_FLOAT_EQ(scene().step_length(), 0.05f);
    EXPECT_EQ(scene().max_substeps(), 2);
}

TEST_F(WorldPhysics, WithoutFluidsTheManagerDoesNothing)
{
    start();
    // Scripts get a manager even when fluids are off, so they can load and spawn without asking
    // first, and the calls simply return. The printed id drops its leading zeros: 0xb268a4 is the
    // 0x00B268A4 checked below.
    expect_results({
        {"return World:physx_fluid_manager().type_name", "NilPhysxFluidManager"},
        {"return tostring(World:physx_fluid_manager().type_id)", "userdata: 0xb268a4"},
        {"local m = World:physx_fluid_manager() m:load('water') "
         "m:spawn_emitter('water', Vector3(1, 2, 3), Rotation()) return 'done'",
         "done"},
    });
    const vko::PhysxFluidManagerInterface &manager = scene().fluid_manager();
    EXPECT_FALSE(manager.has_emitter(vko::idstring("water")));
    // Of these three ids the first is this manager's own. The other two are also answered by the
    // manager used when fluids are on, so code testing for them accepts either one.
    for (uint32_t id : {0x00B268A4u, 0xFA7B2FBFu, 0x0024AA91u})
        EXPECT_TRUE(manager.is_a(id)) << std::hex << id;
    // This is the id of the manager used with fluids on. Answering it here would let a caller cast
    // to PhysxFluidManager an object that is not one.
    EXPECT_FALSE(manager.is_a(0x7FB4630C));
}

TEST_F(WorldPhysics, WithFluidsCommandsWaitForTheFetchAndUnloadComesLast)
{
    start("physx_fluids=\"true\"");
    expect_results({
        {"return World:physx_fluid_manager().type_name", "PhysxFluidManager"},
        {"return tostring(World:physx_fluid_manager().type_id)", "userdata: 0x7fb4630c"},
    });
    // The cast holds only because the level was started with physx_fluids set. The scene's
    // accessor returns the interface, and the command queue is visible only on the concrete class.
    auto &manager = static_cast<vko::PhysxFluidManager &>(scene().fluid_manager());
    for (uint32_t id : {0x7FB4630Cu, 0xFA7B2FBFu, 0x0024AA91u})
        EXPECT_TRUE(manager.is_a(id)) << std::hex << id;
    EXPECT_FALSE(manager.is_a(0x00B268A4));
    // Both calls only queue. The commands keep the order in which the script gave them, load
    // before spawn, and no emitter exists until results are fetched.
    run("local m = World:physx_fluid_manager() m:load('water') m:spawn_emitter('water', Vector3(1, 2, 3), Rotation())");
    ASSERT_EQ(manager.commands().size(), 2u);
    EXPECT_EQ(manager.commands()[0].kind, vko::PhysxFluidManager::LOAD);
    EXPECT_EQ(manager.commands()[1].kind, vko::PhysxFluidManager::SPAWN);
    EXPECT_FLOAT_EQ(manager.commands()[1].position.y, 2.0f);
    EXPECT_FALSE(manager.has_emitter(vko::idstring("water")));
    // Fetching carries out the queue and empties it, which is the moment 'water' becomes loaded.
    // Calling it directly stands in for a whole frame.
    scene().fetch_results();
    EXPECT_TRUE(manager.commands().empty());
    EXPECT_TRUE(manager.loaded(vko::idstring("water")));
    run("World:physx_fluid_manager():load('water')"); // loaded already: nothing queued
    EXPECT_TRUE(manager.commands().empty());
    // The level's unload queues command 2 before the scene goes.
    std::vector<int> at_unload;
    // The watch is told the name of each stage it is called for. At "fetch" the queue still holds
    // what the unload put there, whereas after the teardown there would be nothing left to
    // inspect.
    PhysicsScene::teardown_watch = [&](const char *stage) {
        if (std::string(stage) == "fetch")
            for (const auto &command : manager.commands())
                at_unload.push_back(command.kind);
    };
    world->unload_level();
    // The watch is held by the class, not by one scene, and its lambda refers to the locals
    // at_unload and manager. Left in place, a later teardown would call it after those are gone.
    PhysicsScene::teardown_watch = nullptr;
    EXPECT_EQ(at_unload, (std::vector<int>{vko::PhysxFluidManager::UNLOAD}));
    // With the level gone the World has no scene, and scripts get nil instead of a fluid manager.
    // The manager reference above was reached through that scene, so it must not be used from here
    // on.
    EXPECT_EQ(world->physics_scene(), nullptr);
    EXPECT_EQ(run("return World:physx_fluid_manager()"), "nil");
}

} // namespace

namespace {

using UnitBodies = vko::testing::UnitBodies;

TEST_F(UnitBodies, AnAddedCrateFallsOntoAFixedFloorAndSleeps)
{
    const float skin = vko::PhysicsSettings::instance()->skin_width();
    vko::Unit &ground = floor_unit();
    // The crate's bottom starts 500 cm above the floor's top.
    vko::Unit &crate_unit = unit("crate_unit", {0, 0, 10 + 500 + 10});
    EXPECT_EQ(run("crate = crate_unit:add_body('crate', 'box', Vector3(50, 25, 10)) return crate.type_name"),
              "Body");
    EXPECT_EQ(run("return tostring(crate:name()) .. ' ' .. tostring(crate:dynamic())"),
              "crate true");
    ASSERT_EQ(crate_unit.scene_model()->bodies().size(), 1u);
    // Adding the body has set the model's counter to 10. Calls that are refused leave it at 0, as
    // the test of wrong arguments checks, so the counter tells an accepted body from a rejected
    // one.
    EXPECT_EQ(crate_unit.scene_model()->counter(), 10);
    EXPECT_EQ(ground.scene_model()->bodies().size(), 1u);
    ps3_name_collision::Body &crate = *crate_unit.scene_model()->bodies()[0];
    EXPECT_EQ(crate.unit(), &crate_unit);
    ASSERT_NE(crate.actor(), nullptr);

    // A fall of 500 cm under 9.82 m/s² lasts about one second. The other frames let the crate
    // settle and go to sleep, which the last check needs.
    frames(600);
    // The crate's box is grown by the skin.
    const float rest = 10 + 10 + skin;
    // The expected height is that of the box's centre: the floor's top at 10, plus the crate's
    // half height of 10, plus the skin. The tolerance is one skin width, so the result may lie
    // between no gap and a gap of two skins.
    EXPECT_NEAR(crate.root_position().z, rest, skin);
    EXPECT_TRUE(crate.actor()->is_sleeping());
}

// What the stand modifier asks of a unit for its feet: the first hit of a
// plain ray against the slots, or none.
TEST_F(UnitBodies, AUnitCastsItsFeetsRaysAgainstTheSlotsItIsGiven)
{
    vko::Unit &ground = floor_unit();
    vko::Unit &walker = managed_unit({0, 0, 100});
    struct Case {
        const char *name;
        vko::Vector3 from, to;
        vko::SlotMask slots;
        bool hit;
    };
    // The floor's top is at z 10. A ray from 100 to -100 crosses it, while one that ends at 50
    // stops 40 cm short. The second case takes the same path as the first and changes only the
    // mask, so a miss there can come from nothing but the slot.
    const Case cases[] = {
        {"down onto the floor", {0, 0, 100}, {0, 0, -100}, vko::SlotMask::all(), true},
        {"not the floor's slot", {0, 0, 100}, {0, 0, -100}, vko::SlotMask(ground.slot() + 1), false},
        {"stopping above it", {0, 0, 100}, {0, 0, 50}, vko::SlotMask::all(), false},
        {"beside it", {5000, 0, 100}, {5000, 0, -100}, vko::SlotMask::all(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The value is a marker no hit here could produce. On a miss cast_ray must return false
        // and leave the argument as it was, so callers may keep an earlier value in it.
        vko::Vector3 hit(-1, -1, -1);
        ASSERT_EQ(walker.cast_ray(c.from, c.to, c.slots, hit), c.hit);
        if (c.hit)
            EXPECT_NEAR(hit.z, 10.0f, 0.5f);
        else
            EXPECT_EQ(hit, vko::Vector3(-1, -1, -1));
    }
}

// Body:set_disable_collision_with_unit takes a unit: the crate then falls
// through that unit's floor. Nil, or a body where the unit belongs, changes
// nothing.
TEST_F(UnitBodies, ACrateMadeToIgnoreTheFloorsUnitFallsThroughIt)
{
    floor_unit();
    // The floor's unit comes last because it is the one argument that takes effect. The script
    // names used here are globals: 'crate' is the body made in this same case and 'ground' is the
    // floor's unit.
    for (const char *other : {"nil", "crate", "ground"}) {
        SCOPED_TRACE(other);
        vko::Unit &crate_unit = unit("crate_unit", {0, 0, 10 + 100 + 10});
        run("crate = crate_unit:add_body('crate', 'box', Vector3(50, 25, 10))");
        run(std::string("crate:set_disable_collision_with_unit(") + other + ")");
        ps3_name_collision::Body &crate = *crate_unit.scene_model()->bodies()[0];
        // The crate's centre starts at 120. Unhindered, it passes -100 after a fall of 220 cm,
        // about 0.67 s, while a crate that the floor still stops stays above 0. The two bounds
        // leave a wide margin between these outcomes.
        frames(120);
        if (std::string(other) == "ground")
            EXPECT_LT(crate.root_position().z, -100.0f);
        else
            EXPECT_GT(crate.root_position().z, 0.0f);
        crate.update_enabled(ps3_name_collision::Body::OWN_BIT, false, false); // out of the next case's way
    }
}

TEST_F(UnitBodies, WrongArgumentsAreScriptErrorsThatAddNothing)
{
    vko::Unit &crate_unit = unit("crate_unit", {0, 0, 100});
    // This call is also the last in the list below, where only the presence of an error is
    // checked. Here the text matters: it must name the body, so a script's author can find the bad
    // call.
    EXPECT_NE(vko::testing::message_of<std::exception>([&] { run("crate_unit:add_body('c', 'sphere', -50)"); })
                  .find("add_body: the shape of 'c' has no size"),
              std::string::npos);
    const char *calls[] = {
        "crate_unit:add_body()",
        "crate_unit:add_body('crate')",
        "crate_unit:add_body('crate', 'cube', Vector3(1, 1, 1))",
        "crate_unit:add_body('crate', 'box')",
        "crate_unit:add_body('crate', 'box', 5)",
        "crate_unit:add_body('crate', 'sphere', 'big')",
        "crate_unit:add_body('crate', 'box', Vector3(-50, 1, 1))",
        "crate_unit:add_body('crate', 'sphere', -50)",
    };
    for (const char *call : calls) {
        // The calls fail at different points: missing arguments, an unknown shape, a size of the
        // wrong type, a negative size. Whichever it is, no half-made body may stay in the model
        // and its counter must not move.
        SCOPED_TRACE(call);
        const std::string error = vko::testing::message_of<std::exception>([&] { run(call); });
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(crate_unit.scene_model()->bodies().empty());
        EXPECT_EQ(crate_unit.scene_model()->counter(), 0);
    }
}

} // namespace

namespace {

TEST_F(UnitBodies, SpawnedUnitsBelongToTheManagerUntilDeleted)
{
    unit_types({{"crate", ""}});
    EXPECT_EQ(run("u = World:spawn_unit('crate', Vector3(10, 20, 30), Rotation()) return u.type_name"), "Unit");
    EXPECT_EQ(run("return tostring(World:spawn_unit('', Vector3(), Rotation()))"), "nil");
    ASSERT_EQ(world->unit_manager()->units().size(), 1u);
    vko::Unit &spawned = *world->unit_manager()->units()[0];
    EXPECT_EQ(spawned.name(), vko::idstring("crate"));
    EXPECT_EQ(spawned.transform().translation(), vko::Vector3(10, 20, 30));
    ASSERT_NE(spawned.scene_model(), nullptr);
    EXPECT_EQ(spawned.scene_model()->unit(), &spawned);
    // A spawned unit takes bodies like any other.
    EXPECT_EQ(run("return u:add_body('crate', 'box', Vector3(50, 25, 10)).type_name"), "Body");
    EXPECT_EQ(spawned.scene_model()->bodies().size(), 1u);
    // The script's handle outlives the unit, and alive() is how a script finds that out. The
    // reference named spawned must not be read after this line.
    EXPECT_EQ(run("World:delete_unit(u) return tostring(u:alive())"), "false");
    EXPECT_TRUE(world->unit_manager()->units().empty());
    // Deleting it again, or nil, changes nothing.
    EXPECT_EQ(run("World:delete_unit(u) World:delete_unit(nil) return 'ok'"), "ok");
}

// What navigation sees of the World: units of script values held weakly,
// their handles and translations, none once a unit is gone.
TEST_F(UnitBodies, NavigationSeesUnitsWeaklyThroughTheWorld)
{
    unit_types({{"crate", ""}});
    run("u = World:spawn_unit('crate', Vector3(10, 20, 30), Rotation()) doomed = World:spawn_unit('crate', Vector3(),"
        " Rotation()) World:delete_unit(doomed)");
    vko::NavigationWorld *side = vko::NavigationWorld::instance();
    // The World has several base classes, so its NavigationWorld part may lie at another address
    // than the object itself. The cast yields the address of that part, which is what instance()
    // has to return.
    ASSERT_EQ(side, static_cast<vko::NavigationWorld *>(world.get()));
    vko::Unit *spawned = world->unit_manager()->units().at(0);
    lua_State *L = state();
    const struct {
        const char *global;
        vko::Unit *unit;
    } cases[] = {{"u", spawned}, {"doomed", nullptr}, {"World", nullptr}, {"nothing", nullptr}};
    // Only 'u' names a living unit. A handle whose unit was deleted, a script object that is not a
    // unit and an undefined global all give an empty weak pointer rather than an error.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.global);
        lua_getglobal(L, c.global);
        // weak_unit reads the value at the index and leaves the stack as it was, so the test pops
        // the global itself. The weak pointer no longer depends on the stack slot afterwards.
        const vko::WeakPointer<vko::Unit> weak = side->weak_unit(L, -1);
        lua_pop(L, 1);
        EXPECT_EQ(weak.get(), c.unit);
        const std::optional<vko::Vector3> at = side->unit_translation(weak);
        EXPECT_EQ(at.has_value(), c.unit != nullptr);
        if (at) {
            EXPECT_EQ(*at, vko::Vector3(10, 20, 30));
        }
        // push_unit leaves one value on the stack in either case, nil when there is no unit, and
        // lua_setglobal takes it off again. A living unit must come back equal to the handle the
        // script already holds.
        side->push_unit(L, weak);
        lua_setglobal(L, "pushed");
        EXPECT_EQ(run("return tostring(pushed == u)"), c.unit != nullptr ? "true" : "false");
    }
    lua_getglobal(L, "u");
    // This weak pointer is taken while the unit is alive and kept across the deletion. It must
    // turn null by itself, after which the translation is empty and a push gives nil.
    const vko::WeakPointer<vko::Unit> held = side->weak_unit(L, -1);
    lua_pop(L, 1);
    run("World:delete_unit(u)");
    EXPECT_EQ(held.get(), nullptr);
    EXPECT_FALSE(side->unit_translation(held).has_value());
    side->push_unit(L, held);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
}

// Units outlive the level: one set up again takes their bodies into its new
// scene, where they fall again, and deleting the unit afterwards touches
// nothing of the scenes that went. Their constraints go with the old level.
TEST_F(UnitBodies, ALevelSetUpAgainTakesTheUnitsBodiesAlong)
{
    unit_types({{"crate", ""}});
    run("u = World:spawn_unit('crate', Vector3(0, 0, 1000), Rotation()) "
        "crate = u:add_body('crate', 'box', Vector3(50, 25, 10)) "
        "u:make_ball_and_socket('joint', crate, nil)");
    vko::Unit &spawned = *world->unit_manager()->units()[0];
    ps3_name_collision::Body &crate = *spawned.scene_model()->bodies()[0];
    ASSERT_EQ(run("return tostring(u:is_constraint_enabled('joint'))"), "true");
    // The second round replaces a scene that was itself a replacement, so the bodies have to move
    // over from a scene they had been moved into, not only from the one they were made in.
    for (int level = 0; level < 2; ++level) {
        SCOPED_TRACE(level);
        world->set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
        EXPECT_TRUE(spawned.scene_model()->constraints().empty());
        ASSERT_NE(crate.actor(), nullptr);
        // The actor must belong to the scene just made. An actor left from the old one would point
        // into a scene that has been destroyed.
        EXPECT_EQ(&crate.actor()->scene(), &scene().scene());
        EXPECT_EQ(run("return tostring(crate:enabled())"), "true");
        const float start = crate.root_position().z;
        // Thirty frames of 1/60 s are half a second, in which a free fall covers about 120 cm. The
        // check asks for only 1 cm, enough to show that the new scene moves the body and that its
        // position follows.
        for (int i = 0; i < 30; ++i) {
            world->update(1.0f / 60.0f);
            crate.update_animation();
        }
        EXPECT_LT(crate.root_position().z, start - 1.0f) << "it falls in the new scene";
    }
    // The unit now goes after two scenes have come and gone, and its body goes with it: the
    // script's handle to the crate reports it is no longer alive.
    run("World:delete_unit(u)");
    EXPECT_TRUE(world->unit_manager()->units().empty());
    EXPECT_EQ(run("return tostring(crate:alive())"), "false");
}

// A unit spawned at a place that is not finite (a script's division by
// zero) is spawned there all the same; one warning names its type, and the
// caller's script stack follows, as Object3D's setters note such values.
TEST_F(UnitBodies, SpawningAtAPlaceThatIsNotFiniteWarnsOnce)
{
    unit_types({{"crate", ""}});
    const struct {
        const char *position;
        const char *warning; // "" for none
    } cases[] = {
        {"Vector3(10, 20, 30)", ""},
        {"Vector3(0/0, 20, 30)", "nan, 20, 30)"}, // whatever the sign of that nan
        {"Vector3(10, 1/0, 30)", "(10, inf, 30)"},
        {"Vector3(10, 20, -1/0)", "(10, 20, -inf)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.position);
        vko::testing::ChannelCapture warnings(vko::WRN);
        EXPECT_EQ(run(std::string("u = World:spawn_unit('crate', ") + c.position + ", Rotation()) return u.type_name"),
                  "Unit");
        const std::string text = warnings.text();
        if (*c.warning == '\0') {
            EXPECT_EQ(text, "");
            continue;
        }
        // Only the first line is the warning, since the script stack comes after it in the
        // captured text. It is checked by its beginning and its end, which leaves room between
        // them for a minus sign before nan.
        const std::string line = text.substr(0, text.find('\n'));
        EXPECT_EQ(line.rfind("[World] World:spawn_unit of 'crate' stores a value that is not finite (", 0), 0u) << text;
        EXPECT_EQ(line.substr(line.size() - std::string(c.warning).size()), c.warning);
        EXPECT_EQ(vko::testing::count_of(text, "[World]"), 1u);
        EXPECT_GT(text.size(), line.size() + 1) << "the script stack follows";
    }
    // All four spawns count, the three with values that are not finite included, because the
    // warning does not stop the spawn.
    EXPECT_EQ(world->unit_manager()->units().size(), std::size(cases));
}

} // namespace

namespace {

// What the watcher heard, one line per call.
constexpr const char *WATCHER = R"(
    heard = {}
    watcher = {}
    local function who(u, b) return tostring(u == crate_unit) .. ' ' .. tostring(b == crate) end
    function watcher:on_sleep(u, b, awake) heard[#heard + 1] = 'sleep ' .. who(u, b) .. ' ' .. tostring(awake) end
    function watcher:on_wake(u, b, awake) heard[#heard + 1] = 'wake ' .. who(u, b) .. ' ' .. tostring(awake) end
    function watcher:on_hit(...)
        local u, b, other_unit = ...
        hits = (hits or 0) + 1
        hit_line = select('#', ...) .. ' ' .. who(u, b) .. ' ' .. tostring(other_unit == ground)
    end
)";

TEST_F(UnitBodies, CallbackObjectsHearTheCrateSleepWakeAndHit)
{
    floor_unit();
    vko::Unit &crate_unit = unit("crate_unit", {0, 0, 10 + 500 + 10});
    run(WATCHER);
    run("crate = crate_unit:add_body('crate', 'box', Vector3(50, 25, 10)) "
        "crate:set_activate_tag('on_wake') crate:set_deactivate_tag('on_sleep') crate:set_collision_script_tag('on_hit') "
        "crate_unit:add_body_activation_callback(watcher) crate_unit:add_collision_callback(watcher)");
    EXPECT_EQ(run("return tostring(crate:unit() == crate_unit)"), "true");
    frames(600);
    // The crate's callbacks are queued while the physics runs and reach the watcher's tables only
    // when the queue is run. Reading 'heard' before this line would miss them.
    vko::pending_calls().run();
    // There is a single entry although the crate was awake from the start, so being created awake
    // is not reported as waking. The last word is the awake argument, false for falling asleep.
    EXPECT_EQ(run("return table.concat(heard, ',')"), "sleep true true false");
    // on_hit receives nine arguments, of which the first three are the unit, its body and the
    // other unit. The watcher keeps only the latest hit, so the number of contacts on the way does
    // not matter.
    EXPECT_EQ(run("return hit_line"), "9 true true true");

    // The push gives the sleeping crate an upward motion. That wakes it, and the report follows
    // after a single frame; 'heard' then holds the old entry and the new one.
    run("crate:push(10, Vector3(0, 0, 300))");
    frames(1);
    vko::pending_calls().run();
    EXPECT_EQ(run("return table.concat(heard, ',')"), "sleep true true false,wake true true true");

    // A disabled unit switches its bodies off and hears nothing.
    crate_unit.set_enabled(false);
    ps3_name_collision::Body &crate = *crate_unit.scene_model()->bodies()[0];
    EXPECT_EQ(run("return tostring(crate:enabled())"), "false");
    // on_sleep and on_wake are called directly, so the test does not depend on the simulation
    // producing them. With the unit disabled neither may add to the queue, hence the comparison of
    // its size.
    const size_t before = vko::pending_calls().size();
    crate.on_sleep();
    crate.on_wake();
    EXPECT_EQ(vko::pending_calls().size(), before);
    crate_unit.set_enabled(true);
    EXPECT_EQ(run("return tostring(crate:enabled())"), "true");
}

TEST_F(UnitBodies, WaterCallbackObjectsAreCalledAndStopAtTen)
{
    vko::Unit &swimmer = unit("swimmer", {0, 0, 100});
    // The script adds w and then nine empty tables, which makes ten, the limit. The call in the
    // first error case below is therefore the eleventh and the first to be refused.
    run("b = swimmer:add_body('b', 'sphere', 10) b:set_enter_water_script_tag('splash') "
        "w = {} function w:splash(u, body, water, entering, point, normal, v) "
        "splashed = tostring(u == swimmer) .. ' ' .. tostring(body == b) .. ' ' .. water .. ' ' .. "
        "tostring(entering) .. ' ' .. point.z .. ' ' .. normal.z end "
        "swimmer:add_water_callback(w) "
        "for i = 2, 10 do swimmer:add_water_callback({}) end"); // tables without the method let it pass
    ps3_name_collision::Body &body = *swimmer.scene_model()->bodies()[0];
    // Setting the state only queues the call to 'splash', which happens when the pending calls
    // run. The point's z of 50 and the normal's z of 1 come back at the end of the printed line.
    EXPECT_EQ(body.set_water_state(1.0f, vko::Vector3(0, 0, 50), vko::Vector3(0, 0, 1), vko::idstring("lake")), 1);
    vko::pending_calls().run();
    EXPECT_EQ(run("return splashed"), "true true lake true 50 1");

    const struct {
        const char *call, *error;
    } errors[] = {
        {"swimmer:add_water_callback({})", "[Unit] More than 10 water collision callbacks -- check for error."},
        {"swimmer:add_collision_callback(5)", "table expected"},
        {"swimmer:add_body_activation_callback()", "table expected"},
    };
    for (const auto &e : errors) {
        SCOPED_TRACE(e.call);
        const std::string error = vko::testing::message_of<std::exception>([&] { run(e.call); });
        EXPECT_NE(error.find(e.error), std::string::npos) << error;
    }
}

TEST_F(UnitBodies, TheFullAddBodyTakesATemplateAPlaceAndARotation)
{
    vko::Node settings;
    vko::Node::parse(settings, R"(<s><body_templates>
        <template name="lid" tag="from_template" sweep="true"/>
    </body_templates></s>)");
    // The templates are read into the PhysicsSettings instance, where add_body looks them up by
    // name. This has to come before the first call that names 'lid'.
    vko::PhysicsSettings::instance()->read(settings, "physics.xml");
    vko::Unit &box_unit = unit("box_unit", {0, 0, 0});
    // The quaternion (0, 0, 0.7071068, 0.7071068) is a quarter turn about z: 0.7071 is the sine
    // and cosine of 45 degrees, half the angle. The body's x axis therefore points along y, which
    // is why x().y reads 1.000.
    expect_results({
        {"b = box_unit:add_body('lid_object', 'lid', Vector3(10, 20, 300), 0, 0, 0.7071068, 0.7071068, "
         "'box', Vector3(5, 5, 5)) return b:name() .. ' ' .. b:tag()",
         "lid from_template"},
        {"local p = b:position() return p.x .. ' ' .. p.y .. ' ' .. p.z", "10 20 300"},
        {"return string.format('%.3f', b:rotation():x().y)", "1.000"},
    });
    ASSERT_EQ(box_unit.scene_model()->bodies().size(), 1u);
    ps3_name_collision::Body &lid = *box_unit.scene_model()->bodies()[0];
    // Two names are in play. The first argument names the body's root object, while the body
    // itself takes its name from the template.
    EXPECT_EQ(lid.root_object()->name(), vko::idstring("lid_object"));
    ASSERT_NE(lid.actor(), nullptr);
    EXPECT_FLOAT_EQ(lid.actor()->ccd_motion_threshold(), 1.5f); // the template's sweep

    const struct {
        const char *call, *error;
    } errors[] = {
        {"box_unit:add_body('o', 'nothing', Vector3(), 0, 0, 0, 1, 'box', Vector3(5, 5, 5))",
         "add_body: no body template named 'nothing'"},
        {"box_unit:add_body('o', 'lid', Vector3(0/0, 0, 0), 0, 0, 0, 1, 'box', Vector3(5, 5, 5))",
         "add_body: the place of 'o' is not finite"},
        {"box_unit:add_body('o', 'lid', Vector3(), 0, 0, 0, 1/0, 'box', Vector3(5, 5, 5))",
         "add_body: the place of 'o' is not finite"},
        {"box_unit:add_body('o', 'lid', Vector3(), 0, 0, 0, 1, 'cube', Vector3(5, 5, 5))", "Unknown shape type"},
    };
    // The body made above is still there, so every refused call must leave the count at exactly 1.
    // A bad rotation is reported in the same words as a bad position, both being the 'place'.
    for (const auto &e : errors) {
        SCOPED_TRACE(e.call);
        const std::string error = vko::testing::message_of<std::exception>([&] { run(e.call); });
        EXPECT_NE(error.find(e.error), std::string::npos) << error;
        EXPECT_EQ(box_unit.scene_model()->bodies().size(), 1u);
    }
}

} // namespace

namespace {

// The World's unit frame: spawning through the unit database, the passes
// of awake units around the physics step, and the extensions' updates.
class UnitFrames : public vko::testing::UnitBodies {
protected:
    // What deleted units left for deferred deletion goes while the World,
    // whose culling manager their highlights name, is still there.
    void TearDown() override
    {
        vko::GarbageCollector::instance().main_queue().delete_all();
        UnitBodies::TearDown();
    }
    // A spawned unit whose model keeps moving, so that it stays awake.
    vko::Unit &awake_unit(const char *type)
    {
        // spawn_unit answers null for a type the database does not know, so the type must have
        // been registered with unit_types before this is called.
        vko::Unit &unit = *world->spawn_unit(vko::idstring(type), {}, {});
        unit.scene_model()->mark_dirty(1000);
        // Refreshing applies the mark at once instead of leaving it to the moving test that an
        // update makes.
        unit.refresh_awake();
        EXPECT_TRUE(unit.awake());
        return unit;
    }
};

// Notes the physics clock each time its model's pass reaches it.
class ClockReader : public vko::Animatable {
public:
    void update_animation() override { seen.push_back(vko::TimerManager::instance()->physics().time()); }
    std::vector<double> seen;
};

TEST_F(UnitFrames, SpawningAsksTheUnitDatabaseAndMakesTheExtensions)
{
    unit_types({{"crate", R"(<unit slot="7"><extension name="count" class="Counted"/></unit>)"}});
    // The class named in the type's description is a global script table. It has to exist before
    // the spawn, because the extension is made, and its init run, inside spawn_unit.
    run("inits = 0 Counted = {} function Counted:init() inits = inits + 1 end");
    const struct {
        const char *type;
        const char *result;
        const char *err;
    } cases[] = {
        {"crate", "crate 7 1", ""},
        {"nothing", "nil", "[World:spawn_unit] Unknown unit type: nothing\n"},
        {"", "nil", "[World:spawn_unit] Unknown unit type: \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        vko::testing::ChannelCapture err(vko::ERR);
        run("inits = 0");
        // 'inits' is read after the spawn has returned, so the 1 in the expected text shows that
        // init ran exactly once and before the caller got the unit.
        EXPECT_EQ(run(std::string("local u = World:spawn_unit('") + c.type +
                      "', Vector3(), Rotation()) "
                      "return u and u:name() .. ' ' .. u:slot() .. ' ' .. inits or 'nil'"),
                  c.result);
        EXPECT_EQ(err.text(), c.err);
    }
    EXPECT_EQ(world->unit_manager()->units().size(), 1u);
}

// A unit deleted by an init while it is made, its own or one of a unit it
// spawns, is gone like any deleted unit: the spawn answers nil, the inits
// after that one never run, and the World goes on.
TEST_F(UnitFrames, AUnitDeletedWhileItsExtensionsAreMadeSpawnsAsNil)
{
    unit_types({{"crate", R"(<unit><extension name="count" class="Counted"/></unit>)"},
                {"fragile", R"(<unit><extension name="gone" class="Gone"/><extension name="count" class="Counted"/></unit>)"},
                {"parent", R"(<unit><extension name="parent" class="Parent"/><extension name="count" class="Counted"/></unit>)"},
                {"orphan", R"(<unit><extension name="orphan" class="Orphan"/></unit>)"}});
    run("Counted = {} function Counted:init() inits = inits + 1 end\n"
        "Gone = {} function Gone:init() World:delete_unit(self.unit) end\n"
        "Parent = {} function Parent:init() parent = self.unit child = World:spawn_unit('orphan', Vector3(), Rotation()) end\n"
        "Orphan = {} function Orphan:init() World:delete_unit(parent) end");
    // The unit counts add up over the cases. 'fragile' deletes itself and leaves 0. 'parent'
    // spawns an orphan whose init deletes the parent, so the orphan alone remains: 1. 'crate' is
    // added to it: 2. 'inits' stays 0 in the first two, as their second extension is never made.
    const struct {
        const char *type;
        const char *result;
        size_t units; // in the World afterwards
    } cases[] = {
        {"fragile", "nil 0", 0},
        {"parent", "nil 0 true", 1},
        {"crate", "crate 1", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        vko::testing::ChannelCapture err(vko::ERR);
        // 'child' is cleared so that only the case that spawns one prints its state.
        run("inits = 0 child = nil");
        EXPECT_EQ(run(std::string("local u = World:spawn_unit('") + c.type +
                      "', Vector3(), Rotation()) "
                      "return u and u:name() .. ' ' .. inits or 'nil ' .. inits .. (child and ' ' .. tostring(child:alive()) or '')"),
                  c.result);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(world->unit_manager()->units().size(), c.units);
    }
    // A frame is run to show that the World holds nothing of the units that vanished halfway
    // through their spawn. The two survivors are still and have no extension with an update, so
    // none is awake.
    world->update(1.0f / 60.0f);
    EXPECT_EQ(world->unit_manager()->awake_units().size(), 0u);
}

// The pass before physics sees the physics clock before the step, the pass
// after physics sees it after; paused, both see the same time.
TEST_F(UnitFrames, TheModelsPassesRunBeforeAndAfterThePhysicsStep)
{
    unit_types({{"crate", ""}});
    vko::Unit &unit = awake_unit("crate");
    ClockReader before, after;
    // The dummy marks where the list is divided: what stands before it runs in the pass before
    // physics, what stands after it in the pass after. The list takes the addresses of local
    // objects, so the World must not be updated once they are gone.
    unit.scene_model()->set_update_list({&before, vko::PhysicsDummyAnimatable::instance(), &after});
    const struct {
        float dt;
        double stepped;
    } cases[] = {{0.02f, 1.0 / 60.0}, {0.0f, 0.0}};
    // The first frame of 0.02 s makes one step and leaves about 0.0033 s, too little for another.
    // The second has no time at all, yet both passes still run once and see an unchanged clock.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dt);
        before.seen.clear();
        after.seen.clear();
        const double start = vko::TimerManager::instance()->physics().time();
        world->update(c.dt);
        ASSERT_EQ(before.seen.size(), 1u);
        ASSERT_EQ(after.seen.size(), 1u);
        EXPECT_DOUBLE_EQ(before.seen[0], start);
        EXPECT_NEAR(after.seen[0], start + c.stepped, 1e-6);
    }
}

// Once a frame with the World's step, inside its update or, when the
// context says so, in the late pass after it; never for a disabled unit.
TEST_F(UnitFrames, ExtensionsUpdateOnceAFrameInTheUpdateOrAfterIt)
{
    const struct {
        bool last, enabled;
        int in_update, in_late_pass;
    } cases[] = {
        {false, true, 1, 0},
        {false, false, 0, 0},
        {true, true, 0, 1},
        {true, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.last ? "last" : "with the units") + (c.enabled ? ", enabled" : ", disabled"));
        // The option is given when the world is started, so each case ends the running world and
        // starts another. Types, script globals and units must therefore be made again inside the
        // loop.
        TearDown();
        start("", c.last ? "update_extensions_last=\"true\"" : "");
        unit_types({{"crate", R"(<unit><extension name="count" class="Counted"/></unit>)"}});
        run("calls = 0 step = nil Counted = {} function Counted:update(unit, t, dt) calls = calls + 1 step = dt end");
        vko::Unit &unit = awake_unit("crate");
        // The unit is disabled only after awake_unit has returned, since that helper expects the
        // unit to be awake.
        unit.set_enabled(c.enabled);
        world->update(0.25f);
        EXPECT_EQ(run("return calls"), std::to_string(c.in_update));
        if (c.last) // as the Application's frame does
            world->update_extensions(1.0f, 0.25f);
        EXPECT_EQ(run("return calls"), std::to_string(c.in_update + c.in_late_pass));
        EXPECT_EQ(run("return tostring(step)"), c.in_update + c.in_late_pass > 0 ? "0.25" : "nil");
    }
}

// An extension may delete other units, awake or not, while the World goes
// through them; those deleted are not updated afterwards.
// A still unit sleeps, unless an extension of its has an update: that runs
// every frame the unit is enabled.
TEST_F(UnitFrames, AnExtensionWithAnUpdateKeepsAStillUnitUpdated)
{
    unit_types({{"crate", R"(<unit><extension name="count" class="Counted"/></unit>)"},
                {"barrel", R"(<unit><extension name="plain" class="Plain"/></unit>)"}});
    // The two classes differ only in whether they have an update function. Neither unit moves, so
    // that function alone decides which of them stays awake.
    run("calls = 0 Counted = {} function Counted:update() calls = calls + 1 end Plain = {}");
    vko::Unit &crate = *world->spawn_unit(vko::idstring("crate"), {}, {});
    vko::Unit &barrel = *world->spawn_unit(vko::idstring("barrel"), {}, {});
    for (int frame = 0; frame < 3; ++frame)
        world->update(0.25f);
    EXPECT_TRUE(crate.awake());
    EXPECT_FALSE(barrel.awake());
    EXPECT_EQ(run("return calls"), "3");
    // Disabling outweighs the update function: after the next frame the unit is no longer awake,
    // and its extension has not been called a fourth time.
    crate.set_enabled(false);
    world->update(0.25f);
    EXPECT_FALSE(crate.awake());
    EXPECT_EQ(run("return calls"), "3");
}

// Deleting units in the middle of the walk takes them out of the list being walked. The walk must
// neither call an extension of a unit already deleted nor skip over those that remain.
TEST_F(UnitFrames, AnExtensionsUpdateMayDeleteOtherUnits)
{
    unit_types({{"killer", R"(<unit><extension name="k" class="Killer"/></unit>)"},
                {"victim", R"(<unit><extension name="v" class="Victim"/></unit>)"}});
    run("victim_updates = 0 Killer = {} function Killer:update() for _, v in ipairs(victims) do "
        "World:delete_unit(v) end end Victim = {} function Victim:update() victim_updates = victim_updates + 1 end");
    // The killer is spawned first and is updated before the victims. Were it to come later,
    // victim_updates would not be 0. The victims' handles are stored as globals, because its
    // update reads the 'victims' table.
    awake_unit("killer");
    awake_unit("victim").push(state());
    lua_setglobal(state(), "first");
    awake_unit("victim").push(state());
    lua_setglobal(state(), "second");
    run("victims = {first, second}");
    world->update(1.0f / 60.0f);
    EXPECT_EQ(run("return victim_updates .. ' ' .. tostring(first:alive()) .. ' ' .. tostring(second:alive())"),
              "0 false false");
    EXPECT_EQ(world->unit_manager()->units().size(), 1u);
    EXPECT_EQ(world->unit_manager()->awake_units().size(), 1u);
}

// Deleting releases the unit's bodies at once, and takes it out of the
// slot walks and the highlighter; nothing happens the second time.
TEST_F(UnitFrames, DeletingReleasesTheBodiesAtOnce)
{
    unit_types({{"crate", R"(<unit slot="5"/>)"}});
    run("u = World:spawn_unit('crate', Vector3(0, 0, 100), Rotation()) b = u:add_body('b', 'sphere', 10)");
    vko::UnitManager &manager = *world->unit_manager();
    manager.unit_highlighter()->add_config({vko::idstring("selected"), {}});
    manager.unit_highlighter()->add_unit(manager.units()[0], vko::idstring("selected"));
    // The count is taken with the sphere's actor still in the scene. Both rounds expect one less
    // than this, so the first deletion must take the actor out straight away and the second must
    // not take out another.
    const uint32_t actors = scene().scene().actor_count();
    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE(time);
        run("World:delete_unit(u)");
        EXPECT_EQ(run("return tostring(u:alive()) .. ' ' .. tostring(b:alive())"), "false false");
        EXPECT_TRUE(manager.units_in_slot(5).empty());
        EXPECT_TRUE(manager.unit_highlighter()->entries().empty());
        EXPECT_EQ(scene().scene().actor_count(), actors - 1);
    }
    // A frame after the deletion shows that the update copes with a World whose only unit and body
    // have gone.
    world->update(1.0f / 60.0f);
}

// A load unloads first (logged each time, every unit deleted), then sets
// up a level of the box its description gave, ±100000 cm by default.
TEST_F(UnitBodies, LoadingTheWorldUnloadsItAndSetsUpTheLevelsBox)
{
    unit_types({{"crate", ""}});
    run("World:spawn_unit('crate', Vector3(), Rotation()) World:spawn_unit('crate', Vector3(5, 0, 0), Rotation())");
    ASSERT_EQ(world->unit_manager()->units().size(), 2u);

    const vko::Vector3 far(100000, 100000, 100000);
    struct Case {
        const char *attributes; // of the description's load_scene; none: no description
        vko::Vector3 lower;
        vko::Vector3 upper;
    } cases[] = {
        {nullptr, vko::Vector3() - far, far},
        {"world_min='-10 -20 -30' world_max='40 50 60'", {-10, -20, -30}, {40, 50, 60}},
        {"world_max='1 2'", vko::Vector3() - far, far},
        {"", vko::Vector3() - far, far},
        {nullptr, vko::Vector3() - far, far},
    };
    int level = 0;
    // A box with too few numbers, '1 2', counts as none and gives the default. The default cases
    // that follow the custom box show that a level's bounds do not carry over into the next load.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes ? c.attributes : "none");
        const std::string path = "levels/level" + std::to_string(level++) + ".xml";
        if (c.attributes != nullptr) {
            vko::VirtualFileSystem &tree = *vko::VirtualFileSystem::instance(); // lists the disk once
            std::filesystem::create_directories(physics->dir.path() + "levels");
            tree.refresh("levels");
            physics->dir.write(path, std::string("<scene><load_scene ") + c.attributes + "/></scene>");
            tree.refresh(path);
        }
        vko::testing::ChannelCapture info(vko::INF);
        // Every load must log exactly one unload, also when there was no unit left to delete. The
        // capture starts just before the load so that earlier messages are not counted.
        world->load(path);
        EXPECT_EQ(vko::testing::count_of(info.text(), "[World:unload]Called!\n"), 1u);
        EXPECT_TRUE(world->unit_manager()->units().empty());
        ASSERT_NE(world->physics_scene(), nullptr);
        EXPECT_TRUE(world->box_min() == c.lower);
        EXPECT_TRUE(world->box_max() == c.upper);
        EXPECT_EQ(run("return World:physx_fluid_manager().type_name"), "NilPhysxFluidManager");
    }
    // Unloading from a script removes the scene and the fluid manager, but the World object itself
    // stays usable: it still answers as its own scene and keeps its methods.
    run("World:unload()");
    EXPECT_EQ(world->physics_scene(), nullptr);
    EXPECT_EQ(run("return tostring(World:physx_fluid_manager())"), "nil");
    EXPECT_EQ(run("return World:scene() == World and type(World.get_object)"), "function");
}

// A load whose files fail their checks is a script error naming the file,
// raised before the unload: the units, the level's physics and its box stay.
TEST_F(UnitBodies, AFailedLoadLeavesTheLevelAndItsUnits)
{
    unit_types({{"crate", ""}});
    vko::VirtualFileSystem &tree = *vko::VirtualFileSystem::instance(); // lists the disk once
    const auto write = [&](const std::string &path, const std::string &bytes) {
        std::filesystem::create_directories(std::filesystem::path(physics->dir.path() + path).parent_path());
        // For "levels/good.xml" this refreshes "levels", the part before the first slash, so the
        // directory is known before the file is written into it. The second refresh then makes the
        // file itself visible.
        tree.refresh(path.substr(0, path.find('/')));
        physics->dir.write(path, bytes);
        tree.refresh(path);
    };
    write("levels/good.xml", "<scene><load_scene world_min='-10 -20 -30' world_max='40 50 60'/></scene>");
    world->load("levels/good.xml");
    run("World:spawn_unit('crate', Vector3(), Rotation())");
    ASSERT_EQ(world->unit_manager()->units().size(), 1u);
    // Both pointers are kept only to be compared. If a failed load had rebuilt the level or the
    // units, even with equal contents, the addresses would be expected to differ.
    vko::Unit *crate = world->unit_manager()->units()[0];
    const PhysicsScene *level = world->physics_scene();
    const struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        const char *named; // by the error
    } cases[] = {
        {"a cut description", {{"levels/bad.xml", "<scene><load_scene world_min='-1 -1 -1'"}}, "levels/bad.xml"},
        {"a scene file that is no model file",
         {{"levels/bad.xml", "<scene><load_scene file='models\\notes.vesko' world_min='-1 -1 -1'/></scene>"},
          {"models/notes.vesko", "no objects here"}},
         "models/notes.vesko"},
    };
    // The first description is cut off and fails while being read. The second is well formed, but
    // the model file it names is not, so that file must be examined before anything is unloaded.
    // The error gives its path with a forward slash although the description wrote a backslash.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[path, bytes] : c.files)
            write(path, bytes);
        vko::testing::ChannelCapture info(vko::INF);
        const std::string error = vko::testing::error_of(state(), "World:load('levels/bad.xml')");
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(vko::testing::count_of(info.text(), "[World:unload]Called!"), 0u);
        EXPECT_EQ(world->unit_manager()->units(), std::vector<vko::Unit *>{crate});
        EXPECT_EQ(world->physics_scene(), level);
        // Both bad descriptions ask for a world_min of -1 on each axis. Finding the old values
        // shows that a box read from a failed load is not taken over.
        EXPECT_TRUE(world->box_min() == vko::Vector3(-10, -20, -30));
    }
}

// Drawn as a viewport draws it: the occluder box in front of the camera is
// chosen, the one behind it is not, and the environment is put back.
TEST_F(WorldPhysics, RenderingTheWorldSelectsTheOccludersInView)
{
    start();
    vko::RenderingEnvironment environment(false);
    vko::Camera camera;
    camera.update_animation();
    // The occluder is placed 500 cm along +y, on the side the camera at the origin looks towards.
    // The other one keeps the same axes and is moved to -500, so only its position sets the two
    // apart.
    const vko::Matrix4 facing(vko::Vector3(1, 0, 0), vko::Vector3(0, -1, 0), vko::Vector3(0, 0, -1),
                              vko::Vector3(0, 500, 0));
    vko::Matrix4 behind = facing;
    behind.set_translation(vko::Vector3(0, -500, 0));
    vko::OcclusionManager &occlusion = *world->occlusion_manager();
    // The order of adding matters: the box behind the camera becomes occluder 0 and the one in
    // front occluder 1, the index used at the end.
    occlusion.add_occluder(behind, {100, 0, 100}, true);
    occlusion.add_occluder(facing, {100, 0, 100}, true);

    struct Case {
        vko::Camera *camera;
        size_t volumes;
    } cases[] = {{nullptr, 0}, {&camera, 1}};
    // Without a camera there is no view to choose for, so no volume results. The second case must
    // find one volume and not two, which shows that the box behind is left out.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volumes);
        environment.current().camera = c.camera;
        // No device is passed: the occluders are chosen all the same, which lets this run without
        // a renderer.
        world->render(nullptr);
        ASSERT_EQ(occlusion.volumes().size(), c.volumes);
        // The World sets these fields for the time of its render only. They must be null again,
        // and the camera must be the one the case supplied, or the next thing drawn with this
        // environment would see this World's state.
        EXPECT_EQ(environment.current().occlusion_manager, nullptr);
        EXPECT_EQ(environment.current().scene_1, nullptr);
        EXPECT_EQ(environment.current().camera, c.camera);
    }
    // The count alone would not tell which box was chosen. The expected frustum is built from
    // occluder 1 as seen from the origin, and its first plane is compared with that of the chosen
    // volume.
    const vko::OccluderFrustum expected = vko::occluder_frustum(occlusion.occluders()[1], vko::Vector3());
    EXPECT_TRUE(occlusion.volumes()[0].planes[0].normal == expected.planes[0].normal);
}

} // namespace
