/*
 * Drives a live animation state machine instance from Lua snippets and checks what a script gets
 * back: values, empty names, nil or a catchable error. The fixture builds a small machine, exposes
 * one instance as the global "smi" and starts "idle", so a test begins with "base" occupied and
 * "upper" empty. Calls go through the script binding into the same instance the C++ side holds,
 * which lets a test act from Lua and then inspect the object directly. The global has to be
 * replaced whenever the instance is.
 */
#include "animation/statemachineinstance.h"

#include "animation/animationblender.h"
#include "animation/animationset.h"
#include "animation/statemachine.h"
#include "animation/trigger.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/interpreter.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vko::testing::ChannelCapture;
using vko::testing::count_of;

// Swallows whatever triggers the instance fires, since the tests here look only at script results
// and instance state.
struct NoTriggers : animation::Trigger {
    void fire(const animation::TriggerAction &) override {}
};

// An instance over the test character's set as the global "smi": "idle"
// plays in "base", "wave" in "upper"; globals "lean" and "aim".
struct InstanceScript : ::testing::Test {
    InstanceScript()
    {
        // Has to come before the first set() call, which looks up "human" in the manager and
        // dereferences the answer at once.
        loader.tree.manager.load_animation_definitions("data/animation/def");
        machine = &loader.load(R"(<segment name="base"/><segment name="upper"/>
            <global name="lean" value="0"/><global name="aim" value="1"/><default state="idle"/>
            <state type="emptyloop" name="idle" segments="base"><param name="t" value="1"/></state>
            <state type="empty" name="wave" segments="upper"/>
            <state type="empty" name="std/move/run" segments="base"/>)");
        blender = std::make_unique<animation::AnimationBlender>(*set().animatable_set());
        instance = std::make_unique<animation::StateMachineInstance>(*machine, set(), *blender, sink);
        instance->push(L);
        lua_setglobal(L, "smi");
        // Uses up the instance's first play, which enters from the exit marker. Later plays are
        // judged against "idle" in "base".
        run("smi:play('idle')");
    }
    // The body runs before any member is destroyed, so the interpreter is still open while the
    // global lets go of the instance.
    ~InstanceScript() override
    {
        lua_pushnil(L);
        lua_setglobal(L, "smi");
    }
    animation::AnimationSet &set() { return *loader.tree.manager.animation_set(vko::idstring("human")); }
    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }
    std::string error(const std::string &code)
    {
        return vko::testing::script_error_message(vko::testing::error_of(L, code));
    }

    vko::testing::ScriptTestEnvironment environment;
    vko::testing::MachineLoader loader;
    animation::StateMachine *machine = nullptr;
    // The blender and the sink are declared ahead of the instance built on them, so they outlive
    // it when members are destroyed in reverse order.
    std::unique_ptr<animation::AnimationBlender> blender;
    NoTriggers sink;
    std::unique_ptr<animation::StateMachineInstance> instance;
    // Must stay above L, whose initializer asks it for the Lua state.
    vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, true, true, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
    lua_State *L = interpreter.state();
};

