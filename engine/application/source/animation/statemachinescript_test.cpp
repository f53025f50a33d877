/*
 * Loads one in-memory machine, publishes it to a Lua interpreter as the global "sm", and checks
 * what short Lua chunks read back from it. Results are compared as text, so the order, the number
 * and the spelling of names are checked in one go. The tests cover the machine's lists and
 * lookups, the log line for an unknown segment, each kind of state's own definition, the
 * registered properties and the errors for wrong arguments.
 */
#include "animation/statemachine.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/interpreter.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::testing::ChannelCapture;

// Every kind of state, templates stored out of depth-first order, a "$w"
// template whose transitions the rifle states take under their own names.
const char *const MACHINE = R"(
    <segment name="base"/><segment name="upper"/>
    <global name="lean" value="0"/><global name="aim" value="1"/>
    <default state="idle"/>
    <state type="template_state" name="std"><to name="idle"/></state>
    <state type="template_state" name="vehicle"><to name="walk"/></state>
    <state type="template_state" name="std/$w"><to name="std/$w/reload" time="10"/></state>
    <state type="template_state" name="std/$w/fire"/>
    <state type="loop" name="idle">
        <anim name="idle" weight="2"/><anim name="breathe"/>
        <modifier name="lean"/><remove_modifier name="grab"/><modifier name="look"/>
        <to name="walk"/>
        <to name="run" redirect="walk"/><to name="run" redirect="sprint"/>
        <to name="jump" redirect=""/>
        <to name="hop" redirect="jump" beat="wait"><beat_redirect on="left" redirect="walk"/></to>
    </state>
    <state type="once" name="walk"/>
    <state type="once" name="std/rifle/fire"/>
    <state type="once" name="vehicle/car"/>
    <state type="mixloop" name="lean"><anim name="idle"/><anim name="walk" weight="lean"/></state>
    <state type="timeblend" name="aim"><anim name="up" time="aim"/><anim name="down"/></state>
    <state type="sequence" name="combo"><sequence><a at="0" anim="punch"/><b at="5" anim="kick"/></sequence></state>
    <state type="offset_loop" name="sway" modifier="sway"><anim name="wobble"/></state>
    <state type="empty" name="nothing"/>
    <state type="snapshot" name="frozen"/>
)";

// The test framework builds a new fixture for each test, so a Lua global set in one test does not
// reach the next.
struct StateMachineScript : ::testing::Test {
    // The body runs after all members are built, so L is valid here. The push leaves one value on
    // the Lua stack, which lua_setglobal takes off again.
    StateMachineScript()
    {
        machine = &loader.load(MACHINE);
        machine->push(L);
        lua_setglobal(L, "sm");
    }
    // The chunk needs its own "return" to give a text: a nil result reads as "nil", while a chunk
    // that ends without returning reads as an empty text.
    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }
    // Joining with spaces keeps the table's order and works only while no name in MACHINE contains
    // a space.
    std::string names(const std::string &table) { return run("return table.concat(" + table + ", ' ')"); }
    // The names of a table of states, in the table's order.
    std::string state_names(const std::string &table)
    {
        // The table holds objects rather than strings, so their names are gathered first;
        // table.concat would raise on the objects themselves.
        return run("local out = {} for i, s in ipairs(" + table + ") do out[i] = s:name() end "
                   "return table.concat(out, ' ')");
    }

    // Members are destroyed in reverse order: the interpreter, with what its scripts still refer
    // to, goes before the loader that supplied the machine.
    vko::testing::ScriptTestEnvironment environment;
    vko::testing::MachineLoader loader;
    animation::StateMachine *machine = nullptr;
    vko::LuaInterpreter interpreter{vko::MAIN_THREAD, true, true, true, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
    // Must stay below the interpreter, because its initializer asks that object for the state.
    lua_State *L = interpreter.state();
};

TEST_F(StateMachineScript, TheMachineListsItsNamesStatesAndTemplates)
{
    // MACHINE gives no name to the machine, so the "m" expected here and in the log text of the
    // segment test does not come from it.
    EXPECT_EQ(run("return sm.type_name .. ' ' .. sm:name()"), "StateMachine m");
    EXPECT_EQ(names("sm:segments()"), "base upper");
    EXPECT_EQ(names("sm:global_names()"), "lean aim");
    // The map's order is the names' identities: compared as a set.
    EXPECT_EQ(run("local out = {} for i, s in ipairs(sm:states()) do out[i] = s:name() end table.sort(out) "
                  "return table.concat(out, ' ')"),
              "aim combo frozen idle lean nothing std/rifle/fire sway vehicle/car walk");
    // A round trip: the chunk returns the name of the first state whose lookup gives a different
    // object, so the empty text means that every listed state was found again.
    EXPECT_EQ(run("for _, s in ipairs(sm:states()) do if sm:state(s:name()) ~= s then return s:name() end end"), "");
    // Depth first, a node before its children; the inheriting "std/rifle" node is no template.
    EXPECT_EQ(state_names("sm:template_states()"), "std std/$w std/$w/fire vehicle");
    EXPECT_EQ(run("return sm:state('walk'):name()"), "walk");
    EXPECT_EQ(run("return sm:state('nope')"), "nil");
    // "std" is listed among the templates above, yet the lookup by name answers nil: templates are
    // not reachable as states.
    EXPECT_EQ(run("return sm:state('std')"), "nil");
}

