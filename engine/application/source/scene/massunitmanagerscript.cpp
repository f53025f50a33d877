// The script class MassUnitManagerInterface: each method converts its
// arguments, calls the manager's operation of the same name and converts
// the result. Names are strings or numbers taken as their text; anything
// else is the empty name. Units come and go through the World's side.

#include "scene/massunitmanager.h"

#include "scene/massunitworld.h"

#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"

#include "lua.h"

#include <string>
#include <vector>

namespace vko {

namespace {

// The type is asked first because nil or a missing argument has no text to take. lua_tostring
// turns a number such as 12 into the string "12" in its own stack slot, which does no harm to a
// plain argument.
idstring name_at(lua_State *L, int index)
{
    const int type = lua_type(L, index);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? idstring(lua_tostring(L, index)) : idstring();
}

// Null when no world is published as well as for nil or a dead unit. The viewer calls below hand
// that null on to the manager unchanged.
Unit *unit_at(lua_State *L, int index)
{
    MassUnitWorld *world = MassUnitWorld::instance();
    return world != nullptr ? world->unit_argument(L, index) : nullptr;
}

// Builds a Lua array from a vector. The push function must leave exactly one value on the stack,
// since lua_rawseti pops that value and expects the table right below it. An empty vector gives an
// empty table, not nil, so a script can loop over the result without a check.
template <class T, class Push> int push_table(lua_State *L, const std::vector<T> &values, Push push)
{
    lua_createtable(L, int(values.size()), 0);
    for (size_t i = 0; i < values.size(); ++i) {
        push(L, values[i]);
        // Lua arrays count from 1, so values[2] lands at index 3.
        lua_rawseti(L, -2, int(i) + 1);
    }
    return 1;
}

// The name ends at its first zero byte, while push_text passes a length and so keeps zero bytes
// inside the text.
void push_name(lua_State *L, idstring name) { lua_pushstring(L, name.c_str()); }
void push_text(lua_State *L, const std::string &text) { lua_pushlstring(L, text.data(), text.size()); }

// Arguments start at index 2 here and in the other wrappers, as index 1 is the object the script
// calls the method on. The return value of each wrapper is the number of results it left on the
// stack.
int spawn_unit(lua_State *L, MassUnitManagerInterface &self)
{
    Unit *unit = self.spawn_unit(name_at(L, 2), script::arg_vector3(L, 3), script::arg_rotation(L, 4));
    MassUnitWorld *world = MassUnitWorld::instance();
    // Only the world can make a handle from a unit, so the script gets nil when either is lacking.
    if (world == nullptr || unit == nullptr)
        lua_pushnil(L);
    else
        world->push_unit(L, unit);
    return 1;
}

int can_spawn_unit(lua_State *L, MassUnitManagerInterface &self)
{
    lua_pushboolean(L, self.can_spawn_unit(name_at(L, 2)));
    return 1;
}

int jump(lua_State *L, MassUnitManagerInterface &self)
{
    self.jump(script::arg_vector3(L, 2));
    return 0;
}

int load(lua_State *L, MassUnitManagerInterface &self)
{
    const std::string path = script::Arg<std::string>::read(L, 2);
    // Anything but a vector at index 3 means no offset. The renames are read from index 4 alone,
    // so a caller with renames but no offset has to fill index 3, for example with nil.
    const Vector3 offset = script::is_vector3(L, 3) ? script::vector3_at(L, 3) : Vector3();
    MassUnitManagerInterface::Renames renames;
    if (lua_istable(L, 4)) {
        // The nil key starts the walk. Each turn drops the value and leaves the key for lua_next,
        // and because the pop sits in the loop header, a skipped pair keeps the stack level too.
        for (lua_pushnil(L); lua_next(L, 4) != 0; lua_pop(L, 1)) {
            const int key = lua_type(L, -2);
            if (key != LUA_TSTRING || !lua_isstring(L, -1)) // lua_tostring on a number key would confuse lua_next
                continue;
            // The value may be a number, since converting it does not touch the key: {crate = 7}
            // renames crate to "7", while {crate = true} is skipped.
            renames[idstring(lua_tostring(L, -2))] = idstring(lua_tostring(L, -1));
        }
    }
    self.load(path, offset, renames);
    return 0;
}

int list(lua_State *L, MassUnitManagerInterface &self)
{
    return push_table(L, self.list(script::Arg<std::string>::read(L, 2)), push_text);
}

int unit_positions(lua_State *L, MassUnitManagerInterface &self)
{
    return push_table(L, self.unit_positions(name_at(L, 2)), script::push_vector3);
}

int unit_rotations(lua_State *L, MassUnitManagerInterface &self)
{
    return push_table(L, self.unit_rotations(name_at(L, 2)), script::push_rotation);
}

int pool_spawned_types_loaded(lua_State *L, MassUnitManagerInterface &self)
{
    return push_table(L, self.pool_spawned_types_loaded(), push_name);
}

int delete_units(lua_State *L, MassUnitManagerInterface &self)
{
    self.delete_units(name_at(L, 2));
    return 0;
}

int add_external_viewer(lua_State *L, MassUnitManagerInterface &self)
{
    self.add_external_viewer(unit_at(L, 2));
    return 0;
}

int remove_external_viewer(lua_State *L, MassUnitManagerInterface &self)
{
    self.remove_external_viewer(unit_at(L, 2));
    return 0;
}

int set_frequency(lua_State *L, MassUnitManagerInterface &self)
{
    // lua_tonumber gives 0 for a missing or non-numeric argument, so leaving out the percentage
    // sets the frequency to 0.
    self.set_frequency(name_at(L, 2), float(lua_tonumber(L, 3)));
    return 0;
}

} // namespace

// The strings are the names scripts call, so changing one breaks its callers. Entries made with
// method bind the manager's member directly, while those made with custom go through a wrapper
// above, where names, units, optional arguments or tables need converting by hand.
void ScriptBinding<MassUnitManagerInterface>::methods(ScriptMethods<MassUnitManagerInterface> &m)
{
    using M = MassUnitManagerInterface;
    m.custom<&spawn_unit>("spawn_unit");                                       // spawn_unit(name, position, rotation) -> Unit or nil
    m.custom<&can_spawn_unit>("can_spawn_unit");                               // can_spawn_unit(name) -> boolean
    m.method<&M::enabled>("enabled");                                          // enabled() -> boolean
    m.method<&M::set_enabled>("set_enabled");                                  // set_enabled(flag)
    m.method<&M::frozen>("frozen");                                            // frozen() -> boolean
    m.method<&M::freeze>("freeze");                                            // freeze(flag)
    m.custom<&jump>("jump");                                                   // jump(position)
    m.method<&M::save>("save");                                                // save(path)
    m.custom<&load>("load");                                                   // load(path[, offset][, {old = new}])
    m.custom<&list>("list");                                                   // list(path) -> {name, ...}
    m.custom<&unit_positions>("unit_positions");                               // unit_positions(name) -> {Vector3, ...}
    m.custom<&unit_rotations>("unit_rotations");                               // unit_rotations(name) -> {Rotation, ...}
    m.custom<&pool_spawned_types_loaded>("pool_spawned_types_loaded");         // pool_spawned_types_loaded() -> {name, ...}
    m.method<&M::delete_all_units>("delete_all_units");                        // delete_all_units()
    m.custom<&delete_units>("delete_units");                                   // delete_units(name)
    m.custom<&add_external_viewer>("add_external_viewer");                     // add_external_viewer(unit)
    m.custom<&remove_external_viewer>("remove_external_viewer");               // remove_external_viewer(unit)
    m.method<&M::set_full_physics_simulation>("set_full_physics_simulation");  // set_full_physics_simulation(flag)
    m.custom<&set_frequency>("set_frequency");                                 // set_frequency(name, percentage)
    m.method<&M::set_default_frequency>("set_default_frequency");              // set_default_frequency(percentage)
    m.method<&M::clear_frequencies>("clear_frequencies");                      // clear_frequencies()
    m.method<&M::set_visibility>("set_visibility");                            // set_visibility(flag)
}

} // namespace vko