// Argument numbers in the messages leave out self: stack index 2 is reported as #1. Type checks
// are strict, so '0' is no index and 3 is no group path, although Lua could convert both. The last
// case has correct types and fails inside the machine instead, showing that its error also reaches
// the script.
TEST_F(InstanceScript, ArgumentsOfAnotherTypeAreErrorsTheScriptCatches)
{
    struct Case {
        const char *call;
        const char *error;
    } cases[] = {
        {"smi:play(1)", "bad argument #1 to 'play' (string expected, got number)"},
        {"smi:play()", "bad argument #1 to 'play' (string expected, got no value)"},
        {"smi:set_speed('idle', 'fast')", "bad argument #2 to 'set_speed' (number expected, got string)"},
        {"smi:set_enabled(1)", "bad argument #1 to 'set_enabled' (boolean expected, got number)"},
        {"smi:segment_state({})", "bad argument #1 to 'segment_state' (string expected, got table)"},
        {"smi:set_global('lean', {})", "bad argument #2 to 'set_global' (string or number expected, got table)"},
        {"smi:set_parameter(nil, 't', 1)", "bad argument #1 to 'set_parameter' (string expected, got nil)"},
        {"smi:index_to_state_name('0')", "bad argument #1 to 'index_to_state_name' (number expected, got string)"},
        {"smi:state_in_group('idle', 3)", "bad argument #2 to 'state_in_group' (string expected, got number)"},
        {"smi:set_callback_object(5)",
         "bad argument #1 to 'set_callback_object' (table or object expected, got number)"},
        {"smi:state_in_group('nope', 'std')", "State not found 'nope' in machine 'm'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(error(c.call), c.error);
    }
    // None of the failed calls may have disturbed what was playing.
    EXPECT_EQ(instance->segment_state(vko::idstring("base")), vko::idstring("idle"));
}

TEST_F(InstanceScript, VariadicSettersTakeTheirRateFirstOrLast)
{
    struct Case {
        const char *call;
        const char *read;
        const char *expected;
    } cases[] = {
        {"smi:set_global('lean', 4, 'aim', 2)", "smi:get_global('lean') + smi:get_global('aim')", "6"},
        {"smi:set_global_soft(0.25, 'lean', 4)", "smi:get_global('lean')", "1"},
        {"smi:set_global_soft('lean', 4, 0.25)", "smi:get_global('lean')", "1"},
        {"smi:set_parameter('idle', 't', 3)", "smi:get_parameter('idle', 't')", "3"},
        {"smi:set_parameter_soft('idle', 0.5, 't', 3)", "smi:get_parameter('idle', 't')", "2"},
        {"smi:set_parameter_soft('idle', 't', 3, 0.5)", "smi:get_parameter('idle', 't')", "2"},
        {"smi:set_parameter('wave', 't', 3)", "smi:get_parameter('wave', 't')", "0"}, // not playing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // A fresh instance per case keeps written values from leaking: "lean" left at 4 by the
        // first row would spoil the soft rows, which count on starting from 0.
        instance = std::make_unique<animation::StateMachineInstance>(*machine, set(), *blender, sink);
        // Until this push and the assignment below, "smi" still names the instance just replaced.
        instance->push(L);
        lua_setglobal(L, "smi");
        run("smi:play('idle')");
        EXPECT_EQ(error(c.call), "none");
        EXPECT_EQ(run(std::string("return ") + c.read), c.expected);
    }
}

TEST_F(InstanceScript, NamesAndIndicesAnswerNilOrEmptyWhereThereIsNone)
{
    ChannelCapture err(vko::ERR);
    EXPECT_EQ(run("return smi:segment_state('upper')"), "");
    EXPECT_EQ(run("return smi:segment_state_object('upper')"), "nil");
    EXPECT_EQ(run("return smi:segment_state_object('base'):name()"), "idle");
    EXPECT_EQ(run("return smi:index_to_state_name(smi:state_name_to_index('wave'))"), "wave");
    EXPECT_EQ(run("return smi:state_name_to_index('nope')"), "-1");
    // Checked before the next call on purpose: an unknown state name answers -1 silently, while an
    // index out of range answers nil and logs exactly one line.
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(run("return smi:index_to_state_name(99)"), "nil");
    EXPECT_EQ(count_of(err.text(), "\n"), 1u) << err.text();
    EXPECT_EQ(run("return smi:get_modifier('nope')"), "nil");
    EXPECT_EQ(run("return smi:state_machine() == smi:config()"), "true");
}

TEST_F(InstanceScript, FlagsReadBackAndTheClassListsItsProperties)
{
    // The expected text ends in a space because a disabled instance answers play with an empty
    // name.
    EXPECT_EQ(run("smi:set_enabled(false) return tostring(smi:enabled()) .. ' ' .. smi:play('wave')"), "false ");
    EXPECT_EQ(run("smi:set_enabled(true) return smi:play('wave')"), "wave");
    EXPECT_EQ(run("smi:set_root_blending(false) return smi:root_blending()"), "false");
    EXPECT_EQ(run("smi:set_callback_object({}) smi:set_callback_object(nil) return 1"), "1");
    // Passing nil must drop the table set just before, which only the C++ side can confirm.
    EXPECT_FALSE(instance->callback_object().valid());
    EXPECT_EQ(run("return smi.type_name"), "StateMachineInstance");
    // The comparison is order-sensitive: names are expected in the order the binding registers
    // them, so moving a property there changes this list.
    EXPECT_EQ(vko::testing::class_list(L, "StateMachineInstance", "__properties"),
              (std::vector<std::string>{"enabled_modifiers", "enabled", "config", "root_blending"}));
    EXPECT_EQ(vko::testing::class_list(L, "StateMachineInstance", "__property_writers"),
              (std::vector<std::string>{"set_enabled", "set_root_blending"}));
    EXPECT_TRUE(instance->is_kind_of(0xd7f5ee61));
    EXPECT_TRUE(instance->is_kind_of(0x0024aa91));
}

} // namespace
