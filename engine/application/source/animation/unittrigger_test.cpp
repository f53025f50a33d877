// Trigger actions executed for a unit of the World: where decals and physic
// effects go (the World's calls reach a recording stand-in), callbacks with
// their arguments, the instance's modifiers, globals and unblocks, the test
// key, and what happens when the unit goes while its actions run.

#include "animation/unittrigger.h"

#include "animation/animatedunit.h"
#include "animation/scenemodelanimator.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "animation/triggerworld.h"
#include "scene/scenemodel.h"
#include "veskox/config/node.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include "tests/support/animationtree.h"
#include "tests/support/channelcapture.h"
#include "tests/support/objectchain.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lua.h"

namespace {

using animation::StateMachineInstance;
using animation::TriggerAction;
using vko::idstring;
using vko::Unit;
using vko::Vector3;
using vko::testing::ChannelCapture;

// Stays at 1 throughout: the tests drive updates and trigger runs by hand and need no advancing
// frame.
uint32_t frame = 1;
uint32_t read_frame() { return frame; }

// The default state "idle" has no keys, so starting the machine collects no actions of its own.
// Only "b" has one, an enter key without parameters, and the global "g" starts at 1.
const char *const MACHINE = R"(<state_machines><state_machine name="keyed">
    <segment name="base"/><default state="idle"/><global name="g" value="1"/>
    <state type="emptyloop" name="idle"/>
    <state type="emptyloop" name="b"><keys><key at="enter" name="b_in" callback="on_b"/></keys></state>
</state_machine></state_machines>)";

// What trigger actions asked of the World, in order.
struct RecordingWorld : animation::TriggerWorld {
    struct Effect {
        std::string name;
        int arguments;
        // Kept only to compare addresses; it does not hold the object alive.
        vko::CanHaveWeakPointer *target;
    };
    struct Decal {
        std::string name;
        Vector3 position;
        vko::SlotMask slots;
    };

    // Takes the place of whatever was published before, so it has to be made after the fixture's
    // World.
    RecordingWorld() { publish_instance(); }
    int32_t play_physic_effect(idstring name, lua_State *L, int first, int last) override
    {
        // First and last are both included, hence the + 1: a call with the target alone has first
        // equal to last and counts one argument. The first argument is taken as the target.
        effects.push_back({name.s(), last - first + 1, vko::script::resolve<vko::CanHaveWeakPointer>(L, first)});
        // Any id but -1 reports that the effect plays.
        return 1;
    }
    void place_decal(idstring decal, const Vector3 &position, const vko::SlotMask &slots) override
    {
        decals.push_back({decal.s(), position, slots});
    }

    std::vector<Effect> effects;
    std::vector<Decal> decals;
};

