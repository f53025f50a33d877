// The unit's movers: made from its type's descriptions at spawn, the active
// one driven each frame with the position the unit wants, and the script
// methods that switch, find and query them.

#include "physics/mover.h"
#include "world/unit.h"
#include "world/unitdata.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/time/timer.h"
#include "veskox/utility/debugstream.h"

#include "lauxlib.h"

namespace vko {

namespace {

Vector3 raised(const Vector3 &position, float offset) { return position + Vector3{0.0f, 0.0f, offset}; }

} // namespace

void Unit::create_movers()
{
    if (_data == nullptr)
        return;
    for (const std::unique_ptr<MoverData> &description : _data->mover_data()) {
        const float offset = description->mover_offset();
        if (std::unique_ptr<Mover> made = description->create_mover(this, raised(_local_position, offset)))
            _movers.push_back({std::move(made), offset});
    }
    if (!_movers.empty()) // the type's first mover drives the unit from its spawn
        _active_mover = 0;
    refresh_awake();
}

float Unit::clock_step() const { return _timer->delta_time(); }

Mover *Unit::mover() const { return _active_mover != NO_MOVER ? _movers[_active_mover].mover.get() : nullptr; }

size_t Unit::mover_index(idstring name) const
{
    for (size_t i = _movers.size(); i-- > 0;) // the last of a name wins
        if (_movers[i].mover->name() == name)
            return i;
    ERR << "[Unit:unit_mover_by_name] No mover named " << name.s() << std::endl;
    return NO_MOVER;
}

Mover *Unit::mover_by_name(idstring name) const
{
    const size_t index = mover_index(name);
    return index != NO_MOVER ? _movers[index].mover.get() : nullptr;
}

bool Unit::activate_mover(idstring name, const Vector3 &velocity)
{
    const size_t index = mover_index(name);
    if (index == NO_MOVER)
        return false;
    MoverSlot &slot = _movers[index];
    if (Mover *old = mover()) // the switch keeps the motion; the velocity given is for a unit with no mover yet
        slot.mover->copy_state(*old);
    else
        slot.mover->set_velocity(velocity);
    _active_mover = index;
    slot.mover->teleport(raised(_local_position, slot.offset));
    refresh_awake();
    return true;
}

bool Unit::can_activate_mover(idstring name, float max_distance, Vector3 &free)
{
    const size_t index = mover_index(name);
    if (index == NO_MOVER)
        return false;
    MoverSlot &slot = _movers[index];
    slot.mover->teleport(raised(_local_position, slot.offset)); // an inactive mover may be moved freely to ask
    if (!slot.mover->find_free_position(max_distance, free))
        return false;
    free = raised(free, -slot.offset);
    return true;
}

void Unit::kill_mover()
{
    _active_mover = NO_MOVER;
    refresh_awake();
}

float Unit::active_mover_offset() const { return _active_mover != NO_MOVER ? _movers[_active_mover].offset : 0.0f; }

void Unit::set_active_mover_offset(float offset)
{
    if (_active_mover != NO_MOVER)
        _movers[_active_mover].offset = offset;
}

void Unit::teleport_mover()
{
    if (Mover *active = mover())
        active->teleport(raised(_local_position, active_mover_offset()));
}

void Unit::update_mover()
{
    Mover *active = mover();
    if (active == nullptr)
        return;
    const float offset = active_mover_offset();
    // The mover is asked to go where the unit was put; where it got to becomes the unit's place.
    active->update(_timer->delta_time(), raised(_local_position, offset) - active->position(), _local_rotation);
    place(raised(active->position(), -offset), active->rotation());
    mark_model_changed();
    _frames_in_air = active->standing() ? 0 : _frames_in_air + 1;
}

namespace {

int push_mover(lua_State *L, Mover *mover)
{
    if (mover != nullptr)
        mover->push(L);
    else
        lua_pushnil(L);
    return 1;
}

int mover(lua_State *L, Unit &self) { return push_mover(L, self.mover()); }

int mover_by_name(lua_State *L, Unit &self) { return push_mover(L, self.mover_by_name(idstring(luaL_checkstring(L, 2)))); }

int activate_mover(lua_State *L, Unit &self)
{
    const Vector3 velocity = lua_isnoneornil(L, 3) ? Vector3{} : Vector3(script::arg_vector3(L, 3));
    self.activate_mover(idstring(luaL_checkstring(L, 2)), velocity);
    return 0;
}

int can_activate_mover(lua_State *L, Unit &self)
{
    Vector3 free;
    if (!self.can_activate_mover(idstring(luaL_checkstring(L, 2)), float(luaL_checknumber(L, 3)), free)) {
        lua_pushnil(L);
        return 1;
    }
    return script::return_vector3(L, free);
}

int set_mover_collision_callback(lua_State *L, Unit &self)
{
    luaL_checktype(L, 2, LUA_TFUNCTION);
    self.set_mover_collision_callback(ScriptRef(L, 2));
    return 0;
}

int timer(lua_State *L, Unit &self)
{
    self.timer().push(L);
    return 1;
}

} // namespace

void Unit::bind_mover_methods(ScriptMethods<Unit> &m)
{
    m.custom<&vko::mover>("mover");                     // mover() -> the active mover or nil
    m.custom<&vko::mover_by_name>("mover_by_name");     // mover_by_name(name) -> Mover or nil (logged)
    m.custom<&vko::activate_mover>("activate_mover");   // activate_mover(name[, Vector3 velocity])
    m.custom<&vko::can_activate_mover>("can_activate_mover"); // can_activate_mover(name, max_distance) -> Vector3 or nil
    m.method<&Unit::kill_mover>("kill_mover");          // kill_mover(): no active mover after
    m.method<&Unit::active_mover_offset>("get_active_mover_offset"); // get_active_mover_offset() -> number
    m.method<&Unit::set_active_mover_offset>("set_active_mover_offset"); // set_active_mover_offset(number)
    // set_mover_collision_callback(function(unit, body, point, normal, velocity, mover_velocity, body_velocity))
    m.custom<&vko::set_mover_collision_callback>("set_mover_collision_callback");
    m.custom<&vko::timer>("timer");                     // timer() -> the unit's own ChildTimer
}

} // namespace vko
