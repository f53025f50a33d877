#pragma once

// What the animation script methods share.

#include "veskox/script/scriptclass.h"

#include <string>
#include <vector>

#include "lua.h"

namespace animation {

using vko::script::as_script_error;

// A new array table of the names, from index 1.
inline int push_names(lua_State *L, const std::vector<std::string> &names)
{
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        lua_pushlstring(L, names[i].data(), names[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

} // namespace animation
