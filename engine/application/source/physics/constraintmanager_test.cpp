// Constraints in a running World: the manager made with the level, units
// making and switching constraints from scripts, the bodies' walks over
// them, joints breaking in the World's fetch, and bodies or units going.

#include "physics/constraintmanager.h"

#include "physics/body.h"
#include "physics/physicsqueue.h"
#include "veskox/config/node.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"

#include "tests/support/channelcapture.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace {

using ps3_name_collision::Body;
using vko::ConstraintManager;
using vko::idstring;
using vko::Vector3;
using vko::testing::ChannelCapture;

// What an object file's constraints are made against: the bodies of one
// scene model by name.
struct ModelScene : vko::ConstraintScene {
    // Held by reference: the model must outlive this object, which instantiate keeps to by making
    // it on the stack.
    const ps3_name_collision::SceneModel &model;
    explicit ModelScene(const ps3_name_collision::SceneModel &m) : model(m) {}
    vko::ConstraintBody *find_body(idstring name) const override
    {
        // The first body of that name wins, and an unknown name gives null.
        for (const auto &body : model.bodies())
            if (body->name() == name)
                return &body->constraint_side();
        return nullptr;
    }
    // The constraints made here name bodies only, so no lookup of objects is needed.
    const vko::Object3D *find_object(idstring) const override { return nullptr; }
    idstring unit_name() const override { return idstring("unit"); }
};

// Gives each test a world with units and a way into their constraints. Scripts or instantiate make
// the constraints, id_of turns a name in the unit's list into the manager's id, and the manager is
// then asked directly whether a joint exists. Bodies outside any unit are kept in loose.
class UnitConstraints : public vko::testing::UnitBodies {
protected:
    // Needs a loaded level: the world has no manager after unload_level, and the pointer is
    // followed unchecked.
    ConstraintManager &manager() { return *world->constraint_manager(); }
    Body &body(vko::Unit &u, size_t index) { return *u.scene_model()->bodies().at(index); }
    // Answers the first entry of that name, or -1, which the manager refuses as an id.
    int32_t id_of(vko::Unit &u, const char *name)
    {
        for (const auto &[entry, id] : u.scene_model()->constraints())
            if (entry == idstring(name))
                return id;
        return -1;
    }
    // Constraint elements made for the unit's model, as its object file would.
    void instantiate(vko::Unit &u, const std::string &xml)
    {
        vko::Node node;
        vko::Node::parse(node, "<constraints>" + xml + "</constraints>");
        // The new ids land in the model's own list of constraints, the same one the script calls
        // look names up in.
        const ModelScene scene(*u.scene_model());
        vko::ConstraintsInit::from_node(node).instantiate(&scene, vko::Matrix4::identity(),
                                                           u.scene_model()->constraints());
    }
    // A body of the template that no unit adopts: it has no actor.
    Body &loose_body(const vko::BodyTemplate &tmpl)
    {
        ps3_name_collision::BodyShapes shapes;
        // The shape is passed by address, so the fixture's box has to stay in place while the body
        // is made.
        shapes.shapes.push_back({&box, tmpl.name, true});
        loose.push_back(std::make_unique<Body>(scene(), shapes, tmpl, &origin, false));
        return *loose.back();
    }
    void TearDown() override
    {
        // The loose bodies were made in scene(), so they go before the base class tears its world
        // down.
        loose.clear();
        UnitBodies::TearDown();
    }

    vko::px::BoxShapeDesc box;
    vko::Object3D origin;
    std::vector<std::unique_ptr<Body>> loose;
};

