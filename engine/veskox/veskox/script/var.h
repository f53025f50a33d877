#pragma once

// One slot of a Lua stack. A negative index counts from the top at the
// moment of use.

#include <cstdint>

struct lua_State;

namespace vko {

struct ScriptVar {
    lua_State *state = nullptr;
    int32_t index = 0;
};

} // namespace vko