// A unit of the test character at (100, 0, 0) with the objects root to
// hand in a chain, each 10 higher, playing the machine "keyed".
class TriggerActions : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        UnitBodies::SetUp();
        animation::set_frame_reader(read_frame);
        tree.emplace(); // after the World's files: the tree's are the ones read
        tree->manager.load_animation_definitions("data/animation/def");
        vko::Node root;
        vko::Node::parse(root, MACHINE);
        tree->manager.apply_state_machines(root);
        // Only one engine root may be published, so the fixture makes its own just when none
        // exists yet; the debug lines are reached through it.
        if (vko::Vesko::instance() == nullptr)
            engine_root.emplace();
        world_calls.emplace(); // published over the World
        walker = &animated();
        instance = walker->state_machine_instance();
        // Stops here instead of failing later, as the tests use the instance without checking it.
        ASSERT_NE(instance, nullptr);
        walker->update(0.0f, 0.1f); // the objects take their places in the world
        walker->update_after_physics(0.1f);
    }
    void TearDown() override
    {
        // The tree belongs to this class and `units` to the base, and derived members are
        // destroyed first. Without this loop the units would still hold a machine and animator
        // whose sets are gone. After the test that deletes all units the loop simply finds none,
        // and `walker` is not touched.
        for (auto &made : units) // the instances and animators go before the sets they play
            if (made->scene_model() != nullptr) {
                made->set_state_machine(nullptr);
                made->scene_model()->set_animator(nullptr);
            }
        world_calls.reset();
        UnitBodies::TearDown();
        // The reader is global, so it is taken back to keep it from reaching into the next test.
        animation::set_frame_reader(nullptr);
    }

    Unit &animated()
    {
        Unit &made = unit("u", {});
        ps3_name_collision::SceneModel &model = *made.scene_model();
        vko::testing::add_object_chain(model, {"root", "hips", "spine", "arm", "hand"}, objects);
        // Away from the origin, so that a position that was never filled in cannot pass for the
        // unit's.
        made.set_local_position({100, 0, 0});
        auto animator = std::make_unique<animation::SceneModelAnimator>(
            *tree->manager.animation_set(idstring("human")), model);
        animator->enable();
        model.set_animator(std::move(animator));
        // Comes after the animator is in place, since the machine plays through it.
        made.set_state_machine(tree->manager.state_machine(idstring("keyed")));
        return made;
    }
    // Looked up anew on each call and dereferenced without a check, so it may be used only while
    // the walker lives and has its chain.
    vko::Object3D &hand() { return *walker->model_object(idstring("hand")); }
    // The actions as if fired in this frame, then run.
    void fire(const std::vector<TriggerAction> &actions)
    {
        // Goes through the sink as a real key would: each action is copied into the instance's
        // collected list, and nothing happens until the list is run below.
        for (const TriggerAction &action : actions)
            instance->unit_trigger.fire(action);
        instance->fire_triggers();
    }
    // A Lua table as the instance's callback object.
    void callback_object(const std::string &code)
    {
        // The script has to leave its table in the global `receiver`, which is fetched next.
        run(code);
        lua_getglobal(state(), "receiver");
        // The reference is taken while the table is still on top of the stack; only then may it be
        // popped.
        instance->set_callback_object(vko::ScriptRef(state(), -1));
        lua_pop(state(), 1);
    }

    std::optional<vko::testing::AnimationTree> tree;
    std::optional<vko::Vesko> engine_root;
    std::optional<RecordingWorld> world_calls;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    // Neither pointer owns anything: the unit belongs to `units`, and both dangle once a test
    // deletes it.
    Unit *walker = nullptr;
    StateMachineInstance *instance = nullptr;
};

TriggerAction action_of(const char *object)
{
    TriggerAction action;
    action.object = idstring(object);
    return action;
}

TEST_F(TriggerActions, DecalsAndPhysicEffectsGoToTheWorldAtTheObjectOrTheUnit)
{
    // Guards the test itself: if hand and unit stood at the same place, the position checks could
    // not tell them apart.
    ASSERT_NE(hand().position(), walker->position());
    struct Case {
        const char *object;
        // An empty name and a name the model does not have are both expected to fall back to the
        // unit.
        bool at_hand;
    } cases[] = {{"hand", true}, {"", false}, {"nope", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        world_calls->effects.clear();
        world_calls->decals.clear();
        TriggerAction action = action_of(c.object);
        action.decal = idstring("scorch");
        action.physic_effect = idstring("blast");
        action.slot_mask = vko::SlotMask(3) | vko::SlotMask(40);
        fire({action});
        ASSERT_EQ(world_calls->decals.size(), 1u);
        const RecordingWorld::Decal &decal = world_calls->decals[0];
        EXPECT_EQ(decal.name, "scorch");
        EXPECT_EQ(decal.position, c.at_hand ? hand().position() : walker->position());
        // The mask holds 32 slots a word: slot 3 is bit 3 of word 0, and slot 40 is bit 8 of word
        // 1.
        EXPECT_EQ(decal.slots.word(0), 1u << 3);
        EXPECT_EQ(decal.slots.word(1), 1u << 8);
        ASSERT_EQ(world_calls->effects.size(), 1u);
        EXPECT_EQ(world_calls->effects[0].name, "blast");
        // The action has neither a callback nor parameters, so the target is the only script
        // argument expected.
        EXPECT_EQ(world_calls->effects[0].arguments, 1);
        // The cast gives both branches one type; the comparison is by address, so it asks for this
        // very object and not an equal one.
        EXPECT_EQ(world_calls->effects[0].target,
                  c.at_hand ? static_cast<vko::CanHaveWeakPointer *>(&hand()) : walker);
    }
    fire({action_of("hand")}); // names no decal and no effect
    // Still the one entry left from the last case of the loop, so this action must have added
    // none.
    EXPECT_EQ(world_calls->decals.size(), 1u);
    EXPECT_EQ(world_calls->effects.size(), 1u);
}

TEST_F(TriggerActions, ModifiersGlobalsAndUnblocksOfTheInstance)
{
    // The field that names the modifier decides its mode: forbid is 0, allow 1 and force 2.
    const struct {
        idstring TriggerAction::*field;
        int32_t mode;
    } modes[] = {{&TriggerAction::force_modifier, 2},
                 {&TriggerAction::forbid_modifier, 0},
                 {&TriggerAction::allow_modifier, 1}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.mode);
        // Reset to a value that no action sets, so a mode left over from the previous round cannot
        // pass.
        instance->modifier_use(idstring("lean")).mode = -1;
        TriggerAction action;
        action.*m.field = idstring("lean");
        fire({action});
        EXPECT_EQ(instance->modifier_use(idstring("lean")).mode, m.mode);
    }

    TriggerAction set;
    set.set_global = idstring("g");
    set.value = 3;
    TriggerAction soft;
    soft.set_global_soft = idstring("g");
    soft.value = 5;
    soft.rate = 0.25f;
    // The order shows in the result: 3 x 0.75 + 5 x 0.25 is 3.5, whereas the soft step first would
    // give 1 x 0.75 + 5 x 0.25 = 2 and then be overwritten with 3.
    fire({set, soft}); // in order: 3, then 3 x 0.75 + 5 x 0.25
    EXPECT_FLOAT_EQ(instance->global_value(idstring("g")), 3.5f);
    ChannelCapture err(vko::ERR);
    set.set_global = idstring("nope");
    // A name the machine does not declare is expected to log one line, not to create a global.
    fire({set});
    EXPECT_EQ(err.text(), "[StateMachine] No global named nope\n");

    const std::vector<idstring> path = {idstring("arms"), idstring("wave")};
    TriggerAction unblock;
    unblock.unblock_groups = path;
    fire({unblock}); // for no state: nothing
    EXPECT_FALSE(instance->is_unblocked(idstring("b"), path));
    // An unblock is kept per state, so the same path counts only once the action says which state
    // it is for.
    unblock.for_state = idstring("b");
    fire({unblock});
    EXPECT_TRUE(instance->is_unblocked(idstring("b"), path));
    TriggerAction clear;
    clear.clear_unblocks_for = idstring("b");
    fire({clear});
    EXPECT_FALSE(instance->is_unblocked(idstring("b"), path));
}

