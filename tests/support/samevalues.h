#pragma once

// same(a, b) for tests that copy script values: numbers equal or both NaN,
// userdata of one class with the same bytes (so a value holding NaN equals
// itself and a handle equals a handle of its object), tables pair by pair
// by key; pairs under table and userdata keys, which a copy cannot share,
// count only by number.

#include "veskox/script/interpreter.h"

#include "lua.h"

namespace vko::testing {

inline int userdata_bytes(lua_State *L)
{
    lua_pushlstring(L, static_cast<const char *>(lua_touserdata(L, 1)), lua_objlen(L, 1));
    return 1;
}

// Defines the globals same and bytes_of in the interpreter's state.
inline void define_same(LuaInterpreter &interpreter)
{
    lua_register(interpreter.state(), "bytes_of", &userdata_bytes);
    interpreter.run_string("function same(a, b)\n"
                           "  if type(a) ~= type(b) then return false end\n"
                           "  if type(a) == 'number' and a ~= a then return b ~= b end\n"
                           "  if type(a) == 'userdata' then\n"
                           "    return getmetatable(a) == getmetatable(b) and bytes_of(a) == bytes_of(b)\n"
                           "  end\n"
                           "  if type(a) ~= 'table' then return a == b end\n"
                           "  local n = 0\n"
                           "  for k, v in pairs(a) do\n"
                           "    n = n + 1\n"
                           "    local by_value = type(k) ~= 'userdata' and type(k) ~= 'table'\n"
                           "    if by_value and not same(v, rawget(b, k)) then return false end\n"
                           "  end\n"
                           "  for _ in pairs(b) do n = n - 1 end\n"
                           "  return n == 0\n"
                           "end");
}

} // namespace vko::testing
