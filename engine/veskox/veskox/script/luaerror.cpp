#include "veskox/script/luaerror.h"

#include "veskox/script/luadebugger.h"

#include "lua.h"

namespace vko {

LuaRuntimeError::LuaRuntimeError(lua_State *L, const std::string &message) : LuaError(message + script_context(L))
{
}

LuaRuntimeError::LuaRuntimeError(const std::string &message, const std::string &context)
    : LuaError(message + context)
{
}

std::string LuaRuntimeError::script_context(lua_State *L)
{
    // Once Lua has unwound (as it has before the panic function runs) there
    // are no frames left and both texts are empty.
    // A file that cannot be read for the excerpt costs the excerpt only.
    LuaDebugger debugger(L);
    std::string excerpt;
    try {
        excerpt = debugger.source_excerpt(1, 1, 1);
    } catch (const std::exception &) {
    }
    return "\n\n" + excerpt + "\n\nSCRIPT STACK\n\n" + debugger.stack_trace(1);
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
