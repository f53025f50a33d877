#pragma once

// What the navigation folder asks of the World its graphs and maps serve:
// units as scripts pass them, their handles and where they are. The World
// publishes itself as this side too, so that navigation never includes the
// world above it.

#include "veskox/math/vector3.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/singleton.h"

#include <optional>

struct lua_State;

namespace vko {

class Unit;

class NavigationWorld : public Singleton<NavigationWorld> {
public:
    // The unit of the script value at index: none for nil and for a unit
    // that is gone or no unit; a script error for a value that is no handle.
    virtual WeakPointer<Unit> weak_unit(lua_State *L, int index) = 0;
    // The unit's handle, or nil once it is gone.
    virtual void push_unit(lua_State *L, const WeakPointer<Unit> &unit) = 0;
    // The translation of the unit's world transform; none once it is gone.
    virtual std::optional<Vector3> unit_translation(const WeakPointer<Unit> &unit) = 0;
};

} // namespace vko
