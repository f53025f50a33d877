// The World's script methods over its physics effects. Effects are named
// by a string or by the id a play answered; parameter numbers count from 1.

#include "world/physiceffectmanager.h"

#include "physics/body.h"
#include "world/unit.h"
#include "world/world.h"

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/error.h"

#include "lua.h"

namespace vko {

namespace {

// This tests the actual Lua type, where lua_isnumber would also accept a numeric string. An effect
// named "12" is therefore looked up by name and not taken for id 12.
bool is_id(lua_State *L, int index) { return lua_type(L, index) == LUA_TNUMBER; }
bool is_name(lua_State *L, int index) { return lua_type(L, index) == LUA_TSTRING; }
int32_t id_at(lua_State *L, int index) { return script::number_to<int32_t>(lua_tonumber(L, index)); }
// lua_tostring gives null for a value that is neither string nor number, so the callers test the
// slot with is_name or check_effect before they come here.
idstring name_at(lua_State *L, int index) { return idstring(lua_tostring(L, index)); }

// Shared guard for the methods whose slot 2 must be an id or a name. Once it has passed, a caller
// needs to test is_id alone and can treat the other case as a name.
void check_effect(lua_State *L, int index, const char *method)
{
    VKO_CHECK_ARGUMENT(is_id(L, index) || is_name(L, index),
                       "[World:" << method << "] The effect is named by an id or a name");
}

int play(lua_State *L, World &self)
{
    // Slot 2 is the effect's name, and the rest of the stack goes on as a range for the manager to
    // read. For a call with a target, a callback and one parameter the top is 5, so the range is 3
    // to 5.
    const int32_t id = self.play_physic_effect(script::Arg<idstring>::read(L, 2), L, 3, lua_gettop(L));
    // The id goes back as a plain number, the type is_id looks for when the script hands it to a
    // later call.
    lua_pushnumber(L, static_cast<lua_Number>(id));
    return 1;
}

int stop(lua_State *L, World &self)
{
    check_effect(L, 2, "stop_physic_effect");
    if (is_id(L, 2))
        self.physic_effects().stop(id_at(L, 2));
    else
        self.physic_effects().stop(name_at(L, 2));
    return 0;
}

// Answers for one instance, for a named effect, or for a unit. It skips check_effect because a
// slot 2 that is neither number nor string is a valid form here: it is resolved as a unit.
int is_playing(lua_State *L, World &self)
{
    PhysicEffectManagerInterface &effects = self.physic_effects();
    bool playing = false;
    if (is_id(L, 2)) {
        playing = effects.is_playing(id_at(L, 2));
    } else if (is_name(L, 2)) {
        playing = effects.is_playing(name_at(L, 2));
    } else {
        Unit *unit = script::resolve<Unit>(L, 2);
        // A name in slot 3 narrows the question to that effect on the unit. Anything else there,
        // or nothing, selects the overload that takes the unit alone.
        playing = is_name(L, 3) ? effects.is_playing_on_unit(unit, name_at(L, 3)) : effects.is_playing_on_unit(unit);
    }
    lua_pushboolean(L, playing);
    return 1;
}

int in_effect(lua_State *L, World &self)
{
    check_effect(L, 2, "in_physic_effect");
    const Vector3 point = script::vector3_at(L, 3);
    const bool inside = is_id(L, 2) ? self.physic_effects().in_effect(id_at(L, 2), point)
                                    : self.physic_effects().in_effect(name_at(L, 2), point);
    lua_pushboolean(L, inside);
    return 1;
}

// Changes a parameter of one playing instance when given an id, or goes through the effect's name
// otherwise. Either way the value is a body with its placement, or whatever slot 4 holds, read by
// the manager.
int set_parameter(lua_State *L, World &self)
{
    check_effect(L, 2, "set_physic_effect_parameter");
    PhysicEffectManagerInterface &effects = self.physic_effects();
    // The subtraction is done in 64 bits, and the index is narrowed to int32_t only after
    // accepts_parameter_index has let it through. Number 1 becomes index 0, and 2147483649 becomes
    // 2147483648, which an int32_t could not hold for the test.
    const int64_t index = script::number_to<int64_t>(lua_tonumber(L, 3)) - 1; // scripts count from 1
    if (!PhysicsEffects::accepts_parameter_index(index))
        return 0;
    // With its flag a body takes the centre-of-mass choice and offset; alone it reads as any value.
    auto *body = lua_gettop(L) >= 5 ? script::resolve<ps3_name_collision::Body>(L, 4) : nullptr;
    // Five slots are the World, the effect, the number, the body and its flag. With fewer, or when
    // no body was resolved, the call falls through to the setters that read slot 4 themselves.
    if (body != nullptr) {
        // Lua counts nil and false as false and everything else as true, so a flag of 0 selects
        // the centre of mass.
        const bool centre_of_mass = lua_toboolean(L, 5) != 0;
        const Vector3 offset = script::is_vector3(L, 6) ? script::vector3_at(L, 6) : Vector3();
        if (is_id(L, 2))
            effects.set_instance_body_parameter(id_at(L, 2), int32_t(index), body, centre_of_mass, offset);
        else
            effects.set_effect_body_parameter(name_at(L, 2), int32_t(index), body, centre_of_mass, offset);
    } else if (is_id(L, 2)) {
        effects.set_instance_parameter(id_at(L, 2), int32_t(index), L, 4);
    } else {
        effects.set_effect_parameter(name_at(L, 2), int32_t(index), L, 4);
    }
    return 0;
}

int command(lua_State *L, World &self)
{
    check_effect(L, 2, "physic_effect_command");
    const idstring command = script::Arg<idstring>::read(L, 3);
    // Without extra arguments the top is 3, so the range 4 to 3 handed on is empty.
    const int last = lua_gettop(L);
    // The manager's command pushes its own results, and its return value goes straight to Lua as
    // their count.
    return is_id(L, 2) ? self.physic_effects().command(id_at(L, 2), command, L, 4, last)
                       : self.physic_effects().command(name_at(L, 2), command, L, 4, last);
}

int set_point_of_culling(lua_State *L, World &self)
{
    self.physic_effects().set_point_of_culling(script::vector3_at(L, 2));
    return 0;
}

int unset_point_of_culling(lua_State *, World &self)
{
    self.physic_effects().unset_point_of_culling();
    return 0;
}

int point_of_culling(lua_State *L, World &self)
{
    ScriptVector3(self.physic_effects().point_of_culling()).push(L);
    return 1;
}

} // namespace

// Ties the functions above to the names scripts call. The names given to check_effect are separate
// literals, so renaming a method here means changing its error text too.
void bind_physic_effect_methods(ScriptMethods<World> &m)
{
    // play_physic_effect(name, target[, callback], parameters...) -> id, -1 when refused
    m.custom<&play>("play_physic_effect");
    // stop_physic_effect(id | name)
    m.custom<&stop>("stop_physic_effect");
    // is_playing_physic_effect(id | name | unit[, name]) -> bool
    m.custom<&is_playing>("is_playing_physic_effect");
    // in_physic_effect(id | name, point) -> bool
    m.custom<&in_effect>("in_physic_effect");
    // set_physic_effect_parameter(id | name, number, value) or
    // set_physic_effect_parameter(id | name, number, body, centre_of_mass[, offset])
    m.custom<&set_parameter>("set_physic_effect_parameter");
    // physic_effect_command(id | name, command, arguments...) -> what the command answers
    m.custom<&command>("physic_effect_command");
    // set_physic_effect_point_of_culling(point)
    m.custom<&set_point_of_culling>("set_physic_effect_point_of_culling");
    // unset_physic_effect_point_of_culling()
    m.custom<&unset_point_of_culling>("unset_physic_effect_point_of_culling");
    // physic_effect_point_of_culling() -> Vector3
    m.custom<&point_of_culling>("physic_effect_point_of_culling");
}

} // namespace vko
