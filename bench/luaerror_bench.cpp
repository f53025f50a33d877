// Lua errors raised and caught inside Lua (pcall of error with a string and
// with a table, an error in a Lua function, a failing loadstring) and a mixed
// script without errors, in our Lua library and in the stock one built as C
// from the same source. The stock library is loaded at run time, so the two
// sets of lua_* functions live side by side.
//
// Each script returns a function that runs its loop a given number of times;
// one benchmark iteration is one batch of loops.

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <dlfcn.h>

namespace {

constexpr int BATCH = 1000;

// The API calls a benchmark needs; neither side passes a lua_Number through.
struct Lua {
    lua_State *(*newstate)() = nullptr;
    void (*openlibs)(lua_State *) = nullptr;
    int (*loadbuffer)(lua_State *, const char *, size_t, const char *) = nullptr;
    int (*pcall)(lua_State *, int, int, int) = nullptr;
    void (*pushvalue)(lua_State *, int) = nullptr;
    void (*pushinteger)(lua_State *, lua_Integer) = nullptr;
    void (*settop)(lua_State *, int) = nullptr;
    const char *(*tolstring)(lua_State *, int, size_t *) = nullptr;
    void (*close)(lua_State *) = nullptr;
};

const Lua OURS{luaL_newstate, luaL_openlibs, luaL_loadbuffer, lua_pcall, lua_pushvalue,
               lua_pushinteger, lua_settop, lua_tolstring, lua_close};

#ifndef VKO_LUA_STOCK_PATH
#define VKO_LUA_STOCK_PATH ""
#endif

template <typename F> void take(void *library, F &to, const char *name)
{
    to = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}

Lua load_stock()
{
    void *library = *VKO_LUA_STOCK_PATH ? dlopen(VKO_LUA_STOCK_PATH, RTLD_NOW | RTLD_LOCAL) : nullptr;
    Lua lua;
    take(library, lua.newstate, "luaL_newstate");
    take(library, lua.openlibs, "luaL_openlibs");
    take(library, lua.loadbuffer, "luaL_loadbuffer");
    take(library, lua.pcall, "lua_pcall");
    take(library, lua.pushvalue, "lua_pushvalue");
    take(library, lua.pushinteger, "lua_pushinteger");
    take(library, lua.settop, "lua_settop");
    take(library, lua.tolstring, "lua_tolstring");
    take(library, lua.close, "lua_close");
    return lua;
}

const Lua &stock()
{
    static const Lua loaded = load_stock();
    return loaded;
}

const char *const ERROR_STRING = "local pcall, error = pcall, error\n"
                                 "return function(n) for i = 1, n do pcall(error, 'boom') end end\n";

const char *const ERROR_TABLE = "local pcall, error, value = pcall, error, {}\n"
                                "return function(n) for i = 1, n do pcall(error, value) end end\n";

const char *const ERROR_IN_FUNCTION = "local pcall = pcall\n"
                                      "local function fail(x) if x then error('boom') end end\n"
                                      "return function(n) for i = 1, n do pcall(fail, i) end end\n";

const char *const LOADSTRING_FAILS = "local loadstring = loadstring\n"
                                     "return function(n) for i = 1, n do loadstring('x = = 1') end end\n";

// Calls, tables, strings, closures and a protected call that succeeds.
const char *const MIXED = "local pcall, concat, format = pcall, table.concat, string.format\n"
                          "local function point(x, y) return {x = x, y = y} end\n"
                          "local function length(p) return math.sqrt(p.x * p.x + p.y * p.y) end\n"
                          "return function(n)\n"
                          "  local parts, sum = {}, 0\n"
                          "  for i = 1, n do\n"
                          "    local p = point(i, i + 1)\n"
                          "    local ok, l = pcall(length, p)\n"
                          "    sum = sum + l\n"
                          "    parts[#parts + 1] = format('%d', i % 10)\n"
                          "    if #parts == 16 then parts = {concat(parts)} end\n"
                          "  end\n"
                          "  return sum\n"
                          "end\n";

void run_script(benchmark::State &state, const Lua *lua, const char *script)
{
    if (lua->newstate == nullptr || lua->close == nullptr) {
        state.SkipWithError("stock Lua library not available");
        return;
    }
    lua_State *L = lua->newstate();
    lua->openlibs(L);
    if (lua->loadbuffer(L, script, std::strlen(script), "=bench") != 0 || lua->pcall(L, 0, 1, 0) != 0) {
        state.SkipWithError(lua->tolstring(L, -1, nullptr));
        lua->close(L);
        return;
    }
    for (auto _ : state) {
        lua->pushvalue(L, 1);
        lua->pushinteger(L, BATCH);
        if (lua->pcall(L, 1, 0, 0) != 0) {
            state.SkipWithError(lua->tolstring(L, -1, nullptr));
            break;
        }
    }
    lua->settop(L, 0);
    lua->close(L);
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void project(benchmark::State &state, const char *script) { run_script(state, &OURS, script); }
void peer(benchmark::State &state, const char *script) { run_script(state, &stock(), script); }

} // namespace

BENCHMARK_CAPTURE(project, error_string, ERROR_STRING);
BENCHMARK_CAPTURE(peer, error_string, ERROR_STRING);
BENCHMARK_CAPTURE(project, error_table, ERROR_TABLE);
BENCHMARK_CAPTURE(peer, error_table, ERROR_TABLE);
BENCHMARK_CAPTURE(project, error_in_function, ERROR_IN_FUNCTION);
BENCHMARK_CAPTURE(peer, error_in_function, ERROR_IN_FUNCTION);
BENCHMARK_CAPTURE(project, loadstring_fails, LOADSTRING_FAILS);
BENCHMARK_CAPTURE(peer, loadstring_fails, LOADSTRING_FAILS);
BENCHMARK_CAPTURE(project, mixed, MIXED);
BENCHMARK_CAPTURE(peer, mixed, MIXED);

BENCHMARK_MAIN();
