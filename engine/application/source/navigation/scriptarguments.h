#pragma once

// What the navigation classes share in their script methods: units passed
// and answered through the World's navigation side, and values named as a
// refusal names them.

#include "veskox/script/weakpointer.h"

#include <string>

struct lua_State;

namespace vko {

class Unit;

namespace navigation {

// A number or a text as it reads, a handle by its class ("a Unit that is
// gone"), anything else by its type.
std::string value_text(lua_State *L, int index);
// The unit of the argument: none for nil, a gone unit or no unit; a script
// error, in the component's name, for a unit with no World to know it.
WeakPointer<Unit> unit_argument(lua_State *L, int index, const char *component);
// The unit's handle, or nil once it is gone.
void push_unit(lua_State *L, const WeakPointer<Unit> &unit);

} // namespace navigation

} // namespace vko
