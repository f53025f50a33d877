#include "veskox/script/luaerror.h"

#include "lua.h"

namespace vko {

LuaRuntimeError::LuaRuntimeError(lua_State *L, const std::string &message) : LuaError(compose(L, message)) {}

std::string LuaRuntimeError::compose(lua_State *, const std::string &message)
{
    // The excerpt and the stack come from the script debugger; until it is
    // attached both are empty, as they are whenever Lua has already reset
    // the call information (which it has by the time an error reaches us).
    const std::string excerpt;
    const std::string stack;
    return message + "\n\n" + excerpt + "\n\nSCRIPT STACK\n\n" + stack;
}

namespace script {

std::string error_message(lua_State *L)
{
    if (lua_gettop(L) > 0 && (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)) {
        size_t length = 0;
        const char *text = lua_tolstring(L, -1, &length);
        return std::string(text, length);
    }
    return "Unknown lua error";
}

int panic(lua_State *L)
{
    throw LuaRuntimeError(L, error_message(L));
}

} // namespace script

} // namespace vko
