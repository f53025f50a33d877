/*
 * Turns a script's arguments into one line of text for the log, using whatever function the global
 * tostring holds at the time of the call, so a script that replaces tostring changes what is
 * printed.
 */
#include "utility/scriptprint.h"

#include "veskox/utility/debugstream.h"

#include "lauxlib.h"
#include "lua.h"

namespace vko {

int script_print(lua_State *L)
{
    const std::string line = joined_tostrings(L, 1);
    INF << line << std::endl;
    return 0;
}

std::string joined_tostrings(lua_State *L, int first)
{
    // Counted before tostring is pushed, so the function itself is not joined as an argument.
    const int count = lua_gettop(L);
    std::string line;
    lua_getglobal(L, "tostring");
    for (int i = first; i <= count; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t length = 0;
        const char *text = lua_tolstring(L, -1, &length);
        // A replaced tostring may return nil or a table, for which lua_tolstring gives null; a
        // number is converted and passes.
        if (text == nullptr)
            luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > first)
            line += '\t';
        line.append(text, length);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return line;
}

} // namespace vko