TEST_F(TriggerActions, TheTestKeyLogsAndDrawsASphereWhereTheActionIs)
{
    vko::LineObject3D &lines = vko::Vesko::instance()->debug_line_object(0);
    lines.clear();
    // Draws the expected sphere with the same call, so the test need not know how a sphere is
    // split into lines. The result is copied before the lines are cleared.
    lines.add_sphere(hand().position(), 200, 0xFFFFFFFF, 20, 2);
    const std::vector<vko::LineVertex> expected = lines.thread_lines();
    lines.clear();
    TriggerAction action = action_of("hand");
    action.test = 1;
    ChannelCapture inf(vko::INF);
    fire({action});
    EXPECT_EQ(inf.text(), "[Trigger] Test key.\n");
    const std::vector<vko::LineVertex> drawn = lines.thread_lines();
    // Has to stop the test on a mismatch, because the loop indexes both lists by the same i.
    ASSERT_EQ(drawn.size(), expected.size());
    for (size_t i = 0; i < drawn.size(); ++i) {
        EXPECT_EQ(drawn[i].position, expected[i].position) << i;
        EXPECT_EQ(drawn[i].color, expected[i].color) << i;
    }
}

TEST_F(TriggerActions, CallbacksGetTheUnitAndTheParametersOrTheName)
{
    // Writes down what each call receives: "unit" when the argument is the global `u`, else its
    // type and value, with a semicolon after each call.
    callback_object("seen = '' receiver = {} "
                    "function receiver:on_step(...) "
                    "  for i, v in ipairs({...}) do seen = seen .. (v == u and 'unit' or type(v) .. ':' .. tostring(v)) "
                    "  .. ' ' end seen = seen .. ';' end");
    TriggerAction with;
    with.callback = idstring("on_step");
    with.name = idstring("step");
    // With parameters present the name "step" is not expected among the arguments; it is passed
    // only when the list is empty, as in the second action.
    with.parameters = {2.5f, std::string("abc")};
    TriggerAction without = with;
    without.parameters.clear();
    fire({with, without});
    EXPECT_EQ(run("return seen"), "unit number:2.5 string:abc ;unit string:step ;");

    ChannelCapture err(vko::ERR);
    // With the object taken away and no class name on the action, there is nothing to call, which
    // is expected to log one line.
    instance->set_callback_object(vko::ScriptRef());
    fire({with});
    EXPECT_EQ(err.text(), "[Unit] Trying to call on_step callback with neither extension name nor object.\n");
}

