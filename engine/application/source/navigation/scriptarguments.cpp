/*
 * Describes script values for refusal messages and carries units between Lua and the
 * NavigationWorld. Without a world, nil still reads as no unit, another value is refused, and
 * pushing a unit gives nil.
 */
#include "navigation/scriptarguments.h"

#include "navigation/navigationworld.h"

#include "veskox/script/scriptreference.h"
#include "veskox/script/var.h"
#include "veskox/utility/error.h"

#include <sstream>

#include "lua.h"

namespace vko::navigation {

std::string value_text(lua_State *L, int index)
{
    std::ostringstream out;
    switch (lua_type(L, index)) {
    case LUA_TNONE:
        return "nothing";
    case LUA_TNUMBER:
        out << lua_tonumber(L, index);
        return out.str();
    case LUA_TSTRING:
        return '"' + std::string(lua_tostring(L, index)) + '"';
    default:
        break;
    }
    if (script::is_handle(L, index) && lua_getmetatable(L, index)) {
        lua_getfield(L, -1, "type_name");
        const std::string name = lua_isstring(L, -1) ? lua_tostring(L, -1) : "handle";
        // Chooses the article by a capital vowel: "an Object3D", but "a Unit".
        out << (std::string("AEIOU").find(name[0]) == std::string::npos ? "a " : "an ") << name;
        // Drops the name and the metatable before index is used again, so that a negative index
        // still means the same value.
        lua_pop(L, 2);
        if (script::resolve_handle(L, index, CanHaveWeakPointer::TYPE_ID) == nullptr)
            out << " that is gone";
        return out.str();
    }
    return std::string("a ") + lua_typename(L, lua_type(L, index));
}

WeakPointer<Unit> unit_argument(lua_State *L, int index, const char *component)
{
    if (lua_isnoneornil(L, index))
        return {};
    // Asked for only after nil is handled, so scripts that pass no unit work without a World.
    NavigationWorld *world = NavigationWorld::instance();
    VKO_CHECK_ARGUMENT(world != nullptr, "[" << component << "] No World knows the unit " << value_text(L, index));
    return world->weak_unit(L, index);
}

void push_unit(lua_State *L, const WeakPointer<Unit> &unit)
{
    if (NavigationWorld *world = NavigationWorld::instance())
        world->push_unit(L, unit);
    else
        lua_pushnil(L);
}

} // namespace vko::navigation
