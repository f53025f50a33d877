/*
 * Drives a World's physics effect manager through Lua calls and straight from C++, checking which
 * effects play, on what target, with what parameters, and when they end. The fixture loads a few
 * effects and gives two units a body each; a test plays effects, keeps the returned ids and looks
 * the instances up by id. Captured error and warning channels give the messages to compare. Game
 * time stands apart from the manager's update, so ageing an effect takes a clock advance and then
 * an update.
 */
#include "world/physiceffectmanager.h"

#include "tests/support/channelcapture.h"
#include "tests/support/unitworld.h"
#include "veskox/math/quaternion.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace vko::PhysicsEffects;
using vko::idstring;
using vko::Vector3;

// The only action starts 5 seconds in, later than these tests advance the clock, so blast and
// waiting stay pending and alive. The duration of lasting ends it at 1 second, before its action
// starts, and empty has nothing to wait for.
const char *const EFFECTS = R"xml(<effects>
    <push name="shove" velocity="vector(0,0,100)"/>
    <effect name="blast"><unit action="shove" at="5"/></effect>
    <effect name="lasting" duration="1"><unit action="shove" at="5"/></effect>
    <effect name="empty"/>
    <effect name="waiting"><unit action="shove" at="5"/></effect>
</effects>)xml";

// The World's own manager with the effects above, units "a" and "b" with a
// fixed body each, and the World's script methods at hand.
class EffectManagerTest : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        UnitBodies::SetUp();
        load_effects("test", EFFECTS);
        a = &unit("a", {100, 0, 0});
        b = &unit("b", {0, 200, 0});
        a_body = &body_on(*a, a_object);
        b_body = &body_on(*b, b_object);
    }
    EffectManager &manager() { return dynamic_cast<EffectManager &>(world->physic_effects()); }
    // A fixed box body of the unit, its object at the unit's place turned a quarter about z.
    ps3_name_collision::Body &body_on(vko::Unit &owner, vko::Object3D &object)
    {
        // The quarter turn points the body's own x axis along the world's y, which lets a test
        // tell an offset in body axes from one in world axes.
        vko::GQuat quarter;
        quarter.set_axis_angle(Vector3(0, 0, 1), 1.5707964f);
        vko::Matrix4 pose;
        pose.set_rotation_translation(quarter, owner.local_position());
        object.set_world_matrix(pose);
        object.update_world_transform();
        box.dimensions = {10.0f, 10.0f, 10.0f};
        box_shapes.shapes.push_back({&box, idstring("box"), true});
        vko::BodyTemplate fixed;
        fixed.motion = vko::BodyTemplate::MOTION_FIXED;
        // The model owns the body from here on, and adopt ties it to the unit, so deleting the
        // unit can also stop effects played on the body.
        ps3_name_collision::Body &made = owner.scene_model()->add_body(
            std::make_unique<ps3_name_collision::Body>(scene(), box_shapes, fixed, &object, false));
        owner.adopt(made);
        return made;
    }
    // run gives text back; std::stof throws when that text is no number, and small ids pass
    // through float exactly.
    float number(const std::string &code) { return std::stof(run(code)); }
    void advance_game_time(float seconds) { vko::TimerManager::instance()->game().update(seconds); }

    // The shape list points at this box and the bodies are given the addresses of the objects, so
    // these are kept in the fixture and not in locals of SetUp.
    vko::px::BoxShapeDesc box;
    ps3_name_collision::BodyShapes box_shapes;
    vko::Object3D a_object, b_object;
    vko::Unit *a = nullptr, *b = nullptr;
    ps3_name_collision::Body *a_body = nullptr, *b_body = nullptr;
};

