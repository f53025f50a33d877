#include "veskox/script/luadebugger.h"

#include "tests/support/scriptfiles.h"
#include "veskox/script/luaerror.h"
#include "veskox/utility/error.h"
#include "veskox/files/fileerror.h"

#include "lauxlib.h"
#include "lua.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vko::LuaDebugger;
using vko::testing::run;

int trace(lua_State *L)
{
    const std::string text = LuaDebugger(L).stack_trace(0);
    lua_pushstring(L, text.c_str());
    return 1;
}

int where(lua_State *L)
{
    const std::string text = LuaDebugger(L).where(static_cast<int>(luaL_checknumber(L, 1)));
    lua_pushstring(L, text.c_str());
    return 1;
}

int excerpt(lua_State *L)
{
    const std::string text = LuaDebugger(L).source_excerpt(0, 1, 1);
    lua_pushstring(L, text.c_str());
    return 1;
}

int fail_file(lua_State *) { vko::raise_file_error("Cannot open x", ENOENT); }

class LuaDebuggerTest : public vko::testing::ScriptFilesTest {
protected:
    LuaDebuggerTest()
    {
        for (const auto &[name, function] : {std::pair{"trace", &trace}, std::pair{"where", &where},
                                             std::pair{"excerpt", &excerpt}, std::pair{"fail_file", &fail_file}}) {
            lua_pushcfunction(main().state(), function);
            main().set_global(name);
        }
    }

    std::string run_named(const std::string &code, const char *chunk_name)
    {
        lua_State *L = main().state();
        const vko::ScriptPusher results = main().run_string(code.c_str(), chunk_name);
        const std::string text = lua_tostring(L, results.first);
        lua_settop(L, results.first - 1);
        return text;
    }
};

TEST_F(LuaDebuggerTest, StackTraceFrameLines)
{
    struct Case {
        const char *code;
        const char *chunk_name;
        const char *expected;
    };
    const Case cases[] = {
        // A named C function, then a chunk named like a file.
        {"\nreturn trace()", "data/x.lua", "trace() =[C]\ndata/x.lua:2\n"},
        {"\nreturn trace()", "compiled/win32/data/x.luc", "trace() =[C]\ncompiled/win32/data/x.luc:2\n"},
        // An unnamed C function (a metamethod); a chunk named otherwise
        // prints its line within its name's line count.
        {"return setmetatable({}, {__index = trace}).x", "=(string)", "=[C]\n0\n"},
        // Chunks made from text: one line prints 0, more lines the line.
        {"local s = loadstring('return trace()')() return s", "data/x.lua", "trace() =[C]\n0\ndata/x.lua:1\n"},
        {"local s = loadstring('\\n\\nreturn trace()')() return s", "data/x.lua", "trace() =[C]\n2\ndata/x.lua:1\n"},
        {"local function named() return trace() .. '' end\nlocal s = named() return s", "data/y.lua",
         "trace() =[C]\nnamed() data/y.lua:1\ndata/y.lua:2\n"},
        // A tail call leaves a frame of its own, named "" and without a line.
        {"local function named() return trace() .. '' end\nreturn named()", "data/y.lua",
         "trace() =[C]\ndata/y.lua:1\n() 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run_named(c.code, c.chunk_name), c.expected);
    }
    // Outside any call there is nothing to print.
    EXPECT_EQ(LuaDebugger(main().state()).stack_trace(1), "");
    EXPECT_FALSE(LuaDebugger(main().state()).frame_info(0).has_value());
}

TEST_F(LuaDebuggerTest, StackOverflowStillLeavesAsItsError)
{
    try {
        run_named("local function f() return 1 + f() end\nreturn f()", "data/deep.lua");
        FAIL() << "no error";
    } catch (const vko::LuaRuntimeError &e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("[string \"data/deep.lua\"]:1: stack overflow", 0), 0u) << text.substr(0, 200);
        EXPECT_NE(text.find("SCRIPT STACK\n\nf() data/deep.lua:1\n"), std::string::npos);
    }
    EXPECT_EQ(run(main(), "return 'still running'"), "still running");
}