// Follows the manager through a level's life: made with it, replaced by a fresh one with the next
// level, and gone after the unload.
TEST_F(UnitConstraints, TheWorldMakesTheManagerWithItsLevelAndDropsItAtUnload)
{
    ASSERT_NE(world->constraint_manager(), nullptr);
    EXPECT_EQ(ConstraintManager::instance(), world->constraint_manager());
    vko::Unit &u = unit("u", {0, 0, 500});
    run("u:make_ball_and_socket('both_world', nil, nil)");
    ASSERT_EQ(u.scene_model()->constraints().size(), 1u);
    EXPECT_FALSE(manager().in_scene(0)); // no body: no joint
    world->set_up_level({-100, -100, -100}, {100, 100, 100}); // a new level: a new, empty manager
    EXPECT_EQ(ConstraintManager::instance(), world->constraint_manager());
    // Id 0 was in use in the old manager, but the new table is empty, so the same id is now out of
    // range and raises.
    EXPECT_THROW(manager().is_enabled(0), vko::ErrorWithCStack);
    world->unload_level();
    EXPECT_EQ(world->constraint_manager(), nullptr);
    EXPECT_EQ(ConstraintManager::instance(), nullptr);
    ChannelCapture wrn(vko::WRN);
    // Without a manager the question is still answered, with false, while making a constraint
    // raises an error that names the missing level.
    EXPECT_EQ(run("return tostring(u:is_constraint_enabled('both_world'))"), "false");
    EXPECT_NE(vko::testing::message_of<std::exception>([&] { run("u:make_ball_and_socket('late', nil, nil)"); })
                  .find("make_ball_and_socket: the World has no level"),
              std::string::npos);
    units.clear(); // its constraints went with the level
}

// Makes one constraint to the world and one between two bodies, then checks the stored values, the
// switching and the answer to an unknown name.
TEST_F(UnitConstraints, ScriptsMakeSwitchAndNameConstraints)
{
    vko::Unit &u = unit("u", {0, 0, 500});
    run("a = u:add_body('a', 'box', Vector3(10, 10, 10)) b = u:add_body('b', 'box', Vector3(10, 10, 10))");
    run("u:make_limited_hinge('door', a, nil, Vector3(50, 0, 500), Vector3(0, 1, 0), -30, 30, 0.5)");
    run("u:make_ball_and_socket('ball', a, b, Vector3(0, 0, 520), Vector3(0, 0, 480))");
    const auto &list = u.scene_model()->constraints();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, idstring("door"));
    EXPECT_EQ(list[1].first, idstring("ball"));
    const int32_t door = list[0].second, ball = list[1].second;
    EXPECT_EQ(manager().name(door), idstring("limited_hinge"));
    EXPECT_EQ(manager().name(ball), idstring("ball_and_socket"));
    EXPECT_TRUE(manager().in_scene(door));
    EXPECT_TRUE(manager().in_scene(ball));
    EXPECT_EQ(manager().constraint(door).body_a, &body(u, 0).constraint_side());
    EXPECT_EQ(manager().constraint(door).body_b, nullptr); // nil is the world
    EXPECT_EQ(manager().constraint(ball).pivot_b, Vector3(0, 0, 480));
    EXPECT_FLOAT_EQ(manager().constraint(door).friction, 0.5f);

    // Disabling and enabling are each asked twice in a row: the second call finds the flag already
    // set and returns before it reaches the joint.
    expect_results({
        {"return tostring(u:is_constraint_enabled('door'))", "true"},
        {"u:disable_constraint('door') return tostring(u:is_constraint_enabled('door'))", "false"},
        {"u:disable_constraint('door') return tostring(u:is_constraint_enabled('door'))", "false"},
        {"u:enable_constraint('door') return tostring(u:is_constraint_enabled('door'))", "true"},
        {"u:enable_constraint('door') return tostring(u:is_constraint_enabled('door'))", "true"},
    });
    // The joint is back after a round of disable and enable, made again from the description that
    // create had restored.
    EXPECT_TRUE(manager().in_scene(door));
    run("u:disable_constraint('door')");
    EXPECT_FALSE(manager().in_scene(door));

    ChannelCapture wrn(vko::WRN);
    EXPECT_EQ(run("u:enable_constraint('nope') u:disable_constraint('nope') "
                  "return tostring(u:is_constraint_enabled('nope'))"),
              "false");
    // Three calls with an unknown name give three warnings; none of them raises, and the question
    // is answered with false.
    EXPECT_EQ(vko::testing::count_of(wrn.text(), "[SceneModel] Constraint not found nope"), 3u);
}