// The cases share one manager and their order matters: three refused plays come first, each giving
// -1, and the first accepted play still gets 1. A number and a missing argument are refused alike,
// as no target.
TEST_F(EffectManagerTest, IdsStartAtOneAndARefusedPlayUsesNone)
{
    vko::Object3D object;
    object.push(state());
    lua_setglobal(state(), "object");
    a_body->push(state());
    lua_setglobal(state(), "a_body");
    const struct {
        const char *call;
        const char *id;
        const char *err;
    } cases[] = {
        {"World:play_physic_effect('x', a)", "-1", "[PhysicEffectManager] Cannot find effect x\n"},
        {"World:play_physic_effect('blast', 7)", "-1", "[PhysicEffectManager] No target for effect blast\n"},
        {"World:play_physic_effect('blast')", "-1", "[PhysicEffectManager] No target for effect blast\n"},
        {"World:play_physic_effect('blast', a)", "1", ""},
        {"World:play_physic_effect('blast', object)", "2", ""},
        {"World:play_physic_effect('blast', a_body)", "3", ""},
        {"World:play_physic_effect('blast', Vector3(1, 2, 3))", "4", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        // Made anew for each case, so the text holds this call's messages alone.
        vko::testing::ChannelCapture err(vko::ERR);
        EXPECT_EQ(run(std::string("return ") + c.call), c.id);
        EXPECT_EQ(err.text(), c.err);
    }
    EXPECT_EQ(manager().instance(1)->target.unit.get(), a);
    EXPECT_EQ(manager().instance(2)->target.object.get(), &object);
    EXPECT_EQ(manager().instance(3)->target.body.get(), a_body);
    EXPECT_TRUE(manager().instance(4)->target.has_position);
    EXPECT_EQ(manager().instance(4)->target.pose().translation(), Vector3(1, 2, 3));
}

// A function right after the target is taken as the callback, and the values after it as
// parameters. Places the call leaves open take the effect's defaults: with 1 and 3 at indexes 0
// and 2, passing 7 and b gives 7, b's position and 3.
TEST_F(EffectManagerTest, PlayTakesTheCallbackThenTheParametersOverTheDefaults)
{
    manager().set_effect_parameter(idstring("blast"), 0, EffectParameter::number(1));
    manager().set_effect_parameter(idstring("blast"), 2, EffectParameter::number(3));
    EXPECT_EQ(run("return World:play_physic_effect('blast', a, function() end, 7, b)"), "1");
    EffectInstance &played = *manager().instance(1);
    EXPECT_FALSE(played.callback.empty());
    ASSERT_EQ(played.parameters.size(), 3u);
    EXPECT_EQ(played.parameters[0].evaluate(), Vector3(7, 7, 7));
    EXPECT_EQ(played.parameters[1].evaluate(), Vector3(0, 200, 0));
    EXPECT_EQ(played.parameters[2].evaluate(), Vector3(3, 3, 3));
    // Loads the instance's parameters into the shared evaluator, where param1 stands for
    // parameters[0]. A number fills all three components, so (7, 7, 7) + (0, 200, 0) gives (7,
    // 207, 7).
    played.set_parameter_variables(manager());
    vko::ExpressionProgram program;
    manager().compile("param1 + param2", program);
    EXPECT_EQ(manager().evaluator().evaluate_vector3(program), Vector3(7, 207, 7));

    vko::testing::ChannelCapture wrn(vko::WRN);
    // The first value after the target is no function, so there is no callback and all six numbers
    // are parameters. The sixth costs a warning, not a refusal: the play still gets its id.
    EXPECT_EQ(run("return World:play_physic_effect('blast', a, 1, 2, 3, 4, 5, 6)"), "2");
    EXPECT_EQ(wrn.text(), "[PhysicEffectManager] Effect blast played with 6 parameters keeps the first 5\n");
    EXPECT_EQ(manager().instance(2)->parameters.size(), 5u);
    EXPECT_TRUE(manager().instance(2)->callback.empty());
}

// Setting by name writes the effect's defaults and the instances already playing; setting by id
// touches that one instance. Script numbers count from 1, so number 3 is index 2 and grows the
// list to 3, with the two places before it left as NOTHING.
TEST_F(EffectManagerTest, EffectParametersReachEveryInstanceAndInstanceParametersOne)
{
    const int32_t first = number("return World:play_physic_effect('blast', a)");
    const int32_t second = number("return World:play_physic_effect('blast', b)");
    run("World:set_physic_effect_parameter('blast', 3, Vector3(1, 2, 3))");
    Effect &blast = *manager().find_effect(idstring("blast"));
    ASSERT_EQ(blast.default_parameters.size(), 3u);
    EXPECT_EQ(blast.default_parameters[0].kind, EffectParameter::NOTHING);
    EXPECT_EQ(blast.default_parameters[1].kind, EffectParameter::NOTHING);
    const int32_t later = number("return World:play_physic_effect('blast', a)");
    for (int32_t id : {first, second, later}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(manager().instance(id)->parameters.size(), 3u);
        EXPECT_EQ(manager().instance(id)->parameters[2].evaluate(), Vector3(1, 2, 3));
    }
    run("World:set_physic_effect_parameter(" + std::to_string(second) + ", 1, a)");
    EXPECT_EQ(manager().instance(second)->parameters[0].kind, EffectParameter::UNIT);
    EXPECT_EQ(manager().instance(first)->parameters[0].kind, EffectParameter::NOTHING);
    EXPECT_EQ(blast.default_parameters[0].kind, EffectParameter::NOTHING);

    // A refused call prints an error and changes nothing. -5000000000 does not fit in 32 bits, yet
    // the message shows it whole, so the range is tested before the number is narrowed.
    const struct {
        const char *call;
        const char *err;
    } refused[] = {
        {"World:set_physic_effect_parameter(1, 0, 1)", "[PhysicEffectManager] Parameter number 0 is outside 1 to 5\n"},
        {"World:set_physic_effect_parameter('blast', 6, 1)",
         "[PhysicEffectManager] Parameter number 6 is outside 1 to 5\n"},
        {"World:set_physic_effect_parameter(1, -5000000000, 1)",
         "[PhysicEffectManager] Parameter number -5000000000 is outside 1 to 5\n"},
        {"World:set_physic_effect_parameter('none', 1, 1)", "[PhysicEffectManager] Cannot find effect none\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.call);
        vko::testing::ChannelCapture err(vko::ERR);
        run(c.call);
        EXPECT_EQ(err.text(), c.err);
    }
    EXPECT_EQ(blast.default_parameters.size(), 3u);
    EXPECT_EQ(manager().instance(first)->parameters.size(), 3u);
}

// The flag chooses between the body and its centre of mass, and a non-zero offset turns either
// into its POINT kind.
TEST_F(EffectManagerTest, BodyParametersTakeTheirKindFromTheFlagAndTheOffset)
{
    const int32_t id = number("return World:play_physic_effect('blast', a)");
    // a's body stands at (100, 0, 0) turned a quarter about z: its x axis is the world's y.
    const struct {
        bool centre_of_mass;
        // In the body's own axes: (10, 0, 0) comes out as 10 along the world's y, giving (100, 10,
        // 0), while (0, 0, 10) lies on the axis of the turn and stays along z.
        Vector3 offset;
        EffectParameter::Kind kind;
        Vector3 value;
    } cases[] = {
        {false, {0, 0, 0}, EffectParameter::BODY, {100, 0, 0}},
        {true, {0, 0, 0}, EffectParameter::BODY_CENTRE_OF_MASS, {100, 0, 0}},
        {false, {10, 0, 0}, EffectParameter::BODY_POINT, {100, 10, 0}},
        {true, {0, 0, 10}, EffectParameter::BODY_CENTRE_OF_MASS_POINT, {100, 0, 10}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // The index counts from 0, so 1 is the parameter the scripts below call number 2.
        manager().set_instance_body_parameter(id, 1, a_body, c.centre_of_mass, c.offset);
        const EffectParameter &set = manager().instance(id)->parameters[1];
        EXPECT_EQ(set.kind, c.kind);
        const Vector3 value = set.evaluate();
        EXPECT_NEAR(value.x, c.value.x, 0.01f);
        EXPECT_NEAR(value.y, c.value.y, 0.01f);
        EXPECT_NEAR(value.z, c.value.z, 0.01f);
    }
    a_body->push(state());
    lua_setglobal(state(), "a_body");
    run("World:set_physic_effect_parameter(" + std::to_string(id) + ", 2, a_body, true, Vector3(1, 0, 0))");
    EXPECT_EQ(manager().instance(id)->parameters[1].kind, EffectParameter::BODY_CENTRE_OF_MASS_POINT);
    // Leaving out the flag and the offset means false and zero, not the values set before.
    run("World:set_physic_effect_parameter(" + std::to_string(id) + ", 2, a_body)");
    EXPECT_EQ(manager().instance(id)->parameters[1].kind, EffectParameter::BODY);
}

// Ids run on through the test: four plays before the unit is deleted, one after it, then two at a
// position, which makes the last one 7.
TEST_F(EffectManagerTest, StoppingByIdNameUnitAndUnload)
{
    const int32_t on_a = number("return World:play_physic_effect('blast', a)");
    // Names the body alone and no unit, to check that a query or a deletion of the unit still
    // finds the effect through the body it owns.
    EffectTarget body_target;
    body_target.body.assign(a_body);
    const int32_t through_body = manager().play(idstring("waiting"), body_target, vko::ScriptRef(), {});
    const int32_t on_b = number("return World:play_physic_effect('blast', b)");
    EXPECT_EQ(run("return World:is_playing_physic_effect(a, 'waiting')"), "true");
    EXPECT_EQ(run("return World:is_playing_physic_effect(b, 'waiting')"), "false");
    EXPECT_EQ(run("return World:is_playing_physic_effect(a)"), "true");

    run("World:stop_physic_effect(" + std::to_string(on_b) + ")");
    EXPECT_EQ(run("return World:is_playing_physic_effect(" + std::to_string(on_b) + ")"), "false");
    EXPECT_EQ(run("return World:is_playing_physic_effect('blast')"), "true");
    run("World:stop_physic_effect(" + std::to_string(on_b) + ")"); // gone already: nothing

    const int32_t again_b = number("return World:play_physic_effect('blast', b)");
    world->delete_unit(a); // the effects on a and on its body stop with it
    EXPECT_FALSE(manager().is_playing(on_a));
    EXPECT_FALSE(manager().is_playing(through_body));
    EXPECT_TRUE(manager().is_playing(again_b));

    number("return World:play_physic_effect('blast', a)");
    run("World:stop_physic_effect('blast')");
    EXPECT_EQ(run("return World:is_playing_physic_effect('blast')"), "false");
    EXPECT_TRUE(manager().playing().empty());

    // The units of this test are its own: they go before the World unloads its level.
    units.clear();
    vko::PhysicsQueue::instance()->run();
    // A position target needs no unit, so this works after the units are gone and gives the unload
    // something to stop.
    number("return World:play_physic_effect('waiting', Vector3(0, 0, 0))");
    world->unload();
    EXPECT_TRUE(manager().playing().empty());
    // The loaded effects outlive the unload, and so does the id counter.
    EXPECT_EQ(number("return World:play_physic_effect('waiting', Vector3(0, 0, 0))"), 7.0f); // ids are never reused
}

// The game clock ends an instance, not the sum of the steps given to update: at 0.5 s lasting,
// with its duration of 1, is still there, and at 1.1 s it is gone, while waiting still has an
// action due at 5 s.
TEST_F(EffectManagerTest, TheUpdateRemovesFinishedInstancesOnly)
{
    const int32_t empty = number("return World:play_physic_effect('empty', a)");
    const int32_t lasting = number("return World:play_physic_effect('lasting', a)");
    const int32_t waiting = number("return World:play_physic_effect('waiting', a)");
    manager().update(1.0f / 60.0f);
    EXPECT_FALSE(manager().is_playing(empty)); // nothing pending or running
    EXPECT_TRUE(manager().is_playing(lasting));
    advance_game_time(0.5f);
    manager().update(1.0f / 60.0f);
    EXPECT_TRUE(manager().is_playing(lasting));
    advance_game_time(0.6f);
    manager().update(1.0f / 60.0f);
    EXPECT_FALSE(manager().is_playing(lasting));
    EXPECT_TRUE(manager().is_playing(waiting));
    EXPECT_FLOAT_EQ(manager().step(), 1.0f / 60.0f);
    manager().stop(lasting); // finished already: nothing
    EXPECT_TRUE(manager().is_playing(waiting));
}

// The effect plays but its action has not started, so a point query is false even at the target's
// own place, and a command gives no values at all, which select('#') tells apart from a single
// nil.
TEST_F(EffectManagerTest, QueriesWithoutRunningActionsAnswerNothing)
{
    const int32_t id = number("return World:play_physic_effect('waiting', a)");
    const struct {
        const char *code;
        const char *answer;
    } cases[] = {
        {"return World:in_physic_effect('waiting', Vector3(100, 0, 0))", "false"},
        {"return World:in_physic_effect(1, Vector3(100, 0, 0))", "false"},
        {"return select('#', World:physic_effect_command(1, 'level'))", "0"},
        {"return select('#', World:physic_effect_command('waiting', 'level'))", "0"},
        {"return World:is_playing_physic_effect('nothing')", "false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
    EXPECT_EQ(manager().effect_name(-1), idstring());
    EXPECT_EQ(manager().effect_name(manager().effect_index(idstring("waiting"))), idstring("waiting"));
    EXPECT_TRUE(manager().is_playing(id));
    // Something that cannot name an effect, such as a unit or nil, raises a script error, unlike
    // an unknown name, which just answers false.
    expect_errors({{"World:stop_physic_effect(a)", "The effect is named by an id or a name"},
                   {"World:in_physic_effect(nil, Vector3())", "The effect is named by an id or a name"}});
}

// The cases run in order on one manager: a point set by script wins over the camera, and unsetting
// it brings the camera's back.
TEST_F(EffectManagerTest, ThePointOfCullingFallsBackOnTheCamera)
{
    EffectManager::set_camera_position_reader([] { return Vector3(1, 2, 3); });
    const struct {
        const char *code;
        const char *answer;
    } cases[] = {
        {"return near(World:physic_effect_point_of_culling())", "1.0000 2.0000 3.0000"},
        {"World:set_physic_effect_point_of_culling(Vector3(5, 6, 7)) "
         "return near(World:physic_effect_point_of_culling())",
         "5.0000 6.0000 7.0000"},
        {"World:unset_physic_effect_point_of_culling() return near(World:physic_effect_point_of_culling())",
         "1.0000 2.0000 3.0000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
    // The reader is static and would outlive this test, so it is taken out again. With neither
    // reader nor point the answer is the zero vector.
    EffectManager::set_camera_position_reader(nullptr);
    EXPECT_EQ(manager().point_of_culling(), Vector3());
}

// Target and parameter refer to the object without keeping it alive, and notice when it goes. A
// dead parameter reads as the zero vector, a dead target as the identity pose.
TEST_F(EffectManagerTest, DeadTargetsAndParametersReadAsZero)
{
    auto object = std::make_unique<vko::Object3D>();
    EffectTarget target;
    target.object.assign(object.get());
    EffectParameter parameter = EffectParameter::of_object(object.get());
    object.reset();
    EXPECT_EQ(parameter.evaluate(), Vector3());
    vko::testing::ChannelCapture err(vko::ERR);
    EXPECT_EQ(target.pose(), vko::Matrix4::identity());
    // Copied after the first report, the copy must stay silent: that the loss has been reported
    // travels with it.
    EffectTarget copy = target;
    EXPECT_EQ(copy.pose(), vko::Matrix4::identity());
    EXPECT_EQ(err.text(), "[PhysicEffects] Target has no position.\n"); // once for the instance's copies
}

} // namespace