// A callback that plays a state: the state's enter key waits for the next run.
TEST_F(TriggerActions, ActionsFiredWhileTheyRunWaitForTheNextRun)
{
    // The instance travels as an upvalue, because a Lua C function has to be a lambda without
    // captures. Lua does not own it, so play_b may be called only while the instance lives.
    lua_pushlightuserdata(state(), instance);
    lua_pushcclosure(
        state(),
        [](lua_State *L) {
            static_cast<StateMachineInstance *>(lua_touserdata(L, lua_upvalueindex(1)))->play(idstring("b"));
            return 0;
        },
        1);
    lua_setglobal(state(), "play_b");
    callback_object("entered = 0 receiver = {} "
                    "function receiver:go() play_b() end "
                    "function receiver:on_b(unit, name) entered = entered + 1 end");
    TriggerAction go;
    go.callback = idstring("go");
    fire({go});
    // Playing "b" fired its enter key in the middle of the run, yet on_b must not have been
    // called: the action now waits in the collected list.
    EXPECT_EQ(run("return entered"), "0");
    ASSERT_EQ(instance->collected_actions.size(), 1u);
    EXPECT_EQ(instance->collected_actions[0].name, idstring("b_in"));
    // The second run takes the waiting action and calls on_b once.
    instance->fire_triggers();
    EXPECT_EQ(run("return entered"), "1");
}

// The unit's deletion ends the instance: what is left of the list is
// dropped, and nothing of the instance is touched again.
TEST_F(TriggerActions, ACallbackThatDeletesItsUnitDropsTheRest)
{
    // Passes the fixture's own vector, so the callback destroys the very unit whose action is
    // being run.
    lua_pushlightuserdata(state(), &units);
    lua_pushcclosure(
        state(),
        [](lua_State *L) {
            static_cast<std::vector<std::unique_ptr<Unit>> *>(lua_touserdata(L, lua_upvalueindex(1)))->clear();
            return 0;
        },
        1);
    lua_setglobal(state(), "delete_units");
    callback_object("receiver = {} function receiver:drop() delete_units() end");
    // The raw `instance` pointer dangles after the run, so the test asks this weak one whether it
    // is gone.
    const vko::WeakPointer<StateMachineInstance> alive(instance);
    TriggerAction drop;
    drop.callback = idstring("drop");
    // On the same action as the callback: a decal placed afterwards, or before it, would be
    // recorded, so the empty record below covers the rest of this action and not only the next
    // one.
    drop.decal = idstring("after the callback");
    TriggerAction test;
    test.test = 1;
    ChannelCapture inf(vko::INF);
    fire({drop, test});
    EXPECT_EQ(alive.get(), nullptr);
    EXPECT_EQ(inf.text(), "");
    EXPECT_TRUE(world_calls->decals.empty());
}

TEST_F(TriggerActions, AnActionWhoseUnitIsGoneDoesNothing)
{
    // Is both the object held weakly and the unit itself, so destroying it ends both at once. The
    // overrides return the least the interface allows.
    struct GoneUnit : vko::CanHaveWeakPointer, animation::AnimatedUnit {
        idstring name() const override { return idstring("gone"); }
        idstring model_name() const override { return {}; }
        vko::Object3D *model_object(idstring) const override { return nullptr; }
        vko::GQuat world_rotation() const override { return vko::GQuat::identity(); }
        vko::Vector3 world_position() const override { return {}; }
    };
    animation::UnitTrigger sink;
    TriggerAction action;
    action.decal = idstring("scorch");
    action.set_global = idstring("g");
    action.value = 9;
    EXPECT_FALSE(sink.execute(action)) << "not bound";
    auto gone = std::make_unique<GoneUnit>();
    // The sink keeps a plain pointer to the unit beside the weak one. After the reset below that
    // pointer is stale, and unit() hides it by returning null once the weak one is empty.
    sink.bind(*gone, *gone, *instance);
    gone.reset();
    EXPECT_FALSE(sink.execute(action));
    EXPECT_TRUE(world_calls->decals.empty());
    // 1 is the value the machine gives "g" at the start, against the 9 that the action carries.
    EXPECT_FLOAT_EQ(instance->global_value(idstring("g")), 1.0f);
}

} // namespace
