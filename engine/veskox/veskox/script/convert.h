#pragma once

// Values pushed onto a Lua stack in order. As a range it stands for the
// values from the first index up to the top it expects.

#include <cstdint>

struct lua_State;

namespace vko {

struct ScriptPusher {
    lua_State *state = nullptr;
    int32_t first = 1;
    int32_t top = 0;

    int32_t count() const { return top - first + 1; }
};

} // namespace vko