TEST_F(UnitConstraints, WrongScriptArgumentsRaiseAndAddNothing)
{
    vko::Unit &u = unit("u", {0, 0, 500});
    run("a = u:add_body('a', 'box', Vector3(10, 10, 10))");
    // The hinge needs eight arguments and gets seven and then nine; the ball and socket gets two
    // of its three. The rest have the right count but a wrong value: 0/0 is not a number in Lua, 5
    // is no vector and a string is no body.
    const std::pair<const char *, const char *> cases[] = {
        {"u:make_limited_hinge('h', a, nil, Vector3(), Vector3(0, 0, 1), -10, 10)",
         "[ConstraintManager] Need 8 arguments to make a limited hinge."},
        {"u:make_limited_hinge('h', a, nil, Vector3(), Vector3(0, 0, 1), -10, 10, 0, 0)",
         "[ConstraintManager] Need 8 arguments to make a limited hinge."},
        {"u:make_ball_and_socket('b', a)", "[ConstraintManager] Need 3 arguments to make a ball and socket constraint."},
        {"u:make_limited_hinge('h', a, nil, Vector3(), Vector3(0, 0, 1), 0/0, 10, 0)",
         "[ConstraintManager] Angle is not a number in constraint h"},
        {"u:make_limited_hinge('h', a, nil, 5, Vector3(0, 0, 1), -10, 10, 0)", "Vector3"},
        {"u:make_ball_and_socket('b', a, 'not a body')", "bad argument"},
    };
    for (const auto &[call, error] : cases) {
        SCOPED_TRACE(call);
        // The call is run a second time to print its message only when the expectation fails.
        EXPECT_NE(vko::testing::message_of<std::exception>([&] { run(call); }).find(error), std::string::npos)
            << vko::testing::message_of<std::exception>([&] { run(call); });
        // A refused call must not leave its name in the unit's list, or later lookups would find a
        // constraint that was never made.
        EXPECT_TRUE(u.scene_model()->constraints().empty());
    }
}

// Tells the two walks apart: constraints() lists those directly on a body, while
// constrained_bodies() goes on from body to body.
TEST_F(UnitConstraints, BodyWalksFollowEnabledConstraintsInModelOrder)
{
    unit("u", {0, 0, 500});
    run("a = u:add_body('a', 'box', Vector3(10, 10, 10)) b = u:add_body('b', 'box', Vector3(10, 10, 10)) "
        "c = u:add_body('c', 'box', Vector3(10, 10, 10)) d = u:add_body('d', 'box', Vector3(10, 10, 10))");
    // The links form a chain a-b-c-d whose last link is off. They are made out of that order on
    // purpose of the test: the results must follow the order of making.
    run("u:make_ball_and_socket('bc', b, c) u:make_ball_and_socket('to_world', a, nil) "
        "u:make_ball_and_socket('ab', a, b) u:make_ball_and_socket('cd', c, d) u:disable_constraint('cd')");
    run("function names(t) local s = {} for i, x in ipairs(t) do s[i] = tostring(x) end "
        "return table.concat(s, ' ') end "
        "function bodies(t) local s = {} for i, x in ipairs(t) do s[i] = tostring(x:name()) end "
        "return table.concat(s, ' ') end");
    // From a, 'ab' leads to b and 'bc' on to c, hence "b c"; 'to_world' adds a constraint but no
    // body. From b, 'bc' was made before 'ab', hence "c a". With 'bc' off the chain falls into two
    // halves, so a reaches b alone, and d reaches c alone once 'cd' is on.
    expect_results({
        {"return bodies(a:constrained_bodies())", "b c"},
        {"return bodies(b:constrained_bodies())", "c a"},
        {"return bodies(d:constrained_bodies())", ""},
        {"return names(a:constraints())", "to_world ab"},
        {"return names(b:constraints())", "bc ab"},
        {"return names(d:constraints())", ""},
        {"u:disable_constraint('bc') return bodies(a:constrained_bodies()) .. '|' .. names(c:constraints())", "b|"},
        {"u:enable_constraint('cd') return bodies(d:constrained_bodies())", "c"},
    });
    // A body of no unit has nothing to walk.
    vko::BodyTemplate tmpl;
    tmpl.name = idstring("stray");
    loose_body(tmpl).push(state());
    lua_setglobal(state(), "stray");
    // Both walks give an empty table and not nil, so a script can loop over the result without a
    // test; the type and the two lengths join up to "table00".
    EXPECT_EQ(run("return type(stray:constrained_bodies()) .. #stray:constrained_bodies() .. #stray:constraints()"),
              "table00");
}

