// Request lines of a client to a stopped script, against the variables of
// a small script world: every line is parsed, and "children", "refresh"
// and "chg" are served on channels that are not connected (what is sent
// goes nowhere). Whatever the lines say, nothing crashes, no check fails
// outside the answer's error line, the script stack is as it was after
// each line, a change is read exactly after the line's second '@', and the
// variables stay reachable by their ids until a change renews them.

#include "veskox/script/debugvariable.h"
#include "veskox/script/luaremoteconnection.h"
#include "veskox/script/luaremotedebugger.h"
#include "veskox/script/protectedcall.h"

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr size_t MAX_LINES = 64;

const char *const WORLD = "t = {10, 20, x = 1, nested = {a = {b = {c = 'deep'}}}}\n"
                          "t.self = t\n"
                          "s = 'text'\n"
                          "f = function(a) return a end\n"
                          "guarded = setmetatable({}, {__newindex = function() error('refused') end})\n"
                          "counted = setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v) end})\n"
                          "class = {script_value = true, type_name = 'Thing'}\n"
                          "mixed = {[true] = 1, [2.5] = 2, [f] = 3}\n";

void check(bool ok)
{
    if (!ok)
        std::abort();
}

std::unique_ptr<vko::DebugVariable> globals_of(lua_State *L, vko::DebugVariableTable &table)
{
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    return std::make_unique<vko::DebugVariable>(L, table, "[GLOBAL]", nullptr, vko::DebugVariable::GLOBALS, 0,
                                                nullptr, vko::DebugVariable::OTHER_KEY, false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<lua_State, void (*)(lua_State *)> state(luaL_newstate(), &lua_close);
    lua_State *L = state.get();
    luaL_openlibs(L);
    vko::script::prepare_state(L);
    check(luaL_dostring(L, WORLD) == 0);

    vko::LuaRemoteChannel request("Request");
    vko::LuaRemoteChannel event("Event");
    vko::DebugVariableTable table;
    std::unique_ptr<vko::DebugVariable> globals = globals_of(L, table);

    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    for (size_t n = 0; n < MAX_LINES && start <= input.size(); ++n) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = input.substr(start, end - start);
        start = end + 1;

        const vko::LuaDebugRequest parsed = vko::LuaDebugRequest::parse(line);
        if (parsed.kind == vko::LuaDebugRequest::CHANGE) {
            const size_t first = line.find('@');
            check(line.compare(0, 3, "chg") == 0 && first != std::string::npos);
            const size_t second = line.find('@', first + 1);
            check(second != std::string::npos && parsed.value == line.substr(second + 1) && !parsed.value.empty());
        }
        const int top = lua_gettop(L);
        const size_t known = table.size();
        const bool changed = vko::serve_variable_request(L, parsed, table, request, event);
        check(lua_gettop(L) == top);
        check(changed || table.size() >= known);
        if (changed) {
            check(parsed.kind == vko::LuaDebugRequest::CHANGE);
            globals.reset();
            table.clear();
            globals = globals_of(L, table);
            check(globals->id() == 1);
        }
        check(&table.find(globals->id()) == globals.get());
    }
    return 0;
}
