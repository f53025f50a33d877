/*
 * Checks what happens to errors at the boundary between the engine and Lua: C++ exceptions must
 * come out with the type they were thrown with, Lua's own errors must come out as LuaCompileError
 * or LuaRuntimeError, and compiled chunks must be refused. The fixture gives each test a fresh
 * interpreter with a few C functions registered as globals, through which scripts throw or call
 * back in. Failures are followed by checks that the stack top is back where it was or that the
 * same interpreter still runs scripts.
 */
#include "veskox/script/protectedcall.h"

#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "tests/support/scripttesting.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using vko::LuaInterpreter;
using vko::testing::run;

// A type known only to these tests: catching it shows that the exception kept its type on the way
// out and was not rebuilt as a Lua error.
class EngineFailure : public vko::ErrorWithCStack {
public:
    explicit EngineFailure(const std::string &message) : ErrorWithCStack(message) {}
};

int throw_engine_error(lua_State *L)
{
    // The script's argument becomes part of the text, so engine_error('direct') throws "engine
    // refused direct"; without an argument the text ends in "?".
    throw EngineFailure(std::string("engine refused ") + luaL_optstring(L, 1, "?"));
}

// Not an ErrorWithCStack, so it shows that the boundary also carries exceptions from outside the
// engine's own family.
int throw_range_error(lua_State *) { throw std::range_error("index past the end"); }

// An engine function that calls back into Lua through the boundary.
int call_back_into_lua(lua_State *L)
{
    // The call works on a copy at the top of the stack; it passes no arguments and asks for no
    // results.
    lua_pushvalue(L, 1);
    vko::script::call(L, 0, 0);
    return 0;
}

class ProtectedBoundary : public ::testing::Test {
protected:
    void SetUp() override
    {
        lua_State *L = interpreter.state();
        lua_register(L, "engine_error", &throw_engine_error);
        lua_register(L, "range_error", &throw_range_error);
        lua_register(L, "call_back", &call_back_into_lua);
    }

    // Declared before the interpreter, so it is set up first and still there while the interpreter
    // is destroyed.
    vko::testing::ScriptTestEnvironment environment;
    LuaInterpreter interpreter{vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR};
};

TEST_F(ProtectedBoundary, EngineExceptionsCrossLuaFramesAsThemselves)
{
    // However Lua came between the throw and the engine, the engine gets
    // its own exception back.
    const char *cases[] = {
        "engine_error('direct')",
        "local function f() engine_error('nested') end f()",
        "coroutine.wrap(function() engine_error('wrapped coroutine') end)()",
        // A resume swallows it and the script goes on; the boundary still
        // raises it when the call ends.
        "local ok = coroutine.resume(coroutine.create(function() engine_error('resumed') end)) x = ok",
        "string.gsub('a', 'a', function() engine_error('callback') end)",
        "call_back(function() engine_error('through a nested boundary') end)",
        "setmetatable({}, {__index = function() engine_error('metamethod') end}).x = nil "
        "local _ = setmetatable({}, {__index = function() engine_error('metamethod') end}).y",
    };
    lua_State *L = interpreter.state();
    // All cases share one interpreter, so anything a failed call left broken would show up in the
    // cases after it.
    for (const char *code : cases) {
        SCOPED_TRACE(code);
        const int top = lua_gettop(L);
        EXPECT_THROW(
            {
                try {
                    run(interpreter, code);
                } catch (const EngineFailure &e) {
                    EXPECT_NE(std::string(e.what()).find("engine refused"), std::string::npos);
                    // Rethrown so that EXPECT_THROW still sees it; the inner catch only looks at
                    // the text. An exception of another type passes the inner catch by and fails
                    // the outer check.
                    throw;
                }
            },
            EngineFailure);
        EXPECT_EQ(lua_gettop(L), top);
        EXPECT_EQ(run(interpreter, "return 6 * 7"), "42");
    }
    EXPECT_THROW(run(interpreter, "range_error()"), std::range_error);
    EXPECT_EQ(run(interpreter, "return 'usable'"), "usable");
}

