/*
 * Gives the answers of a unit without scripts, and finds the unit and the model object an
 * animation part works on, with null for none.
 */
#include "animation/animatedunit.h"

#include "animation/modifier.h"
#include "animation/statemachineinstance.h"
#include "veskox/utility/debugstream.h"

#include <ostream>

#include "lua.h"

namespace animation {

void AnimatedUnit::push_unit(lua_State *L)
{
    lua_pushnil(L);
}

void AnimatedUnit::push_extension(lua_State *L, vko::idstring) const
{
    lua_pushnil(L);
}

void AnimatedUnit::call_extension_callback(lua_State *L, int arguments, vko::idstring, int, vko::idstring)
{
    // The arguments give way to exactly one value whether or not a callback ran: with 2 arguments
    // the stack ends 1 lower.
    lua_pop(L, arguments);
    lua_pushnil(L);
}

AnimatedUnit *owner_unit(const StateMachineInstance *owner)
{
    return owner ? owner->unit : nullptr;
}

vko::Object3D *modifier_object(const Modifier &modifier, const AnimatedUnit *unit, vko::idstring name,
                               int32_t bone_index)
{
    vko::Object3D *object = unit != nullptr && bone_index != -1 ? unit->model_object(name) : nullptr;
    if (object == nullptr)
        vko::ERR << "[Modifier] " << modifier.name().s() << ": no object " << name.s() << " in unit "
                 << (unit != nullptr ? unit->name().s() : std::string()) << std::endl;
    return object;
}

} // namespace animation