TEST_F(LuaDebuggerTest, WhereAndExcerpt)
{
    EXPECT_EQ(run_named("\nreturn where(1)", "data/w.lua"), "data/w.lua:2");
    EXPECT_EQ(run_named("return where(0)", "data/w.lua"), "where() =[C]:-1");
    EXPECT_EQ(run_named("return where(40)", "data/w.lua"), "");
    // The excerpt skips C frames and numbers the lines of a text chunk.
    EXPECT_EQ(run_named("return loadstring('a = 1\\nb = 2\\nlocal r = excerpt()\\nc = 4\\nreturn r')()", "data/e.lua"),
              "b = 2\nlocal r = excerpt()\nc = 4\n");
    EXPECT_EQ(run_named("return loadstring('local r = excerpt()\\nreturn r')()", "data/e.lua"),
              "local r = excerpt()\nreturn r\n");
    // A frame whose source is a file of the file system shows the file:
    // first - 1 lines skipped, last - first + 1 shown, so the first line
    // shows three lines like any other.
    const std::pair<int, const char *> file_lines[] = {
        {1, "local function leaf()\n    return 1\nend\n"},
        {4, "end\nlocal value = leaf()\nvalue = value + 1\n"},
        {6, "value = value + 1\nreturn value\n"},
    };
    for (const auto &[line, expected] : file_lines) {
        SCOPED_TRACE(line);
        std::string code = "return loadstring('";
        for (int n = 1; n < line; ++n)
            code += "\\n";
        code += "return excerpt()', 'data/a/b/c.lua')()";
        EXPECT_EQ(run_named(code, "data/e.lua"), expected);
    }
}

// Records where it stopped (with the event when it is not a line) and
// steps on in the given mode from the first stop.
class RecordingDebugger : public LuaDebugger {
public:
    RecordingDebugger(lua_State *L, int mode_after_first_stop) : LuaDebugger(L), _mode(mode_after_first_stop) {}
    std::vector<std::string> stops;

protected:
    void suspend() override
    {
        const lua_Debug *ar = current_record();
        const char *event = ar->event == LUA_HOOKCALL ? " call" : ar->event == LUA_HOOKRET ? " return" : "";
        stops.push_back(ar->source + std::string(":") + std::to_string(ar->currentline) + event);
        if (stops.size() == 1 && _mode != RUN) {
            set_step_mode(_mode);
            update_hook();
        }
    }

private:
    int _mode;
};

TEST_F(LuaDebuggerTest, LineBreakpointsAndStepOver)
{
    struct Case {
        std::vector<std::pair<const char *, int>> breakpoints;
        int mode;
        std::vector<std::string> stops;
    };
    const Case cases[] = {
        {{{"c.lua", 4}}, LuaDebugger::RUN, {"data/a/b/c.lua:4"}},
        {{{"some/other/dir/c.lua", 4}, {"@c.lua", 4}}, LuaDebugger::RUN, {"data/a/b/c.lua:4"}},
        {{{"d.lua", 4}, {"c.lua", 7}}, LuaDebugger::RUN, {}},
        // Over the call of leaf: its line 2 does not stop.
        {{{"c.lua", 4}}, LuaDebugger::STEP_OVER, {"data/a/b/c.lua:4", "data/a/b/c.lua:5"}},
        // Out of leaf, which returns without another line: the caller's next line.
        {{{"c.lua", 2}}, LuaDebugger::STEP_OVER, {"data/a/b/c.lua:2", "data/a/b/c.lua:5"}},
        {{{"c.lua", 4}}, LuaDebugger::STEP_INTO, {"data/a/b/c.lua:4", "data/a/b/c.lua:2"}},
        {{{"c.lua", 2}}, LuaDebugger::STEP_RETURN, {"data/a/b/c.lua:2", "data/a/b/c.lua:2 return"}},
        {{{"c.lua", 4}}, LuaDebugger::STOP_ON_CALLS, {"data/a/b/c.lua:4", "data/a/b/c.lua:2 call"}},
    };
    lua_State *L = main().state();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stops.size());
        RecordingDebugger debugger(L, c.mode);
        for (const auto &[file, line] : c.breakpoints)
            debugger.add_line_breakpoint(file, line);
        EXPECT_EQ(debugger.installed_mask(), LUA_MASKLINE);
        const vko::ScriptPusher results = main().dofile("data/a/b/c.lua");
        EXPECT_EQ(lua_tonumber(L, results.first), 2);
        lua_settop(L, 0);
        EXPECT_EQ(debugger.stops, c.stops);
        for (const auto &[file, line] : c.breakpoints)
            debugger.remove_line_breakpoint(file, line);
        EXPECT_EQ(debugger.installed_mask(), 0);
        EXPECT_EQ(lua_gethookmask(L), 0);
    }
}