TEST_F(ProtectedBoundary, LuaFailuresBecomeScriptErrors)
{
    struct Case {
        const char *code;
        const char *message_start;
        // Which of the two error types the case must raise: true for source that does not parse,
        // false for an error while running.
        bool compile;
    };
    // error('boom') gets its position put in front, hence "(string):1:". Level 0 in error(12, 0)
    // adds no position, so the message starts with the number itself, and a table has no text to
    // show, so a fixed message stands in.
    const Case cases[] = {
        {"error('boom')", "(string):1:", false},
        {"local t = nil; return t.x", "(string):1:", false},
        {"error({})", "Unknown lua error", false},
        {"error(12, 0)", "12", false},
        {"call_back(function() error('inner') end)", "(string):1:", false},
        {"return +", "(string):1:", true},
    };
    lua_State *L = interpreter.state();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const int top = lua_gettop(L);
        try {
            run(interpreter, c.code);
            // Reached only when the script did not fail; it records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "no error";
        } catch (const vko::LuaCompileError &e) {
            EXPECT_TRUE(c.compile);
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the text begins with message_start.
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        } catch (const vko::LuaRuntimeError &e) {
            EXPECT_FALSE(c.compile);
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(c.message_start, 0), 0u) << text;
            // Runtime errors carry the script stack after the message, which is why the message is
            // compared by its start and not as a whole.
            EXPECT_NE(text.find("\n\nSCRIPT STACK\n\n"), std::string::npos) << text;
        }
        EXPECT_EQ(lua_gettop(L), top);
        EXPECT_EQ(run(interpreter, "return 'still running'"), "still running");
    }
}

TEST_F(ProtectedBoundary, CompiledChunksDoNotLoadFromText)
{
    lua_State *L = interpreter.state();
    // A compiled chunk made by the script itself.
    const std::string chunk = run(interpreter, "return string.dump(function() return 1 end)");
    // Stops the test here, since an empty chunk would make the checks below meaningless.
    ASSERT_FALSE(chunk.empty());
    EXPECT_TRUE(vko::script::is_compiled_chunk(chunk.data(), chunk.size()));
    EXPECT_THROW(vko::script::load_source(L, chunk.data(), chunk.size(), "chunk"), vko::LuaCompileError);
    // The stack was empty before the load, so 0 means that the refused chunk left neither a
    // function nor a message behind.
    EXPECT_EQ(lua_gettop(L), 0);

    // The script-side loadstring refuses it too, and still loads source.
    EXPECT_EQ(run(interpreter, "local f, e = loadstring(string.dump(function() return 1 end)) return e"),
              "[Lua] Compiled chunks do not load from strings");
    EXPECT_EQ(run(interpreter, "return loadstring('return 5')()"), "5");
    // A syntax error does not raise here: loadstring returns nil and a message.
    EXPECT_EQ(run(interpreter, "local f, e = loadstring('return +') return f == nil and e ~= nil"), "true");
}

TEST_F(ProtectedBoundary, ReaderExceptionsLeaveTheLoad)
{
    lua_State *L = interpreter.state();
    // lua_load wants a plain function pointer, which a static member function provides.
    struct Reader {
        static const char *read(lua_State *, void *, size_t *) { throw EngineFailure("engine refused to read"); }
    };
    EXPECT_THROW(vko::script::protected_call(L, [](lua_State *state) {
        // The parser's own protected call catches the exception; the
        // boundary raises it all the same.
        lua_load(state, &Reader::read, nullptr, "reader", 1);
    }),
                 EngineFailure);
    EXPECT_EQ(run(interpreter, "return 'read on'"), "read on");
}

TEST_F(ProtectedBoundary, BodiesTakeArgumentsAndLeaveResults)
{
    lua_State *L = interpreter.state();
    lua_pushnumber(L, 3);
    lua_pushnumber(L, 4);
    // The body runs in a frame of its own where the arguments are 1 and 2. It returns how many
    // values on top are results: the stack then holds 3, 4, 7 and "second", and the last two go
    // back to the caller, both kept because of LUA_MULTRET.
    vko::script::protected_call(L, 2, LUA_MULTRET, [](lua_State *state) -> int {
        EXPECT_EQ(lua_gettop(state), 2);
        lua_pushnumber(state, lua_tonumber(state, 1) + lua_tonumber(state, 2));
        lua_pushstring(state, "second");
        return 2;
    });
    ASSERT_EQ(lua_gettop(L), 2);
    EXPECT_EQ(lua_tonumber(L, 1), 7);
    EXPECT_STREQ(lua_tostring(L, 2), "second");
    // Cleared so that the check for 0 below counts only what the failing call leaves.
    lua_settop(L, 0);

    // A failing body consumes its arguments and leaves nothing.
    lua_pushnumber(L, 1);
    EXPECT_THROW(vko::script::protected_call(L, 1, 1, [](lua_State *state) -> int { return luaL_error(state, "no"); }),
                 vko::LuaRuntimeError);
    EXPECT_EQ(lua_gettop(L), 0);
}

} // namespace
