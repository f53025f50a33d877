#pragma once

// The calling thread inside a script's call while this lives, as a bound
// method's body runs: readers that refuse differently on a script's call
// see one.

#include "veskox/script/scriptinterrupt.h"

#include "lauxlib.h"
#include "lua.h"

#include <memory>

namespace vko::testing {

class InScriptCall {
public:
    InScriptCall() : _state(luaL_newstate(), &lua_close), _call(_state.get()) {}

private:
    std::unique_ptr<lua_State, decltype(&lua_close)> _state;
    script::CallScope _call;
};

} // namespace vko::testing