// Checks the answers that create builds on. Fixed and editable bodies stand for the world. A
// keyframed one is neither dynamic nor the world: it enters a joint as an actor, but a joint is
// made only if the other side is dynamic.
TEST_F(UnitConstraints, BodySidesFollowTheirTemplates)
{
    struct Case {
        const char *name;
        int32_t motion;
        uint32_t flags;
        bool dynamic, joins_world, hardware;
    } cases[] = {
        {"dynamic", vko::BodyTemplate::MOTION_DYNAMIC, 0, true, false, false},
        {"fixed", vko::BodyTemplate::MOTION_FIXED, 0, false, true, false},
        {"editable", vko::BodyTemplate::MOTION_EDITABLE, 0, false, true, false},
        {"keyframed", vko::BodyTemplate::MOTION_KEYFRAMED, 0, false, false, false},
        {"hardware", vko::BodyTemplate::MOTION_DYNAMIC, vko::BodyTemplate::HARDWARE, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::BodyTemplate tmpl;
        tmpl.name = idstring(c.name);
        tmpl.motion = c.motion;
        tmpl.flags = c.flags;
        Body &b = loose_body(tmpl);
        const vko::ConstraintBody &side = b.constraint_side();
        EXPECT_EQ(side.is_dynamic(), c.dynamic);
        EXPECT_EQ(side.joins_world(), c.joins_world);
        EXPECT_EQ(side.hardware(), c.hardware);
        EXPECT_EQ(side.body_name(), idstring(c.name));
        // No unit has adopted these bodies, so there is no actor, though the other answers come
        // from the template and are there already.
        EXPECT_EQ(side.constraint_actor(), nullptr);
        // of_side leads back from the side to its body and passes null through as null.
        EXPECT_EQ(Body::of_side(&side), &b);
    }
    EXPECT_EQ(Body::of_side(nullptr), nullptr);
}

// The body starts 50 from the pivot at the same height, so gravity swings it down around the Y
// axis. Limits of 170 degrees each way keep the hinge from stopping it early.
TEST_F(UnitConstraints, AHingeToTheWorldHoldsUntilDisabled)
{
    vko::Unit &u = unit("u", {0, 0, 500});
    run("a = u:add_body('a', 'box', Vector3(10, 10, 10))");
    run("u:make_limited_hinge('hang', a, nil, Vector3(50, 0, 500), Vector3(0, 1, 0), -170, 170, 0)");
    const Vector3 pivot(50, 0, 500);
    float lowest = 500;
    for (int i = 0; i < 120; ++i) {
        frames(1);
        const Vector3 at = body(u, 0).world_position();
        // The distance to the pivot must stay 50 all the way, with 1 allowed for the solver; a
        // joint that let go would show here as a growing distance.
        EXPECT_NEAR((at - pivot).length(), 50, 1) << i;
        lowest = std::min(lowest, at.z);
    }
    // The lowest point of the circle is 500 - 50 = 450, so passing 470 shows a real swing and not
    // a small sag.
    EXPECT_LT(lowest, 470); // it swung
    run("u:disable_constraint('hang')");
    const float z = body(u, 0).world_position().z;
    frames(30);
    EXPECT_LT(body(u, 0).world_position().z, z - 50); // it falls once free
}

// The fixed body is given as a body but has to end up as the world side of the joint, with its
// anchor taken into world space.
TEST_F(UnitConstraints, AFixedBodyHoldsADynamicOneToTheWorldAtItsPlace)
{
    vko::Unit &u = unit("u", {30, 0, 500});
    vko::BodyTemplate tmpl;
    tmpl.name = idstring("wall");
    tmpl.motion = vko::BodyTemplate::MOTION_FIXED;
    box.dimensions = {0.1f, 0.1f, 0.1f};
    ps3_name_collision::BodyShapes shapes;
    shapes.shapes.push_back({&box, tmpl.name, true});
    // Adopted by the unit and not made with loose_body, because create makes no joint while a body
    // has no actor. It is the unit's first body, so 'held' gets index 1.
    u.adopt(u.scene_model()->add_body(std::make_unique<Body>(scene(), shapes, tmpl, &origin, false)));
    run("u:add_body('held', 'box', Vector3(10, 10, 10))");
    instantiate(u, "<fixed name=\"weld\" body_a=\"wall\" body_b=\"held\" pivot=\"vector:15 0 500\"/>");
    const int32_t weld = id_of(u, "weld");
    ASSERT_TRUE(manager().in_scene(weld));
    vko::px::Actor *a0 = nullptr, *a1 = nullptr;
    manager().joint(weld)->actors(&a0, &a1);
    // joins_world() makes usable() false for the wall, so its side of the joint gets a null actor
    // even though the wall has one.
    EXPECT_EQ(a0, nullptr); // the fixed side is the world
    EXPECT_EQ(a1, body(u, 1).actor());
    frames(120);
    // Held for 120 frames within 1 of its start; a wall anchor left in local space would pull the
    // body elsewhere.
    EXPECT_LT((body(u, 1).world_position() - Vector3(30, 0, 500)).length(), 1.0f);
}

// Hangs a large box from the world by a joint with a low breaking threshold, so that its weight
// breaks the joint within a few frames.
TEST_F(UnitConstraints, AJointBrokenInTheFetchIsDisabledAndStaysSo)
{
    vko::Unit &u = unit("u", {0, 0, 500});
    run("heavy = u:add_body('heavy', 'box', Vector3(50, 50, 50))");
    instantiate(u, "<ball_and_socket name=\"weak\" body_a=\"heavy\" body_b=\"@world\" pivot=\"vector:0 0 600\" "
                   "breaking_threshold=\"10\"/>");
    const int32_t weak = id_of(u, "weak");
    ASSERT_TRUE(manager().in_scene(weak));
    frames(5);
    // The break is noticed in the world's fetch, which must end in the joint's release and a
    // cleared enabled flag.
    EXPECT_FALSE(manager().in_scene(weak));
    EXPECT_EQ(run("return tostring(u:is_constraint_enabled('weak'))"), "false");
    // More frames make sure that no later pass over the body's constraints switches the broken one
    // on again.
    frames(5);
    EXPECT_EQ(run("return tostring(u:is_constraint_enabled('weak'))"), "false");
    EXPECT_LT(body(u, 0).world_position().z, 495); // it fell
}

// First the body of another unit goes while the constraint's owner stays, then the owner goes too.
TEST_F(UnitConstraints, GoneBodiesAndUnitsLeaveNothingBehind)
{
    // A constraint of one unit on a body of another, which is deleted.
    unit_types({{"keeper", ""}, {"other", ""}, {"again", ""}});
    run("keeper = World:spawn_unit('keeper', Vector3(0, 0, 500), Rotation()) "
        "other = World:spawn_unit('other', Vector3(50, 0, 500), Rotation()) "
        "k = keeper:add_body('k', 'box', Vector3(10, 10, 10)) o = other:add_body('o', 'box', Vector3(10, 10, 10)) "
        "keeper:make_ball_and_socket('across', k, o, Vector3(25, 0, 500))");
    vko::Unit &keeper = *world->unit_manager()->units()[0];
    const int32_t across = id_of(keeper, "across");
    ASSERT_TRUE(manager().in_scene(across));
    run("World:delete_unit(other)");
    EXPECT_FALSE(manager().in_scene(across));
    // Enabling still sets the flag, so the script sees true, but forget_body dropped the
    // description and create returns without a joint.
    EXPECT_EQ(run("keeper:enable_constraint('across') return tostring(keeper:is_constraint_enabled('across'))"),
              "true");
    EXPECT_FALSE(manager().in_scene(across)); // never joined to the world in its place
    EXPECT_EQ(manager().constraint(across).body_b, nullptr);
    frames(10);

    // A deleted unit's constraints leave the manager: their ids come back.
    run("keeper:make_ball_and_socket('second', k, nil)");
    const int32_t second = id_of(keeper, "second");
    run("World:delete_unit(keeper)");
    // The slot is free now, so even remove refuses the id.
    EXPECT_THROW(manager().remove(across), vko::ErrorWithCStack);
    run("again = World:spawn_unit('again', Vector3(), Rotation()) again:make_ball_and_socket('x', nil, nil) "
        "again:make_ball_and_socket('y', nil, nil)");
    vko::Unit &again = *world->unit_manager()->units()[0];
    // Freed ids come back last freed first. With 'across' as 0 and 'second' as 1, freed in that
    // order, head is 1 and slot 1 points to 0, so 'x' gets 1 and 'y' gets 0.
    EXPECT_EQ(id_of(again, "x"), second);
    EXPECT_EQ(id_of(again, "y"), across);
}

// A chain of units with a body each, joined by a holder's constraints link
// to link and each link to the world; deleting links from the middle takes
// along only the constraints on their bodies, and the rest keep their joints.
TEST_F(UnitConstraints, DeletedUnitsTakeOnlyTheConstraintsOnTheirBodies)
{
    unit_types({{"link", ""}, {"holder", ""}});
    // Twelve links give 12 constraints to the world and 11 between neighbours, 2 * 12 - 1 = 23 in
    // all.
    constexpr int LINKS = 12;
    std::string script = "holder = World:spawn_unit('holder', Vector3(), Rotation()) links, bodies = {}, {} ";
    for (int i = 0; i < LINKS; ++i) {
        const std::string x = std::to_string(i * 30);
        script += "links[" + std::to_string(i) + "] = World:spawn_unit('link', Vector3(" + x +
                  ", 0, 500), Rotation()) bodies[" + std::to_string(i) + "] = links[" + std::to_string(i) +
                  "]:add_body('b', 'box', Vector3(10, 10, 10)) ";
    }
    for (int i = 0; i < LINKS; ++i) {
        const std::string n = std::to_string(i), next = std::to_string(i + 1), x = std::to_string(i * 30);
        script += "holder:make_ball_and_socket('w" + n + "', bodies[" + n + "], nil, Vector3(" + x + ", 0, 520)) ";
        // The last link has no neighbour after it. The pivot lies halfway between two links: for
        // link 2 at 60 it is 75.
        if (i + 1 < LINKS)
            script += "holder:make_ball_and_socket('j" + n + "', bodies[" + n + "], bodies[" + next + "], Vector3(" +
                      std::to_string(i * 30 + 15) + ", 0, 500)) ";
    }
    run(script);
    vko::Unit &holder = *world->unit_manager()->units()[0];
    ASSERT_EQ(holder.scene_model()->constraints().size(), size_t(2 * LINKS - 1));
    // 3 and 4 are neighbours, so 'j3' loses both its bodies, while 'j2' and 'j4' lose one each.
    const std::vector<int> deleted = {3, 4, 7, 10};
    // Taken while all links are alive and later compared only as addresses, never followed.
    std::vector<const vko::ConstraintBody *> sides(LINKS);
    for (int i = 0; i < LINKS; ++i)
        sides[i] = manager().constraint(id_of(holder, ("w" + std::to_string(i)).c_str())).body_a;
    // Deleted out of order, so the lists of bodies shrink from the middle. 'j3' loses body_a when
    // 3 goes; its id still stands in the list of 4, which clears body_b later.
    for (int i : {7, 3, 10, 4})
        run("World:delete_unit(links[" + std::to_string(i) + "]) links[" + std::to_string(i) + "] = nil");
    const auto gone = [&](int i) { return std::find(deleted.begin(), deleted.end(), i) != deleted.end(); };
    for (int i = 0; i < LINKS; ++i) {
        SCOPED_TRACE(i);
        const int32_t w = id_of(holder, ("w" + std::to_string(i)).c_str());
        EXPECT_EQ(manager().in_scene(w), !gone(i));
        EXPECT_EQ(manager().is_enabled(w), !gone(i));
        EXPECT_EQ(manager().constraint(w).body_a, gone(i) ? nullptr : sides[i]);
        if (i + 1 == LINKS)
            continue;
        const int32_t j = id_of(holder, ("j" + std::to_string(i)).c_str());
        const vko::Constraint &c = manager().constraint(j);
        // A joint between links needs both ends. With 3, 4, 7 and 10 gone, 'j0', 'j1', 'j5' and
        // 'j8' keep theirs and the other seven lose them.
        EXPECT_EQ(manager().in_scene(j), !gone(i) && !gone(i + 1));
        // The side that stayed keeps its pointer even when the joint is gone; only the side that
        // went becomes null.
        EXPECT_EQ(c.body_a, gone(i) ? nullptr : sides[i]);
        EXPECT_EQ(c.body_b, gone(i + 1) ? nullptr : sides[i + 1]);
    }
    // Steps the scene with the remaining joints, so that a joint left on a deleted body would have
    // a chance to show.
    frames(5);
    // The holder's constraints go with it; the links left go after, with
    // nothing left pointing at either.
    const int32_t first = id_of(holder, "w0");
    run("World:delete_unit(holder)");
    EXPECT_THROW(manager().is_enabled(first), vko::ErrorWithCStack);
    // Removing the holder's constraints took their ids out of the lists of these bodies, so
    // forgetting a body now finds nothing to release.
    for (int i = 0; i < LINKS; ++i)
        if (!gone(i))
            run("World:delete_unit(links[" + std::to_string(i) + "])");
    frames(2);
}

} // namespace