TEST_F(StateMachineScript, SegmentIdLogsOnceForAnUnknownSegment)
{
    // Must exist before the calls whose output it collects. The text is compared once after the
    // known name and once after the unknown one, so a stray or doubled line would show.
    ChannelCapture err(vko::ERR);
    EXPECT_EQ(run("return sm:segment_id('upper')"), "1");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(run("return sm:segment_id('x')"), "-1");
    EXPECT_EQ(err.text(), "[StateMachine] State machine m has no segment named x.\n");
}

// In the "idle" case a redirect's target joins the transition names: "sprint" follows "run"
// although it appears only as a redirect, and "walk" is not repeated. In the "std/rifle/fire" case
// the template's "$w" has become "rifle".
TEST_F(StateMachineScript, StatesAnswerTheirOwnDefinition)
{
    struct Case {
        const char *expression;
        const char *expected;
    } cases[] = {
        {"sm:state('idle'):type()", "loop"},
        {"sm:state('lean'):type()", "mixloop"},
        {"sm:template_states()[1]:type()", "template_state"},
        {"table.concat(sm:state('idle'):transition_names(), ' ')", "walk run sprint jump hop"},
        {"#sm:state('vehicle/car'):transition_names()", "0"}, // inherits only: nothing of its own
        {"table.concat(sm:state('std/rifle/fire'):transition_names(), ' ')", "idle std/rifle/reload"},
        {"table.concat(sm:state('idle'):transition_redirects('run'), ' ')", "walk sprint"},
        {"#sm:state('idle'):transition_redirects('walk')", "1"},
        {"sm:state('idle'):transition_redirects('walk')[1]", ""},
        {"sm:state('idle'):transition_redirects('jump')[1]", "(empty)"},
        {"#sm:state('idle'):transition_redirects('hop')", "0"}, // beat-synced redirects are not listed
        {"#sm:state('idle'):transition_redirects('nope')", "0"},
        {"#sm:state('vehicle/car'):transition_redirects('walk')", "0"},
        {"table.concat(sm:state('idle'):modifiers(), ' ')", "lean look"},
        {"table.concat(sm:state('idle'):animations(), ' ')", "idle breathe"},
        {"table.concat(sm:state('sway'):animations(), ' ')", "wobble"},
        {"table.concat(sm:state('lean'):animations(), ' ')", "idle walk"},
        {"table.concat(sm:state('aim'):animations(), ' ')", "up down"},
        {"table.concat(sm:state('combo'):animations(), ' ')", "punch kick"},
        {"#sm:state('nothing'):animations() + #sm:state('frozen'):animations()", "0"},
        {"#sm:template_states()[1]:animations()", "0"},
    };
    for (const Case &c : cases) {
        // All cases share one check, so the trace is what tells which expression failed.
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(run(std::string("return ") + c.expression), c.expected);
    }
}

TEST_F(StateMachineScript, PropertiesAndTypeIdsOfBothClasses)
{
    // A State reaches the interpreter before its class is read below; the local itself is not
    // used.
    run("local s = sm:state('idle')");
    // The list follows the order of registration. "state" and "segment_id" take an argument and
    // are methods, so they are absent, as is "transition_redirects" from the list of State.
    EXPECT_EQ(vko::testing::class_list(L, "StateMachine", "__properties"),
              (std::vector<std::string>{"name", "states", "template_states", "segments", "global_names"}));
    EXPECT_EQ(vko::testing::class_list(L, "State", "__properties"),
              (std::vector<std::string>{"name", "type", "transition_names", "modifiers", "animations"}));
    // The ids are expected as fixed numbers printed in Lua's userdata form, so they must stay the
    // same from run to run.
    EXPECT_EQ(run("return tostring(sm.type_id) .. ' ' .. tostring(sm:state('idle').type_id)"),
              "userdata: 0x18a9aa12 userdata: 0xb54552f1");
    // Even a sequence state shows the base class name. Two separate lookups of one state must
    // compare equal, which the round trip in the first test relies on too.
    EXPECT_EQ(run("return sm:state('combo').type_name .. ' ' .. tostring(sm:state('idle') == sm:state('idle'))"),
              "State true");
}

// Argument numbers in the messages leave out the object before the colon: the name is at stack
// index 2 but is reported as #1. A number is refused as a name, although Lua itself would convert
// it.
TEST_F(StateMachineScript, ArgumentsOfAnotherTypeAreErrorsTheScriptCatches)
{
    struct Case {
        const char *call;
        const char *error;
    } cases[] = {
        {"sm:state(5)", "bad argument #1 to 'state' (string expected, got number)"},
        {"sm:segment_id()", "bad argument #1 to 'segment_id' (string expected, got no value)"},
        {"sm:state('idle'):transition_redirects({})",
         "bad argument #1 to 'transition_redirects' (string expected, got table)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(vko::testing::script_error_message(vko::testing::error_of(L, c.call)), c.error);
    }
}

} // namespace
