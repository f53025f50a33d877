/*
 * Checks that a running script call can be ended from outside and that nothing else is disturbed.
 * No real signal is sent: the scripts call C functions that do what a handler would do on the same
 * thread, which fixes the moment of the interrupt. The tests cover plain loops, loops in
 * coroutines and callbacks, the answers of the replaced coroutine functions, and an interrupt that
 * comes after its call has ended.
 */
#include "veskox/script/scriptinterrupt.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/protectedcall.h"
#include "tests/support/scripttesting.h"

#include "lua.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::LuaInterpreter;
using vko::testing::run;

// Kept across two runs, so that the second can try to interrupt the first.
vko::script::RunningCall remembered;
int line_events = 0;

// What a signal handler does while the script runs, asked by the script.
int interrupt_me(lua_State *)
{
    // Only hooks the states of the call and returns normally; the error is raised by the hook, at
    // the next Lua instruction after this function.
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

// A bound method that calls back into Lua: call_back(f) runs f through the
// engine's boundary.
int call_back(lua_State *L)
{
    // Keeps just the function, which is then called without arguments or results.
    lua_settop(L, 1);
    vko::script::call(L, 0, 0);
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
        lua_register(L, "call_back", &call_back);
    }

    // Declared before the interpreter, so it is set up first and outlives it.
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
            // The message has to come first, without a position before it, and the stack after it
            // has to name the function that looped.
            EXPECT_EQ(text.rfind("stop now", 0), 0u) << text;
            const size_t stack = text.find("SCRIPT STACK");
            ASSERT_NE(stack, std::string::npos) << text;
            EXPECT_NE(text.find("spin", stack), std::string::npos) << text;
        }
        EXPECT_TRUE(vko::script::interrupt_raised());
        // The interrupted state still carries the hook. This run is a new call with a new number,
        // so the hook sees the mismatch, puts back what was there before and lets the script go
        // on.
        EXPECT_EQ(run(interpreter, "return 6 * 7"), "42");
    }
}

// The interrupt comes while the loop runs somewhere other than the call's
// own state. Each loop ends by itself after a while and sets "escaped", so a
// loop the interrupt did not reach fails instead of hanging.
TEST_F(ScriptInterrupt, ALoopInACoroutineOrACallbackIsReachedToo)
{
    const char *const LOOP = "local n = 0 while n < 3e6 do n = n + 1 end escaped = true";
    // The interrupt has to reach every state of the chain, not just the innermost. In the first
    // case coroutine.resume turns the coroutine's error into a plain false result, so the run
    // fails only because the state that resumed it is hooked too and raises at its own next
    // instruction.
    const struct {
        const char *name;
        std::string code;
    } cases[] = {
        {"coroutine.resume", std::string("coroutine.resume(coroutine.create(function() interrupt_me() ") + LOOP +
                                 " end))"},
        {"coroutine.wrap", std::string("coroutine.wrap(function() interrupt_me() ") + LOOP + " end)()"},
        {"a coroutine inside a coroutine",
         std::string("coroutine.wrap(function() coroutine.resume(coroutine.create(function() interrupt_me() ") + LOOP +
             " end)) end)()"},
        {"a coroutine that yields", std::string("local co = coroutine.wrap(function() interrupt_me() ") + LOOP +
                                        " while true do coroutine.yield() end end) while true do co() end"},
        {"a loop calling a Lua function",
         "local function step() end interrupt_me() "
         "local n = 0 while n < 3e6 do n = n + 1 step() end escaped = true"},
        {"a bound method calling back",
         "local n = 0 while n < 1e5 do n = n + 1 call_back(function() interrupt_me() end) end escaped = true"},
        {"a loop inside a callback", std::string("call_back(function() interrupt_me() ") + LOOP + " end)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run(interpreter, "escaped = nil");
        try {
            run(interpreter, ("function spin() " + c.code + " end spin()").c_str());
            ADD_FAILURE() << "the loop returned";
        } catch (const vko::LuaRuntimeError &e) {
            const std::string text = e.what();
            // Searched for anywhere in the text, because the function that coroutine.wrap returns
            // puts its caller's position before the message.
            EXPECT_NE(text.find("stop now"), std::string::npos) << text;
        }
        // Still nil only if the loop was cut short before its last statement.
        EXPECT_EQ(run(interpreter, "return tostring(escaped)"), "nil");
        EXPECT_EQ(run(interpreter, "return 6 * 7"), "42");
    }
}

// Lua's own messages, positions included, come through the marking.
TEST_F(ScriptInterrupt, CoroutinesAnswerAsLuasOwn)
{
    // In the first case resume(co, 1) yields 1 + 1 = 2, resume(co, 10) makes b 10 and returns 20,
    // and the finished coroutine is dead: "2 20 dead". Arguments and results have to pass through
    // the marking in both directions.
    const struct {
        const char *code;
        const char *answer;
    } cases[] = {
        {"local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end)\n"
         "local _, x = coroutine.resume(co, 1) local _, y = coroutine.resume(co, 10)\n"
         "return x .. ' ' .. y .. ' ' .. coroutine.status(co)",
         "2 20 dead"},
        {"local f = coroutine.wrap(function(a) coroutine.yield(a) return 'done' end)\n"
         "return f('first') .. ' ' .. f()",
         "first done"},
        {"return select(2, coroutine.resume(coroutine.create(function() error('boom') end)))", "(string):1: boom"},
        {"local ok, e = coroutine.resume(coroutine.create(function() end)) return tostring(ok)", "true"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(interpreter, c.code), c.answer);
    }
    const struct {
        const char *code;
        const char *message;
    } errors[] = {
        {"local f = coroutine.wrap(function() error('boom') end)\nf()", "(string):2: (string):1: boom"},
        {"coroutine.resume(42)", "bad argument #1 to 'resume' (coroutine expected)"},
        {"coroutine.wrap(42)", "bad argument #1 to 'wrap' (Lua function expected)"},
        {"local f = coroutine.wrap(function() end) f()\nf()", "2: cannot resume dead coroutine"},
    };
    for (const auto &c : errors) {
        SCOPED_TRACE(c.code);
        try {
            run(interpreter, c.code);
            ADD_FAILURE() << "no error";
        } catch (const vko::LuaRuntimeError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(ScriptInterrupt, ACallThatReturnedFirstIsLeftAloneAndTheDebuggersHookComesBack)
{
    lua_State *L = interpreter.state();
    run(interpreter, "remember_call()");
    // Between runs the thread is inside no call, so there is no state to interrupt.
    EXPECT_EQ(vko::script::running_call().state, nullptr);
    line_events = 0;
    // Stands in for a debugger that was attached before the interrupt.
    lua_sethook(L, &count_lines, LUA_MASKLINE, 0);
    // The remembered number is that of the run before, so interrupt returns before it hooks any
    // state, and the loop finishes with 1 + 2 + 3 = 6. The line hook stays in place and sees each
    // of the four lines at least once.
    EXPECT_EQ(run(interpreter, "interrupt_remembered()\nlocal n = 0\nfor i = 1, 3 do n = n + i end\nreturn n"), "6");
    EXPECT_EQ(lua_gethook(L), &count_lines);
    EXPECT_EQ(lua_gethookmask(L), LUA_MASKLINE);
    // The lines after the interrupt reached the hook that was there.
    EXPECT_GE(line_events, 4);
    // The hook is removed so that it does not outlast the test that counts with it.
    lua_sethook(L, nullptr, 0, 0);
}

} // namespace
