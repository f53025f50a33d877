#include "utility/debugflags.h"

#include "lua.h"

namespace vko {

DebugFlags::DebugFlags() { publish_instance(); }

DebugFlags::~DebugFlags() = default;

bool &DebugFlags::flag(idstring name)
{
    std::lock_guard<std::mutex> lock(_lock);
    for (auto &[flag_name, value] : _flags)
        if (flag_name == name)
            return value;
    return _flags.emplace_back(name, false).second;
}

void DebugFlags::refresh(lua_State *L)
{
    // Held so that a switch asked for meanwhile does not move the walk.
    std::lock_guard<std::mutex> lock(_lock);
    for (auto &[name, value] : _flags) {
        lua_getglobal(L, name.c_str());
        if (lua_isnil(L, -1)) {
            lua_pushboolean(L, 0);
            lua_setglobal(L, name.c_str());
        }
        value = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
}

} // namespace vko
