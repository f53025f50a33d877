#include "veskox/script/scriptinterrupt.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "tests/support/scripttesting.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::LuaInterpreter;
using vko::testing::run;

vko::script::RunningCall remembered;
int line_events = 0;

// What a signal handler does while the script runs, asked by the script.
int interrupt_me(lua_State *)
{
    vko::script::interrupt(vko::script::running_call(), "stop now");
    return 0;
}

int remember_call(lua_State *)
{
    remembered = vko::script::running_call();
    return 0;
}

int interrupt_remembered(lua_State *)
{
    vko::script::interrupt(remembered, "too late");
    return 0;
}

void count_lines(lua_State *, lua_Debug *ar)
{
    if (ar->event == LUA_HOOKLINE)
        ++line_events;
}

class ScriptInterrupt : public ::testing::Test {
protected:
    void SetUp() override
    {
        lua_State *L = interpreter.state();
        lua_register(L, "interrupt_me", &interrupt_me);
        lua_register(L, "remember_call", &remember_call);
        lua_register(L, "interrupt_remembered", &interrupt_remembered);
    }

    vko::testing::ScriptTestEnvironment environment;
    LuaInterpreter interpreter{vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
};

TEST_F(ScriptInterrupt, ALoopThatNeverReturnsRaisesWithItsStackAndPcallCannotHoldIt)
{
    const char *cases[] = {
        "function spin() interrupt_me() local x = 0 while true do x = x + 1 end end spin()",
        // Every pcall catches it once; the next instruction raises again.
        "function spin() interrupt_me() while true do pcall(function() while true do end end) end end spin()",
        "function spin() interrupt_me() while true do pcall(error) end end spin()",
    };
    for (const char *code : cases) {
        SCOPED_TRACE(code);
        try {
            run(interpreter, code);
            ADD_FAILURE() << "the loop returned";
        } catch (const vko::LuaRuntimeError &e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("stop now", 0), 0u) << text;
            const size_t stack = text.find("SCRIPT STACK");
            ASSERT_NE(stack, std::string::npos) << text;
            EXPECT_NE(text.find("spin", stack), std::string::npos) << text;
        }
        EXPECT_TRUE(vko::script::interrupt_raised());
        EXPECT_EQ(run(interpreter, "return 6 * 7"), "42");
    }
}

TEST_F(ScriptInterrupt, ACallThatReturnedFirstIsLeftAloneAndTheDebuggersHookComesBack)
{
    lua_State *L = interpreter.state();
    run(interpreter, "remember_call()");
    EXPECT_EQ(vko::script::running_call().state, nullptr);
    line_events = 0;
    lua_sethook(L, &count_lines, LUA_MASKLINE, 0);
    EXPECT_EQ(run(interpreter, "interrupt_remembered()\nlocal n = 0\nfor i = 1, 3 do n = n + i end\nreturn n"), "6");
    EXPECT_EQ(lua_gethook(L), &count_lines);
    EXPECT_EQ(lua_gethookmask(L), LUA_MASKLINE);
    // The lines after the interrupt reached the hook that was there.
    EXPECT_GE(line_events, 4);
    lua_sethook(L, nullptr, 0, 0);
}

} // namespace