TEST_F(LuaDebuggerTest, BreakpointsAreFileNames)
{
    LuaDebugger debugger(main().state());
    debugger.add_line_breakpoint("a/b/c.lua", 3);
    debugger.add_line_breakpoint("c.lua", 3);
    debugger.add_line_breakpoint("c.lua", 4);
    ASSERT_EQ(debugger.line_breakpoints().size(), 3u);
    EXPECT_EQ(debugger.line_breakpoints()[0].file, "c.lua");
    debugger.remove_line_breakpoint("c.lua", 3);
    ASSERT_EQ(debugger.line_breakpoints().size(), 1u);
    EXPECT_EQ(debugger.line_breakpoints()[0].line, 4);

    EXPECT_EQ(vko::source_name("@data\\x\\y.lua", false), "data\\x\\y.lua");
    EXPECT_EQ(vko::source_name("@data\\x\\y.lua", true), "y.lua");
    EXPECT_EQ(vko::source_name("@@y.lua", false), "@y.lua");
}

TEST_F(LuaDebuggerTest, LocalsEnvironment)
{
    lua_State *L = main().state();
    {
        LuaDebugger debugger(L, true);
        EXPECT_EQ(lua_gettop(L), 0);
        lua_rawgeti(L, LUA_REGISTRYINDEX, debugger.environment_reference());
        ASSERT_TRUE(lua_istable(L, -1));
        main().set_global("ENV");
        EXPECT_EQ(run(main(), "local secret = 42\n"
                              "local seen = ENV.secret\n"
                              "ENV.secret = 7\n"
                              "ENV.fresh = 5\n"
                              "return seen .. ' ' .. secret .. ' ' .. fresh .. ' ' .. tostring(rawget(_G, 'secret'))"),
                  "42 7 5 nil");
        // No local of that name in a deep stack: the global.
        EXPECT_EQ(run(main(), "local function deep(n) if n == 0 then return ENV.fresh end return (deep(n - 1)) end\n"
                              "return deep(1100)"),
                  "5");
    }
    // With no debugger for the state, names are globals only.
    EXPECT_EQ(run(main(), "local secret = 42 return tostring(ENV.secret)"), "nil");
}

// The lookup walks at most 1000 levels of the stack: a local of a function
// further down is not found, and the global answers.
TEST_F(LuaDebuggerTest, LocalsLookupWalksAThousandLevels)
{
    lua_State *L = main().state();
    LuaDebugger debugger(L, true);
    lua_rawgeti(L, LUA_REGISTRYINDEX, debugger.environment_reference());
    main().set_global("ENV");
    // Level 0 is getlocal, level 1 the __index metamethod, level 2 the
    // innermost probe; the function holding the local stands at depth + 3.
    run(main(), "function probe(n) if n == 0 then return ENV.marker end local r = probe(n - 1) return r end\n"
                "function outer(depth) local marker = 'found' return (probe(depth)) end");
    const std::pair<int, const char *> cases[] = {{0, "found"}, {996, "found"}, {997, "nil"}, {1500, "nil"}};
    for (const auto &[depth, expected] : cases) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(run(main(), ("return tostring(outer(" + std::to_string(depth) + "))").c_str()), expected);
    }
}

TEST_F(LuaDebuggerTest, FileErrorsInsideScriptCallsCarryTheScriptStack)
{
    try {
        run_named("\nfail_file()", "data/f.lua");
        FAIL() << "no error";
    } catch (const vko::DiskError &e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("[File] Cannot open x => error code ", 0), 0u) << text;
        const std::string tail = "\n\nSCRIPT_STACK\n\ndata/f.lua:2\n\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
    // Outside a script call: the file error alone.
    try {
        vko::raise_file_error("Cannot open y", ENOENT);
    } catch (const vko::DiskError &e) {
        EXPECT_EQ(std::string(e.what()).find("SCRIPT_STACK"), std::string::npos);
    }
}

} // namespace
