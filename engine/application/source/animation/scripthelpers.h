#pragma once

// What the animation script methods share.

#include "veskox/utility/error.h"

#include <string>
#include <vector>

#include "lua.h"

namespace animation {

// Engine errors met on a script's behalf (a damaged or unreadable animation
// file, a failed write) reach the script as errors it can catch.
template <class Body> int as_script_error(Body &&body)
{
    try {
        return body();
    } catch (const vko::ArgumentError &) {
        throw;
    } catch (const vko::ErrorWithCStack &error) {
        throw vko::ArgumentError(error.what());
    }
}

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
